/*
 * Checks the real environment against variables the tests set themselves and against the user
 * database, then the fake's setters and getters. A scoped guard changes the real variables and
 * restores them, so one test's changes do not reach the next.
 */
#include "platform/known_folders/environment.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qc::platform {
namespace {

// Sets a variable for the life of the object and puts the previous state back afterwards.
class ScopedEnvVar {
 public:
  ScopedEnvVar(char const* name, std::optional<std::string> const& value) : m_name(name) {
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer from getenv.
    if (char const* old = std::getenv(name)) m_old = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnvVar() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }
  ScopedEnvVar(ScopedEnvVar const&) = delete;
  ScopedEnvVar& operator=(ScopedEnvVar const&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  char const* m_name;
  std::optional<std::string> m_old;
};

TEST(ProcessEnvironmentTest, ReadsSetUnsetAndEmptyVariables) {
  auto const& env = process_environment();
  {
    // The space after \xff ends the hex escape; a 'b' directly behind it would be read as another
    // digit.
    ScopedEnvVar const v("QC_KNOWN_FOLDERS_TEST_VAR", "a value with \xff bytes");
    EXPECT_EQ(env.get("QC_KNOWN_FOLDERS_TEST_VAR"), "a value with \xff bytes");
  }
  {
    // A variable set to nothing must come back as an empty string, distinct from nullopt.
    ScopedEnvVar const v("QC_KNOWN_FOLDERS_TEST_VAR", "");
    EXPECT_EQ(env.get("QC_KNOWN_FOLDERS_TEST_VAR"), "");
  }
  ScopedEnvVar const v("QC_KNOWN_FOLDERS_TEST_VAR", std::nullopt);
  EXPECT_EQ(env.get("QC_KNOWN_FOLDERS_TEST_VAR"), std::nullopt);
}

TEST(ProcessEnvironmentTest, PasswdHomeIsTheDatabaseEntryOfTheRealUser) {
  passwd const* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0')
    GTEST_SKIP() << "the current user has no home folder in the user database";
  // HOME plays no part in the database lookup.
  ScopedEnvVar const home("HOME", "/somewhere/else");
  EXPECT_EQ(process_environment().passwd_home(), std::string(entry->pw_dir));
}

TEST(FakeEnvironmentTest, SetAndUnsetAreVisible) {
  FakeEnvironment env;
  EXPECT_EQ(env.get("A"), std::nullopt);
  env.set("A", "1").set("B", "");
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("B"), "");
  env.unset("A");
  EXPECT_EQ(env.get("A"), std::nullopt);
  EXPECT_EQ(env.passwd_home(), std::nullopt);
  env.set_passwd_home("/pw");
  EXPECT_EQ(env.passwd_home(), "/pw");
}

}  // namespace
}  // namespace qc::platform
