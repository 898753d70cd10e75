/*
 * Pins down three free functions without a client or a server: the completion body, the vision
 * body and the choice of an adaptation after a refusal. The target() and request() helpers give
 * the cases a common base, so an expected string differs from its neighbour by what the family,
 * the reasoning settings or the adaptations change. Whole bodies are compared as dumped text,
 * which makes the order of the members part of the contract. The refusal table pairs a server's
 * message and the flags already set with the adaptation that should follow, or with none.
 */
#include "core/agent/llm_client/openai_client.h"

#include <gtest/gtest.h>

namespace qc::agent::llm_client {
namespace {

using runtime::AgentCompletionReasoning;
using runtime::AgentCompletionRequest;
using OJson = nlohmann::ordered_json;
using Mode = AgentCompletionReasoning::Mode;

// The schema flag defaults to true so that response_format shows up for all families in the table
// below; a false value is passed where its absence is tested. Vision stays false, yet
// openai_vision_body still builds its body from this target, so that check belongs to the caller.
OpenAiTarget target(OpenAiFamily family, bool json_schema = true) {
  return OpenAiTarget{.context_window = std::nullopt,
                      .base_url = "http://127.0.0.1:9000/v1",
                      .model_id = "qwen2.5-7b",
                      .api_key = std::nullopt,
                      .vision = false,
                      .json_schema = json_schema,
                      .family = family};
}

// Fills in more than a body carries: the grammar text and the think tags appear in no expected
// string, so the table also proves that they are not sent. Temperature and top_p are left at their
// defaults.
AgentCompletionRequest request(Mode mode, std::optional<std::string> effort = std::nullopt,
                               std::optional<std::uint32_t> budget = std::nullopt) {
  AgentCompletionRequest r("U", std::string("S"), std::string("root ::= \"x\""),
                           std::make_shared<OJson const>(OJson{{"type", "json_object"}}));
  r.n_predict = 100;
  r.reasoning.mode = mode;
  r.reasoning.effort = std::move(effort);
  r.reasoning.budget_tokens = budget;
  r.reasoning.start_tag = "<think>";
  r.reasoning.end_tag = "</think>";
  return r;
}

// Repeats the model id of target() and the prompts of request(), so a change there must be made
// here too. The system message goes before the user message.
constexpr std::string_view kHead =
    R"("model":"qwen2.5-7b","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}])";

TEST(OpenAiCompletionBodyTest, MembersByFamilyAndReasoning) {
  struct Case {
    std::string_view name;
    OpenAiFamily family;
    AgentCompletionRequest request;
    bool stream;
    std::string tail;  // after "model" and "messages"
  };
  // The limit of 100 is the n_predict of request(). The 0.2 and 0.95 are set nowhere in this test,
  // so a changed default shows up as a failure in all rows.
  std::string const plain_sampling = R"("temperature":0.2,"top_p":0.95,"max_tokens":100)";
  std::string const format = R"("response_format":{"type":"json_object"})";
  // The same reasoning settings end in different members by family. An effort of "low" with a
  // budget of 512 gives MLX the effort and no thinking_budget, while the Local API Server gets
  // "medium" and loses its budget of 64. Disabling adds chat_template_kwargs for Vllm and Geniex
  // but nothing for VoduridLocal, and an unset mode leaves Geniex without any reasoning member.
  Case const cases[] = {
      {"mlx, streamed, an effort", OpenAiFamily::Mlx, request(Mode::Enabled, "high"), true,
       R"("stream":true,"stream_options":{"include_usage":true},)" + plain_sampling + "," + format +
           R"(,"reasoning_effort":"high","enable_thinking":true)"},
      {"mlx, a budget without an effort", OpenAiFamily::Mlx, request(Mode::Enabled, std::nullopt, 512), false,
       R"("stream":false,)" + plain_sampling + "," + format + R"(,"enable_thinking":true,"thinking_budget":512)"},
      {"mlx, an effort wins over a budget", OpenAiFamily::Mlx, request(Mode::Enabled, "low", 512), false,
       R"("stream":false,)" + plain_sampling + "," + format + R"(,"reasoning_effort":"low","enable_thinking":true)"},
      {"mlx, disabled", OpenAiFamily::Mlx, request(Mode::Disabled), false,
       R"("stream":false,)" + plain_sampling + "," + format +
           R"(,"chat_template_kwargs":{"enable_thinking":false},"enable_thinking":false)"},
      {"local API server, an effort", OpenAiFamily::LocalApiServer, request(Mode::Enabled, "medium", 64), false,
       R"("stream":false,)" + plain_sampling + "," + format + R"(,"reasoning_effort":"medium")"},
      {"local API server, disabled", OpenAiFamily::LocalApiServer, request(Mode::Disabled), false,
       R"("stream":false,)" + plain_sampling + "," + format},
      {"vllm, disabled", OpenAiFamily::Vllm, request(Mode::Disabled), false,
       R"("stream":false,)" + plain_sampling + "," + format + R"(,"chat_template_kwargs":{"enable_thinking":false})"},
      {"vllm, enabled", OpenAiFamily::Vllm, request(Mode::Enabled, "high"), false,
       R"("stream":false,)" + plain_sampling + "," + format},
      {"vodurid-local, disabled", OpenAiFamily::VoduridLocal, request(Mode::Disabled), false,
       R"("stream":false,)" + plain_sampling + "," + format},
      {"litert-lm, enabled", OpenAiFamily::LitertLm, request(Mode::Enabled, "high"), false,
       R"("stream":false,)" + plain_sampling + "," + format + R"(,"chat_template_kwargs":{"enable_thinking":true})"},
      {"geniex, disabled", OpenAiFamily::Geniex, request(Mode::Disabled), false,
       R"("stream":false,)" + plain_sampling + "," + format + R"(,"chat_template_kwargs":{"enable_thinking":false})"},
      {"geniex, unset", OpenAiFamily::Geniex, request(Mode::Unset), false,
       R"("stream":false,)" + plain_sampling + "," + format},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const body = openai_completion_body(target(c.family), c.request, c.stream, {});
    // The dump of an ordered_json follows insertion order, so a member moved within the builder
    // fails here even if its value is right.
    EXPECT_EQ(body.dump(), "{" + std::string(kHead) + "," + c.tail + "}");
  }
}

TEST(OpenAiCompletionBodyTest, AdaptationsStopsPenaltiesAndTheSchemaFlag) {
  auto r = request(Mode::Enabled, "high");
  // Without a system prompt the message is left out entirely, unlike the empty prompt at the end
  // of this test.
  r.system_prompt = std::nullopt;
  r.stop = {"</s>", "\n\n"};
  r.frequency_penalty = 0.5f;
  // A float 0.1f simply widened to double would dump as 0.10000000149011612, so the expected 0.1
  // requires the builder to convert it to the short decimal value.
  r.presence_penalty = 0.1f;
  OpenAiAdaptations const all{true, true, true, true, true, true};
  // Even with streaming_off set the body says "stream":true, because the builder follows its
  // stream argument; whoever calls it has to pass false. sampling_off removes temperature and
  // top_p but leaves the two penalties.
  EXPECT_EQ(openai_completion_body(target(OpenAiFamily::Mlx), r, true, all).dump(),
            R"({"model":"qwen2.5-7b","messages":[{"role":"user","content":"U"}],"stream":true,)"
            R"("frequency_penalty":0.5,"presence_penalty":0.1,"max_completion_tokens":100,"stop":["</s>","\n\n"]})");
  // A target that does not honour a schema is never sent one; a request without one neither.
  auto const no_schema = openai_completion_body(target(OpenAiFamily::Mlx, false), r, false, {});
  EXPECT_FALSE(no_schema.contains("response_format"));
  r.response_schema = nullptr;
  EXPECT_FALSE(openai_completion_body(target(OpenAiFamily::Mlx), r, false, {}).contains("response_format"));
  // An empty system prompt still goes as a system message.
  r.system_prompt = std::string();
  EXPECT_EQ(openai_completion_body(target(OpenAiFamily::Vllm), r, false, {})["messages"][0],
            (OJson{{"role", "system"}, {"content", ""}}));
}

TEST(OpenAiVisionBodyTest, ImagesThenThePrompt) {
  std::vector<runtime::AgentVisionImage> const images{{"image/png", "AAA"}, {"image/jpeg", "BBB"}};
  // The images keep their order and the prompt comes last. Unlike the completion body, max_tokens
  // goes before temperature, top_p is absent, and MLX gets thinking disabled through
  // chat_template_kwargs alone, without the top-level enable_thinking.
  EXPECT_EQ(openai_vision_body(target(OpenAiFamily::Mlx), images, "What is it?", {}).dump(),
            R"({"model":"qwen2.5-7b","messages":[{"role":"user","content":[)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBB"}},)"
            R"({"type":"text","text":"What is it?"}]}],"stream":false,"max_tokens":1024,"temperature":0.2,)"
            R"("chat_template_kwargs":{"enable_thinking":false}})");
  OpenAiAdaptations adapted;
  adapted.sampling_off = true;
  adapted.use_max_completion_tokens = true;
  // An empty image list still gives a valid content array holding just the text part. The limit of
  // 1024 is kept under its other name.
  EXPECT_EQ(openai_vision_body(target(OpenAiFamily::LocalApiServer), {}, "p", adapted).dump(),
            R"({"model":"qwen2.5-7b","messages":[{"role":"user","content":[{"type":"text","text":"p"}]}],)"
            R"("stream":false,"max_completion_tokens":1024})");
}

TEST(AdaptationForRefusalTest, TheFirstRuleWhoseFlagIsClear) {
  using A = OpenAiAdaptation;
  OpenAiAdaptations const none;
  OpenAiAdaptations format_off;
  format_off.response_format_off = true;
  OpenAiAdaptations options_off;
  options_off.stream_options_off = true;
  OpenAiAdaptations streaming_off;
  streaming_off.streaming_off = true;
  struct Case {
    std::string_view summary;
    bool streamed;
    OpenAiAdaptations set;
    std::optional<A> expected;
  };
  // Naming a parameter is not enough for a match: "temperature out of range" yields nothing, since
  // dropping the member is no answer to a bad value, while "Temperature must be 1 for this model"
  // yields SamplingOff. Likewise "max_tokens is too large" does not switch the name of the limit.
  // The rows with a flag already set show that an adaptation is not offered twice, which keeps a
  // server that repeats its refusal from causing endless retries.
  Case const cases[] = {
      {"response_format is not supported", false, none, A::ResponseFormatOff},
      {"Invalid JSON Schema", false, none, A::ResponseFormatOff},
      {"Speculative decoding cannot be used with this request", false, none, A::ResponseFormatOff},
      {"Unknown field: chat_template_kwargs", false, none, A::ReasoningFieldsOff},
      {"Unrecognized request argument supplied: thinking_budget", false, none, A::ReasoningFieldsOff},
      {"max_tokens is unsupported, use max_completion_tokens", false, none, A::UseMaxCompletionTokens},
      {"max_tokens is too large", false, none, std::nullopt},
      {"Temperature must be 1 for this model", false, none, A::SamplingOff},
      {"top_p and temperature cannot both be specified", false, none, A::SamplingOff},
      {"temperature out of range", false, none, std::nullopt},
      // A schema refusal once response_format is off goes on to the next rule that matches.
      {"json_schema: temperature is deprecated", false, format_off, A::SamplingOff},
      {"schema still wrong", false, format_off, std::nullopt},
      {"stream_options is not allowed", true, none, A::StreamOptionsOff},
      {"stream_options is not allowed", false, none, std::nullopt},
      {"stream_options is invalid", true, options_off, std::nullopt},
      {"Streaming is not supported", true, none, A::StreamingOff},
      {"Streaming is not supported", false, none, std::nullopt},
      {"stream: unsupported", true, streaming_off, std::nullopt},
      {"Bad request", true, none, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(adaptation_for_refusal(c.summary, c.streamed, c.set), c.expected);
  }
}

}  // namespace
}  // namespace qc::agent::llm_client
