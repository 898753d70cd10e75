/*
 * Runs the probes against real files and real children in a temporary home. Fake programs are
 * written as shell scripts, and the fake npm leaves a line in a file per run, so the test can
 * count how often it was asked. Because the npm answer is kept for the whole process, that test
 * discards it both before its first question and at its end.
 */
#include "core/system/agents/agent_probe.h"

#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

namespace qc::agents {
namespace {

using testing::AgentHome;
using testing::read_text;
using testing::write_text;

TEST(AgentProbeTest, FindsOnlyExecutableRegularFilesInAbsoluteFolders) {
  AgentHome h;
  auto const bin = h.tmp.path() / "bin";
  auto const other = h.tmp.path() / "other";
  write_text(bin / "tool", "#!/bin/sh\n", 0755);
  // Without the execute bit this must not be found, just as the folder must not, although a folder
  // normally has that bit.
  write_text(bin / "plain", "not a program\n", 0644);
  std::filesystem::create_directories(bin / "folder");
  write_text(other / "tool", "#!/bin/sh\n", 0755);
  // The first folder wins; a relative entry (the working folder) is never searched.
  h.fake.set("PATH", "relative:" + bin.string() + ":" + other.string());
  h.reset();
  // `other` holds a `tool` as well, so this checks the order of the list and not just that
  // something was found.
  EXPECT_EQ(find_on_agent_path(*h.env, "tool"), bin / "tool");
  EXPECT_FALSE(tool_on_path(*h.env, "plain"));
  EXPECT_FALSE(tool_on_path(*h.env, "folder"));
  EXPECT_FALSE(tool_on_path(*h.env, "missing"));
  EXPECT_FALSE(tool_on_path(*h.env, "../bin/tool"));
  EXPECT_FALSE(tool_on_path(*h.env, ""));
}

TEST(AgentProbeTest, RunWithTimeoutAnswersTheExitCodeAndNothingWhenTheChildOutlivesIt) {
  utils::SpawnOptions quick;
  // Writes to both outputs and ends with a code other than 0: that is still an answer, and the
  // error text must not mix into it.
  quick.argv = {"/bin/sh", "-c", "printf 'out'; echo err >&2; exit 3"};
  auto out = run_with_timeout(quick, std::chrono::seconds(30));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_bytes, "out");

  utils::SpawnOptions stuck;
  // `exec` replaces the shell, so the sleeping program is the direct child that the limit has to
  // end.
  stuck.argv = {"/bin/sh", "-c", "exec sleep 600"};
  EXPECT_FALSE(run_with_timeout(stuck, std::chrono::seconds(1)));

  utils::SpawnOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_FALSE(run_with_timeout(missing, std::chrono::seconds(1)));
}

TEST(AgentProbeTest, NpmPrefixIsAskedOnceUntilDiscarded) {
  AgentHome h;
  auto const bin = h.tmp.path() / "bin";
  auto const count = h.tmp.path() / "asked";
  auto const prefix = h.tmp.path() / "npm-global";
  // Prints a blank line, the prefix padded with spaces, then another line, so skipping, trimming
  // and stopping at the first text are all exercised. Other arguments than `prefix -g` end with
  // code 9.
  write_text(bin / "npm",
             "#!/bin/sh\necho x >> '" + count.string() + "'\n[ \"$1 $2\" = 'prefix -g' ] || exit 9\nprintf '\\n  " +
                 prefix.string() + "  \\nignored\\n'\n",
             0755);
  // Only the fake: the machine may have a real npm.
  h.fake.set("PATH", bin.string());
  h.reset();
  discard_npm_global_prefix();
  EXPECT_EQ(npm_global_prefix(*h.env), prefix);
  EXPECT_EQ(npm_global_prefix(*h.env), prefix);
  EXPECT_EQ(read_text(count), "x\n");
  discard_npm_global_prefix();
  EXPECT_EQ(npm_global_prefix(*h.env), prefix);
  EXPECT_EQ(read_text(count), "x\nx\n");

  // No npm: no answer, and that too is kept until discarded.
  std::filesystem::remove(bin / "npm");
  discard_npm_global_prefix();
  EXPECT_EQ(npm_global_prefix(*h.env), std::nullopt);
  write_text(bin / "npm", "#!/bin/sh\necho /elsewhere\n", 0755);
  // npm exists again by now, yet the remembered lack of an answer holds until the discard below.
  EXPECT_EQ(npm_global_prefix(*h.env), std::nullopt);
  discard_npm_global_prefix();
  EXPECT_EQ(npm_global_prefix(*h.env), std::filesystem::path("/elsewhere"));
  discard_npm_global_prefix();
}

}  // namespace
}  // namespace qc::agents
