/*
 * Runs the six tool bodies against real programs, pseudo-terminals and signals, and compares their
 * summaries and JSON details with exact text. The first fixture gives the tools a table of its own
 * on a fake clock, so idle time moves on demand while the programs run in real time; the second
 * takes the application's table and its journal. A successful spawn leaves a shared record that
 * the fixture keeps, and tests wait on that record for output or exit before they judge what a
 * tool answers. Kept records are killed and waited for when a test ends, so no program or reader
 * outlives it.
 */
#include "core/agent/tools/proc/process_tools.h"

#include "core/agent/runtime/pty_journal.h"
#include "core/agent/tools/process_test_support.h"
#include "core/agent/tools/tool_args.h"
#include "core/process_reaper/process_table.h"
#include "core/process_reaper/reapers.h"
#include "core/state/app_state.h"
#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log_test_support.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace qc::agent::tools {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::live_group_members;

// Terminal output ends its lines with "\r\n"; the buffer shows them as lines.
std::string text_of(AgentProcess& process) {
  return process.with_output([](OutputBuffer const& b) { return b.read_from(0, 1'000'000).text; });
}

// The table observes `m_clock`, so eviction depends on `advance` and not on how long a test takes.
// `m_spawned` shares ownership of the records, which keeps them usable here after the table has
// evicted them.
class ProcToolsTest : public ::testing::Test {
 protected:
  ProcToolsTest() : m_table(std::make_shared<AgentProcessTable>(m_clock)) {
    m_context.working_folder = m_dir.path();
    m_context.session_id = "s1";
    m_context.processes = m_table;
  }
  // Everything the test started ends, and its reader with it.
  ~ProcToolsTest() override {
    // The kill has to come before the wait: a `sleep 300` would outlast the 60 s. Its result is
    // dropped because many records have ended by then, and for those the wait succeeds at once.
    for (auto const& p : m_spawned) {
      (void)runtime::kill_agent_process(*p);
      EXPECT_TRUE(p->wait_for_exit(60s)) << p->proc_id();
    }
  }

  // Stores the session in the shared context before dispatching, so a call without a session goes
  // back to "s1" whatever the previous one used. A name that matches none of the comparisons ends
  // in `run_proc_kill`. The context is changed without a lock, so this helper belongs to the
  // test's own thread.
  ToolOutcome call(std::string const& tool, Json args, std::string const& session = "s1") {
    m_context.session_id = session;
    ToolCallPayload const payload{tool, std::move(args)};
    if (tool == "os.proc.spawn") return run_proc_spawn(payload, m_context);
    if (tool == "os.proc.read") return run_proc_read(payload, m_context);
    if (tool == "os.proc.write") return run_proc_write(payload, m_context);
    if (tool == "os.proc.stop") return run_proc_stop(payload, m_context);
    if (tool == "os.proc.list") return run_proc_list(payload, m_context);
    return run_proc_kill(payload, m_context);
  }

  // Spawns and keeps the record; answers the procId ("" when the spawn failed).
  std::string spawn(Json args, std::string const& session = "s1") {
    // The lookup uses the session the process was started in, since ids resolve only there. It may
    // be dereferenced unchecked because a successful spawn has put its record into the table.
    ToolOutcome const out = call("os.proc.spawn", std::move(args), session);
    EXPECT_EQ(out.status, ToolOutcomeStatus::Ok) << out.summary;
    if (out.status != ToolOutcomeStatus::Ok) return "";
    std::string const id = (*out.details)["procId"].get<std::string>();
    m_spawned.push_back(*m_table->find(session, id));
    return id;
  }
  // Searches the kept records and not the table, so an evicted process is still found. No session
  // is needed because ids are unique across sessions.
  std::shared_ptr<AgentProcess> record(std::string const& id) {
    for (auto const& p : m_spawned)
      if (p->proc_id() == id) return p;
    return nullptr;
  }
  // Waits until the process's output holds `needle`.
  bool output_shows(std::string const& id, std::string const& needle) {
    // Output arrives through the reader thread some time after the spawn returns, so the text is
    // polled and not checked once.
    auto p = record(id);
    return p && eventually([&] { return text_of(*p).find(needle) != std::string::npos; });
  }
  // Takes an id that `spawn` has returned; the record is dereferenced without a null check.
  bool finished(std::string const& id) { return record(id)->wait_for_exit(60s); }

  // Declared before the table that uses it, so it is destroyed after the table.
  utils::FakeClock m_clock;
  utils::TempDir m_dir;
  std::shared_ptr<AgentProcessTable> m_table;
  ToolContext m_context;
  std::vector<std::shared_ptr<AgentProcess>> m_spawned;
};

TEST_F(ProcToolsTest, AShellReadsWhatIsWrittenAndItsOutputIsReadToTheExit) {
  std::string const id = spawn({{"cmd", "read x; echo got $x"}});
  EXPECT_EQ(id, "proc-1");
  // The shell need not have reached its `read` yet, as the terminal holds the input until someone
  // asks for it. The 6 bytes are "hello" and the newline, without which `read` would not return.
  ToolOutcome const wrote = call("os.proc.write", {{"procId", id}, {"data", "hello\n"}});
  EXPECT_EQ(wrote.summary, "Wrote 6 bytes to proc-1. Read the response with os.proc.read.");
  ASSERT_TRUE(finished(id));
  ToolOutcome const read = call("os.proc.read", {{"procId", id}});
  ASSERT_EQ(read.status, ToolOutcomeStatus::Ok);
  // The terminal echoes the input line, then the shell answers.
  EXPECT_EQ(read.summary, "proc-1 exited with code 0\nhello\ngot hello");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(
      read.details->dump(),
      R"({"procId":"proc-1","running":false,"exit":{"code":0},"nextCursor":2,"truncated":false,"droppedLines":0})");
  // The stored cursor moved on: nothing new.
  EXPECT_EQ(call("os.proc.read", {{"procId", id}}).summary, "proc-1 exited with code 0 \u00b7 no new output");
  // `since` reads again from an earlier line.
  EXPECT_EQ(call("os.proc.read", {{"procId", id}, {"since", 1}}).summary, "proc-1 exited with code 0\ngot hello");
}

TEST_F(ProcToolsTest, TheTerminalHasTheAskedSizeWithinItsClamps) {
  struct Case {
    std::string_view name;
    Json size;
    std::string shown;  // what `stty size` prints: rows, cols
  };
  // Range and clamp are separate steps: 65535 is still a valid request and is lowered to 500
  // columns, whereas 70000 rows or 0 columns are out of range and count as not given, so they
  // yield 40 and 120.
  Case const cases[] = {
      {"as asked", {{"rows", 30}, {"cols", 100}}, "30 100"},
      {"defaults", Json::object(), "40 120"},
      {"small values are raised", {{"rows", 1}, {"cols", 5}}, "5 20"},
      {"large values are lowered", {{"rows", 1000}, {"cols", 65535}}, "200 500"},
      {"0 and values past 65535 give the defaults", {{"rows", 70000}, {"cols", 0}}, "40 120"},
      {"not integers give the defaults", {{"rows", "30"}, {"cols", -3}}, "40 120"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.size;
    args["cmd"] = "stty";
    args["args"] = {"size"};
    // The case name doubles as the session id. Six spawns in one session would hit its limit of
    // four, because finished processes keep their slots.
    std::string const id = spawn(args, std::string(c.name));
    ASSERT_TRUE(finished(id));
    EXPECT_EQ(text_of(*record(id)), c.shown);
  }
}

// "name? " has no line end, so it is returned but the cursor stays at 0. The echoed "ada"
// completes that line, and the second read returns it whole, followed by "hi ada", with the cursor
// at 2.
TEST_F(ProcToolsTest, AnUnfinishedLineIsReturnedAgainOnceComplete) {
  std::string const id = spawn({{"cmd", "printf 'name? '; read x; echo \"hi $x\""}});
  // A read returns what is there at that moment, so without this wait the first one could come
  // before the prompt.
  ASSERT_TRUE(output_shows(id, "name? "));
  ToolOutcome const first = call("os.proc.read", {{"procId", id}});
  EXPECT_EQ(first.summary, "proc-1 running for 0s\nname? ");
  EXPECT_EQ((*first.details)["nextCursor"], 0);
  EXPECT_EQ((*first.details)["exit"], nullptr);
  (void)call("os.proc.write", {{"procId", id}, {"data", "ada\n"}});
  ASSERT_TRUE(finished(id));
  ToolOutcome const second = call("os.proc.read", {{"procId", id}});
  EXPECT_EQ(second.summary, "proc-1 exited with code 0\nname? ada\nhi ada");
  EXPECT_EQ((*second.details)["nextCursor"], 2);
}

// The limit of 8192 bytes is inclusive. Refused cases send 'x' and the accepted one 'y', so the
// terminal's echo tells which payloads got through.
TEST_F(ProcToolsTest, WritesAreCheckedBeforeTheyReachTheTerminal) {
  std::string const id = spawn({{"cmd", "cat"}});
  struct Case {
    std::string_view name;
    Json args;
    ToolOutcomeStatus status;
    std::string summary;
  };
  Case const cases[] = {
      {"one byte past the limit",
       {{"procId", id}, {"data", std::string(8193, 'x')}},
       ToolOutcomeStatus::Error,
       "Payload is 8193 bytes; the limit is 8192"},
      {"exactly the limit",
       {{"procId", id}, {"data", std::string(8192, 'y')}},
       ToolOutcomeStatus::Ok,
       "Wrote 8192 bytes to proc-1. Read the response with os.proc.read."},
      {"nothing",
       {{"procId", id}, {"data", ""}},
       ToolOutcomeStatus::Ok,
       "Wrote 0 bytes to proc-1. Read the response with os.proc.read."},
      {"data not a string", {{"procId", id}, {"data", 5}}, ToolOutcomeStatus::Error, "Missing string argument `data`"},
      {"no procId", {{"data", "x"}}, ToolOutcomeStatus::Error, "Missing non-empty string argument `procId`"},
      {"another session's id",
       {{"procId", "proc-9"}, {"data", "x"}},
       ToolOutcomeStatus::Error,
       "No process `proc-9` in this session"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOutcome const out = call("os.proc.write", c.args);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.summary, c.summary);
  }
  // Nothing of the refused payload reached the terminal; the accepted one did (echoed).
  ASSERT_TRUE(output_shows(id, std::string(100, 'y')));
  // This absence proves something only after the wait for 'y': the oversized payload was sent
  // earlier, so its echo would have shown up before.
  EXPECT_EQ(text_of(*record(id)).find('x'), std::string::npos);
  // The process exists but belongs to "s1"; another session gets the same answer as for an unknown
  // id.
  EXPECT_EQ(call("os.proc.read", {{"procId", id}}, "s2").summary, "No process `proc-1` in this session");

  // An ended process stays in the table, so a later write finds it and reports the exit instead of
  // an unknown id.
  ASSERT_EQ(call("os.proc.stop", {{"procId", id}}).status, ToolOutcomeStatus::Ok);
  ASSERT_TRUE(finished(id));
  EXPECT_EQ(call("os.proc.write", {{"procId", id}, {"data", "x"}}).summary, "Process `proc-1` has already exited");
}

TEST_F(ProcToolsTest, CtrlCReachesTheForegroundProgramThroughItsTerminal) {
  std::string const id = spawn({{"cmd", "cat"}});
  (void)call("os.proc.write", {{"procId", id}, {"data", "line\n"}});
  // Waiting for both copies shows that `cat` has consumed the line. An interrupt character
  // normally makes the terminal discard pending input, so sending it earlier could lose "line".
  ASSERT_TRUE(output_shows(id, "line\nline"));  // echoed, then repeated by cat
  (void)call("os.proc.write", {{"procId", id}, {"data", "\x03"}});
  ASSERT_TRUE(finished(id));
  // The byte 3 is not delivered as data: the terminal turns it into SIGINT for its foreground
  // group. The code is 128 plus the signal number, here 128 + 2.
  EXPECT_EQ(*record(id)->exit_info(), (ExitInfo{130, "INT"}));
  // 24 characters are the status line with its newline; the output after it is left out of the
  // comparison.
  EXPECT_EQ(call("os.proc.read", {{"procId", id}}).summary.substr(0, 24), "proc-1 killed by SIGINT\n");
}

TEST_F(ProcToolsTest, StopEndsTheWholeGroupAndKeepsTheOutputReadable) {
  std::string const id = spawn({{"cmd", "echo started; sleep 300 & sleep 300"}});
  ASSERT_TRUE(output_shows(id, "started"));
  // The started process leads its own group, so its pid is also the group id.
  auto const pgid = static_cast<pid_t>(*record(id)->pid());
  // With at least two members seen here, the later check for an empty group shows that more than
  // the leader was ended.
  ASSERT_TRUE(eventually([&] { return live_group_members(pgid).size() >= 2; }));  // both sleeps (or sh and them)

  // The signal name is put in upper case before it is checked, so the message shows `SIGQUIT`. A
  // refused name sends nothing, and the process has no exit afterwards.
  ToolOutcome const refused = call("os.proc.stop", {{"procId", id}, {"signal", "sigquit"}});
  EXPECT_EQ(refused.summary, "Unsupported process signal `SIGQUIT`; use SIGTERM, SIGKILL, SIGINT, or SIGHUP");
  EXPECT_TRUE(record(id)->exit_info() == std::nullopt);
  EXPECT_EQ(call("os.proc.stop", {{"procId", "proc-7"}}).summary, "No process `proc-7` in this session");

  ToolOutcome const stopped = call("os.proc.stop", {{"procId", id}, {"signal", "int"}});
  // "int" is accepted without its prefix and in lower case. A non-interactive shell starts
  // background commands with SIGINT ignored, so that signal alone would leave the first `sleep`
  // running.
  EXPECT_EQ(stopped.summary, "Sent SIGINT to proc-1. Its remaining output is still readable with os.proc.read.");
  ASSERT_TRUE(finished(id));
  // The leader's exit does not mean that the other members are gone already, hence the polling.
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }));
  ToolOutcome const read = call("os.proc.read", {{"procId", id}});
  // The stop's summary names the requested signal, while the exit records the one that ended the
  // leader: SIGKILL, code 128 + 9 = 137.
  EXPECT_EQ(read.summary, "proc-1 killed by SIGKILL\nstarted");
  EXPECT_EQ((*read.details)["exit"].dump(), R"({"code":137,"signal":"KILL"})");
  // A stop after the end answers the same and touches nothing.
  EXPECT_EQ(call("os.proc.stop", {{"procId", id}}).summary,
            "Sent SIGTERM to proc-1. Its remaining output is still readable with os.proc.read.");
}

TEST_F(ProcToolsTest, AProgramThatCannotStartLeavesNoRecordAndNoSlot) {
  ToolOutcome const out = call("os.proc.spawn", {{"cmd", "qc-no-such-program"}});
  EXPECT_EQ(out.status, ToolOutcomeStatus::Error);
  EXPECT_EQ(out.summary, "Could not start `qc-no-such-program`: No such file or directory (os error 2)");
  // `true` exists, but a missing working folder also fails the start, and the summary still names
  // the program.
  EXPECT_EQ(call("os.proc.spawn", {{"cmd", "true"}, {"cwd", "missing-folder"}}).summary,
            "Could not start `true`: No such file or directory (os error 2)");
  EXPECT_EQ(call("os.proc.spawn", {{"args", {"x"}}}).summary, "Missing non-empty string argument `cmd`");
  // A failed spawn does not even leave an empty session entry behind.
  EXPECT_TRUE(m_table->with([](auto& sessions) { return sessions.empty(); }));
  // The failed spawns took no id and hold no slot.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(spawn({{"cmd", "true"}}), "proc-" + std::to_string(i + 1));
}

TEST_F(ProcToolsTest, TheWorkingFolderAndTheReaderThreadsName) {
  std::filesystem::create_directory(m_dir.path() / "sub");
  // The `sleep` keeps the process alive, and with it the reader thread whose name is looked up
  // below.
  std::string const id = spawn({{"cmd", "pwd; sleep 300"}, {"cwd", "sub"}});
  ASSERT_TRUE(output_shows(id, (m_dir.path() / "sub").string()));
  // The kernel keeps 15 bytes of "agent-pty-proc-1".
  bool named = false;
  for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the directory listing and this read, so a missing file is passed
    // over.
    auto comm = utils::read_file(task.path() / "comm");
    if (comm && *comm == "agent-pty-proc-\n") named = true;
  }
  EXPECT_TRUE(named);
}

// Session "a" holds the finished proc-1 and three sleeps, which makes four; "b", "c" and "d" are
// filled to four as well, so the spawn in "e" is the seventeenth. Its own session is empty, so it
// is the table-wide limit that refuses it.
TEST_F(ProcToolsTest, IdsCountAcrossSessionsAndLimitsCountFinishedProcesses) {
  EXPECT_EQ(spawn({{"cmd", "true"}}, "a"), "proc-1");
  EXPECT_EQ(spawn({{"cmd", "sleep"}, {"args", {"300"}}}, "b"), "proc-2");
  ASSERT_TRUE(finished("proc-1"));
  for (int i = 0; i < 3; ++i) (void)spawn({{"cmd", "sleep 300"}}, "a");
  ToolOutcome const fifth = call("os.proc.spawn", {{"cmd", "true"}}, "a");
  EXPECT_EQ(fifth.summary, "This session already holds 4/4 processes; stop one with os.proc.stop first");
  for (std::string session : {"c", "d"})
    for (int i = 0; i < 4; ++i) (void)spawn({{"cmd", "sleep 300"}}, session);
  for (int i = 0; i < 3; ++i) (void)spawn({{"cmd", "sleep 300"}}, "b");
  ToolOutcome const seventeenth = call("os.proc.spawn", {{"cmd", "true"}}, "e");
  EXPECT_EQ(seventeenth.summary, "Too many live processes (16/16); stop one with os.proc.stop first");
  // A stopped process still counts until it is evicted.
  ASSERT_EQ(call("os.proc.stop", {{"procId", "proc-2"}}, "b").status, ToolOutcomeStatus::Ok);
  ASSERT_TRUE(finished("proc-2"));
  // The clock has not moved, so no sweep can evict proc-2 and its slot stays taken.
  EXPECT_EQ(call("os.proc.spawn", {{"cmd", "true"}}, "e").status, ToolOutcomeStatus::Error);
}

// A finished process goes after 300 s without use and a running one after 1800 s, both limits
// inclusive. The sweep runs as part of a spawn, so advancing the clock alone removes nothing.
TEST_F(ProcToolsTest, IdleProcessesAreEvictedAtTheNextSpawnAndReadsRenewThem) {
  utils::TempDir journal_dir;
  auto journal_path = std::make_shared<state::Guarded<std::optional<std::filesystem::path>>>();
  journal_path->set(journal_dir.path() / "agent-pty.json");
  auto rewrite = std::make_shared<std::mutex>();
  // The writer copies both shared pointers because the table, a member of the fixture, outlives
  // this test body.
  m_table->set_journal_writer(
      [journal_path, rewrite](AgentProcessTable& t) { runtime::write_pty_journal(t, *journal_path, *rewrite); });
  auto journal_ids = [&] {
    std::vector<std::string> ids;
    for (auto const& e : nlohmann::json::parse(*utils::read_file(journal_dir.path() / "agent-pty.json")))
      ids.push_back(e["proc_id"].get<std::string>());
    return ids;
  };

  std::string const done = spawn({{"cmd", "true"}});
  ASSERT_TRUE(finished(done));
  std::string const busy = spawn({{"cmd", "sleep 300"}});
  std::string const renewed = spawn({{"cmd", "sleep 300"}});
  EXPECT_EQ(journal_ids(), (std::vector<std::string>{busy, renewed}));  // running ones only

  // One second short of the limit for finished processes. The read that follows restarts the idle
  // time of `renewed` at 299 s, which later separates it from `busy`.
  m_clock.advance(299s);
  (void)call("os.proc.read", {{"procId", renewed}});
  std::string const fourth = spawn({{"cmd", "true"}});  // 299 s: nothing goes
  EXPECT_TRUE(m_table->find("s1", done).has_value());
  m_clock.advance(1s);
  // Started in another session on purpose: the sweep covers the whole table, so this spawn evicts
  // a record of "s1".
  std::string const fifth = spawn({{"cmd", "true"}}, "other");  // 300 s: the finished one goes
  EXPECT_EQ(call("os.proc.read", {{"procId", done}}).summary, "No process `proc-1` in this session");
  EXPECT_TRUE(m_table->find("s1", busy).has_value());

  // Finished, so that the next sweep takes them out as finished ones.
  ASSERT_TRUE(finished(fourth));
  ASSERT_TRUE(finished(fifth));
  m_clock.advance(1500s);  // busy idle for 1800 s, renewed for 1501 s
  auto const busy_group = static_cast<pid_t>(*record(busy)->pid());
  std::string const last = spawn({{"cmd", "sleep 300"}}, "other");
  EXPECT_FALSE(m_table->find("s1", busy).has_value());
  EXPECT_TRUE(m_table->find("s1", renewed).has_value());
  ASSERT_TRUE(finished(busy));  // killed, and reaped by its reader
  EXPECT_TRUE(eventually([&] { return live_group_members(busy_group).empty(); }));
  // `last` has the higher id but comes first, since the entries follow the session names and
  // "other" sorts before "s1".
  EXPECT_EQ(journal_ids(), (std::vector<std::string>{last, renewed}));
}

TEST_F(ProcToolsTest, TheListShowsTheSessionsProcessesAndTheMachines) {
  (void)spawn({{"cmd", "sleep"}, {"args", {"300"}}});
  (void)spawn({{"cmd", "sleep 301"}});
  // Uses up proc-3 to proc-9, so the next spawn becomes proc-10. The list sorts ids as text, which
  // puts proc-10 before proc-2.
  for (int i = 3; i < 10; ++i) (void)m_table->next_proc_id();
  (void)spawn({{"cmd", "echo; sleep 302"}});
  (void)spawn({{"cmd", "sleep 303"}}, "elsewhere");

  ToolOutcome const all = call("os.proc.list", Json::object());
  ASSERT_EQ(all.status, ToolOutcomeStatus::Ok);
  std::string const agent = all.summary.substr(0, all.summary.find("\n\n"));
  // With `args` the program is started directly and shown as such; a whole command line in `cmd`
  // appears as the shell call that runs it. The process of "elsewhere" is absent because this
  // section is limited to the calling session.
  EXPECT_EQ(agent,
            "Agent-started processes (3):\n"
            "proc-1 running for 0s (sleep 300)\n"
            "proc-10 running for 0s (/bin/sh -c echo; sleep 302)\n"
            "proc-2 running for 0s (/bin/sh -c sleep 301)");
  std::string const system = all.summary.substr(all.summary.find("\n\n") + 2);
  EXPECT_TRUE(system.starts_with("System processes (pid\tmemory\tname):\n"));

  // Drops the section's heading and returns the lines below it.
  auto lines_of = [](std::string const& section) {
    std::vector<std::string> lines;
    std::istringstream in(section.substr(section.find('\n') + 1));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // Filtered by the lower-cased name, in pid order; this test's sleeps are among them.
  ToolOutcome const sleeps = call("os.proc.list", {{"filter", "SLEEP"}, {"maxEntries", 500}});
  std::vector<std::string> const lines = lines_of(sleeps.summary.substr(sleeps.summary.find("\n\n") + 2));
  // The machine's section ignores sessions, so the sleep started in "elsewhere" counts as the
  // fourth.
  ASSERT_GE(lines.size(), 4u);
  long previous = 0;
  for (std::string const& line : lines) {
    EXPECT_NE(line.substr(line.rfind('\t') + 1).find("sleep"), std::string::npos) << line;
    long const pid = std::stol(line);
    // Strictly greater, which rules out a pid listed twice as well as a wrong order.
    EXPECT_GT(pid, previous);
    previous = pid;
  }
  // This test's own sleep is listed with its resident bytes.
  std::string const own_pid = std::to_string(*record("proc-1")->pid());
  // The tab belongs to the prefix: without it pid 123 would also match a line for 1234. proc-1 was
  // started without a shell, so its pid is that of `sleep` itself.
  auto const own =
      std::find_if(lines.begin(), lines.end(), [&](std::string const& l) { return l.starts_with(own_pid + "\t"); });
  ASSERT_NE(own, lines.end());
  EXPECT_GT(std::stoull(own->substr(own->find('\t') + 1)), 0u) << *own;
  ToolOutcome const one = call("os.proc.list", {{"maxEntries", 1}}, "empty");
  EXPECT_TRUE(one.summary.starts_with("Agent-started processes: none\n\nSystem processes"));
  EXPECT_EQ(lines_of(one.summary.substr(one.summary.find("\n\n") + 2)).size(), 1u);
}

// The children are started outside the table, which shows that this tool needs a pid and no
// process record.
TEST_F(ProcToolsTest, KillSignalsAnyProcessOfTheMachineByItsPid) {
  struct Case {
    std::string_view name;
    Json signal;
    int expected;
  };
  Case const cases[] = {{"the default", nullptr, SIGTERM}, {"SIGKILL", "SIGKILL", SIGKILL}, {"hup", "hup", SIGHUP}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    utils::SpawnOptions options;
    options.argv = {"sleep", "300"};
    auto child = utils::spawn_process(options);
    ASSERT_TRUE(child);
    Json args{{"pid", child->pid()}};
    // A null signal stands for an absent argument, so the key is left out and the tool's default,
    // SIGTERM, applies.
    if (!c.signal.is_null()) args["signal"] = c.signal;
    ToolOutcome const out = call("os.proc.kill", args);
    EXPECT_EQ(out.status, ToolOutcomeStatus::Ok);
    EXPECT_EQ(out.summary, "Command completed");
    EXPECT_EQ(out.details->dump(), R"({"exitCode":0})");
    // Reaps the child and gives the signal that ended it; "Command completed" only tells that the
    // `kill` program succeeded.
    auto const status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, c.expected);
  }
  // The largest pid the tool accepts. It lies above the highest pid Linux hands out, so the error
  // comes from `kill` and not from the argument check.
  ToolOutcome const gone = call("os.proc.kill", {{"pid", 2147483647}});
  EXPECT_EQ(gone.status, ToolOutcomeStatus::Error);
  EXPECT_NE(gone.summary.find("No such process"), std::string::npos) << gone.summary;
  // For `kill`, 0 means the caller's own process group, so it must be refused before the command
  // runs.
  EXPECT_EQ(call("os.proc.kill", {{"pid", 0}}).summary, "`pid` must be an integer between 1 and 2147483647");
}

// Four workers with a session each try six spawns. Four sessions of four fill the table's 16 slots
// exactly, so the count comes out the same in whatever order the threads run.
TEST_F(ProcToolsTest, ConcurrentSpawnsReadsAndStopsKeepTheTableWhole) {
  std::vector<std::thread> workers;
  std::atomic<int> started{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // A context per thread, because the session id differs; the copied pointer still leads to
      // the one shared table. The tool bodies are called directly since the fixture's helpers
      // change `m_context` and `m_spawned` without a lock.
      ToolContext context = m_context;
      context.session_id = "w" + std::to_string(w);
      for (int round = 0; round < 6; ++round) {
        ToolOutcome const out = run_proc_spawn({"os.proc.spawn", {{"cmd", "echo hi; cat"}}}, context);
        // Stopped processes keep their slots, so rounds five and six are refused here.
        if (out.status != ToolOutcomeStatus::Ok) continue;
        started.fetch_add(1);
        std::string const id = (*out.details)["procId"].get<std::string>();
        (void)run_proc_write({"os.proc.write", {{"procId", id}, {"data", "x\n"}}}, context);
        (void)run_proc_read({"os.proc.read", {{"procId", id}}}, context);
        (void)run_proc_list({"os.proc.list", {{"maxEntries", 1}}}, context);
        (void)run_proc_stop({"os.proc.stop", {{"procId", id}}}, context);
        (void)run_proc_read({"os.proc.read", {{"procId", id}}}, context);
      }
    });
  }
  for (auto& t : workers) t.join();
  // Four per session: the first four rounds of each worker got a process.
  EXPECT_EQ(started.load(), 16);
  // Copies the shared pointers out, so the waits for exit below happen outside the table's
  // callback.
  std::vector<std::shared_ptr<AgentProcess>> all = m_table->with([](auto& sessions) {
    std::vector<std::shared_ptr<AgentProcess>> out;
    for (auto const& [s, procs] : sessions)
      for (auto const& [id, p] : procs) out.push_back(p);
    return out;
  });
  EXPECT_EQ(all.size(), 16u);
  std::set<std::string> ids;
  for (auto const& p : all) {
    ids.insert(p->proc_id());
    EXPECT_TRUE(p->wait_for_exit(60s)) << p->proc_id();
    // Hands the records to the fixture, whose destructor ends whatever a failed wait left running.
    m_spawned.push_back(p);
  }
  // 16 different ids for 16 records: no two threads were given the same one.
  EXPECT_EQ(ids.size(), 16u);
}

// The application's table, its journal, the session kill, the exit sweep and the start-up reaper
// of the next run.
class AppProcessTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)log::testing::LogCapture::get();
    // The path has to be set before the first spawn, which is when the attached writer puts the
    // journal there.
    m_app.agent_terminal_journal_path()->set(m_data.path() / "agent-pty.json");
    attach_pty_journal(m_app);
    m_context.working_folder = m_data.path();
    // The same table that the journal is attached to and that the kill functions reach through
    // `m_app`; with a table of its own the tools' processes would be unknown to both.
    m_context.processes = m_app.member<AgentProcessTable>();
  }
  std::shared_ptr<AgentProcess> spawn(std::string const& session) {
    m_context.session_id = session;
    ToolOutcome const out = run_proc_spawn({"os.proc.spawn", {{"cmd", "sleep 300"}}}, m_context);
    EXPECT_EQ(out.status, ToolOutcomeStatus::Ok) << out.summary;
    auto p = *m_context.processes->find(session, (*out.details)["procId"].get<std::string>());
    m_spawned.push_back(p);
    return p;
  }
  std::string journal() { return utils::read_file(m_data.path() / "agent-pty.json").value_or("<none>"); }
  void TearDown() override {
    for (auto const& p : m_spawned) {
      (void)runtime::kill_agent_process(*p);
      EXPECT_TRUE(p->wait_for_exit(60s));
    }
  }

  utils::TempDir m_data;
  state::AppState m_app;
  ToolContext m_context;
  std::vector<std::shared_ptr<AgentProcess>> m_spawned;
};

TEST_F(AppProcessTableTest, TheSessionKillAndTheExitSweepEndTheTerminalsAndTheJournalFollows) {
  auto a = spawn("a");
  auto b = spawn("b");
  auto c = spawn("b");
  EXPECT_EQ(nlohmann::json::parse(journal()).size(), 3u);
  EXPECT_NE(journal().find(R"("pid":)" + std::to_string(*a->pid())), std::string::npos);

  runtime::agent_kill_session_procs(m_app, "b");
  ASSERT_TRUE(b->wait_for_exit(60s));
  ASSERT_TRUE(c->wait_for_exit(60s));
  EXPECT_EQ(b->exit_info()->signal, "KILL");
  // No spawn lies between the session kill and this check, so the journal drops `b` and `c`
  // without waiting for one.
  EXPECT_EQ(nlohmann::json::parse(journal()).size(), 1u);

  // The count covers `a` alone, as both processes of session "b" have already ended.
  EXPECT_EQ(runtime::kill_all_agent_processes(m_app), 1u);
  ASSERT_TRUE(a->wait_for_exit(60s));
  EXPECT_TRUE(live_group_members(static_cast<pid_t>(*a->pid())).empty());
}

// The reaper gets the data folder and the system's process table, not the application, so the
// journal is its one source for what to end. The sleep is still this process's child, so its exit
// can be observed through the record, and the journal is gone afterwards.
TEST_F(AppProcessTableTest, TheNextRunsReaperEndsWhatTheJournalLists) {
  auto p = spawn("a");
  // A crash: the journal stays as the spawn wrote it, and the next start reads it.
  process_reaper::reap_agent_terminals(m_data.path(), process_reaper::system_process_table());
  ASSERT_TRUE(p->wait_for_exit(60s));
  EXPECT_EQ(*p->exit_info(), (ExitInfo{137, "KILL"}));
  EXPECT_FALSE(std::filesystem::exists(m_data.path() / "agent-pty.json"));
}

}  // namespace
}  // namespace qc::agent::tools
