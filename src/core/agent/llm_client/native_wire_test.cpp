/*
 * Pins the readings of /props, the exact bytes of the image description body, the acceptance of
 * its answer and the addresses built from a target. The cases are tables or literals run through
 * the functions directly, so no server is needed. Each failing table case prints its JSON.
 */
#include "core/agent/llm_client/native_wire.h"

#include <gtest/gtest.h>

namespace qc::agent::llm_client {
namespace {

using Json = nlohmann::json;

TEST(NativePropsTest, ChatProfile) {
  struct Case {
    Json props;
    bool gemma;
  };
  // The second row proves that both members are compared without regard to case. The fourth has
  // the thought channel but no turn marker, and the fifth has a number as alias, which reads as
  // empty text.
  Case const cases[] = {
      {{{"model_alias", "My-GEMMA-3"}, {"chat_template", "x<|channel>thought y <turn|>"}}, true},
      {{{"model_alias", "gemma"}, {"chat_template", "<|CHANNEL>THOUGHT<|TURN>"}}, true},
      {{{"model_alias", "qwen"}, {"chat_template", "<|channel>thought<turn|>"}}, false},
      {{{"model_alias", "gemma"}, {"chat_template", "<|channel>thought only"}}, false},
      {{{"model_alias", 3}, {"chat_template", "<|channel>thought<turn|>"}}, false},
      {Json::array(), false},
  };
  for (auto const& c : cases) EXPECT_EQ(chat_profile_from_props(c.props), c.gemma) << c.props.dump();
}

TEST(NativePropsTest, ContextWindowNestedFirst) {
  struct Case {
    Json props;
    std::optional<std::uint64_t> size;
  };
  // The third row shows the fallback: nested settings without n_ctx let the outer 8192 through.
  // Literals such as 4096 are stored as signed integers here, so these rows take the signed
  // branch, not the unsigned one.
  Case const cases[] = {
      {{{"default_generation_settings", {{"n_ctx", 4096}}}, {"n_ctx", 8192}}, 4096},
      {{{"default_generation_settings", {{"n_ctx", 0}}}, {"n_ctx", 8192}}, std::nullopt},  // the nested 0 wins
      {{{"default_generation_settings", {{"temperature", 1}}}, {"n_ctx", 8192}}, 8192},
      {{{"n_ctx", "4096"}}, 4096},
      {{{"n_ctx", -5}}, std::nullopt},
      {{{"n_ctx", 4096.5}}, std::nullopt},
      {{{"n_ctx", "40x"}}, std::nullopt},
      {{{"n_ctx", "-1"}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(context_window_from_props(c.props), c.size) << c.props.dump();
}

TEST(NativeImagesTest, BodyInByteOrderAndTheAnswer) {
  std::vector<runtime::AgentVisionImage> const images{{"image/png", "iVBO"}, {"image/jpeg", "/9j/"}};
  // The comparison is on the whole string, so a change in key order, spacing or number form fails
  // it. The images keep their given order and the prompt comes last.
  EXPECT_EQ(describe_images_body("gemma.gguf", images, "What is shown?"),
            R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1024,"messages":[{"content":[)"
            R"({"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,/9j/"},"type":"image_url"},)"
            R"({"text":"What is shown?","type":"text"}],"role":"user"}],"model":"gemma.gguf",)"
            R"("reasoning_format":"none","stream":false,"temperature":0.2})");

  auto const ok = describe_images_content({{"choices", Json::array({{{"message", {{"content", " A cat.\n"}}}}})}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, " A cat.\n");
  // Blank text, a null content, a choices member that is no array and an empty object must all end
  // in the same error, without an exception.
  for (Json const& bad : {Json{{"choices", Json::array({{{"message", {{"content", " \n "}}}}})}},
                          Json{{"choices", Json::array({{{"message", {{"content", nullptr}}}}})}},
                          Json{{"choices", "none"}}, Json::object()}) {
    auto const refused = describe_images_content(bad);
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_EQ(refused.error(), runtime::LlmClientError::invalid_response(std::string(kNoVisionContent)));
  }
}

TEST(NativeUrlsTest, FromTheTargetOnly) {
  // Mode 2 is the last of the three names.
  LlamaTarget const t{.api_key = "", .model_id = "m", .port = 8111, .vision = false, .provider_mode = 2};
  EXPECT_EQ(props_url(t), "http://127.0.0.1:8111/props");
  EXPECT_EQ(native_chat_url(t), "http://127.0.0.1:8111/v1/chat/completions");
  EXPECT_EQ(llama_backend_name(t), "quorix-prism");
}

}  // namespace
}  // namespace qc::agent::llm_client
