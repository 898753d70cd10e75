// Whole agent turns through the host on the real engine: llama.cpp's own server with a tiny model
// of random weights, so only the structure of what happens is asserted. Every tool call fails,
// reply and finish included, so that each step's grammar-constrained answer is parsed and run.

#include "core/agent/runtime/active_runs.h"
#include "core/agent/runtime/session_store.h"
#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/tool_args.h"
#include "core/sessions/mirror.h"
#include "lib/commands/services.h"
#include "testing/core-contract/harness.h"
#include "testing/harness/temp_host.h"
#include "testing/llama-engine/engine.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

namespace qc::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using json = nlohmann::json;

class TurnOnEngine : public ::testing::Test {
 protected:
  // The agent's system prompt and tool catalogue, at about a token for every two bytes of the
  // tiny model's vocabulary.
  static constexpr std::uint32_t kContext = 65536;
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "qc-turn-engine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    s_dir = pattern;
    llama_engine::EngineOptions options;
    // One thread (the machine is shared with the other tests) and one slot with the whole context.
    options.extra_args = {"-t", "1", "-np", "1"};
    options.ctx_size = kContext;
    auto started = llama_engine::start_shipped_engine(QC_BINARY_DIR, s_dir, std::move(options), kContext);
    if (!started) {
      s_problem = started.error();
      return;
    }
    s_engine = new llama_engine::Engine(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete s_engine;
    s_engine = nullptr;
    std::error_code ec;
    if (!s_dir.empty()) fs::remove_all(s_dir, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(s_engine) << s_problem;
    tools::ToolBodies bodies;
    bodies.add_prefix("", [this](tools::ToolCallPayload const& call, tools::ToolContext&) {
      std::lock_guard const lock(m_mutex);
      m_executed.push_back(json{{"tool", call.tool}, {"args", json::parse(call.args.dump())}}.dump());
      return tools::error_outcome("refused by the test");
    });
    m_dispatcher = std::make_shared<tools::ToolDispatcher>(std::move(bodies));
    ASSERT_EQ(
        m_host.start("qc-turn-engine",
                     [this](lib::HostOptions& o) {
                       o.start_mcp_servers = false;
                       o.services.agent_turn = lib::CommandServices::AgentTurn{m_dispatcher, &utils::real_clock()};
                     }),
        "");
    m_work = m_host.tmp / "work";
    fs::create_directories(m_work);
    fs::create_directories(m_host.tmp / "profile/data/threads/s1");
    sessions::CoreSession session;
    session.port = s_engine->port();
    session.model_id = "tiny.gguf";
    session.provider = "llamacpp";
    sessions::sessions_registry(*m_host.host->app_state())->upsert_session(session);
  }
  void TearDown() override { m_host.stop(); }

  struct Turn {
    shell::Answer answer = shell::Answer::value();
    std::vector<json> events;
    [[nodiscard]] std::vector<json> of(std::string const& type) const {
      std::vector<json> out;
      for (auto const& e : events)
        if (e["type"] == type) out.push_back(e);
      return out;
    }
  };

  Turn run(std::string const& run_id, int max_steps) {
    json request = {{"run_id", run_id},       {"session_id", "s1"},       {"model_id", "tiny.gguf"},
                    {"provider", "llamacpp"}, {"user_message", "Do it."}, {"working_dir", m_work.string()},
                    {"auto_approve", true},   {"web_search", false},      {"mcp_enabled", false},
                    {"max_steps", max_steps}};
    json args = {{"request", std::move(request)}, {"onEvent", "__CHANNEL__:7"}};
    harness::CallResult const result = harness::call(*m_host.host, "agent_run_turn", args.dump());
    Turn out;
    out.answer = result.answer;
    for (auto const& line : result.lines) {
      json const j = json::parse(line);
      if (j.value("kind", "") == "channel") out.events.push_back(j["message"]);
    }
    return out;
  }

  static inline llama_engine::Engine* s_engine = nullptr;
  static inline std::string s_problem;
  static inline fs::path s_dir;
  harness::TempHost m_host;
  std::shared_ptr<tools::ToolDispatcher> m_dispatcher;
  std::mutex m_mutex;
  std::vector<std::string> m_executed;  // guarded by m_mutex
  fs::path m_work;
};

TEST_F(TurnOnEngine, EveryParsedCallRunsOnceInOrderAndTheTurnEndsOnceAtTheStepLimit) {
  Turn const t = run("r1", 2);
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  ASSERT_FALSE(t.events.empty());
  ASSERT_EQ(t.of("turn_finished").size(), 1u);
  json const& last = t.events.back();
  EXPECT_EQ(last["type"], "turn_finished");
  // Random weights may repeat one call until the loop guard stops the turn, or break a batch rule
  // that the grammar cannot exclude and need a repair; otherwise both steps ran.
  bool looped = false;
  for (json const& e : t.of("step_error")) looped = looped || e["category"] == "loop";
  if (!looped && t.of("parse_retry").empty()) {
    EXPECT_EQ(last["reason"], "max_steps") << last.dump();
    EXPECT_EQ(last["step_count"], 2) << last.dump();
    EXPECT_TRUE(t.of("step_error").empty()) << (t.of("step_error").empty() ? "" : t.of("step_error")[0].dump());
  }
  // Every parsed call is reported executed in the order it was parsed, and each distinct call
  // reported as the dispatcher's answer reached the dispatcher (identical calls of a batch share
  // one run; a read-only lane runs at once, so its own order may differ).
  std::vector<std::string> parsed;
  std::vector<std::string> reported;
  std::set<std::string> dispatched;
  for (json const& e : t.of("tool_call_parsed")) parsed.push_back(e["call"]["tool"]);
  for (json const& e : t.of("tool_call_executed")) {
    json const& call = e["result"]["call"];
    reported.push_back(call["tool"]);
    if (e["result"]["outcome"]["summary"] == "refused by the test")
      dispatched.insert(json{{"tool", call["tool"]}, {"args", call["args"]}}.dump());
  }
  // A loop-guard stop ends the turn before the calls of its step run; those are all at the end.
  if (looped) {
    ASSERT_LE(reported.size(), parsed.size());
    EXPECT_TRUE(std::equal(reported.begin(), reported.end(), parsed.begin()));
  } else {
    EXPECT_EQ(reported, parsed);
  }
  EXPECT_FALSE(parsed.empty());
  std::set<std::string> ran;
  {
    std::lock_guard const lock(m_mutex);
    ran.insert(m_executed.begin(), m_executed.end());
  }
  EXPECT_EQ(ran, dispatched);

  auto saved = runtime::load_agent_session(m_host.tmp / "profile/data", "s1");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->turn_count, 1u);
}

TEST_F(TurnOnEngine, ACancelWhileGeneratingEndsTheTurnAndTheEngineServesTheNext) {
  auto turn = std::async(std::launch::async, [&] { return run("r2", 25); });
  // Cancelled as soon as the run is registered (or the turn ended without one).
  bool sent = false;
  ASSERT_TRUE(core_contract::eventually(
      [&] {
        sent = runtime::agent_cancel_turn(*m_host.host->app_state(), "r2").has_value();
        return sent || turn.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(120)));
  Turn const cancelled = turn.get();
  ASSERT_TRUE(sent) << (cancelled.events.empty() ? cancelled.answer.json().dump() : cancelled.events.back().dump());
  ASSERT_FALSE(cancelled.answer.is_error()) << cancelled.answer.json().dump();
  ASSERT_FALSE(cancelled.events.empty());
  EXPECT_EQ(cancelled.events.back()["reason"], "cancelled") << cancelled.events.back().dump();
  EXPECT_EQ(cancelled.of("turn_finished").size(), 1u);

  // The engine serves the next request.
  httplib::Client client("127.0.0.1", s_engine->port());
  client.set_read_timeout(std::chrono::seconds(300));
  auto const next = client.Post("/completion", R"({"prompt":"hello","n_predict":2})", "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << next->body;
}

}  // namespace
}  // namespace qc::agent
