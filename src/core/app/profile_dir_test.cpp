/*
 * Checks the rules for profile directory paths in their Linux and Windows forms, and the file name
 * given to corrupt settings. The path tests are tables run through pure string functions, so the
 * Windows rules are exercised on any platform and no directory has to exist. Each row is traced by
 * name, which identifies the failing case.
 */
#include "core/app/commands.h"

#include <gtest/gtest.h>

namespace qc::app {
namespace {

// Only a whole ".." component is refused: "/p/..x/..." passes because neither name equals "..",
// while "//..//x" fails despite the doubled slashes. A backslash separates nothing here, so
// "/p/a\..\b" has just two names below the root.
TEST(ProfileDirRuleTest, LinuxFormNeedsAnAbsolutePathWithoutParentComponents) {
  struct Case {
    std::string_view name;
    std::string_view value;
    bool valid;
  };
  Case const cases[] = {
      {"absolute", "/home/u/profile", true},
      {"root", "/", true},
      {"trailing slash", "/p/", true},
      {"dot components are fine", "/p/./q", true},
      {"names that only contain dots", "/p/..x/...", true},
      {"backslash is part of a name on Linux", "/p/a\\..\\b", true},
      {"bytes that are not UTF-8", "/p/\xff", true},
      {"empty", "", false},
      {"relative", "profile", false},
      {"dot relative", "./profile", false},
      {"parent in the middle", "/p/../q", false},
      {"parent at the end", "/p/..", false},
      {"parent after doubled slash", "//..//x", false},
      {"Windows drive form", "C:\\profile", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_profile_dir(c.value), c.valid);
  }
}

// Absoluteness and validity are checked separately because a path can have the first without the
// second: "C:\p\..\q" is absolute but invalid for its parent component. "C:p" is neither, as it
// depends on the drive's current directory.
TEST(ProfileDirRuleTest, WindowsFormFollowsWindowsAbsoluteness) {
  struct Case {
    std::string_view name;
    std::string_view value;
    bool absolute;
    bool valid;
  };
  Case const cases[] = {
      {"drive and backslash", "C:\\Users\\u\\p", true, true},
      {"drive and slash", "d:/p", true, true},
      {"drive root", "C:\\", true, true},
      {"drive without separator", "C:", false, false},
      {"drive-relative", "C:p", false, false},
      {"root without drive", "\\p", false, false},
      {"slash root without drive", "/p", false, false},
      {"relative", "p\\q", false, false},
      {"UNC", "\\\\server\\share\\p", true, true},
      {"UNC with slashes", "//server/share", true, true},
      {"UNC without share", "\\\\server", false, false},
      {"UNC with empty share", "\\\\server\\\\p", false, false},
      {"UNC without server", "\\\\\\share", false, false},
      {"verbatim", "\\\\?\\C:\\p", true, true},
      {"verbatim UNC", "\\\\?\\UNC\\server\\share", true, true},
      {"device", "\\\\.\\COM1", true, true},
      {"parent with backslash", "C:\\p\\..\\q", true, false},
      {"parent with slash", "C:/p/../q", true, false},
      {"parent at the end", "\\\\server\\share\\..", true, false},
      {"not a drive letter", "1:\\p", false, false},
      {"empty", "", false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_windows_absolute_path(c.value), c.absolute);
    EXPECT_EQ(is_valid_windows_profile_dir(c.value), c.valid);
  }
}

TEST(CorruptSettingsNameTest, CarriesTheUtcStamp) {
  using namespace std::chrono;
  // 2025-03-03 14:05:09 UTC
  auto const when = sys_days{year{2025} / March / 3} + hours{14} + minutes{5} + seconds{9} + milliseconds{999};
  EXPECT_EQ(corrupt_settings_file_name(when), "settings.json.corrupt-2025-03-03_14-05-09");
}

}  // namespace
}  // namespace qc::app
