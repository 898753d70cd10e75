/*
 * Runs the journal against real `sleep` children, a real folder and the real process table. The
 * fixture points the journal at a temporary folder; spawn puts a child into the application's
 * table and also keeps its record, so tests may empty the table and still have the child ended
 * afterwards. Tests then change the table, rewrite the journal and compare the file and the
 * processes with what should be left.
 */
#include "core/agent/runtime/pty_journal.h"

#include "core/agent/runtime/test_support.h"
#include "core/process_reaper/process_table.h"
#include "core/process_reaper/reapers.h"
#include "utils/log_test_support.h"
#include "utils/process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace qc::agent::runtime {
namespace {

namespace fs = std::filesystem;
using tools::AgentProcessRecord;
using tools::AgentProcessTable;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// True while a process of that id exists (a zombie counts as gone).
bool alive(pid_t pid) {
  auto stat = utils::read_proc_stat(pid);
  return stat && stat->state != 'Z';
}

// Children of the tests: `sleep` in a process group of its own, ended by the fixture.
class PtyJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)log::testing::LogCapture::get();
    m_journal = m_tmp.path() / "agent-pty.json";
    m_app.agent_terminal_journal_path()->set(m_journal);
  }
  // Through the records, so that a child already reaped is never signalled again.
  void TearDown() override {
    for (auto const& record : m_records) (void)kill_agent_process(*record);
  }

  // A running `sleep` child in the table under `session`; answers its record.
  std::shared_ptr<AgentProcessRecord> spawn(std::string const& session, std::string const& proc_id,
                                            bool with_pid = true) {
    utils::SpawnOptions options;
    options.argv = {"sleep", "60"};
    // A group of its own keeps a signal to the child's group away from the test process.
    options.group = utils::ProcessGroup::New;
    auto child = utils::spawn_process(options);
    EXPECT_TRUE(child) << child.error().message;
    pid_t const pid = child->pid();
    // Without with_pid only the recorded id is missing; the record still owns the child, so
    // TearDown can end it.
    auto record = std::make_shared<AgentProcessRecord>(
        proc_id, with_pid ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid)) : std::nullopt, now_secs(),
        std::make_unique<tools::ProcessGroupChild>(std::move(*child)));
    table().with([&](auto& sessions) { sessions[session][proc_id] = record; });
    // A second owner beside the table: agent_kill_session_procs and kill_all_agent_processes drop
    // the table's reference.
    m_records.push_back(record);
    return record;
  }
  AgentProcessTable& table() { return *m_app.member<AgentProcessTable>(); }
  nlohmann::json journal() { return nlohmann::json::parse(testing::read_text(m_journal)); }

  testing::TempDir m_tmp;
  state::AppState m_app;
  fs::path m_journal;
  std::vector<std::shared_ptr<AgentProcessRecord>> m_records;
};

TEST_F(PtyJournalTest, JournalListsRunningProcessesWithAPid) {
  auto running = spawn("s1", "proc-1");
  auto exited = spawn("s1", "proc-2");
  // The child still sleeps; only its record says it has exited. The journal goes by the record and
  // does not look at the process.
  exited->set_exit_info({0, std::nullopt});
  (void)spawn("s2", "proc-3", false);
  write_pty_journal(m_app);
  std::string const text = testing::read_text(m_journal);
  // Compared as text, so the key order and the compact form count too. Of three records one
  // remains: proc-2 has exit information and proc-3 has no pid.
  EXPECT_EQ(text,
            nlohmann::ordered_json::array(
                {{{"proc_id", "proc-1"}, {"pid", *running->pid()}, {"started_at_secs", running->started_at_secs()}}})
                .dump());
  EXPECT_FALSE(fs::exists(m_tmp.path() / "agent-pty.json.tmp"));
}

TEST_F(PtyJournalTest, SessionKillEndsItsChildrenAndRewritesTheJournal) {
  auto a = spawn("s1", "proc-1");
  auto b = spawn("s1", "proc-2");
  auto other = spawn("s2", "proc-3");
  write_pty_journal(m_app);
  ASSERT_EQ(journal().size(), 3u);

  agent_kill_session_procs(m_app, "s1");
  // Checked at once, without polling, so the child must be gone, or a zombie, when the kill
  // returns.
  EXPECT_FALSE(alive(static_cast<pid_t>(*a->pid())));
  EXPECT_FALSE(alive(static_cast<pid_t>(*b->pid())));
  EXPECT_TRUE(alive(static_cast<pid_t>(*other->pid())));
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0]["proc_id"], "proc-3");
  EXPECT_EQ(table().with([](auto& s) { return s.count("s1"); }), 0u);

  // A session without processes still rewrites the journal.
  testing::write_text(m_journal, "stale");
  agent_kill_session_procs(m_app, "nobody");
  // The text "stale" would not parse, so a size of 1 shows that the file was replaced although no
  // process was killed.
  EXPECT_EQ(journal().size(), 1u);

  // Only proc-3 is still in the table. The sweep does not touch the journal, which needs the
  // separate rewrite below to become an empty array.
  EXPECT_EQ(kill_all_agent_processes(m_app), 1u);
  write_pty_journal(m_app);
  EXPECT_FALSE(alive(static_cast<pid_t>(*other->pid())));
  EXPECT_EQ(testing::read_text(m_journal), "[]");
}

TEST_F(PtyJournalTest, NothingIsWrittenBeforeThePathIsSet) {
  // Its journal path is unset, unlike that of m_app, so both calls must return without creating a
  // file.
  state::AppState fresh;
  write_pty_journal(fresh);
  agent_kill_session_procs(fresh, "s1");
  EXPECT_TRUE(fs::is_empty(m_tmp.path()));
}

TEST_F(PtyJournalTest, AFailedRewriteWarnsAndKeepsTheOldJournal) {
  testing::write_text(m_journal, "[]");
  // A directory at the temporary name makes the open for writing fail, so the rewrite stops before
  // the rename and the old journal survives.
  fs::create_directories(m_tmp.path() / "agent-pty.json.tmp" / "in-the-way");
  (void)spawn("s1", "proc-1");
  // Drops earlier messages so that the count below covers this rewrite alone.
  log::testing::LogCapture::get().clear();
  write_pty_journal(m_app);
  log::flush();
  EXPECT_EQ(testing::read_text(m_journal), "[]");
  EXPECT_EQ(log::testing::LogCapture::get().count("[agent-pty] could not update " + m_journal.string() + ": "), 1u);
}

TEST_F(PtyJournalTest, ConcurrentRewritesLeaveOneWholeFile) {
  for (int i = 0; i < 4; ++i) (void)spawn("s" + std::to_string(i), "proc-" + std::to_string(i));
  std::vector<std::jthread> writers;
  // Four threads with 50 rewrites each share one temporary name. Without the writer's lock one
  // could truncate or rename the file another is still writing.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([this] {
      for (int i = 0; i < 50; ++i) write_pty_journal(m_app);
    });
  // Destroying a jthread joins it, so the journal is read only after the last rewrite.
  writers.clear();
  EXPECT_EQ(journal().size(), 4u);
  EXPECT_FALSE(fs::exists(m_tmp.path() / "agent-pty.json.tmp"));
}

TEST_F(PtyJournalTest, TheStartUpReaperEndsWhatTheJournalLists) {
  auto record = spawn("s1", "proc-1");
  write_pty_journal(m_app);
  // A later run of the application finds the journal of this one.
  process_reaper::reap_agent_terminals(m_tmp.path(), process_reaper::system_process_table());
  pid_t const pid = static_cast<pid_t>(*record->pid());
  // The reaper's signal may take a moment to act, so the test polls until the process is gone, for
  // at most 30 seconds. A zombie ends the wait too, since this process is the parent and has not
  // yet collected the child.
  auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (alive(pid) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(alive(pid)) << "killed by the reaper";
  EXPECT_FALSE(fs::exists(m_journal)) << "the reaper deletes what it read";
}

}  // namespace
}  // namespace qc::agent::runtime
