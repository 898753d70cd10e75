// Whole agent turns through the real host: agent_run_turn routed by the dispatcher with a
// channel, the real turn body, the native model client against the scripted model server (its
// rules applied once each, in order, its request log read back), and the real tool dispatcher
// over recording tool bodies. Waits follow the server's log and the tools' own state.

#include "core/agent/runtime/active_runs.h"
#include "core/agent/runtime/session_store.h"
#include "core/agent/tools/dispatcher/catalogue_tools.h"
#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/dispatcher/mcp_tools.h"
#include "core/agent/tools/tool_args.h"
#include "core/mcp/client/test_peers.h"
#include "core/sessions/mirror.h"
#include "lib/commands/mcp.h"
#include "lib/commands/services.h"
#include "testing/core-contract/harness.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace qc::agent::turn {
namespace {

namespace cc = core_contract;
using cc::json;
using namespace std::chrono_literals;

// Runs the model server binary as a child process and reads its request log back. The script
// travels in an environment variable, and the constructor returns only once /health answers 200 or
// all tries are used up; check ready() before using the port.
class ScriptedServer {
 public:
  ScriptedServer(std::filesystem::path const& dir, json const& script) {
    // Numbers the files across all servers of the process, so a test that serves twice in one
    // folder gets a fresh log and completions() never mixes the two.
    static int counter = 0;
    auto const name = "turn" + std::to_string(++counter);
    m_log = dir / (name + ".requests.jsonl");
    auto const model = cc::make_model(dir, name + ".gguf");
    // The port is free when probed but may be taken by another process before the child binds it.
    // Such a start never becomes healthy, and the next try picks a new port.
    for (int tries = 0; tries < 5 && !m_ready; ++tries) {
      {
        // The inner scope destroys the probe before the child starts, since the child has to bind
        // that same port.
        cc::BusyPort probe;
        m_port = probe.port();
      }
      m_child = std::make_unique<cc::Child>(
          std::vector<std::string>{cc::model_server_binary().string(), "-m", model.string(), "--port",
                                   std::to_string(m_port), "--request-log", m_log.string()},
          std::map<std::string, std::string>{{"QC_MODEL_SERVER_SCRIPT", script.dump()}}, dir / (name + ".log"));
      m_ready = cc::eventually([&] { return cc::http(m_port, "GET", "/health", std::nullopt).status == 200; }, 20s);
    }
  }
  [[nodiscard]] bool ready() const { return m_ready; }
  [[nodiscard]] int port() const { return m_port; }
  // Reads the file anew on each call, one JSON object per line. The logged body is itself a string
  // of JSON, hence the second parse. Other paths are left out, so the size of the result counts
  // model calls only.
  [[nodiscard]] std::vector<json> completions() const {
    std::vector<json> out;
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j["path"] == "/completion") out.push_back(json::parse(j["body"].get<std::string>()));
    }
    return out;
  }

 private:
  std::filesystem::path m_log;
  int m_port = 0;
  bool m_ready = false;
  std::unique_ptr<cc::Child> m_child;
};

// A rule good for one request: a test that expects three completions lists three of these.
json answer(std::string text) { return json{{"path", "/completion"}, {"times", 1}, {"reply", std::move(text)}}; }
// Calls written as a model writes them: "tool" before "args".
using Ordered = nlohmann::ordered_json;
std::string calls(Ordered array) { return array.dump(); }
// The plain json type sorts its keys, which would put "args" before "tool". The outer object is
// therefore the ordered type, and the arguments are carried over through their text; inside them
// the sorted order remains, so "content" precedes "path".
Ordered call(std::string tool, json args) {
  Ordered c = Ordered::object();
  c["tool"] = std::move(tool);
  c["args"] = Ordered::parse(args.dump());
  return c;
}
Ordered reply_call(std::string text) { return call("reply", json{{"text", std::move(text)}}); }

// What the recording bodies saw, with a meeting point for calls that must overlap.
struct ToolLog {
  // Guards the two lists, which tool bodies fill from several threads; `changed` is signalled
  // whenever either list grows.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::vector<std::string> finished;
  int meeting = 0;  // how many calls wait at the meeting point before any goes on

  // Must be called before meet(), because a call counts itself among those that have arrived.
  void start(std::string const& what) {
    std::unique_lock lock(mutex);
    started.push_back(what);
    changed.notify_all();
  }
  void finish(std::string const& what) {
    std::unique_lock lock(mutex);
    finished.push_back(what);
    changed.notify_all();
  }
  // True when `meeting` calls had started while this one waited: they ran at the same time.
  bool meet() {
    // The count only grows, so a call that arrives last lets all the others go on. With `meeting`
    // 3 and calls run one after another, the first would see a count of 1 until the 30 seconds are
    // over and return false.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return static_cast<int>(started.size()) >= meeting; });
  }
};

class TurnHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::ToolBodies bodies;
    tools::register_catalogue_tools(bodies);
    tools::register_mcp_tools(bodies);
    // Makes one recording body per tool. The label is copied into the body, while the log is
    // reached through `this`, so the fixture must outlive every call.
    auto body = [this](std::string label) {
      return [this, label](tools::ToolCallPayload const& c, tools::ToolContext&) {
        // Only the file name is kept, so a read of a.txt is logged as "read:a.txt" wherever the
        // path points. A call without a path gives an empty name.
        std::string const what =
            label + ":" + std::filesystem::path(c.args.value("path", std::string())).filename().string();
        m_tools.start(what);
        // With `meeting` at 0 the wait is skipped. The result reaches the tests through the
        // summary: a call that waited in vain says "did not meet" in place of its content.
        bool const met = m_tools.meeting == 0 || m_tools.meet();
        m_tools.finish(what);
        return tools::ok_outcome(met ? "content of " + what : "did not meet");
      };
    };
    bodies.add("os.fs.read", body("read"));
    bodies.add("os.fs.write", body("write"));
    bodies.add("os.fs.list", body("list"));
    // The bodies are moved in, so each one has to be added before this line.
    m_dispatcher = std::make_shared<tools::ToolDispatcher>(std::move(bodies));
    // start() answers with an error text, and the empty string means success.
    ASSERT_EQ(m_host.start("qc-turn",
                           [this](lib::HostOptions& o) {
                             o.start_mcp_servers = false;
                             // The fake clock goes into the turn here: its deadlines pass only
                             // when a test advances that clock, however long the test really
                             // takes.
                             o.services.agent_turn = lib::CommandServices::AgentTurn{m_dispatcher, &m_clock};
                           }),
              "");
    m_work = m_host.tmp / "work";
    std::filesystem::create_directories(m_work);
    std::filesystem::create_directories(m_host.tmp / "profile/data/threads/s1");
  }
  // Stops the host while the fixture's members still exist, because tool bodies use m_tools and
  // the turn uses m_clock.
  void TearDown() override { m_host.stop(); }

  // May be called again within a test: the new server replaces the old one, and the session entry
  // for the same model id then points at the new port.
  void serve(json responses, json extra = json::object()) {
    extra["responses"] = std::move(responses);
    m_server = std::make_unique<ScriptedServer>(m_host.tmp, extra);
    ASSERT_TRUE(m_server->ready());
    // Entering the session by hand lets the turn resolve "tiny.gguf" to the scripted server as if
    // the model had been loaded.
    sessions::CoreSession session;
    session.port = m_server->port();
    session.model_id = "tiny.gguf";
    session.provider = "llamacpp";
    sessions::sessions_registry(*m_host.host->app_state())->upsert_session(session);
  }

  // Defaults that let a turn run unattended: approvals are automatic, web search and MCP are off.
  // An override replaces the whole value of a top-level key; nested objects are not merged.
  json request(json overrides = json::object()) {
    json r = {{"run_id", "r1"},         {"session_id", "s1"},       {"model_id", "tiny.gguf"},
              {"provider", "llamacpp"}, {"user_message", "Do it."}, {"working_dir", m_work.string()},
              {"auto_approve", true},   {"web_search", false},      {"mcp_enabled", false}};
    for (auto it = overrides.begin(); it != overrides.end(); ++it) r[it.key()] = it.value();
    return r;
  }

  struct Turn {
    shell::Answer answer = shell::Answer::value();
    std::vector<json> events;  // of this call's channel
    std::vector<json> all;     // of every channel, as the window received them
    [[nodiscard]] std::vector<std::string> types() const {
      std::vector<std::string> out;
      for (auto const& e : events) out.push_back(e["type"]);
      return out;
    }
    // back() on an empty vector is undefined, so a turn without events gives a JSON null, and a
    // comparison against it simply fails.
    [[nodiscard]] json last() const { return events.empty() ? json() : events.back(); }
    [[nodiscard]] std::vector<json> of(std::string const& type) const {
      std::vector<json> out;
      for (auto const& e : events)
        if (e["type"] == type) out.push_back(e);
      return out;
    }
  };

  // The number after the colon is the channel id. Only messages with id 7 go into `events`; those
  // of a second turn on another channel are found in `all` alone.
  Turn run(json req) {
    json args = {{"request", std::move(req)}, {"onEvent", "__CHANNEL__:7"}};
    harness::CallResult const result = harness::call(*m_host.host, "agent_run_turn", args.dump());
    Turn out;
    out.answer = result.answer;
    for (auto const& line : result.lines) {
      json const j = json::parse(line);
      // The window also receives lines that are not channel messages; they are skipped.
      if (j.value("kind", "") != "channel") continue;
      out.all.push_back(j["message"]);
      if (j["id"] == 7) out.events.push_back(j["message"]);
    }
    return out;
  }

  // Loads from disk, so the tests check what the turn saved and not what it held in memory. A
  // failed load marks the test as failed and gives an empty state.
  runtime::AgentSessionState session() {
    auto loaded = runtime::load_agent_session(m_host.tmp / "profile/data", "s1");
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : runtime::AgentSessionState{};
  }

  harness::TempHost m_host;
  // The host receives its address in SetUp, as it does the dispatcher.
  utils::FakeClock m_clock;
  ToolLog m_tools;
  std::shared_ptr<tools::ToolDispatcher> m_dispatcher;
  std::unique_ptr<ScriptedServer> m_server;
  std::filesystem::path m_work;
};

TEST_F(TurnHostTest, OneReplyStreamsItsTextAndEndsTheTurn) {
  serve(json::array({answer(calls(Ordered::array({reply_call("Hello there, friend")})))}));
  Turn const t = run(request());
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  std::vector<std::string> types = t.types();
  // The reply's pieces stream as assistant deltas; nothing is left for after the step.
  std::vector<std::string> expected = {"turn_started", "step_started"};
  // How many pieces the text arrives in is not fixed, so as many deltas are accepted as follow
  // step_started directly. One that came after tool_call_parsed would still break the comparison.
  while (expected.size() < types.size() && types[expected.size()] == "assistant_delta")
    expected.push_back("assistant_delta");
  expected.insert(expected.end(), {"tool_call_parsed", "tool_call_executed", "assistant_reply", "turn_finished"});
  EXPECT_EQ(types, expected) << json(t.events).dump();
  std::string streamed;
  for (auto const& d : t.of("assistant_delta")) streamed += d["text"].get<std::string>();
  EXPECT_EQ(streamed, "Hello there, friend");
  EXPECT_EQ(t.of("assistant_reply")[0]["text"], "Hello there, friend");
  EXPECT_EQ(t.last()["reason"], "reply");
  EXPECT_EQ(t.last()["step_count"], 1);
  EXPECT_TRUE(t.last().contains("usage"));

  auto const s = session();
  // turn_count counts whole turns, while `turns` holds the single entries: one turn here, two
  // entries.
  EXPECT_EQ(s.turn_count, 1u);
  ASSERT_EQ(s.turns.size(), 2u);
  EXPECT_EQ(std::get<runtime::AgentSessionTurn::User>(s.turns[0].value).text, "Do it.");
  EXPECT_EQ(std::get<runtime::AgentSessionTurn::AssistantReply>(s.turns[1].value).text, "Hello there, friend");
  // The request carried the grammar (the native client takes one) and the system prompt.
  auto const sent = m_server->completions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].contains("grammar"));
}

TEST_F(TurnHostTest, ReadsOverlapTheWriteRunsBesideThemAndReplyComesLast) {
  m_tools.meeting = 3;  // both reads and the write must be running at once
  serve(json::array({answer(calls(Ordered::array({call("os.fs.read", {{"path", "a.txt"}}),
                                                  call("os.fs.write", {{"path", "b.txt"}, {"content", "x"}}),
                                                  call("os.fs.read", {{"path", "c.txt"}}), reply_call("done")})))}));
  Turn const t = run(request());
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  auto const executed = t.of("tool_call_executed");
  ASSERT_EQ(executed.size(), 4u);
  std::vector<std::string> order;
  for (auto const& e : executed) order.push_back(e["result"]["call"]["tool"]);
  // The events follow the batch and not the order of finishing, although the three file calls
  // overlap.
  EXPECT_EQ(order, (std::vector<std::string>{"os.fs.read", "os.fs.write", "os.fs.read", "reply"}));
  // Each of the three summaries must show that its call met the others; a single one run on its
  // own would read "did not meet".
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(executed[i]["result"]["outcome"]["summary"].get<std::string>().starts_with("content of"))
        << executed[i].dump();
  EXPECT_EQ(t.last()["reason"], "reply");
  auto const s = session();
  // User, three call/result pairs, the reply; no arguments kept.
  ASSERT_EQ(s.turns.size(), 8u);
  // Entry 0 is the user's text, 1 the first call and 2 its result.
  auto const& result = std::get<runtime::AgentSessionTurn::ToolResult>(s.turns[2].value);
  EXPECT_EQ(result.summary, "content of read:a.txt");
  EXPECT_FALSE(std::get<runtime::AgentSessionTurn::AssistantToolCall>(s.turns[1].value).args);
}

// The counterpart of the overlap test: calls of the same writing class must not overtake each
// other, even though nothing here makes them wait.
TEST_F(TurnHostTest, TwoWritesRunInBatchOrder) {
  serve(json::array(
      {answer(calls(Ordered::array({call("os.fs.write", {{"path", "1.txt"}, {"content", "x"}}),
                                    call("os.fs.write", {{"path", "2.txt"}, {"content", "y"}}), reply_call("ok")})))}));
  Turn const t = run(request());
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  // The lists are shared with the tool threads, so they are read under the same mutex.
  std::lock_guard const lock(m_tools.mutex);
  EXPECT_EQ(m_tools.started, (std::vector<std::string>{"write:1.txt", "write:2.txt"}));
  EXPECT_EQ(m_tools.finished, (std::vector<std::string>{"write:1.txt", "write:2.txt"}));
}

TEST_F(TurnHostTest, TheStepLimitEndsTheTurnWithItsSentence) {
  json rules = json::array();
  // The paths differ ("0", "1", "2"), which keeps the loop guard out of the way; one rule serves
  // each of the three steps.
  for (int i = 0; i < 3; ++i)
    rules.push_back(answer(calls(Ordered::array({call("os.fs.list", {{"path", std::to_string(i)}})}))));
  serve(rules);
  Turn const t = run(request({{"max_steps", 3}}));
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  EXPECT_EQ(t.of("step_started").size(), 3u);
  // The sentence is kStepLimitReply, written out so that a change to the constant shows up here.
  EXPECT_EQ(t.of("assistant_reply")[0]["text"],
            "I reached the maximum number of agent steps before completing the request.");
  EXPECT_EQ(t.last()["reason"], "max_steps");
  EXPECT_EQ(t.last()["step_count"], 3);
  // Each later step's prompt carries the earlier results.
  auto const sent = m_server->completions();
  ASSERT_EQ(sent.size(), 3u);
  // sent[2] is the third step's request; "list:1" is the label and file name of the second step's
  // call.
  EXPECT_NE(sent[2].dump().find("content of list:1"), std::string::npos);
}

TEST_F(TurnHostTest, ARepairFixesABrokenAnswerAndAFailedRepairEndsAsGrammar) {
  // Two answers for one step: the first request gets text that cannot be parsed, the repair
  // request gets a valid batch.
  serve(json::array(
      {answer("not json at all"),
       json{{"path", "/completion"}, {"times", 1}, {"reply", calls(Ordered::array({reply_call("fixed")}))}}}));
  Turn const fixed = run(request());
  ASSERT_FALSE(fixed.answer.is_error()) << fixed.answer.json().dump();
  ASSERT_EQ(fixed.of("parse_retry").size(), 1u);
  EXPECT_EQ(fixed.of("assistant_reply")[0]["text"], "fixed");
  auto const sent = m_server->completions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1]["prompt"].dump().find("### tool-call-repair"), std::string::npos);

  // Neither the step nor its repair can be parsed now. A new server brings an empty log and fresh
  // rules, and the run id changes to r2.
  serve(json::array({answer("still not json"), answer("nor this")}));
  Turn const failed = run(request({{"run_id", "r2"}}));
  // A failure inside the step loop is no error of the command: it answers normally, and the events
  // carry the failure.
  ASSERT_FALSE(failed.answer.is_error()) << failed.answer.json().dump();
  auto const errors = failed.of("step_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["category"], "grammar");
  EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("invalid model server response: Repair failed: "));
  EXPECT_EQ(failed.last()["reason"], "failed");
  EXPECT_EQ(failed.last()["step_count"], 1);
}

TEST_F(TurnHostTest, AnAnswerCutAtItsOutputLimitFailsWithoutRepair) {
  // The stream is written by hand as server-sent events, each ended by a blank line. This piece
  // opens a call and leaves it unclosed, so the text alone would look like a case for repair.
  std::string const chunk1 = "data: " + json{{"content", "[{\"tool\":\"os.fs.read\""}, {"stop", false}}.dump() + "\n\n";
  std::string const chunk2 =
      "data: " +
      json{{"content", ""}, {"stop", true}, {"stop_type", "limit"}, {"truncated", false}, {"tokens_predicted", 5}}
          .dump() +
      "\n\n";
  serve(json::array({json{{"path", "/completion"},
                          {"times", 1},
                          {"content_type", "text/event-stream"},
                          {"raw_chunks", json::array({chunk1, chunk2})}}}));
  Turn const t = run(request());
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  EXPECT_TRUE(t.of("parse_retry").empty());
  auto const errors = t.of("step_error");
  ASSERT_EQ(errors.size(), 1u) << t.last().dump();
  EXPECT_EQ(errors[0]["category"], "budget");
  EXPECT_EQ(t.last()["step_count"], 1);
  // One request in the log confirms that no repair was sent to the model.
  EXPECT_EQ(m_server->completions().size(), 1u);
}

TEST_F(TurnHostTest, TheStepDeadlineOnTheClockGivesAParseRetryAndARepair) {
  // The repair is told apart by its section, so the stalled step's rule never serves it.
  serve(json::array({json{{"path", "/completion"},
                          {"times", 1},
                          {"match", "tool-call-repair"},
                          {"reply", calls(Ordered::array({reply_call("late")}))}},
                     json{{"path", "/completion"}, {"times", 1}, {"headers_delay_ms", 30000}, {"reply", "[]"}}}));
  // run() blocks until the turn is over, so it gets its own thread and leaves this one free to
  // move the clock.
  auto turn = std::async(std::launch::async, [&] { return run(request()); });
  // The step's deadline is set on the clock once its completion call has begun.
  ASSERT_TRUE(m_clock.wait_for_waiters(1));
  m_clock.advance(600s);
  Turn const t = turn.get();
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  auto const retries = t.of("parse_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0]["reason"], "Tool-step completion exceeded the 600-second deadline");
  EXPECT_EQ(t.of("assistant_reply")[0]["text"], "late");
  // The log holds answered requests: the repair's (the stalled step's is still unanswered).
  auto const sent = m_server->completions();
  ASSERT_FALSE(sent.empty());
  // An ordinary step without reasoning asks for 8,192 tokens, so 1,024 shows that this request is
  // the repair.
  EXPECT_EQ(sent.back()["n_predict"], 1024);
  EXPECT_TRUE(sent.back()["prompt"].get<std::string>().find("Previous output:\n") != std::string::npos);
}

TEST_F(TurnHostTest, CancellingWhileTheModelGeneratesEndsTheTurnAsCancelled) {
  serve(json::array({json{{"path", "/completion"}, {"times", 1}, {"headers_delay_ms", 30000}, {"reply", "[]"}}}));
  auto turn = std::async(std::launch::async, [&] { return run(request()); });
  ASSERT_TRUE(m_clock.wait_for_waiters(1));  // the completion call has begun
  // True means that the run was found by its id, so the cancel did reach the running turn.
  ASSERT_TRUE(runtime::agent_cancel_turn(*m_host.host->app_state(), "r1"));
  Turn const t = turn.get();
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  EXPECT_TRUE(t.of("step_error").empty());
  EXPECT_EQ(t.last()["reason"], "cancelled");
  // The step was cut off during its model call and does not count, whereas a step whose answer
  // cannot be parsed does.
  EXPECT_EQ(t.last()["step_count"], 0);
  EXPECT_FALSE(t.last().contains("usage"));
  // A cancelled turn is still saved and counted in the session.
  EXPECT_EQ(session().turn_count, 1u);
}

TEST_F(TurnHostTest, ASecondTurnOfTheSessionWaitsForTheFirstAndCommandsStillAnswer) {
  // The stalled first rule keeps turn r1 busy, and with it the session lock; the second rule is
  // left for r2.
  serve(json::array({json{{"path", "/completion"}, {"times", 1}, {"headers_delay_ms", 30000}, {"reply", "[]"}},
                     answer(calls(Ordered::array({reply_call("Second")})))}));
  // The first turn's call runs the host's main loop until it is answered; the other calls are
  // posted to that loop.
  auto first = std::async(std::launch::async, [&] { return run(request()); });
  ASSERT_TRUE(m_clock.wait_for_waiters(1));  // the first turn waits for its model
  // Queues a command on the host's main loop and returns a future for its answer. The promise is
  // shared with the reply callback, because post() has long returned when the answer comes.
  auto post = [&](std::string command, json args) {
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    auto future = answered->get_future();
    shell::CommandCall c;
    c.name = std::move(command);
    c.payload = shell::Json::parse(args.dump());
    c.caller = shell::CallerInfo{"main", ""};
    c.reply = shell::Reply([answered](shell::Answer a) { answered->set_value(std::move(a)); });
    shell::App& app = m_host.host->app();
    // The lambda is mutable so that the call can be moved out of it into invoke().
    app.main_loop().post([&app, c = std::move(c)]() mutable { app.invoke(std::move(c)); });
    return future;
  };
  // Same session, another run id and another channel, so only the session lock can hold this turn
  // back.
  auto second = post("agent_run_turn", {{"request", request({{"run_id", "r2"}})}, {"onEvent", "__CHANNEL__:8"}});
  // The second turn is registered, then waits for the session that the first one holds.
  ASSERT_TRUE(cc::eventually(
      [&] {
        // run_agent_turn registers the run before it asks for the session lock, so finding r2 here
        // means that it has got at least as far as the registration.
        return m_host.host->app_state()->member<runtime::ActiveRuns>()->with(
            [](auto const& runs) { return runs.contains("r2"); });
      },
      20s));
  // A wait of zero only asks: the answer must not be there yet.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  // Two turns waiting hold no worker: other commands answer meanwhile.
  auto token = post("app_token", json::object());
  ASSERT_EQ(token.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(token.get().is_error());
  ASSERT_TRUE(runtime::agent_cancel_turn(*m_host.host->app_state(), "r1"));
  Turn const a = first.get();
  EXPECT_EQ(a.last()["reason"], "cancelled") << json(a.events).dump();
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  shell::Answer const b = second.get();
  EXPECT_FALSE(b.is_error()) << b.json().dump();
  // The second turn began only once the first had finished.
  std::vector<std::string> order;
  // An event without a run_id is written down as r1, the run whose channel is read first.
  for (json const& e : a.all)
    if (e["type"] == "turn_started" || e["type"] == "turn_finished")
      order.push_back(e["type"].get<std::string>() + ":" + e.value("run_id", std::string("r1")));
  ASSERT_GE(order.size(), 3u) << json(a.all).dump();
  // Only the first three entries are compared; what the second turn sends after its start is left
  // open.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"turn_started:r1", "turn_finished:r1", "turn_started:r2"}));
  auto const s = session();
  // Both turns are counted because the second loaded what the first had saved. Had they loaded
  // side by side, the later save would have written a count of 1.
  EXPECT_EQ(s.turn_count, 2u);
  ASSERT_FALSE(s.turns.empty());
  EXPECT_EQ(std::get<runtime::AgentSessionTurn::AssistantReply>(s.turns.back().value).text, "Second");
}

TEST_F(TurnHostTest, TheUsersMcpServerIsOfferedAndCalledInTheTurn) {
  // The settings are changed before the server is activated, so that the start already uses
  // folders inside the test's own temporary directory.
  auto settings = m_host.host->app_state()->member<lib::McpHostSettings>();
  settings->exe_dir = m_host.tmp / "bin";
  settings->lock_dir = m_host.tmp / "config" / "app.quorix.chat";
  settings->confirm_wait = 50ms;
  std::filesystem::create_directories(m_host.tmp / "bin");
  // Starts the test peer under node, talking over standard input and output.
  json const entry = {{"command", "node"}, {"args", {mcp::testing::everything_js().string(), "stdio"}}};
  shell::Answer const started = m_host.call("activate_mcp_server", {{"name", "Every Thing"}, {"config", entry}});
  ASSERT_FALSE(started.is_error()) << started.error_message();

  // The tool's name is written with a hyphen, "Every-Thing", for the server called "Every Thing";
  // the outcome's details below give the name with its blank again.
  serve(json::array({answer(calls(Ordered::array({call("mcp.Every-Thing.echo", {{"message", "hi"}})}))),
                     answer(calls(Ordered::array({reply_call("done")})))}));
  Turn const t = run(request({{"mcp_enabled", true}}));
  // Stopped before the assertions, because a failing ASSERT leaves the test at once and would skip
  // the stop.
  lib::stop_all_mcp_servers_for(m_host.host->app(), 0);
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  std::vector<json> const executed = t.of("tool_call_executed");
  // The MCP call of the first step and the reply of the second.
  ASSERT_EQ(executed.size(), 2u) << json(t.events).dump();
  json const& outcome = executed[0]["result"]["outcome"];
  EXPECT_EQ(outcome["status"], "ok") << outcome.dump();
  EXPECT_EQ(outcome["summary"], "Echo: hi");
  EXPECT_EQ(outcome["details"]["server"], "Every Thing");
  EXPECT_EQ(t.last()["reason"], "reply");
  // The server's tools were in what the model was given to choose from.
  auto const sent = m_server->completions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].dump().find("mcp.Every-Thing.echo"), std::string::npos);
}

TEST_F(TurnHostTest, ALoopGuardStopEndsTheTurnAsFailed) {
  json rules = json::array();
  // The same call with the same argument in every step is what the guard reacts to. Eight rules
  // are enough that the scripted answers do not run out before the breaker.
  for (int i = 0; i < 8; ++i) rules.push_back(answer(calls(Ordered::array({call("os.fs.list", {{"path", "same"}})}))));
  serve(rules);
  Turn const t = run(request());
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  std::vector<std::string> levels;
  for (auto const& e : t.of("loop_detected")) levels.push_back(e["level"]);
  // The guard reports four times, and only the last level ends the turn; after the warning and the
  // two critical reports the model is still asked again.
  EXPECT_EQ(levels, (std::vector<std::string>{"warn", "critical", "critical", "breaker"}));
  auto const errors = t.of("step_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["category"], "loop");
  EXPECT_EQ(t.last()["reason"], "failed");
  EXPECT_EQ(t.last()["step_count"], 7);
}

TEST_F(TurnHostTest, ADisabledSelectedSkillFailsBeforeAnyStep) {
  // No rules are needed: the turn must end before it asks the model, which the empty request log
  // confirms.
  serve(json::array());
  Turn const t = run(request({{"selected_skill", "nope"}}));
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  // Unlike a request that cannot start, this failure is found inside the step loop, so the turn
  // has its start, its error and its finish.
  EXPECT_EQ(t.types(), (std::vector<std::string>{"turn_started", "step_error", "turn_finished"}));
  EXPECT_EQ(t.of("step_error")[0]["category"], "skill");
  EXPECT_EQ(t.last()["reason"], "failed");
  EXPECT_EQ(t.last()["step_count"], 0);
  EXPECT_TRUE(m_server->completions().empty());
}

TEST_F(TurnHostTest, AttachmentsAreStagedAndListedInTheStoredUserTurn) {
  serve(json::array({answer(calls(Ordered::array({reply_call("seen")})))}));
  std::filesystem::path const notes = m_host.tmp / "notes.TXT";
  // The temporary stream is closed at the end of the statement, so the 13 bytes are on disk before
  // the turn stages the file.
  std::ofstream(notes) << "remember this";
  Turn const t = run(request(
      {{"attachments",
        json::array({json{
            {"kind", "file"}, {"name", "notes.TXT"}, {"media_type", "text/plain"}, {"path", notes.string()}}})}}));
  ASSERT_FALSE(t.answer.is_error()) << t.answer.json().dump();
  auto const s = session();
  std::string const user = std::get<runtime::AgentSessionTurn::User>(s.turns[0].value).text;
  // The stored text is the user's message followed by the block that attachment_block adds. The
  // size is the length of "remember this", 13, and the staged name is 01.txt, numbered and with
  // the extension in lower case.
  EXPECT_TRUE(
      user.starts_with("Do it.\n\n[ATTACHED_FILES]\n- kind=file; name=notes.TXT; mime=text/plain; size=13; "
                       "path=attachment://01.txt; original_path="))
      << user;
  auto const staged = m_host.tmp / "profile/data/threads/s1/agent-attachments";
  ASSERT_TRUE(std::filesystem::exists(staged));
  // One turn has staged files, so the first entry of the directory is its folder.
  auto const folder = std::filesystem::directory_iterator(staged)->path();
  std::ifstream staged_file(folder / "01.txt");
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string const content((std::istreambuf_iterator<char>(staged_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "remember this");
  // The step's prompt names the staging folder among the view-only folders.
  EXPECT_NE(m_server->completions()[0].dump().find(folder.filename().string()), std::string::npos);
}

TEST_F(TurnHostTest, RequestsThatCannotStartAnswerAtOnceWithoutEvents) {
  serve(json::array());
  // A number in place of the run id, and no other fields: the request cannot be read at all, so
  // the error speaks of the "request" argument.
  Turn const malformed = run(json{{"run_id", 5}});
  ASSERT_TRUE(malformed.answer.is_error());
  EXPECT_NE(malformed.answer.json().dump().find("request"), std::string::npos) << malformed.answer.json().dump();
  EXPECT_TRUE(malformed.events.empty());
  // This one can be read but is refused by check_turn_request, whose trimming leaves nothing of
  // the two blanks. In both cases the command itself answers with an error and the channel stays
  // silent.
  Turn const empty = run(request({{"run_id", "  "}}));
  ASSERT_TRUE(empty.answer.is_error());
  EXPECT_NE(empty.answer.json().dump().find("run_id must not be empty"), std::string::npos);
  EXPECT_TRUE(empty.events.empty());
}

}  // namespace
}  // namespace qc::agent::turn
