/*
 * Runs canonicalize_allowing_missing against a real folder tree with a symbolic link, since its
 * result depends on what exists on disk. The fixture builds a new tree for each test and removes
 * it afterwards; expected paths are built from the resolved root.
 */
#include "utils/path.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qc::utils {
namespace {

namespace fs = std::filesystem;

class CanonicalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qc-path-XXXXXX").native();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The temporary folder itself may sit behind a link; compare against its real form.
    m_root = fs::canonical(tmpl);
    fs::create_directories(m_root / "models");
    fs::create_symlink(m_root / "models", m_root / "link");
    std::ofstream(m_root / "models" / "file.txt") << "x";
  }
  void TearDown() override { fs::remove_all(m_root); }
  fs::path m_root;
};

// For "link/new/a.gguf" the walk sets aside "a.gguf", then "new", until "link" resolves to
// "models"; the names are then appended in reverse order of removal. "missing/.." does not resolve
// and has no final name, so the input comes back as it was.
TEST_F(CanonicalizeTest, ResolvesTheDeepestExistingAncestor) {
  struct Case {
    std::string_view name;
    fs::path input;
    fs::path expected;
  };
  Case const cases[] = {
      {"existing file", m_root / "link" / "file.txt", m_root / "models" / "file.txt"},
      {"missing names appended in order", m_root / "link" / "new" / "a.gguf", m_root / "models" / "new" / "a.gguf"},
      {"dot-dot inside the existing part", m_root / "models" / ".." / "link" / "x", m_root / "models" / "x"},
      {"trailing slash on a missing name", m_root / "link" / "new/", m_root / "models" / "new"},
      {"below a file", m_root / "models" / "file.txt" / "x", m_root / "models" / "file.txt" / "x"},
      {"nothing exists below the root", fs::path("/qc-no-such-folder-xyz/a/b"), fs::path("/qc-no-such-folder-xyz/a/b")},
      {"ends in dot-dot", m_root / "missing" / "..", m_root / "missing" / ".."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalize_allowing_missing(c.input), c.expected);
  }
}

// All three calls must run before the working folder is restored. "./missing/x" walks up to ".",
// which resolves to the root of the tree, whereas "missing/x" stops at "missing", whose parent is
// empty.
TEST_F(CanonicalizeTest, RelativePathsResolveAgainstTheWorkingFolder) {
  fs::path const saved = fs::current_path();
  fs::current_path(m_root);
  fs::path const existing = canonicalize_allowing_missing("link/new");
  fs::path const dotted = canonicalize_allowing_missing("./missing/x");
  fs::path const unresolved = canonicalize_allowing_missing("missing/x");
  fs::current_path(saved);
  EXPECT_EQ(existing, m_root / "models" / "new");
  EXPECT_EQ(dotted, m_root / "missing" / "x");
  // A single relative name has the empty path as parent, which never resolves.
  EXPECT_EQ(unresolved, fs::path("missing/x"));
}

// path_is_inside compares text only, so "data/out/file.txt" counts as inside "data" although "out"
// links to "models". Callers that care about links must canonicalise first, as the second check
// does.
TEST_F(CanonicalizeTest, LinkLeavingARootIsCaughtAfterCanonicalisation) {
  fs::create_directories(m_root / "data");
  fs::create_symlink(m_root / "models", m_root / "data" / "out");
  fs::path const lexical = m_root / "data" / "out" / "file.txt";
  EXPECT_TRUE(path_is_inside(lexical, m_root / "data"));
  EXPECT_FALSE(path_is_inside(canonicalize_allowing_missing(lexical), m_root / "data"));
}

}  // namespace
}  // namespace qc::utils
