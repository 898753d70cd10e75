#include "core/agent/llm_client/turn_target.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace qc::agent::llm_client {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Plays the front end: on an expansion request it runs `reload` (the model restarted larger)
// and then answers the done event with `answer`, from a thread of its own as a window would.
class AnsweringEvents final : public context_expansion::EventPort {
 public:
  AnsweringEvents(std::string answer, std::function<void()> reload)
      : m_answer(std::move(answer)), m_reload(std::move(reload)) {}
  ~AnsweringEvents() override {
    for (auto& t : m_threads) t.join();
  }
  tl::expected<void, std::string> emit(std::string_view name, OrderedJson const& payload) override {
    std::lock_guard lock(m_mutex);
    m_requests.push_back({std::string(name), payload});
    auto const done = std::string(context_expansion::kDoneEventPrefix) + payload["request_id"].get<std::string>();
    m_threads.emplace_back([this, done] {
      m_reload();
      std::vector<Listener> targets;
      {
        std::lock_guard inner(m_mutex);
        for (auto const& [id, l] : m_listeners)
          if (l.first == done) targets.push_back(l.second);
      }
      for (auto const& t : targets) t(m_answer);
    });
    return {};
  }
  std::uint64_t listen(std::string name, Listener listener) override {
    std::lock_guard lock(m_mutex);
    m_listeners[++m_next] = {std::move(name), std::move(listener)};
    return m_next;
  }
  void unlisten(std::uint64_t id) override {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(id);
  }
  std::vector<std::pair<std::string, OrderedJson>> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  std::string const m_answer;
  std::function<void()> const m_reload;
  std::mutex m_mutex;
  std::vector<std::pair<std::string, OrderedJson>> m_requests;
  std::map<std::uint64_t, std::pair<std::string, Listener>> m_listeners;
  std::uint64_t m_next = 0;
  std::vector<std::thread> m_threads;
};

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
  AnsweringEvents events(R"({"ok":true,"new_ctx_len":32768})", [&] { registry->upsert_session(mlx_session(9601)); });
  context_expansion::ContextExpansionState expansion;
  MlxExpansionRequest const request{"qwen2_5-7b", {"vision"}, 8192};
  auto const current = resolve_mlx_target(*registry, request.model_id, request.capabilities, request.context_window);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->base_url, "http://127.0.0.1:9600/v1");
  auto const expanded = expand_mlx_context(expansion, events, *registry, request, *current, {});
  ASSERT_TRUE(expanded) << expanded.error();
  EXPECT_EQ(expanded->base_url, "http://127.0.0.1:9601/v1");
  EXPECT_EQ(expanded->model_id, "qwen2.5-7b");
  EXPECT_TRUE(expanded->vision);
  EXPECT_EQ(expanded->context_window, 8192u);
  auto const requests = events.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "local_backend://auto_increase_ctx");
  EXPECT_EQ(requests[0].second["backend"], "mlx");
  EXPECT_EQ(requests[0].second["model_id"], "qwen2.5-7b");
  EXPECT_EQ(requests[0].second["trigger"], "error");
}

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
  auto const gone = expand_llama_context(expansion, unloading, registry, *expanded, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no active session for model 'tiny.gguf'");
}

}  // namespace
}  // namespace qc::agent::llm_client
