/*
 * Tests the parser on literal text, then the full lookup with a configuration file written to a
 * temporary folder.
 */
#include "platform/known_folders/user_dirs.h"

#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserDirsTest, ParsesEntries) {
  fs::path const home = "/home/u";
  // Download appears twice so that the later line must win, and its escaped space must lose the
  // backslash. "$HOME/" is the home itself, which switches Documents off.
  std::string const text =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/incoming\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/My\\ Downloads\"\n";
  EXPECT_EQ(parse_user_dirs_entry(text, UserDir::Desktop, home), fs::path("/home/u/Schreibtisch"));
  EXPECT_EQ(parse_user_dirs_entry(text, UserDir::Documents, home), fs::path());
  EXPECT_EQ(parse_user_dirs_entry(text, UserDir::Downloads, home), fs::path("/home/u/My Downloads"));
  // The first line lacks quotes and the second is relative, so neither counts.
  EXPECT_EQ(parse_user_dirs_entry("XDG_DESKTOP_DIR=relative/x\nXDG_DESKTOP_DIR=\"rel\"\n", UserDir::Desktop, home),
            std::nullopt);
  EXPECT_EQ(parse_user_dirs_entry("XDG_DESKTOP_DIR=\"$HOMEX\"\n", UserDir::Desktop, home), std::nullopt);
}

TEST(UserDirsTest, ReadsTheConfigFileWithDefaults) {
  utils::TempDir dir;
  FakeEnvironment env;
  env.set("HOME", (dir.path() / "home").string()).set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  // Nothing exists on disk yet, so this is the default, returned without checking that the folder
  // is there.
  EXPECT_EQ(user_dir(env, UserDir::Documents).value(), dir.path() / "home" / "Documents");
  fs::create_directories(dir.path() / "cfg");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // lookups below read it.
  std::ofstream(dir.path() / "cfg" / "user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME\"\n";
  EXPECT_EQ(user_dir(env, UserDir::Documents).value(), dir.path() / "home" / "Docs");
  EXPECT_EQ(user_dir(env, UserDir::Desktop).value(), std::nullopt);
  // The file exists but has no entry for this folder, so the default applies to it alone.
  EXPECT_EQ(user_dir(env, UserDir::Downloads).value(), dir.path() / "home" / "Downloads");
  EXPECT_FALSE(user_dir(FakeEnvironment{}, UserDir::Desktop));
}

}  // namespace
}  // namespace qc::platform
