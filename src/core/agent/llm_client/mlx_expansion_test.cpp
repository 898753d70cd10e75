/*
 * Checks what a context expansion hands back once the front end has answered: a target resolved
 * again from the session registry, or an error text. Each test registers a session, resolves a
 * current target from it and passes both to the expander. AnsweringEvents supplies a fixed answer
 * and a callback that changes the registry as a reload would, and it records the requests so that
 * their payload can be checked.
 */
#include "core/agent/llm_client/test_support.h"
#include "core/agent/llm_client/turn_target.h"

#include <gtest/gtest.h>

namespace qc::agent::llm_client {
namespace {

using testing::AnsweringEvents;

sessions::CoreSession mlx_session(std::int32_t port) {
  sessions::CoreSession s;
  s.model_id = "qwen2.5-7b";
  s.provider = "mlx";
  s.port = port;
  return s;
}

TEST(ExpandMlxContextTest, ResolvesTheReloadedSessionAgain) {
  auto registry = std::make_shared<sessions::CoreSessionRegistry>();
  registry->upsert_session(mlx_session(9600));
  // The callback puts the same model on port 9601, so a result still showing 9600 would mean that
  // the old target was reused.
  AnsweringEvents events(R"({"ok":true,"new_ctx_len":32768})", [&] { registry->upsert_session(mlx_session(9601)); });
  context_expansion::ContextExpansionState expansion;
  // The request spells the id with an underscore where the session has a dot. Resolving must match
  // the two, and the target carries the session's spelling.
  MlxExpansionRequest const request{"qwen2_5-7b", {"vision"}, 8192};
  auto const current = resolve_mlx_target(*registry, request.model_id, request.capabilities, request.context_window);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->base_url, "http://127.0.0.1:9600/v1");
  auto const expanded = expand_mlx_context(expansion, events, *registry, request, *current, {});
  ASSERT_TRUE(expanded) << expanded.error();
  EXPECT_EQ(expanded->base_url, "http://127.0.0.1:9601/v1");
  EXPECT_EQ(expanded->model_id, "qwen2.5-7b");
  EXPECT_TRUE(expanded->vision);
  // The window stays at the request's 8192, not the 32768 named in the answer.
  EXPECT_EQ(expanded->context_window, 8192u);
  auto const requests = events.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "local_backend://auto_increase_ctx");
  EXPECT_EQ(requests[0].second["backend"], "mlx");
  EXPECT_EQ(requests[0].second["model_id"], "qwen2.5-7b");
  EXPECT_EQ(requests[0].second["trigger"], "error");
}

// A refusal becomes an error with the answer's reason appended, or "unknown" when the answer gives
// none.
TEST(ExpandMlxContextTest, ARefusalCarriesItsReason) {
  struct Case {
    std::string answer;
    std::string error;
  };
  Case const cases[] = {
      {R"({"ok":false,"reason":"not enough memory"})", "Context expansion failed: not enough memory"},
      {R"({"ok":false})", "Context expansion failed: unknown"},
  };
  for (auto const& c : cases) {
    sessions::CoreSessionRegistry registry;
    registry.upsert_session(mlx_session(9700));
    AnsweringEvents events(c.answer, [] {});
    context_expansion::ContextExpansionState expansion;
    MlxExpansionRequest const request{"qwen2.5-7b", {}, std::nullopt};
    auto const current = resolve_mlx_target(registry, request.model_id, {}, std::nullopt);
    ASSERT_TRUE(current);
    auto const expanded = expand_mlx_context(expansion, events, registry, request, *current, {});
    ASSERT_FALSE(expanded) << c.answer;
    EXPECT_EQ(expanded.error(), c.error);
  }
}

// Provider mode 1 must send the backend name "llamacpp-upstream" and survive the expansion, while
// the port moves from 9800 to 9801.
TEST(ExpandLlamaContextTest, TheBackendOfTheModeAndTheNewSession) {
  sessions::CoreSession s;
  s.model_id = "tiny.gguf";
  s.provider = "llamacpp-upstream";
  s.port = 9800;
  sessions::CoreSessionRegistry registry;
  registry.upsert_session(s);
  AnsweringEvents events(R"({"ok":true,"new_ctx_len":4096})", [&] {
    auto larger = s;
    larger.port = 9801;
    registry.upsert_session(larger);
  });
  context_expansion::ContextExpansionState expansion;
  auto const current = resolve_llama_target(registry, "tiny.gguf", 1);
  ASSERT_TRUE(current);
  auto const expanded = expand_llama_context(expansion, events, registry, *current, {});
  ASSERT_TRUE(expanded) << expanded.error();
  EXPECT_EQ(expanded->port, 9801u);
  EXPECT_EQ(expanded->provider_mode, 1);
  ASSERT_EQ(events.requests().size(), 1u);
  EXPECT_EQ(events.requests()[0].second["backend"], "llamacpp-upstream");

  // The session is gone after the reload: the resolver's text.
  AnsweringEvents unloading(R"({"ok":true})", [&] { registry.remove_session("tiny.gguf"); });
  // The answer here is ok, so the failure can only come from resolving the removed session.
  auto const gone = expand_llama_context(expansion, unloading, registry, *expanded, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no active session for model 'tiny.gguf'");
}

}  // namespace
}  // namespace qc::agent::llm_client
