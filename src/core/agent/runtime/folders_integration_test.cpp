/*
 * Runs the two resolving functions against real files in a temporary folder, with the home folder
 * supplied by a fake environment. Success is compared with the canonical folder, and failure with
 * the message, where the system's own error text is left unchecked because it varies.
 */
#include "core/agent/runtime/folders.h"

#include "core/agent/runtime/test_support.h"
#include "platform/known_folders/environment.h"

#include <gtest/gtest.h>

namespace qc::agent::runtime {
namespace {

namespace fs = std::filesystem;

TEST(ResolveAgentWorkingDirTest, DefaultsHomeRelativeAndErrors) {
  testing::TempDir tmp;
  // Not created here, so the first default lookup has to make it together with agent-workspace.
  fs::path const data = tmp.path() / "data";
  fs::create_directories(tmp.path() / "home" / "projects");
  platform::FakeEnvironment env;
  env.set("HOME", (tmp.path() / "home").string());

  // Absent and blank texts take the same default; the second round finds the folder already there.
  for (std::optional<std::string_view> blank :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"   "}}) {
    auto r = resolve_agent_working_dir(data, blank, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, fs::canonical(data / "agent-workspace"));
  }
  // Needs both the "~" expansion and the folding of ".." and "." to end at home/projects.
  auto home = resolve_agent_working_dir(data, "~/projects/../projects/.", env);
  ASSERT_TRUE(home) << home.error();
  // Compared without canonicalizing, so it relies on the temporary path itself containing no
  // symbolic links.
  EXPECT_EQ(*home, tmp.path() / "home" / "projects");

  fs::path const cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto relative = resolve_agent_working_dir(data, "home", env);
  // The current folder belongs to the whole process, so it is restored before the assertion, which
  // may leave the test early.
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(*relative, tmp.path() / "home");

  testing::write_text(tmp.path() / "file.txt", "x");
  auto file = resolve_agent_working_dir(data, (tmp.path() / "file.txt").string(), env);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Working directory is not a directory: " + (tmp.path() / "file.txt").string());

  auto missing = resolve_agent_working_dir(data, (tmp.path() / "nope").string(), env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Invalid working directory '" + (tmp.path() / "nope").string() + "': "))
      << missing.error();

  // A file where the workspace should be: the default cannot be created.
  fs::path const blocked = tmp.path() / "blocked";
  testing::write_text(blocked / "x", "");
  testing::write_text(blocked / "data2", "");
  // data2 is a regular file, so no agent-workspace folder can be made below it.
  auto failed = resolve_agent_working_dir(blocked / "data2", std::nullopt, env);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to create default Agent workspace '")) << failed.error();
}

TEST(CanonicalizeAgentRootsTest, ExistingFolderOnly) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "a");
  fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");
  // The link gives its target's path, not its own name.
  EXPECT_EQ(canonicalize_agent_roots(tmp.path() / "link").value(), tmp.path() / "a");
  fs::path const missing = tmp.path() / "missing";
  EXPECT_TRUE(canonicalize_agent_roots(missing).error().starts_with("Could not resolve directory '" + missing.string() +
                                                                    "': "));
  testing::write_text(tmp.path() / "f", "");
  EXPECT_EQ(canonicalize_agent_roots(tmp.path() / "f").error(),
            "Path is not a directory: " + (tmp.path() / "f").string());
}

}  // namespace
}  // namespace qc::agent::runtime
