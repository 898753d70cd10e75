// agent_cancel_turn, agent_kill_session_procs and the exit sweep of the agent's processes through
// a headless host: its dispatcher, its application state and its run-event handler.

#include "core/agent/runtime/active_runs.h"
#include "core/agent/runtime/pty_journal.h"
#include "core/agent/tools/agent_processes.h"
#include "lib/commands/agent.h"
#include "platform/shell/channel.h"
#include "testing/harness/harness.h"
#include "testing/harness/temp_host.h"
#include "utils/log.h"
#include "utils/log_test_support.h"
#include "utils/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

namespace qc::agent::runtime {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// A file that cannot be opened reads as an empty string, so a missing journal does not pass for
// the "[]" of an empty one.
std::string read_text(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A killed child keeps its /proc entry as a zombie until it is reaped. State 'Z' therefore counts
// as dead, as does a pid with no entry at all.
bool alive(pid_t pid) {
  auto stat = utils::read_proc_stat(pid);
  return stat && stat->state != 'Z';
}

// Fixture that starts a headless host for each test and can plant real child processes in its
// process table. It keeps its own reference to each record, because the code under test may drop
// the table's entry while the test still needs the pid.
class AgentHost : public ::testing::Test, public harness::TempHost {
 protected:
  // The process-wide logger with its event output on, installed before any host can install one.
  void SetUp() override {
    (void)log::testing::LogCapture::get();
    ASSERT_EQ(start("qc-agent-host"), "");
  }
  // Runs after a failed assertion too, so a test that stops early does not leave its sleep running
  // for the rest of the 60 seconds. The kill's result is ignored because the test may already have
  // ended the process.
  void TearDown() override {
    for (auto const& r : m_records) (void)kill_agent_process(*r);
    stop();
  }
  [[nodiscard]] fs::path data() const { return tmp / "profile" / "data"; }

  std::shared_ptr<tools::AgentProcessRecord> spawn_sleep(std::string const& session, std::string const& proc_id) {
    utils::SpawnOptions options;
    options.argv = {"sleep", "60"};
    // A group of its own keeps a signal sent to the child's group away from the test process.
    options.group = utils::ProcessGroup::New;
    auto child = utils::spawn_process(options);
    EXPECT_TRUE(child) << child.error().message;
    // The pid is read first, because the child object is moved into the record below.
    auto const pid = static_cast<std::uint32_t>(child->pid());
    auto record = std::make_shared<tools::AgentProcessRecord>(
        proc_id, pid, 0, std::make_unique<tools::ProcessGroupChild>(std::move(*child)));
    // The record goes straight into the host's table under session and process id, where the
    // host's own code finds it. The journal file is not written here.
    host->app_state()->member<tools::AgentProcessTable>()->with(
        [&](auto& sessions) { sessions[session][proc_id] = record; });
    m_records.push_back(record);
    return record;
  }

  std::vector<std::shared_ptr<tools::AgentProcessRecord>> m_records;
};

TEST_F(AgentHost, CancelOfARunThatIsNotActiveFails) {
  shell::Answer a = call("agent_cancel_turn", Json{{"runId", "r1"}});
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.error_message(), "Agent run 'r1' is not active");

  // Copies of a stop_source share one stop state, so a stop requested through the registered run
  // shows in this local `token`.
  std::stop_source token;
  ASSERT_TRUE(register_active_run(*host->app_state(), "r2", token));
  shell::Answer b = call("agent_cancel_turn", Json{{"runId", "r2"}});
  EXPECT_FALSE(b.is_error()) << b.error_message();
  EXPECT_TRUE(b.json().is_null());
  EXPECT_TRUE(token.stop_requested());
}

TEST_F(AgentHost, KillSessionProcsAnswersNullAndRewritesTheJournal) {
  ASSERT_EQ(host->app_state()->agent_terminal_journal_path()->get(), data() / "agent-pty.json")
      << "set by the start-up reaper";
  auto record = spawn_sleep("s1", "proc-1");
  shell::Answer a = call("agent_kill_session_procs", Json{{"sessionId", "s1"}});
  EXPECT_FALSE(a.is_error()) << a.error_message();
  EXPECT_TRUE(a.json().is_null());
  EXPECT_FALSE(alive(static_cast<pid_t>(*record->pid())));
  // The killed process was the only one planted, so the rewritten journal is an empty array.
  EXPECT_EQ(read_text(data() / "agent-pty.json"), "[]");
}

TEST_F(AgentHost, ExitSweepKillsTheAgentProcessesAndEmptiesTheJournal) {
  auto record = spawn_sleep("s1", "proc-1");
  // spawn_sleep only fills the table. Without this write the journal would not list the process,
  // and finding "[]" after the exit would say nothing about the sweep.
  write_pty_journal(*host->app_state());
  ASSERT_NE(read_text(data() / "agent-pty.json"), "[]");

  shell::RunEvent exit;
  exit.kind = shell::RunEvent::Kind::Exit;
  // The host's setup took the logger's event sink; this test takes it back for the exit.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  // The sink captures two locals by reference, so it has to be removed before they go out of
  // scope. The lock covers lines delivered from another thread.
  log::set_event_sink([&](std::string line, int) {
    std::lock_guard const lock(lines_mutex);
    lines.push_back(std::move(line));
  });
  host->run_events()(host->app(), exit);
  // Flushed while the sink is still installed, so that lines logged during the exit reach `lines`
  // before they are counted.
  log::flush();
  log::set_event_sink({});

  EXPECT_FALSE(alive(static_cast<pid_t>(*record->pid())));
  EXPECT_EQ(read_text(data() / "agent-pty.json"), "[]");
  EXPECT_TRUE(host->app_state()->member<tools::AgentProcessTable>()->with([](auto& s) { return s.empty(); }));
  std::lock_guard const lock(lines_mutex);
  // Exactly one match: one process was planted, and a second sweep that reported it again would
  // raise the count to 2.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](std::string const& l) {
                            return l.find("[agent-pty] terminated 1 agent process(es) on exit") != std::string::npos;
                          }),
            1);
}

TEST_F(AgentHost, RunTurnReadsTheRequestRunsTheBodyAndAnswersAtItsEnd) {
  // A dispatcher of its own routes agent_run_turn to a stand-in body.
  lib::Dispatcher dispatcher(host->app());
  // Atomic because the bound body may run on another thread than the test's.
  std::atomic<int> bodies{0};
  dispatcher.bind(
      "agent_run_turn",
      lib::agent_run_turn_binding([&bodies](AgentTurnRequest request, std::shared_ptr<AgentEventChannel> events,
                                            std::shared_ptr<state::AppState> app) -> tl::expected<void, std::string> {
        ++bodies;
        EXPECT_TRUE(app);
        // The user message picks the outcome: "fail" returns an error before any event is sent,
        // other text sends one TurnStarted.
        if (request.user_message == "fail") return tl::make_unexpected(std::string("run_id must not be empty"));
        auto sent = send_agent_event(*events, TurnStarted{request.run_id, request.session_id});
        if (!sent) return tl::make_unexpected(sent.error());
        return {};
      }));
  dispatcher.attach();

  std::string const request = R"({"run_id":"r1","session_id":"s1","model_id":"m","user_message":"hi"})";
  auto ok = harness::call(*host, "agent_run_turn", R"({"request":)" + request + R"(,"onEvent":"__CHANNEL__:7"})");
  ASSERT_FALSE(ok.answer.is_error()) << ok.answer.error_message();
  EXPECT_TRUE(ok.answer.json().is_null());
  // Named events of the host's own start-up (the MCP servers' updates) may come in between: only
  // the channel's message and the answer count here.
  std::vector<std::string> mine;
  std::copy_if(ok.lines.begin(), ok.lines.end(), std::back_inserter(mine),
               [](std::string const& l) { return Json::parse(l).value("kind", "") != "emit"; });
  // The turn_started message comes first and the answer second.
  ASSERT_EQ(mine.size(), 2u);
  // Both sides are parsed, so key order and spacing do not matter.
  EXPECT_EQ(Json::parse(mine[0])["message"], Json::parse(R"({"type":"turn_started","run_id":"r1","session_id":"s1"})"));

  auto failed = harness::call(
      *host, "agent_run_turn",
      R"({"request":{"run_id":"r1","session_id":"s1","model_id":"m","user_message":"fail"},"onEvent":"__CHANNEL__:8"})");
  ASSERT_TRUE(failed.answer.is_error());
  EXPECT_EQ(failed.answer.error_message(), "run_id must not be empty");

  // This request lacks user_message, so it has to be refused while the arguments are read. The
  // error must name both the argument and the missing field.
  auto bad = harness::call(*host, "agent_run_turn",
                           R"({"request":{"run_id":"r1","session_id":"s1","model_id":"m"},"onEvent":"__CHANNEL__:9"})");
  ASSERT_TRUE(bad.answer.is_error());
  EXPECT_NE(bad.answer.error_message().find("request"), std::string::npos) << bad.answer.error_message();
  EXPECT_NE(bad.answer.error_message().find("missing field `user_message`"), std::string::npos)
      << bad.answer.error_message();
  // The one line left after the filter is the error answer itself.
  EXPECT_EQ(std::count_if(bad.lines.begin(), bad.lines.end(),
                          [](std::string const& l) { return Json::parse(l).value("kind", "") != "emit"; }),
            1)
      << "no event was sent";
  // The two runs are the "hi" and the "fail" requests.
  EXPECT_EQ(bodies.load(), 2) << "a malformed request runs no body";
}

// Opens one channel on the window "main" and one on a label that no window of this host has.
// Sending succeeds on the first, and on the second returns an error naming the label instead of
// dropping the event silently.
TEST_F(AgentHost, AnEventForAWindowThatHasGoneIsAnError) {
  shell::Channels channels(host->app().sink());
  ShellAgentEventChannel open_window(channels.open("main", 1), &host->app());
  EXPECT_TRUE(send_agent_event(open_window, StepStarted{0}));
  ShellAgentEventChannel gone(channels.open("closed-window", 2), &host->app());
  auto sent = send_agent_event(gone, StepStarted{0});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the window 'closed-window' that owns the event channel has gone");
}

}  // namespace
}  // namespace qc::agent::runtime
