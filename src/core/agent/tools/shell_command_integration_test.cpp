/*
 * Calls `run_shell_command` with JSON as a tool call would carry it and compares the outcomes of
 * real programs, covering the choice between direct and shell execution, the working folder, the
 * output limit, memory use and the killing of processes. The fixture gives each test a fresh
 * temporary folder, which is also the working folder, so a script can write `pgid` by its bare
 * name and the test can find it. The tests that end a run early read that file and then poll until
 * the group has no live member.
 */
#include "core/agent/tools/process_test_support.h"
#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/tool_args.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace qc::agent::tools {
namespace {

using testing::eventually;
using testing::live_group_members;
using testing::read_pid_file;

class ShellRunTest : public ::testing::Test {
 protected:
  // Each call builds its own context; without a token the run cannot be cancelled.
  ToolOutcome run(std::string const& args_json, std::stop_token cancel = {}) {
    ToolContext context;
    context.cancel = std::move(cancel);
    context.working_folder = dir.path();
    return run_shell_command({"os.shell.run", Json::parse(args_json)}, context);
  }
  std::string path(std::string_view name) const { return (dir.path() / name).string(); }
  utils::TempDir dir;
};

Json exit_details(int code) { return Json{{"exitCode", code}}; }

// Cases compare whole outcomes, including the details: a program that ran carries its exit code,
// while a failed start or bad arguments give a plain error outcome.
TEST_F(ShellRunTest, DirectAndShellPlansOnRealPrograms) {
  struct Case {
    std::string_view name;
    std::string args;
    ToolOutcome outcome;
  };
  // The child inherits this environment, so the expected expansion is read from the same variable.
  char const* home = std::getenv("HOME");
  Case const cases[] = {
      {"direct keeps spaces in an argument",
       R"({"cmd":"printf","args":["[%s]","a  b"]})",
       {ToolOutcomeStatus::Ok, "[a  b]", exit_details(0)}},
      {"direct execution expands no pattern",
       R"({"cmd":"printf","args":["%s","*"],"timeoutMs":5000})",
       {ToolOutcomeStatus::Ok, "*", exit_details(0)}},
      {"several words through sh", R"({"cmd":"printf %s-%s a b"})", {ToolOutcomeStatus::Ok, "a-b", exit_details(0)}},
      {"the dollar sign expands",
       R"({"cmd":"echo $HOME"})",
       {ToolOutcomeStatus::Ok, home ? home : "", exit_details(0)}},
      {"a pipe in an argument",
       R"({"cmd":"echo","args":["a","|","tr","a","z"]})",
       {ToolOutcomeStatus::Ok, "z", exit_details(0)}},
      {"stderr only and exit 0",
       R"({"cmd":"echo warn >&2"})",
       {ToolOutcomeStatus::Ok, "Command completed", exit_details(0)}},
      {"exit 3 without stderr",
       R"({"cmd":"exit 3"})",
       {ToolOutcomeStatus::Error, "Command exited with exit code: 3", exit_details(3)}},
      {"stderr of a failure",
       R"({"cmd":"ls","args":["/nonexistent-qc"]})",
       {ToolOutcomeStatus::Error, "ls: cannot access '/nonexistent-qc': No such file or directory", exit_details(2)}},
      {"death by signal",
       R"({"cmd":"kill -9 $$"})",
       {ToolOutcomeStatus::Error, "Command exited with exit code: 137", exit_details(137)}},
      {"a program that does not exist", R"({"cmd":"qc-no-such-program"})",
       error_outcome("Could not run command: No such file or directory (os error 2)")},
      {"bad args", R"({"cmd":"ls","args":{}})", error_outcome("`args` must be an array of strings")},
      {"invalid UTF-8 becomes U+FFFD",
       R"({"cmd":"printf 'a\\377b'"})",
       {ToolOutcomeStatus::Ok,
        "a\xef\xbf\xbd"
        "b",
        exit_details(0)}},
      {"blank lines trimmed", R"({"cmd":"printf '\\n\\n  x  \\n\\n'"})", {ToolOutcomeStatus::Ok, "x", exit_details(0)}},
      {"stdin is empty", R"({"cmd":"cat"})", {ToolOutcomeStatus::Ok, "Command completed", exit_details(0)}},
  };
  // The trace names the failing case, since the expectation is shared by them all.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args), c.outcome);
  }
}

TEST_F(ShellRunTest, WorkingFolderFromCwd) {
  std::filesystem::create_directory(dir.path() / "sub");
  EXPECT_EQ(run(R"({"cmd":"pwd","cwd":"sub"})").summary, path("sub"));
  // A number is no usable `cwd`, so the run falls back to the context's folder without an error.
  EXPECT_EQ(run(R"({"cmd":"pwd","cwd":7})").summary, dir.path().string());
  EXPECT_EQ(run(R"({"cmd":"pwd","cwd":")" + path("sub") + R"("})").summary, path("sub"));
  // The missing folder makes the spawn itself fail, so `pwd` never runs.
  ToolOutcome const missing = run(R"({"cmd":"pwd","cwd":"nope"})");
  EXPECT_EQ(missing.status, ToolOutcomeStatus::Error);
  EXPECT_TRUE(missing.summary.starts_with("Could not run command: ")) << missing.summary;
}

TEST_F(ShellRunTest, LongOutputIsCutAfter16000Characters) {
  // Of 20000 characters the first 16000 are shown; unlike `run_process`, this tool keeps no tail.
  EXPECT_EQ(run(R"({"cmd":"head -c 20000 /dev/zero | tr '\\0' x"})").summary,
            std::string(16000, 'x') + "\n[truncated]");
  // The blank lines on both sides do not count towards the limit, so exactly 16000 letters remain
  // and no marker is added.
  EXPECT_EQ(run(R"({"cmd":"printf '\\n\\n'; head -c 16000 /dev/zero | tr '\\0' y; printf '\\n  \\n'"})").summary,
            std::string(16000, 'y'));
}

TEST_F(ShellRunTest, AGibibyteOfOutputIsReadInBoundedMemory) {
  long const before = testing::peak_rss_kib();
  // No argument holds a shell character, so `head` is started directly and its NUL bytes arrive
  // unchanged.
  ToolOutcome const outcome = run(R"({"cmd":"head","args":["-c","1G","/dev/zero"]})");
  long const after = testing::peak_rss_kib();
  EXPECT_EQ(outcome.status, ToolOutcomeStatus::Ok);
  // NUL is not white space, so the zero bytes are neither trimmed nor skipped and fill the limit
  // like letters.
  EXPECT_EQ(outcome.summary, std::string(16000, '\0') + "\n[truncated]");
  // The peak is that of the test program, where the tool reads the pipes. Growth must stay under
  // 65536 KiB (64 MiB), while holding the whole output would take 1048576 KiB.
  EXPECT_LT(after - before, 64 * 1024) << "peak memory grew by " << (after - before) << " KiB";
}

TEST_F(ShellRunTest, ATimeOutKillsTheWholeGroup) {
  // "sleep | cat" outlives a kill of sh alone; the group kill takes both.
  ToolOutcome const outcome = run(R"({"cmd":"echo $$ > pgid; sleep 300 | cat","timeoutMs":3000})");
  // The message gives the limit in force; 3000 lies within the allowed range and is used
  // unchanged.
  EXPECT_EQ(outcome, error_outcome("Shell command timed out after 3000ms"));
  pid_t const pgid = read_pid_file(dir.path() / "pgid");
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }));
}

TEST_F(ShellRunTest, ABackgroundChildHoldingThePipesRunsIntoTheTimeLimit) {
  // The shell exits at once, but the sleeper holds its output pipes open, so the streams do not
  // end and the limit decides. `run_process` differs here: it returns on the shell's exit and
  // leaves such a child running.
  ToolOutcome const outcome = run(R"({"cmd":"echo $$ > pgid; sleep 300 & echo started","timeoutMs":3000})");
  EXPECT_EQ(outcome, error_outcome("Shell command timed out after 3000ms"));
  pid_t const pgid = read_pid_file(dir.path() / "pgid");
  ASSERT_GT(pgid, 0);
  // The group outlives the shell that led it, so its id still finds the sleeper.
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }));
}

TEST_F(ShellRunTest, CancellationKillsTheGroup) {
  std::stop_source stop;
  auto running = std::async(std::launch::async,
                            [&] { return run(R"({"cmd":"echo $$ > pgid; sleep 300 | cat"})", stop.get_token()); });
  // Waiting for the file makes sure the stop request meets a running script and not a call that
  // has yet to start.
  pid_t const pgid = read_pid_file(dir.path() / "pgid");
  ASSERT_GT(pgid, 0);
  stop.request_stop();
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces. A cancelled run carries no details, as there is no exit code to report.
  EXPECT_EQ(running.get(), (ToolOutcome{ToolOutcomeStatus::Cancelled, "Shell command cancelled", std::nullopt}));
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }));
}

}  // namespace
}  // namespace qc::agent::tools
