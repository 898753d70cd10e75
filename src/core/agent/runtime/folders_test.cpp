/*
 * Table tests for the folder helpers that need no real folders: the session-id rule, "~"
 * expansion, the Windows fix-ups and the plain joins. Paths such as /home/u are just text here and
 * need not exist.
 */
#include "core/agent/runtime/folders.h"

#include "platform/known_folders/environment.h"

#include <gtest/gtest.h>

namespace qc::agent::runtime {
namespace {

namespace fs = std::filesystem;

TEST(ValidateSessionIdTest, Table) {
  // The two lengths sit on either side of kMaxSessionIdBytes, so a shifted limit fails one of the
  // rows.
  std::string const longest(128, 'a');
  std::string const too_long(129, 'a');
  struct Case {
    std::string_view name;
    std::string id;
    std::string_view error;  // empty: valid
  };
  Case const cases[] = {
      {"plain", "thread-1", ""},
      {"128 bytes", longest, ""},
      {"dot inside", "a.b", ""},
      {"empty", "", "session_id must be a non-empty path component"},
      {"129 bytes", too_long, "session_id must be a non-empty path component"},
      {"slash", "a/b", "session_id must be a safe single path component"},
      {"backslash", "a\\b", "session_id must be a safe single path component"},
      {"dot dot", "..", "session_id must be a safe single path component"},
      {"dot", ".", "session_id must be a safe single path component"},
      {"drive relative", "C:x", "session_id must be a safe single path component"},
      {"root", "/", "session_id must be a safe single path component"},
      {"nul", std::string("a\0b", 3), "session_id must be a safe single path component"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_session_id(c.id);
    // An empty `error` marks a row that must be accepted; otherwise the message is compared in
    // full, which also tells the two rejection reasons apart.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Both separators after "~" lead into the home folder, whereas "~user/x" has neither there and
// comes back as written.
TEST(ExpandHomePathTest, Table) {
  platform::FakeEnvironment env;
  env.set("HOME", "/home/u");
  struct Case {
    std::string_view text;
    std::string_view path;
  };
  Case const cases[] = {
      {"~", "/home/u"},
      {"~/projects", "/home/u/projects"},
      {"~\\projects", "/home/u/projects"},
      {"~user/x", "~user/x"},
      {"/abs/p", "/abs/p"},
      {"rel", "rel"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = expand_home_path(c.text, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->string(), c.path);
  }
  // Without a home folder just the "~" forms fail; a plain path never looks it up.
  platform::FakeEnvironment homeless;
  EXPECT_EQ(expand_home_path("~/x", homeless).error(), "Could not resolve home directory");
  EXPECT_TRUE(expand_home_path("/x", homeless));
}

// Shows each fix-up once, then two texts that must pass unchanged: an ordinary absolute path and a
// prefix that still has both leading backslashes.
TEST(WindowsPathFixupsTest, Table) {
  EXPECT_EQ(windows_path_fixups("/C:/Users"), "C:/Users");
  EXPECT_EQ(windows_path_fixups("\\?\\C:\\long"), "\\\\?\\C:\\long");
  EXPECT_EQ(windows_path_fixups("/home/u"), "/home/u");
  EXPECT_EQ(windows_path_fixups("\\\\?\\C:\\x"), "\\\\?\\C:\\x");
}

// /d is never created, so these results come from joining alone.
TEST(AgentPathsTest, JoinsOnly) {
  EXPECT_EQ(threads_dir("/d"), fs::path("/d/threads"));
  EXPECT_EQ(agent_thread_dir("/d", "t1"), fs::path("/d/threads/t1"));
  EXPECT_EQ(agent_workspace_dir("/d"), fs::path("/d/agent-workspace"));
}

}  // namespace
}  // namespace qc::agent::runtime
