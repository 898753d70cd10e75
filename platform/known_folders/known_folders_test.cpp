/*
 * Runs the folder lookups against fake environments, so the results do not depend on the machine's
 * own variables. A table covers the configuration, data and profile folders together, because the
 * first two fall back to the third. Separate tests cover the application and runtime folders, and
 * the resource folder is compared with the build tree, as it depends on the running program.
 */
#include "platform/known_folders/known_folders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qc::platform {
namespace {

namespace fs = std::filesystem;

// One variable of a table row; a nullopt value leaves the name unset, while "" sets it to an empty
// string.
struct Var {
  char const* name;
  std::optional<std::string> value;
};

// One row: the inputs are vars and passwd_home, the rest are the expected results. Each expected
// folder stands alone, since one can resolve while another fails: with only XDG_CONFIG_HOME set
// and no home, roaming is "/cfg" but local and profile are errors.
struct Case {
  std::string_view name;
  std::vector<Var> vars;
  std::optional<std::string> passwd_home;
  std::optional<std::string> roaming;  // nullopt: an error is expected
  std::optional<std::string> local;
  std::optional<std::string> profile;
};

FakeEnvironment make_env(Case const& c) {
  FakeEnvironment env;
  for (auto const& v : c.vars)
    if (v.value) env.set(v.name, *v.value);
  // Passing nullopt here means the user database names no home.
  env.set_passwd_home(c.passwd_home);
  return env;
}

TEST(KnownFoldersTest, ResolvesXdgFoldersWithTheirDefaults) {
  Case const cases[] = {
      {"all set",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/dat"}},
       std::nullopt,
       "/cfg",
       "/dat",
       "/home/u"},
      {"defaults below HOME",
       {{"HOME", "/home/u"}},
       std::nullopt,
       "/home/u/.config",
       "/home/u/.local/share",
       "/home/u"},
      {"empty XDG values are ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
       std::nullopt,
       "/h/.config",
       "/h/.local/share",
       "/h"},
      {"relative XDG values are ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./d"}},
       std::nullopt,
       "/h/.config",
       "/h/.local/share",
       "/h"},
      {"no HOME: the user database", {}, "/var/lib/u", "/var/lib/u/.config", "/var/lib/u/.local/share", "/var/lib/u"},
      {"empty HOME counts as unset", {{"HOME", ""}}, "/pw", "/pw/.config", "/pw/.local/share", "/pw"},
      {"XDG set without any home", {{"XDG_CONFIG_HOME", "/cfg"}}, std::nullopt, "/cfg", std::nullopt, std::nullopt},
      {"nothing at all", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"bytes that are not UTF-8 pass through",
       {{"HOME", "/home/\xff"}},
       std::nullopt,
       "/home/\xff/.config",
       "/home/\xff/.local/share",
       "/home/\xff"},
  };
  for (auto const& c : cases) {
    // Adds the row's name to failure messages, as the assertions below are the same for all rows.
    SCOPED_TRACE(c.name);
    auto const env = make_env(c);
    auto const roaming = roaming_app_data_dir(env);
    auto const local = local_app_data_dir(env);
    auto const profile = user_profile_dir(env);
    // These must be ASSERT rather than EXPECT: the code below dereferences the result or reads its
    // error according to what the row expects, which is valid only if the two agree. A mismatch
    // ends the test, leaving later rows unchecked.
    ASSERT_EQ(roaming.has_value(), c.roaming.has_value());
    ASSERT_EQ(local.has_value(), c.local.has_value());
    ASSERT_EQ(profile.has_value(), c.profile.has_value());
    if (c.roaming) {
      EXPECT_EQ(roaming->string(), *c.roaming);
    } else {
      EXPECT_FALSE(roaming.error().message.empty());
    }
    if (c.local) {
      EXPECT_EQ(local->string(), *c.local);
    }
    if (c.profile) {
      EXPECT_EQ(profile->string(), *c.profile);
    } else {
      EXPECT_EQ(profile.error().code, KnownFolderError::Code::NotDetermined);
    }
  }
}

TEST(KnownFoldersTest, AppConfigDirJoinsTheIdentifierOntoRoaming) {
  FakeEnvironment env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(app_config_dir(env, "app.quorix.chat").value(), fs::path("/home/u/.config/app.quorix.chat"));
  // The trailing slash must not produce a doubled separator in the joined path.
  env.set("XDG_CONFIG_HOME", "/x/");
  EXPECT_EQ(app_config_dir(env, "app.quorix.chat").value(), fs::path("/x/app.quorix.chat"));
  // With no variable and no password entry, the error from the configuration folder must pass
  // through.
  EXPECT_FALSE(app_config_dir(FakeEnvironment{}, "app.quorix.chat").has_value());
}

TEST(KnownFoldersTest, RuntimeDirNeedsAnAbsoluteXdgRuntimeDir) {
  FakeEnvironment env;
  EXPECT_FALSE(runtime_dir(env).has_value());
  // A relative value is refused just like a missing one, as this folder has no fallback.
  env.set("XDG_RUNTIME_DIR", "run/user/1");
  EXPECT_FALSE(runtime_dir(env).has_value());
  env.set("XDG_RUNTIME_DIR", "/run/user/1");
  EXPECT_EQ(runtime_dir(env).value(), fs::path("/run/user/1"));
}

TEST(KnownFoldersTest, ResourceDirIsTheFolderOfTheRunningTestProgram) {
  auto const dir = resource_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  // This test program is built into the module's folder of the build tree.
  EXPECT_EQ(*dir, fs::canonical(fs::path(QC_BINARY_DIR) / "platform" / "known_folders"));
}

}  // namespace
}  // namespace qc::platform
