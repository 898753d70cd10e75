/*
 * Table-driven checks of the path helpers that work on text alone, so no file needs to exist. Each
 * row names its case, and SCOPED_TRACE puts that name into a failure message. The POSIX and
 * Windows tables share some inputs on purpose: a backslash is an ordinary character for
 * normalize_path but a separator for normalize_windows_path.
 */
#include "utils/path.h"

#include <gtest/gtest.h>

namespace qc::utils {
namespace {

struct TextCase {
  std::string_view name;
  std::string_view input;
  std::string_view expected;
};

// The length must exceed two, so "/C:" with three characters loses its slash and "/C" does not. In
// "//C:/x" the second character is a slash rather than a letter, which leaves the text alone.
TEST(PathTest, StripSlashBeforeDrive) {
  TextCase const cases[] = {
      {"slash and drive", "/C:/Users/x", "C:/Users/x"},
      {"backslash and lower-case drive", "\\c:\\x", "c:\\x"},
      {"just the drive", "/C:", "C:"},
      {"too short", "/C", "/C"},
      {"no leading slash", "C:/x", "C:/x"},
      {"digit is no drive", "/1:/x", "/1:/x"},
      {"double slash", "//C:/x", "//C:/x"},
      {"posix path", "/tmp/x", "/tmp/x"},
      {"empty", "", ""},
      {"non-ASCII letter", "/\xC3\xA9:", "/\xC3\xA9:"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_slash_before_drive(c.input), c.expected);
  }
}

// The prefix is removed first and the slash before a drive second: "file:/C:/x" becomes "/C:/x"
// and then "C:/x". The second step also runs when there was no prefix, which is why plain "/C:/x"
// changes too.
TEST(PathTest, StripFileUrlPrefix) {
  TextCase const cases[] = {
      {"three slashes and drive", "file:///C:/x/y.txt", "C:/x/y.txt"},
      {"three slashes posix", "file:///tmp/a b", "/tmp/a b"},
      {"one slash", "file:/models/a.gguf", "/models/a.gguf"},
      {"backslash", "file:\\\\models\\a.gguf", "\\\\models\\a.gguf"},
      {"host part is not interpreted", "file://host/share", "host/share"},
      {"no percent-decoding", "file:///a%20b", "/a%20b"},
      {"case-sensitive", "FILE:///x", "FILE:///x"},
      {"plain path with drive", "/C:/x", "C:/x"},
      {"file: without slash", "file:C:/x", "file:C:/x"},
      {"one slash and drive", "file:/C:/x", "C:/x"},
      {"plain posix path", "/home/u/a", "/home/u/a"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_file_url_prefix(c.input).native(), c.expected);
  }
}

// A ".." with nothing left to remove is dropped: in "/a/b/../../../etc" the first two remove "b"
// and "a", the third does nothing, and "/etc" remains.
TEST(PathTest, NormalizePathPosix) {
  TextCase const cases[] = {
      {"dot and dot-dot", "/a/./b/../c", "/a/c"},
      {"relative dot-dot at start", "../x", "x"},
      {"never above root", "/..", "/"},
      {"never above root, deeper", "/a/b/../../../etc", "/etc"},
      {"never above a relative start", "a/../../b", "b"},
      {"trailing slash", "a/b/", "a/b"},
      {"repeated slashes", "//a//b", "/a/b"},
      {"root", "/", "/"},
      {"empty", "", ""},
      {"dot", ".", ""},
      {"dot slash", "./a", "a"},
      // Windows forms are plain names here and must not be read as separators or prefixes.
      {"backslashes are characters", "C:\\a\\..\\b", "C:\\a\\..\\b"},
      {"backslash dot-dot is a name", "/data/..\\x", "/data/..\\x"},
      {"verbatim prefix is a name", "\\\\?\\C:\\a", "\\\\?\\C:\\a"},
      {"drive-like first name", "C:/a/../b", "C:/b"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the stored text, because path equality works by component and would accept "/a//b"
    // for "/a/b".
    EXPECT_EQ(normalize_path(std::filesystem::path(std::string(c.input))).native(), c.expected);
  }
}

// The prefix is split off first and ".." cannot eat into it. For "\\srv\share\a\..\.." the prefix
// is "\\srv\share", "a" is removed, the second ".." does nothing, and the root separator stays at
// the end. In "\\?\pipe\x" the first eight characters are dropped, leaving "\x". A UNC prefix
// keeps its forward slashes, while the separators after it become backslashes.
TEST(PathTest, NormalizeWindowsPath) {
  TextCase const cases[] = {
      {"dot and dot-dot", "C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"relative dot-dot", "..\\x", "x"},
      {"never above the drive root", "C:\\..", "C:\\"},
      {"verbatim drive", "\\\\?\\C:\\a", "C:\\a"},
      {"verbatim UNC", "\\\\?\\UNC\\srv\\share\\a", "\\\\srv\\share\\a"},
      {"drive-relative", "C:a", "C:a"},
      {"drive-relative dot-dot", "C:a\\..", "C:"},
      {"forward slashes", "C:/x/y", "C:\\x\\y"},
      {"lower-case drive stays", "c:\\x", "c:\\x"},
      {"UNC never above the share", "\\\\srv\\share\\a\\..\\..", "\\\\srv\\share\\"},
      {"UNC with forward slashes", "//srv/share/a", "//srv/share\\a"},
      {"device", "\\\\.\\COM1\\x", "\\\\.\\COM1\\x"},
      {"other verbatim prefix dropped", "\\\\?\\pipe\\x", "\\x"},
      {"verbatim keeps forward slashes in names", "\\\\?\\C:\\a/b", "C:\\a/b"},
      {"rooted without drive", "\\a\\..\\..\\b", "\\b"},
      {"repeated separators", "C:\\\\a\\\\b", "C:\\a\\b"},
      {"empty", "", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_windows_path(c.input), c.expected);
  }
}

// Components are compared whole, so "database" does not match "data". The root "/" has no names to
// compare and so contains every absolute path, whereas "." normalises to the empty path, which
// contains nothing. In "/data/..\..\etc" the part after "/data/" is a single name, so it does not
// climb.
TEST(PathTest, PathIsInsideComparesWholeComponentsCaseSensitively) {
  struct Case {
    std::string_view name;
    std::string_view child;
    std::string_view root;
    bool inside;
  };
  Case const cases[] = {
      {"below", "/data/x", "/data", true},
      {"itself", "/data", "/data", true},
      {"sibling with shared prefix", "/database", "/data", false},
      {"letter case differs", "/Data/X", "/data", false},
      {"dot-dot climbs out", "/data/../etc", "/data", false},
      {"dot-dot stays in", "/data/a/../b", "/data", true},
      {"dots and trailing slashes", "/data/./x/", "/data/", true},
      {"relative child, absolute root", "data/x", "/data", false},
      {"absolute child, relative root", "/data/x", "data", false},
      {"relative in relative", "a/b", "a", true},
      {"everything is inside the root folder", "/anything", "/", true},
      {"empty root contains nothing", "/a", "", false},
      {"dot root normalises to empty", "a", ".", false},
      {"root deeper than child", "/data", "/data/x", false},
      // Windows forms: single names on Linux, never a way out.
      {"backslash name stays inside", "/data/..\\..\\etc", "/data", true},
      {"windows drive paths are different names", "C:\\data\\x", "C:\\data", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_is_inside(std::string(c.child), std::string(c.root)), c.inside);
  }
}

}  // namespace
}  // namespace qc::utils
