/*
 * Tests how a provider and model id resolve to a llama.cpp or OpenAI-compatible target, and when a
 * turn with images is refused. The resolver tests fill a registry through the fixture, resolve
 * against it and unwrap the result with llama() or openai(), which record a failure if the result
 * is an error or the other kind of target. Expected errors are compared as full text, so a change
 * of wording breaks these tests too. One test goes through AppState instead, to show that the
 * registry and the endpoint are read from there.
 */
#include "core/agent/llm_client/turn_target.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qc::agent::llm_client {
namespace {

using sessions::CoreSession;
using sessions::CoreSessionRegistry;

// The defaults give a chat session without key or projector, so a test spells out only what its
// result depends on.
CoreSession session(std::string model_id, std::string provider, std::int32_t port, std::string key = "",
                    bool embedding = false, std::optional<std::string> mmproj = std::nullopt) {
  CoreSession s;
  s.model_id = std::move(model_id);
  s.provider = std::move(provider);
  s.port = port;
  s.api_key = std::move(key);
  s.is_embedding = embedding;
  s.mmproj_path = std::move(mmproj);
  return s;
}

// Holds the two sources the resolver reads. An unset endpoint stands for a Local API Server that
// is not running, and with() returns the fixture so that sessions can be chained.
struct Fixture {
  std::shared_ptr<CoreSessionRegistry> registry = std::make_shared<CoreSessionRegistry>();
  std::optional<server::PublicServerEndpoint> endpoint;
  Fixture& with(CoreSession s) {
    registry->upsert_session(std::move(s));
    return *this;
  }
  // Builds the sources anew for each call, so sessions or an endpoint set between two calls are
  // seen by the second.
  tl::expected<TurnTarget, std::string> resolve(std::optional<std::string> provider, std::string_view model,
                                                std::vector<std::string> caps = {},
                                                std::optional<std::uint64_t> cw = std::nullopt) const {
    return resolve_turn_target(TargetSources{registry, endpoint}, provider, model, caps, cw);
  }
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The default target
// returned on failure lets the caller's comparison fail normally instead of reading a value that
// is not there.
LlamaTarget llama(tl::expected<TurnTarget, std::string> const& t) {
  EXPECT_TRUE(t) << (t ? "" : t.error());
  EXPECT_TRUE(t && std::holds_alternative<LlamaTarget>(*t));
  return t && std::holds_alternative<LlamaTarget>(*t) ? std::get<LlamaTarget>(*t) : LlamaTarget{};
}

OpenAiTarget openai(tl::expected<TurnTarget, std::string> const& t) {
  EXPECT_TRUE(t) << (t ? "" : t.error());
  EXPECT_TRUE(t && std::holds_alternative<OpenAiTarget>(*t));
  return t && std::holds_alternative<OpenAiTarget>(*t) ? std::get<OpenAiTarget>(*t) : OpenAiTarget{};
}

TEST(ResolveTurnTargetTest, NoProviderTriesTheNativeProvidersInOrder) {
  Fixture f;
  f.with(session("prism-1", "quorix-prism", 9001, "k", false, "/m/mmproj.gguf"))
      .with(session("up.1", "llamacpp-upstream", 9002))
      .with(session("mlx-1", "mlx", 9003));
  // Mode 2 is the index of "quorix-prism" in kLlamaProviders. Vision comes from the session's
  // projector path, as no capabilities are passed.
  EXPECT_EQ(llama(f.resolve(std::nullopt, "prism-1")),
            (LlamaTarget{.api_key = "k", .model_id = "prism-1", .port = 9001, .vision = true, .provider_mode = 2}));
  EXPECT_EQ(llama(f.resolve(std::nullopt, "up_1")).provider_mode, 1);  // relaxed '.' / '_'
  // A session with this exact id exists, but without a provider only the native ones are searched,
  // so the answer is the same as for an absent model.
  EXPECT_EQ(f.resolve(std::nullopt, "mlx-1").error(), "no active session for model 'mlx-1'");
  EXPECT_EQ(f.resolve(std::nullopt, "absent").error(), "no active session for model 'absent'");
}

TEST(ResolveTurnTargetTest, NativeProvidersAndTheEndOfTheSearch) {
  Fixture f;
  // The exact key exists under another provider: the search ends there, although a relaxed
  // match of the right provider exists.
  f.with(session("qwen2.5-7b", "llamacpp-upstream", 9100)).with(session("qwen2_5-7b", "llamacpp", 9101));
  EXPECT_EQ(f.resolve("llamacpp", "qwen2.5-7b").error(), "no active session for model 'qwen2.5-7b'");
  EXPECT_EQ(llama(f.resolve("llamacpp", "qwen2_5-7b")).port, 9101u);
  EXPECT_EQ(llama(f.resolve("llamacpp-upstream", "qwen2.5-7b")).provider_mode, 1);
  EXPECT_FALSE(f.resolve("llamacpp", "QWEN2.5-7B"));  // no case folding
  EXPECT_FALSE(f.resolve("llamacpp", "qwen2.5-7"));   // other length
  EXPECT_FALSE(f.resolve("Llamacpp", "qwen2_5-7b"));  // provider texts are exact: a cloud provider here
  auto const error = resolve_llama_target(*f.registry, "gone", 0);
  // Stops the test here if a target was found, since error() may only be read from a result that
  // holds an error.
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), runtime::LlmClientError::no_active_session("gone"));
}

TEST(ResolveTurnTargetTest, MlxSessions) {
  Fixture f;
  f.with(session("emb.1", "mlx", 9200, "", true)).with(session("qwen2.5-7b", "mlx", 9201, "secret"));
  // The request spells the id with '_' and the session with '.'. The target carries the session's
  // spelling, which is the id its server knows.
  auto const t = openai(f.resolve("mlx", "qwen2_5-7b", {"vision"}, 32768));
  EXPECT_EQ(t, (OpenAiTarget{.context_window = 32768,
                             .base_url = "http://127.0.0.1:9201/v1",
                             .model_id = "qwen2.5-7b",
                             .api_key = "secret",
                             .vision = true,
                             .json_schema = true,
                             .family = OpenAiFamily::Mlx}));
  // The id matches exactly, but the session is an embedding one and mlx resolves to chat sessions
  // only.
  EXPECT_EQ(f.resolve("mlx", "emb.1").error(), "no active session for model 'emb.1'");
}

TEST(ResolveTurnTargetTest, EngineProviders) {
  Fixture f;
  // "b_model" is inserted first, so insertion order cannot explain why "b.model" wins below.
  f.with(session("b_model", "vllm", 9301, "")).with(session("b.model", "vllm", 9300, "kk"));
  f.with(session("emb", "sglang", 9302, "", true)).with(session("vm", "vodurid-local", 9303));
  f.with(session("lm", "litert-lm", 9304)).with(session("gx", "geniex", 9305));
  // Both match: the first by byte order ("b.model" < "b_model").
  auto const v = openai(f.resolve("vllm", "b.model"));
  EXPECT_EQ(v, (OpenAiTarget{.context_window = std::nullopt,
                             .base_url = "http://127.0.0.1:9300/v1",
                             .model_id = "b.model",
                             .api_key = "kk",
                             .vision = false,
                             .json_schema = false,
                             .family = OpenAiFamily::Vllm}));
  // An exact spelling gets no preference: '.' (0x2E) sorts before '_' (0x5F), so "b_model" also
  // lands on port 9300 with the key "kk".
  EXPECT_EQ(openai(f.resolve("vllm", "b_model")).base_url, "http://127.0.0.1:9300/v1");
  EXPECT_EQ(openai(f.resolve("vllm", "b_model")).api_key, "kk");
  // "vllm" and "sglang" share the family Vllm, yet a session of one is not found under the other.
  EXPECT_EQ(f.resolve("sglang", "b.model").error(), "no active session for model 'b.model'");

  struct Case {
    std::string provider;
    std::string model;
    std::vector<std::string> caps;
    OpenAiFamily family;
    bool vision;
    std::uint16_t port;
  };
  // The capability list reaches every row, but only litert-lm and geniex turn "vision" into a
  // target that accepts images.
  Case const cases[] = {
      {"sglang", "emb", {"vision"}, OpenAiFamily::Vllm, false, 9302},  // embedding sessions are not skipped
      {"vodurid-local", "vm", {"vision"}, OpenAiFamily::VoduridLocal, false, 9303},
      {"litert-lm", "lm", {"vision"}, OpenAiFamily::LitertLm, true, 9304},
      {"litert-lm", "lm", {"tools"}, OpenAiFamily::LitertLm, false, 9304},
      {"geniex", "gx", {"vision"}, OpenAiFamily::Geniex, true, 9305},
  };
  for (auto const& c : cases) {
    auto const t = openai(f.resolve(c.provider, c.model, c.caps, 4096));
    EXPECT_EQ(t.family, c.family) << c.provider;
    EXPECT_EQ(t.vision, c.vision) << c.provider;
    EXPECT_EQ(t.base_url, fmt::format("http://127.0.0.1:{}/v1", c.port)) << c.provider;
    EXPECT_EQ(t.api_key, std::nullopt) << c.provider;  // an empty key is absent, not empty
    EXPECT_EQ(t.context_window, 4096u);
    EXPECT_FALSE(t.json_schema);
  }
}

TEST(ResolveTurnTargetTest, CloudProvidersAndTheUnsupportedOne) {
  Fixture f;
  // A local session with the requested id shows that a cloud provider does not fall back to it.
  f.with(session("gpt-x", "llamacpp", 9400));
  EXPECT_EQ(f.resolve("openai", "gpt-x").error(), std::string(kLocalServerRequired));
  // Refused as unsupported rather than with the hint to start the server, because starting it
  // would not help this provider.
  EXPECT_EQ(f.resolve("foundation-models", "gpt-x").error(), std::string(kProviderUnsupported));
  f.endpoint = server::PublicServerEndpoint{.host = "127.0.0.1", .prefix = "/v1", .api_key = "", .port = 1337};
  auto const t = openai(f.resolve("openai", "gpt-x", {"vision"}, 128000));
  EXPECT_EQ(t, (OpenAiTarget{.context_window = 128000,
                             .base_url = "http://127.0.0.1:1337/v1",
                             .model_id = "gpt-x",
                             .api_key = std::nullopt,
                             .vision = true,
                             .json_schema = false,
                             .family = OpenAiFamily::LocalApiServer}));
  // Only the key changes: a non-empty one is passed on, while the empty one above became nullopt.
  f.endpoint->api_key = "lk";
  EXPECT_EQ(openai(f.resolve("anthropic", "claude.x")).api_key, "lk");
  // No session has this id, and '.' is kept: cloud ids go to the server as the request wrote them.
  EXPECT_EQ(openai(f.resolve("anthropic", "claude.x")).model_id, "claude.x");
}

TEST(ResolveTurnTargetTest, TheAppStateHoldsTheSources) {
  state::AppState app;
  sessions::sessions_registry(app)->upsert_session(session("m1", "llamacpp", 9500));
  runtime::AgentTurnRequest request;
  request.model_id = "m1";
  EXPECT_EQ(llama(resolve_turn_target(app, request)).port, 9500u);
  request.provider = "openai";
  EXPECT_EQ(resolve_turn_target(app, request).error(), std::string(kLocalServerRequired));
  // With an empty prefix the base URL ends after the port, without a trailing slash.
  app.member<server::PublicServerEndpointMember>()->endpoint.set(
      server::PublicServerEndpoint{.host = "127.0.0.1", .prefix = "", .api_key = "", .port = 8080});
  EXPECT_EQ(openai(resolve_turn_target(app, request)).base_url, "http://127.0.0.1:8080");
}

TEST(CheckTurnVisionTest, ImagesNeedAVisionTarget) {
  std::vector<runtime::AgentAttachment> images(1);
  images[0].kind = runtime::AgentAttachmentKind::Image;
  // The attachment keeps its default kind, which does not count as an image, so the blind target
  // accepts it below.
  std::vector<runtime::AgentAttachment> files(1);
  TurnTarget const blind = LlamaTarget{};
  OpenAiTarget seeing_target;
  seeing_target.vision = true;
  TurnTarget const seeing = seeing_target;
  EXPECT_EQ(check_turn_vision(images, blind).error(), std::string(kVisionModelRequired));
  EXPECT_TRUE(check_turn_vision(images, seeing));
  EXPECT_TRUE(check_turn_vision(files, blind));
  EXPECT_TRUE(has_vision_capability({"tools", "vision"}));
  // Capabilities are compared whole and with case.
  EXPECT_FALSE(has_vision_capability({"Vision", "visions"}));
}

}  // namespace
}  // namespace qc::agent::llm_client
