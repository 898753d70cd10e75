/*
 * Starts real programs such as sh, cat, sleep and env, then checks what the process helpers report
 * against exit statuses, pipe contents and /proc. Most tests build a SpawnOptions, spawn a child,
 * look at it while it runs, and end it with wait or kill_tree. Conditions that another process
 * brings about, such as an exec or the death of a grandchild, are polled rather than assumed. Long
 * sleeps only keep a process alive until the test ends it.
 */
#include "utils/process.h"

#include "utils/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qc::utils {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: CI machines are small and loaded. Nothing here measures speed.
constexpr auto kPatience = 60s;

// Polls every 10 ms until the predicate holds or kPatience is over. The last call after the
// deadline catches a condition that came true during the final sleep.
template <class Predicate>
bool eventually(Predicate pred) {
  auto const deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Reads until end-of-file, which a pipe reports only once every copy of its write end is closed. A
// child that waits for its own stdin must have that closed first, or this blocks. A read error
// also ends the loop, and the bytes received so far are returned.
std::string read_all(UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Takes one byte at a time so that nothing after the newline is consumed from the pipe. The
// newline is dropped, and end-of-file returns whatever was read, perhaps an empty string.
std::string read_line(UniqueFd& fd) {
  std::string out;
  char c = 0;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

SpawnOptions options(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

TEST(ProcessTest, RunCaptureCollectsBothStreamsAndTheExitCode) {
  auto r = run_capture({"sh", "-c", "echo out; echo err >&2; exit 4"});
  // A non-zero exit is still a result: only the status shows the 4, while the error side is for
  // programs that could not be run.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "out\n");
  EXPECT_EQ(r->stderr_bytes, "err\n");
  EXPECT_EQ(r->status.code, 4);
  EXPECT_FALSE(r->status.success());
  EXPECT_FALSE(r->timed_out);
}

TEST(ProcessTest, RunCaptureDrainsLargeOutputOnBothStreams) {
  // Far more than a pipe buffer on each stream, written stderr first: reading one stream only
  // would deadlock.
  auto r = run_capture({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 1000000 /dev/zero"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_bytes.size(), 1'000'000u);
  EXPECT_EQ(r->stderr_bytes.size(), 300'000u);
  EXPECT_TRUE(r->status.success());
}

TEST(ProcessTest, RunCaptureTimeOutKillsTheTreeAndKeepsEarlyOutput) {
  // The background sleep inherits the shell's stdout, so killing the shell alone would leave the
  // write end of the pipe open for 1000 seconds.
  auto r = run_capture({"sh", "-c", "echo started; sleep 1000 & wait"}, 3s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->stdout_bytes, "started\n");
  EXPECT_EQ(r->status.signal, SIGTERM);
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto r = run_capture({"qc-no-such-program-xyz"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
  // A path with slashes involves no PATH search, so here the exec itself fails.
  auto direct = spawn_process(options({"/nonexistent/qc/prog"}));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "No such file or directory (os error 2)");
  // An empty argv names no program and must be refused.
  EXPECT_FALSE(spawn_process(options({})));
}

TEST(ProcessTest, EnvironmentAndWorkingFolder) {
  ::setenv("QC_PROCESS_TEST_INHERITED", "yes", 1);
  ::setenv("QC_PROCESS_TEST_REMOVED", "yes", 1);
  // The child's shell expands these variables, not the test. The form ${NAME-unset} prints "unset"
  // only if the variable is absent; one that is merely empty would print nothing, so removal and
  // blanking can be told apart.
  SpawnOptions o = options({"sh", "-c",
                            "echo \"$QC_PROCESS_TEST_INHERITED|${QC_PROCESS_TEST_REMOVED-unset}|"
                            "$QC_PROCESS_TEST_SET|$(pwd)\""});
  o.env_remove = {"QC_PROCESS_TEST_REMOVED"};
  // For a name given twice the later entry wins, hence "second" in the output.
  o.env = {{"QC_PROCESS_TEST_SET", "first"}, {"QC_PROCESS_TEST_SET", "second"}};
  o.cwd = fs::path("/");
  auto r = run_capture_with(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "yes|unset|second|/\n");

  // env prints its whole environment, so the exact match below also proves that nothing was
  // inherited. The absolute path spares a lookup while no PATH is set.
  SpawnOptions clean = options({"/usr/bin/env"});
  clean.clear_env = true;
  clean.env = {{"ONLY", "this"}};
  auto e = run_capture_with(clean);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->stdout_bytes, "ONLY=this\n");

  // The program is looked up on the child's PATH when the options set one.
  SpawnOptions lookup = options({"env"});
  lookup.clear_env = true;
  // The first folder does not exist, so the search has to carry on past a failing entry.
  lookup.env = {{"PATH", "/nonexistent:/usr/bin:/bin"}};
  auto found = run_capture_with(lookup);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->stdout_bytes, "PATH=/nonexistent:/usr/bin:/bin\n");
}

TEST(ProcessTest, PipesCarryStdinAndStdout) {
  SpawnOptions o = options({"cat"});
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  auto child = spawn_process(o);
  ASSERT_TRUE(child) << child.error().message;
  // Five bytes fit into the pipe's buffer, so this write can finish before anyone reads the
  // output.
  ASSERT_EQ(::write(child->stdin_pipe().get(), "hello", 5), 5);
  child->stdin_pipe().reset();  // end-of-file for cat
  EXPECT_EQ(read_all(child->stdout_pipe()), "hello");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // The status stays available.
  EXPECT_EQ(child->wait(), *status);
}

TEST(ProcessTest, WritingToAChildThatIsGoneFailsInsteadOfKillingUs) {
  SpawnOptions o = options({"true"});
  o.stdin_mode = Stdio::Pipe;
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  // Waiting first makes sure that the child's read end is closed before the write below.
  ASSERT_TRUE(child->wait());
  errno = 0;
  // Writing to a pipe without a reader raises SIGPIPE, whose default action would end this test
  // program. Getting -1 and EPIPE back shows that the signal is not left at its default here.
  EXPECT_EQ(::write(child->stdin_pipe().get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// Reads one of the hexadecimal signal masks in /proc/<pid>/status, where bit n-1 stands for signal
// n. An unreadable file or a missing field gives all ones, so a failure cannot pass for an empty
// mask.
std::uint64_t signal_mask(pid_t pid, std::string_view field) {
  auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return ~0ULL;
  std::size_t const at = status->find(std::string(field) + ":\t");
  if (at == std::string::npos) return ~0ULL;
  // The 2 skips the colon and the tab; the mask itself is 16 hex digits.
  return std::stoull(status->substr(at + field.size() + 2, 16), nullptr, 16);
}

TEST(ProcessTest, ChildStartsWithDefaultSignalsAndNoStrayDescriptors) {
  // An ignored signal stays ignored across exec, so the child would inherit this setting unless
  // the spawn resets it.
  ignore_sigpipe();
  // A descriptor opened without O_CLOEXEC must not reach the child.
  int const leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // dup2 leaves close-on-exec off on the copy, and a number as high as 100 is easy to spot in the
  // listing.
  ASSERT_EQ(::dup2(leak, 100), 100);
  auto fds = run_capture({"ls", "/proc/self/fd"});
  ::close(100);
  ::close(leak);
  ASSERT_TRUE(fds) << fds.error().message;
  EXPECT_EQ(fds->stdout_bytes.find("100"), std::string::npos) << fds->stdout_bytes;

  auto child = spawn_process(options({"sleep", "1000"}));
  ASSERT_TRUE(child);
  EXPECT_TRUE(eventually([&] { return signal_mask(child->pid(), "SigIgn") != ~0ULL; }));
  // SIGPIPE is signal 13 on Linux, so this tests bit 12, the mask 0x1000.
  EXPECT_EQ(signal_mask(child->pid(), "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(signal_mask(child->pid(), "SigBlk"), 0u);
  ASSERT_TRUE(child->kill_tree(0ms));
}

TEST(ProcessTest, ChildLeadsItsOwnGroupOrSession) {
  auto grouped = spawn_process(options({"sleep", "1000"}));
  ASSERT_TRUE(grouped);
  auto st = read_proc_stat(grouped->pid());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pgrp, grouped->pid());
  EXPECT_EQ(grouped->process_group(), grouped->pid());
  // The default makes a new group but stays in the test's session.
  EXPECT_EQ(st->session, ::getsid(0));

  SpawnOptions o = options({"sleep", "1000"});
  o.group = ProcessGroup::NewSession;
  auto session = spawn_process(o);
  ASSERT_TRUE(session);
  auto ss = read_proc_stat(session->pid());
  ASSERT_TRUE(ss);
  // A session leader also leads a new group, so both ids equal the child's pid.
  EXPECT_EQ(ss->session, session->pid());
  EXPECT_EQ(ss->pgrp, session->pid());

  o.group = ProcessGroup::Inherit;
  auto same = spawn_process(o);
  ASSERT_TRUE(same);
  auto sg = read_proc_stat(same->pid());
  ASSERT_TRUE(sg);
  EXPECT_EQ(sg->pgrp, ::getpgrp());
  // A child in the test's own group reports 0 instead of that group's id; a signal to that group
  // would hit the test as well.
  EXPECT_EQ(same->process_group(), 0);

  // kill_tree has to work for all three placements. sleep does not handle SIGTERM, so that is the
  // signal each of them dies from.
  for (Child* c : {&*grouped, &*session, &*same}) {
    auto status = c->kill_tree(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
  }
}

TEST(ProcessTest, WaitForTimesOutThenKillTreeEndsChildAndGrandchild) {
  // The shell prints the pid of its background sleep, which is how the test learns the
  // grandchild's pid, and then waits so that both stay alive.
  SpawnOptions o = options({"sh", "-c", "sleep 1000 & echo $!; wait"});
  o.stdout_mode = Stdio::Pipe;
  auto child = spawn_process(o);
  ASSERT_TRUE(child) << child.error().message;
  pid_t const grandchild = std::stoi(read_line(child->stdout_pipe()));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_is_running(grandchild));

  auto early = child->wait_for(50ms);
  ASSERT_TRUE(early);
  // The outer value says that the call worked, the inner one is empty while the child still runs.
  // try_wait below follows the same scheme.
  EXPECT_FALSE(*early);
  auto none = child->try_wait();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto status = child->kill_tree(10s);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->signal, SIGTERM);
  // A zombie would still count as existing, so this shows that kill_tree has also reaped the
  // child.
  EXPECT_FALSE(process_exists(child->pid()));
  // The grandchild is not ours to reap: gone, or a zombie waiting for its new parent.
  EXPECT_TRUE(eventually([&] { return !process_is_running(grandchild); }));
}

TEST(ProcessTest, KillTreeFallsBackToSigkillForATreeIgnoringSigterm) {
  // Ignored signals pass through fork and exec, so the sleep ignores SIGTERM too. The trap is set
  // before the echo, so once the pid has been read the tree is known to be immune.
  SpawnOptions o = options({"sh", "-c", "trap '' TERM; sleep 1000 & echo $!; wait"});
  o.stdout_mode = Stdio::Pipe;
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  pid_t const grandchild = std::stoi(read_line(child->stdout_pipe()));
  auto status = child->kill_tree(200ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !process_is_running(grandchild); }));
}

TEST(ProcessTest, TerminateProcessTreeEndsAProcessByPid) {
  auto child = spawn_process(options({"sleep", "1000"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(terminate_process_tree(child->pid(), 10s));
  // Ending a process by pid does not use up its exit status; the Child object can still collect
  // it.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  // A pid that no longer exists is no error.
  EXPECT_TRUE(terminate_process_tree(child->pid(), 10ms));
  // For kill(2), pid 0 means the caller's whole process group, so it must be refused here.
  EXPECT_FALSE(terminate_process_tree(0, 10ms));
}

TEST(ProcessTest, ZombieUntilReaped) {
  auto child = spawn_process(options({"true"}));
  ASSERT_TRUE(child);
  pid_t const pid = child->pid();
  // The child has ended but nobody has waited for it, so its pid remains as a zombie: it exists,
  // yet does not run. The wait below releases the pid.
  EXPECT_TRUE(eventually([&] { return process_is_zombie(pid); }));
  EXPECT_TRUE(process_exists(pid));
  EXPECT_FALSE(process_is_running(pid));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(process_is_zombie(pid));
}

TEST(ProcessTest, DetachedChildIsReapedWhenItEnds) {
  auto pid = spawn_detached(options({"true"}));
  ASSERT_TRUE(pid);
  // A zombie still exists; only the reaper's wait lets the pid go.
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
  // A failed start is reported to the caller even though nobody keeps a handle on the child.
  EXPECT_FALSE(start_detached({"/nonexistent/qc/prog"}));
}

TEST(ProcessTest, StartTimesOrderProcessesAndMatchTheClock) {
  auto own_ticks = process_start_ticks(::getpid());
  ASSERT_TRUE(own_ticks);
  auto const before = std::chrono::system_clock::now();
  auto child = spawn_process(options({"sleep", "1000"}));
  ASSERT_TRUE(child);
  auto child_ticks = process_start_ticks(child->pid());
  ASSERT_TRUE(child_ticks);
  // Both starts can fall into the same clock tick, so equality is allowed.
  EXPECT_GE(*child_ticks, *own_ticks);

  auto boot = boot_time_seconds();
  ASSERT_TRUE(boot);
  auto started = process_start_time(child->pid());
  ASSERT_TRUE(started);
  auto seconds = process_start_time_seconds(child->pid());
  ASSERT_TRUE(seconds);
  // Integer division drops the fraction: at 100 ticks per second, 250 ticks after boot count as
  // boot time plus 2 seconds.
  EXPECT_EQ(*seconds, *boot + static_cast<std::int64_t>(*child_ticks) / clock_ticks_per_second());
  // btime is whole seconds and moves with clock adjustments: allow a wide margin.
  auto const drift = std::chrono::duration_cast<std::chrono::seconds>(*started - before).count();
  EXPECT_LT(std::abs(drift), 120) << drift;
  ASSERT_TRUE(child->kill_tree(0ms));

  // Linux pids stay far below this number, so no process can have it.
  EXPECT_FALSE(process_start_ticks(0x7FFFFFF0));
  EXPECT_FALSE(process_start_time(0x7FFFFFF0));
}

TEST(ProcessTest, ExecutableArgumentsAndCommandLineOfARealProcess) {
  // After -c and its script, the shell takes further words as $0 and $1, so they change nothing
  // but the argument list. The read blocks on the open stdin pipe and keeps the process alive.
  SpawnOptions o = options({"sh", "-c", "read x", "two words", "last"});
  o.stdin_mode = Stdio::Pipe;
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  pid_t const pid = child->pid();
  // Until the exec has happened the arguments are those of the spawning program.
  ASSERT_TRUE(eventually([&] {
    auto a = process_arguments(pid);
    return a && !a->empty() && a->front() == "sh";
  }));
  // process_arguments keeps the argument boundaries, while get_process_command_line splits again
  // at white space: "read x" is one entry here and two below.
  EXPECT_EQ(process_arguments(pid), (std::vector<std::string>{"sh", "-c", "read x", "two words", "last"}));
  EXPECT_EQ(get_process_command_line(static_cast<std::uint32_t>(pid)),
            (std::vector<std::string>{"sh", "-c", "read", "x", "two", "words", "last"}));
  auto exe = process_executable(pid);
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::canonical(*exe));
  // The name follows the resolved executable, not argv[0]: where sh is a link to dash, it is
  // "dash".
  EXPECT_EQ(process_name(pid), exe->filename().native());

  // End-of-file makes the read return, and the shell exits.
  child->stdin_pipe().reset();
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(get_process_command_line(static_cast<std::uint32_t>(pid)));
  EXPECT_FALSE(get_process_command_line(0x7FFFFFF0u));
  EXPECT_FALSE(process_executable(0x7FFFFFF0));
  EXPECT_EQ(process_executable(::getpid()), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace qc::utils
