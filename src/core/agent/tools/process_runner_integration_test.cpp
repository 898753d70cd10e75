/*
 * Runs real `/bin/sh` scripts through `run_process` and checks the captured text, the exit code
 * and which processes remain afterwards. Where survival matters, the script writes a process id
 * into a temporary folder; the test waits for that line, then looks up the process or its group.
 * Checks for a death poll, since a killed process may take a moment to leave the live list. The
 * scripts sleep for 300 seconds, longer than the short time limits and the polling cap together,
 * so a sleeper found gone was killed and did not finish by itself.
 */
#include "core/agent/tools/process_runner.h"
#include "core/agent/tools/process_test_support.h"
#include "core/agent/tools/process_watch_internal.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace qc::agent::tools {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::live_group_members;
using testing::read_pid_file;

// An empty `cwd` names no folder; the other optional launch fields stay empty and the last flag is
// off.
ProcessLaunch sh(std::string script, std::filesystem::path cwd = {}) {
  return ProcessLaunch{"/bin/sh", {"-c", std::move(script)}, std::nullopt, std::move(cwd), {}, false};
}

TEST(RunProcessTest, CollectsBothStreamsAndTheExitCode) {
  auto outcome = run_process(sh("printf out; printf err >&2; exit 4"), 60s, {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->stdout_text, "out");
  EXPECT_EQ(outcome->stderr_text, "err");
  EXPECT_EQ(outcome->exit_code, 4);
  EXPECT_FALSE(outcome->truncated || outcome->timed_out || outcome->cancelled);
}

// `$$` is the shell itself, so the direct child dies by the signal and the expected code is 128 +
// 9 = 137.
TEST(RunProcessTest, ADeathBySignalReadsAs128PlusTheSignal) {
  auto outcome = run_process(sh("kill -9 $$"), 60s, {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 128 + SIGKILL);
}

TEST(RunProcessTest, LaunchFieldsReachTheChild) {
  utils::TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  // `sh -c` takes the first word after the script as `$0`, so seeing `raw text` there shows that
  // it arrived as one argument. Of the two values for `A` the later one wins, and with the last
  // flag set the child has no `HOME`.
  ProcessLaunch launch{"/bin/sh",
                       {"-c", "printf '%s|%s|%s|%s' \"$0\" \"$A\" \"${HOME-unset}\" \"$(pwd)\""},
                       "raw text",
                       dir.path() / "sub",
                       {{"A", "1"}, {"A", "2"}},
                       true};
  auto outcome = run_process(launch, 60s, {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->stdout_text, "raw text|2|unset|" + (dir.path() / "sub").string());
  // stdin is /dev/null: a reader sees its end at once.
  auto input = run_process(sh("cat; echo done"), 60s, {});
  ASSERT_TRUE(input);
  EXPECT_EQ(input->stdout_text, "done\n");
}

// A failed start comes back as the error, not as an outcome with an exit code.
TEST(RunProcessTest, AProgramThatDoesNotExist) {
  auto outcome = run_process({"/nonexistent/tool", {}, std::nullopt, {}, {}, false}, 60s, {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Could not start `/nonexistent/tool`: No such file or directory (os error 2)");
}

TEST(RunProcessTest, ATimeOutKillsTheGroupAndKeepsWhatWasPrinted) {
  utils::TempDir dir;
  // `sleep` and `cat` share the shell's group, so killing the shell alone would leave both
  // running.
  auto outcome = run_process(sh("echo $$ > pgid; echo before; sleep 300 | cat", dir.path()), 5s, {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_FALSE(outcome->cancelled);
  EXPECT_FALSE(outcome->exit_code);
  EXPECT_EQ(outcome->stdout_text, "before\n");
  pid_t const pgid = read_pid_file(dir.path() / "pgid");
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }));
}

TEST(RunProcessTest, ATimeOutAlsoKillsADescendantInASessionOfItsOwn) {
  utils::TempDir dir;
  std::filesystem::path const pid_file = dir.path() / "escaped";
  // `setsid` takes the sleeper out of the shell's group, so a signal to that group misses it. The
  // final `wait` keeps the shell alive until the limit, with the sleeper still its child.
  auto outcome = run_process(sh("setsid sleep 300 & echo $! > " + pid_file.string() + "; wait"), 3s, {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->timed_out);
  pid_t const escaped = read_pid_file(pid_file);
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(eventually([&] { return !utils::process_is_running(escaped); }));
}

TEST(KillOnDropTest, AnAbandonedWaitLeavesNoMemberOfTheGroup) {
  utils::TempDir dir;
  utils::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "echo $$ > pgid; sleep 300 | cat"};
  options.cwd = dir.path();
  auto child = utils::spawn_process(options);
  ASSERT_TRUE(child) << child.error().message;
  // Waiting for the file proves that the script is under way before the guard is dropped with the
  // child neither reaped nor released.
  pid_t const pgid = read_pid_file(dir.path() / "pgid");
  ASSERT_EQ(pgid, child->pid());
  { detail::KillOnDrop const guard(*child); }
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }));
}

TEST(RunProcessTest, CancellationKillsTheTree) {
  utils::TempDir dir;
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    // The limit is far longer than the sleep, so `cancelled` can only come from the stop request.
    return run_process(sh("echo $$ > " + (dir.path() / "pgid").string() + "; sleep 300 | cat"), 600s, stop.get_token());
  });
  pid_t const pgid = read_pid_file(dir.path() / "pgid");
  ASSERT_GT(pgid, 0);
  stop.request_stop();
  auto outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_FALSE(outcome->exit_code);
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }));
}

TEST(RunProcessTest, ABackgroundChildHoldingThePipesDoesNotHoldTheRun) {
  utils::TempDir dir;
  std::filesystem::path const pid_file = dir.path() / "bg";
  // The sleeper inherits the shell's output pipes, which therefore stay open after the shell
  // exits. The run has to end on the exit alone and still deliver `hi`.
  auto outcome = run_process(sh("echo hi; sleep 300 & echo $! > " + pid_file.string()), 600s, {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->stdout_text, "hi\n");
  pid_t const background = read_pid_file(pid_file);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(utils::process_is_running(background)) << "the runner ends only what it must";
  ::kill(background, SIGKILL);
}

TEST(RunProcessTest, OutputMarkersOfRealStreams) {
  // One character over the limit: the first and last 8000 are kept and the marker counts the 1
  // between them.
  auto chars = run_process(sh("head -c 16001 /dev/zero | tr '\\0' a"), 60s, {});
  ASSERT_TRUE(chars);
  EXPECT_TRUE(chars->truncated);
  EXPECT_EQ(chars->stdout_text,
            std::string(8000, 'a') + "\n[\u2026 1 characters omitted \u2026]\n" + std::string(8000, 'a'));
  // With 131073 bytes the marker changes from characters to bytes; the expected count of 1 is what
  // lies beyond 131072.
  auto bytes = run_process(sh("head -c 131073 /dev/zero | tr '\\0' b"), 60s, {});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->stdout_text,
            std::string(8000, 'b') + "\n[\u2026 output omitted: more than 1 bytes \u2026]\n" + std::string(8000, 'b'));
  // Exactly 16000 characters is still within the limit, so no marker appears.
  auto exact = run_process(sh("head -c 16000 /dev/zero | tr '\\0' c"), 60s, {});
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->stdout_text, std::string(16000, 'c'));
}

}  // namespace
}  // namespace qc::agent::tools
