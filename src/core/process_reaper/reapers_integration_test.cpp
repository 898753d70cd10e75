// The reapers against real processes: copies of `sleep` named like model servers, started inside
// and outside a temporary data folder.

#include "core/process_reaper/reapers.h"

#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace qc::process_reaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = ::qc::utils::TempDir;

// Yields an empty path when neither place has the program; SetUp asserts against that, so each
// test can copy from the result unchecked.
fs::path sleep_program() {
  for (char const* p : {"/usr/bin/sleep", "/bin/sleep"})
    if (fs::exists(p)) return p;
  return {};
}

// Opening the stream truncates, so a second write to the same path replaces the earlier content.
// The parent folders are made first because ofstream does not create them.
void write(fs::path const& p, std::string const& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A child that runs a copy of sleep at `exe`; reaped (and killed if still running) at the end.
class Dummy {
 public:
  // Starts the child and returns once it shows `exe` as its own executable. The copy under a
  // chosen path gives the process the name and location that the reaper's rules look at.
  Dummy(fs::path const& exe, bool ignore_term = false) {
    // Two dummies may share one path: the second runs the copy that is already there, since
    // copy_file without options fails on an existing target.
    if (!fs::exists(exe)) {
      fs::create_directories(exe.parent_path());
      fs::copy_file(sleep_program(), exe);
      fs::permissions(exe, fs::perms::owner_all);
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      // An ignored signal stays ignored across exec, whereas a handler would be reset, so this
      // setting reaches the sleep program.
      if (ignore_term) std::signal(SIGTERM, SIG_IGN);
      ::execl(exe.c_str(), exe.filename().c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the program runs as itself (its exec is done).
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    // Between fork and exec the child still shows the test program as its executable. A snapshot
    // taken in that gap would hold the wrong name and path for it.
    while (std::chrono::steady_clock::now() < deadline) {
      auto running = utils::process_executable(m_pid);
      if (running && *running == exe) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Dummy() {
    // Once waitpid has collected the child, its id is free for another process, so a kill at that
    // point could hit a stranger.
    if (!m_reaped) {
      ::kill(m_pid, SIGKILL);
      (void)wait_for_end();
    }
  }
  pid_t pid() const { return m_pid; }
  // The signal that ended it, once it has ended; blocks up to 30 s.
  std::optional<int> wait_for_end() {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // The status can be collected only once. After that, here or in running(), waitpid returns
      // -1 and this loop would spend its full 30 s before giving nullopt.
      pid_t const r = ::waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_reaped = true;
        // A normal exit becomes 0, which matches no signal, so it stays distinct both from SIGTERM
        // or SIGKILL and from the nullopt of a timeout.
        return WIFSIGNALED(status) ? std::optional<int>(WTERMSIG(status)) : std::optional<int>(0);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Polls without blocking. When it finds the child ended it collects it, which also tells the
  // destructor to send nothing.
  bool running() {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_reaped = true;
      return false;
    }
    // Covers a child that ends just after the waitpid above: it is a zombie by then and must not
    // count as running.
    return !utils::process_is_zombie(m_pid);
  }
  // Takes a new snapshot on each call, so it describes the process as it is now. Callers that
  // dereference `start_secs` need the child to be alive.
  ProcessRecord record() const {
    for (ProcessRecord const& p : read_proc_snapshot())
      if (p.pid == m_pid) return p;
    return {};
  }

 private:
  pid_t m_pid = -1;
  bool m_reaped = false;
};

// Lays out a data folder, a resource folder and a third place outside both under one temporary
// folder. `tmp` must stay the first member, because the paths below are initialised from it in
// declaration order.
struct ReaperFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path resources = tmp.path() / "app";
  fs::path elsewhere = tmp.path() / "elsewhere";
  std::vector<fs::path> dirs() { return app_directories(data, resources); }
  void SetUp() override {
    ASSERT_FALSE(sleep_program().empty());
    fs::create_directories(data);
    fs::create_directories(resources);
  }
  // Builds the identity from the start ticks the same way for servers and cores, so an entry
  // written by record() matches the live process it was made from.
  static std::string identity(ProcessRecord const& r) {
    return process_start_id(r.start_ticks, utils::clock_ticks_per_second());
  }
  // processes.json as a core of `folder` writes it: each server with its identity and the core's.
  // A null owner is a core that has ended since (its id and identity name no live process).
  static void record(fs::path const& folder, std::vector<Dummy const*> const& servers, Dummy const* owner,
                     std::string const& instance = "inst-1") {
    // The file is rewritten whole on each call, so the servers of an earlier call for the same
    // folder are no longer listed. The servers must be running, as their identity is read from the
    // process table.
    nlohmann::json list = nlohmann::json::array();
    for (Dummy const* d : servers) {
      ProcessRecord const r = d->record();
      nlohmann::json e{{"instance_id", instance},
                       {"pid", d->pid()},
                       {"model_id", "m"},
                       {"port", 40000},
                       {"process_start_id", identity(r)}};
      if (owner) {
        e["owner_pid"] = owner->pid();
        e["owner_start_id"] = identity(owner->record());
      } else {
        // The owner id is that of a live process here, so the entry counts as orphaned only if the
        // reaper compares the identity too and not just the id.
        e["owner_pid"] = ::getpid();
        e["owner_start_id"] = "linux:1";  // this test's pid, but not its identity
      }
      list.push_back(e);
    }
    write(folder / "quorix-core" / "processes.json", nlohmann::json{{"processes", list}}.dump(2));
  }
  // Writes the lock of a running core: id and start second both match `owner`, which is what makes
  // inspect_instance_lock answer Live.
  void write_lock(Dummy const& owner, std::string const& instance) {
    ProcessRecord const r = owner.record();
    write(data / "quorix-core" / "instance.lock", nlohmann::json{{"instance_id", instance},
                                                                 {"pid", owner.pid()},
                                                                 {"owner_started_at", std::to_string(*r.start_secs)},
                                                                 {"protocol", 2},
                                                                 {"version", "0.21.2"}}
                                                      .dump());
  }
};

// Each survivor fails just one condition: `outside` has the wrong folder, `other_name` the wrong
// name, and `by_hand` is the one process missing from the recorded list.
TEST_F(ReaperFixture, EndsOrphansInsideTheAppFoldersOnly) {
  Dummy inside(data / "backends" / "b1" / "build" / "bin" / "llama-server");
  Dummy in_resources(resources / "bin" / "sd-server");
  // Ignores SIGTERM, so it can only end through the SIGKILL that follows the grace time, shortened
  // to 500 ms below.
  Dummy stubborn(data / "backends" / "b2" / "mlx-server", true);
  Dummy outside(elsewhere / "llama-server");
  Dummy other_name(data / "backends" / "tool");
  // Started from the installation by hand (a shell), not by a core of this data folder.
  Dummy by_hand(resources / "bin" / "llama-server");
  record(data, {&inside, &in_resources, &stubborn, &outside, &other_name}, nullptr);

  reap_orphan_backends(dirs(), system_process_table(), 500ms);
  EXPECT_EQ(inside.wait_for_end(), SIGTERM);
  EXPECT_EQ(in_resources.wait_for_end(), SIGTERM);
  EXPECT_EQ(stubborn.wait_for_end(), SIGKILL) << "SIGTERM ignored, so SIGKILL";
  EXPECT_TRUE(outside.running()) << "a server outside the data and resource folders is left alone";
  EXPECT_TRUE(other_name.running()) << "not a model server";
  EXPECT_TRUE(by_hand.running()) << "no run of this data folder started it";
}

// Both engines run the same executable from the shared resource folder, so name and path cannot
// tell them apart. Only the processes.json of the folder being reaped decides which one goes.
TEST_F(ReaperFixture, AnotherDataFoldersEnginesLiveAndAKilledRunsEngineIsReaped) {
  fs::path const second = tmp.path() / "second-profile" / "data";
  fs::create_directories(second);
  // The first profile's core runs an engine from the installation shared by both profiles.
  Dummy first_core(elsewhere / "quorix-chat-app-core");
  Dummy first_engine(resources / "llamacpp-backend" / "build" / "bin" / "llama-server");
  record(data, {&first_engine}, &first_core);
  // The second profile starts: its earlier run's core was killed and left an engine behind.
  Dummy left(resources / "llamacpp-backend" / "build" / "bin" / "llama-server");
  // Recorded under the second folder with a null owner, so its core counts as gone; the first
  // folder's list is untouched.
  record(second, {&left}, nullptr, "inst-gone");

  reap_orphan_backends(app_directories(second, resources), system_process_table(), 300ms);
  EXPECT_EQ(left.wait_for_end(), SIGTERM) << "recorded by this data folder's run, whose core is gone";
  EXPECT_TRUE(first_engine.running()) << "another data folder's engine is not ours";

  // The first profile's own reaper spares it while its core runs...
  reap_orphan_backends(dirs(), system_process_table(), 300ms);
  EXPECT_TRUE(first_engine.running());
  // ...and ends it once that core has gone without stopping it.
  ::kill(first_core.pid(), SIGKILL);
  // Waiting here also removes the killed core from the process table. Otherwise its zombie could
  // still be in the next snapshot with the same id and identity.
  ASSERT_EQ(first_core.wait_for_end(), SIGKILL);
  reap_orphan_backends(dirs(), system_process_table(), 300ms);
  EXPECT_EQ(first_engine.wait_for_end(), SIGTERM);
}

// The entry for `mine` carries only the instance and pid, while `foreign` has a full identity and
// an owner that no live process matches. The last entry has a number as its instance id and must
// not keep the valid entry for the same pid from being used.
TEST_F(ReaperFixture, ALiveCoreKeepsItsOwnServers) {
  Dummy core(elsewhere / "quorix-chat-app-core");
  Dummy mine(data / "backends" / "a" / "llama-server");
  Dummy foreign(data / "backends" / "b" / "llama-server");
  write_lock(core, "inst-1");
  nlohmann::json const list = {
      {{"instance_id", "inst-1"}, {"pid", mine.pid()}},
      {{"instance_id", "inst-0"},
       {"pid", foreign.pid()},
       {"process_start_id", identity(foreign.record())},
       {"owner_pid", 4'000'000},
       {"owner_start_id", "linux:5"}},
      {{"instance_id", 7}, {"pid", foreign.pid()}},
  };
  write(data / "quorix-core" / "processes.json", nlohmann::json{{"processes", list}}.dump());
  auto const lock = inspect_instance_lock(data, read_proc_snapshot());
  EXPECT_EQ(lock.state, LockInspection::State::Live);
  EXPECT_EQ(lock.instance_id, "inst-1");

  reap_orphan_backends(dirs(), system_process_table(), 300ms);
  EXPECT_TRUE(mine.running()) << "listed for the live instance";
  EXPECT_EQ(foreign.wait_for_end(), SIGTERM) << "listed for another instance";
  EXPECT_TRUE(core.running());
}

// The lock names a live pid but a start second 100 earlier than the real one, so the id counts as
// reused and the lock as Stale. The server is listed under that same instance "i" and still goes.
TEST_F(ReaperFixture, StaleLockProtectsNothing) {
  Dummy core(elsewhere / "core");
  Dummy server(data / "llama-server");
  ProcessRecord const r = core.record();
  write(data / "quorix-core" / "instance.lock",
        nlohmann::json{
            {"instance_id", "i"}, {"pid", core.pid()}, {"owner_started_at", std::to_string(*r.start_secs - 100)}}
            .dump());
  record(data, {&server}, nullptr, "i");
  EXPECT_EQ(inspect_instance_lock(data, read_proc_snapshot()).state, LockInspection::State::Stale);
  reap_orphan_backends(dirs(), system_process_table(), 300ms);
  EXPECT_EQ(server.wait_for_end(), SIGTERM);

  write(data / "quorix-core" / "instance.lock", "{broken");
  // The empty snapshot shows that this answer and the next come from the lock file alone: broken
  // text gives Unreadable, an absent file None.
  EXPECT_EQ(inspect_instance_lock(data, {}).state, LockInspection::State::Unreadable);
  fs::remove(data / "quorix-core" / "instance.lock");
  EXPECT_EQ(inspect_instance_lock(data, {}).state, LockInspection::State::None);
}

// The server is an orphan throughout, so its survival in a round can only come from the claim. In
// doubt the reaper waits: a start time that is missing or not text defers just as a matching one
// does.
TEST_F(ReaperFixture, ALoadingClaimDefersTheWholeReaper) {
  Dummy core(elsewhere / "core");
  Dummy server(data / "llama-server");
  record(data, {&server}, nullptr);
  ProcessRecord const owner = core.record();
  struct Case {
    std::string_view name;
    // Null means that the claim is written without the field.
    nlohmann::json started;
    pid_t pid;
    bool defers;
  };
  // The one case that does not defer must stay last: its claim remains on disk after the loop, and
  // the reap that follows relies on it to end the server.
  Case const cases[] = {
      {"matching start second", std::to_string(*owner.start_secs), core.pid(), true},
      {"start time as a number counts as matching", 12, core.pid(), true},
      {"no start time", nullptr, core.pid(), true},
      {"another start second", std::to_string(*owner.start_secs + 1), core.pid(), false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json claim{{"owner_kind", "core"}, {"state", "loading"}, {"owner_pid", c.pid}};
    if (!c.started.is_null()) claim["owner_started_at"] = c.started;
    write(data / "quorix-core" / "model-claims" / "m1" / "claim.json", claim.dump());
    // A broken claim beside the real one must neither defer the reaper by itself nor hide the
    // claim in m1.
    write(data / "quorix-core" / "model-claims" / "m0" / "claim.json", "not json");
    if (c.defers) {
      reap_orphan_backends(dirs(), system_process_table(), 100ms);
      EXPECT_TRUE(server.running());
    }
  }
  // The last case does not defer: the server goes.
  reap_orphan_backends(dirs(), system_process_table(), 100ms);
  EXPECT_EQ(server.wait_for_end(), SIGTERM);
}

// The record differs from the live process by a single start tick, and that is enough for
// signal_same_process to return false and leave it running. A fresh record of the same process
// lets the signal through.
TEST_F(ReaperFixture, AReusedIdIsNeverSignalled) {
  Dummy server(data / "llama-server");
  ProcessRecord seen = server.record();
  ASSERT_EQ(seen.pid, server.pid());
  seen.start_ticks += 1;  // the id as it would look after another process took it over
  EXPECT_FALSE(signal_same_process(seen, SIGKILL));
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(signal_same_process(server.record(), SIGKILL));
  EXPECT_EQ(server.wait_for_end(), SIGKILL);
}

// Works on made-up records, so no process is started or signalled. Ids 12, 15 and 20 remain: 12
// shows that an .exe suffix is accepted, and 15 that the name comes from the record, since its
// executable is called x.
TEST_F(ReaperFixture, FindOrphansSkipsSelfProtectedAndUnknownExecutables) {
  std::vector<ProcessRecord> const snapshot = {
      {10, "llama-server", data / "b" / "llama-server", 1, 1},
      {11, "llama-server", data / "b" / "llama-server", 1, 1},
      {12, "llama-server.exe", resources / "llama-server.exe", 1, 1},
      {13, "llama-server", std::nullopt, 1, 1},
      {14, "llama-server", tmp.path() / "data-other" / "llama-server", 1, 1},
      {15, "audiocpp_server", data / "x", 1, 1},
      {16, "server", data / "server", 1, 1},
      {17, "llama-server", data / "b" / "llama-server", 7, 1},  // started after it was recorded
      {18, "llama-server", data / "b" / "llama-server", 1, 1},  // its core still runs
      {19, "quorix-chat-app-core", resources / "core", 3, 1},
      {20, "llama-server", data / "b" / "llama-server", 1, 1},  // its core's id was reused
  };
  long const hz = utils::clock_ticks_per_second();
  std::string const at1 = process_start_id(1, hz);
  std::vector<RecordedBackend> recorded;
  // Owner 99 is not in the snapshot, so for these entries the core is gone and the outcome rests
  // on the other conditions. Id 17 drops out because it was recorded at tick 1 but started at tick
  // 7.
  for (pid_t pid : {10, 11, 12, 13, 14, 15, 16, 17}) recorded.push_back({pid, at1, 99, "linux:0"});
  // Process 19 started at tick 3. The entry for 18 names it with tick 3, so its core is alive and
  // 18 is spared; the entry for 20 says tick 4, so that core is gone.
  recorded.push_back({18, at1, 19, process_start_id(3, hz)});
  recorded.push_back({20, at1, 19, process_start_id(4, hz)});
  auto const orphans = find_orphan_backends(snapshot, 10, {11}, dirs(), recorded);
  std::vector<pid_t> pids;
  for (auto const& o : orphans) pids.push_back(o.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{12, 15, 20})) << "data-other is not inside data";
  EXPECT_TRUE(find_orphan_backends(snapshot, 0, {}, dirs(), {}).empty()) << "nothing recorded, nothing ours";
}

// Covers both sides of the limit: differences of 0 and 5 seconds end the process, while exactly 6
// does not.
TEST_F(ReaperFixture, AgentTerminalsWithinSixSeconds) {
  Dummy close(elsewhere / "bash");
  Dummy five(elsewhere / "node");
  Dummy six(elsewhere / "python3");
  auto secs = [](Dummy const& d) { return static_cast<std::uint64_t>(*d.record().start_secs); };
  // The recorded time is set back from the real start, so each process seems to have started that
  // much later than its entry says. The entry with the test's own pid must have no effect, or the
  // test would end itself.
  nlohmann::json const journal = nlohmann::json::array({
      {{"proc_id", "p1"}, {"pid", close.pid()}, {"started_at_secs", secs(close)}},
      {{"proc_id", "p2"}, {"pid", five.pid()}, {"started_at_secs", secs(five) - 5}},
      {{"proc_id", "p3"}, {"pid", six.pid()}, {"started_at_secs", secs(six) - 6}},
      {{"proc_id", "self"}, {"pid", ::getpid()}, {"started_at_secs", 0}},
  });
  write(data / "agent-pty.json", journal.dump());
  reap_agent_terminals(data, system_process_table());
  EXPECT_EQ(close.wait_for_end(), SIGKILL);
  EXPECT_EQ(five.wait_for_end(), SIGKILL) << "5 seconds apart is the same process";
  EXPECT_TRUE(six.running()) << "6 seconds apart: the id was reused";
  EXPECT_FALSE(fs::exists(data / "agent-pty.json")) << "the journal is read once";

  // An object where the journal should be an array: the pid in it is not acted on, and the file is
  // still removed.
  write(data / "agent-pty.json", R"({"proc_id":"p","pid":1})");
  reap_agent_terminals(data, system_process_table());
  EXPECT_FALSE(fs::exists(data / "agent-pty.json")) << "an unreadable journal is deleted";
  EXPECT_TRUE(six.running());
}

}  // namespace
}  // namespace qc::process_reaper
