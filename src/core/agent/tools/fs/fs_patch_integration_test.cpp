/*
 * Runs the `os.fs.patch` and `os.fs.diff` tools on real files in a test folder and compares both
 * the exact outcome text and the bytes left on disk. The patch cases pass from a dry run, which
 * validates and writes nothing, to an applied run, and then to refused or failing patches that
 * must leave the folder as it was. The diff cases check the rendered text and the size limit. The
 * last test joins the two halves by feeding a rendered diff back through the patch code.
 */
#include "core/agent/tools/fs/fs_test_support.h"

#include "core/agent/tools/tool_args.h"
#include "utils/os_error.h"

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;

using testing::read_bytes;
using testing::write_bytes;

class FsPatchTest : public testing::FsToolTest {
 protected:
  // With `apply` false the tool only validates, so a test can expect an error or a file count
  // without changing the folder for the steps after it.
  ToolOutcome patch(std::string const& text, bool apply) {
    return call("os.fs.patch", Json{{"patch", text}, {"apply", apply}});
  }
};

constexpr char kCreate[] = "--- /dev/null\n+++ new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n";

TEST_F(FsPatchTest, CreateTestsThenWrites) {
  EXPECT_EQ(patch(kCreate, false), ok_outcome("Patch valid for 1 file(s); no files changed"));
  EXPECT_FALSE(fs::exists(at("new.txt")));
  EXPECT_EQ(patch(kCreate, true), ok_outcome("Applied patch to 1 file(s)"));
  EXPECT_EQ(read_bytes(at("new.txt")), "one\ntwo\n");
  // The same patch now fails because the applied run above left `new.txt` in place; a create never
  // overwrites.
  EXPECT_EQ(patch(kCreate, true), error_outcome(at("new.txt").string() + ": create target already exists"));
  // The parent folder `missing` is not made on demand, so the write itself fails with ENOENT. The
  // rollback suffix appears even though no earlier write had to be undone.
  EXPECT_EQ(patch("--- /dev/null\n+++ missing/new.txt\n@@ -0,0 +1 @@\n+x\n", true),
            error_outcome(at("missing/new.txt").string() + ": " + utils::os_error_text(ENOENT) +
                          "; prior writes were rolled back"));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(FsPatchTest, SectionsBuildOnEachOther) {
  write_bytes(at("f.txt"), "a\nb\nc\n");
  // Both sections name `f.txt`. The second must work on the result of the first, or the `A` from
  // the first would be lost, and the file counts once in the outcome.
  std::string const two = "--- f.txt\n+++ f.txt\n@@ -1 +1 @@\n-a\n+A\n--- f.txt\n+++ f.txt\n@@ -3 +3 @@\n-c\n+C\n";
  EXPECT_EQ(patch(two, true), ok_outcome("Applied patch to 1 file(s)"));
  EXPECT_EQ(read_bytes(at("f.txt")), "A\nb\nC\n");
  // Building on an earlier section works for modifications only: a file created in the same patch
  // cannot be modified by a later section, and the dry run already reports it.
  std::string const create_then_modify = std::string(kCreate) + "--- new.txt\n+++ new.txt\n@@ -1 +1 @@\n-one\n+ONE\n";
  EXPECT_EQ(patch(create_then_modify, false),
            error_outcome(at("new.txt").string() + ": file was created earlier in this patch"));
  // The removed lines are `A`, `b`, `C` because the applied patch above changed the file; with the
  // old text the delete itself would fail first.
  std::string const delete_then_modify =
      "--- f.txt\n+++ /dev/null\n@@ -1,3 +0,0 @@\n-A\n-b\n-C\n--- f.txt\n+++ f.txt\n@@ -1 +1 @@\n-A\n+x\n";
  EXPECT_EQ(patch(delete_then_modify, false),
            error_outcome(at("f.txt").string() + ": file was already deleted by this patch"));
  // A delete has to remove the whole content. Taking out only `A` leaves `b` and `C`, so the
  // section is refused.
  EXPECT_EQ(patch("--- f.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-A\n", false),
            error_outcome(at("f.txt").string() + ": delete patch did not produce an empty file"));
}

TEST_F(FsPatchTest, HunksFindTheirPlaceExactly) {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "line " + std::to_string(i) + "\n";
  write_bytes(at("f.txt"), text);
  // The header says line 10; the context stands at line 14.
  EXPECT_EQ(patch("--- f.txt\n+++ f.txt\n@@ -10,3 +10,3 @@\n line 13\n-line 14\n+LINE 14\n line 15\n", true),
            ok_outcome("Applied patch to 1 file(s)"));
  EXPECT_NE(read_bytes(at("f.txt")).find("line 13\nLINE 14\nline 15\n"), std::string::npos);
  struct Case {
    std::string_view name;
    std::string patch;
    std::string message;
  };
  Case const cases[] = {
      {"one character off", "--- f.txt\n+++ f.txt\n@@ -1 +1 @@\n-line 1x\n+y\n",
       "Patch validation failed: error applying hunk #1"},
      {"line ends differ", "--- f.txt\n+++ f.txt\n@@ -1 +1 @@\n-line 1\r\n+y\n",
       "Patch validation failed: error applying hunk #1"},
      {"the second hunk", "--- f.txt\n+++ f.txt\n@@ -1 +1 @@\n-line 1\n+y\n@@ -5 +5 @@\n-nope\n+z\n",
       "Patch validation failed: error applying hunk #2"},
      {"CRLF headers", "--- f.txt\r\n+++ f.txt\r\n@@ -1 +1 @@\r\n-line 1\r\n+y\r\n",
       "Invalid unified diff: error parsing patch: invalid char in unquoted filename"},
      {"a diff line between sections",
       "--- f.txt\n+++ f.txt\n@@ -1 +1 @@\n-line 1\n+y\ndiff --git a/f.txt b/f.txt\n--- f.txt\n+++ f.txt\n@@ -2 +2 "
       "@@\n-line 2\n+z\n",
       "Invalid unified diff: error parsing patch: unexpected line in hunk body"},
      {"no header", "just text\n", "Invalid unified diff: missing `---` header"},
      {"counts that do not add up", "--- f.txt\n+++ f.txt\n@@ -1,2 +1 @@\n-line 1\n+y\n",
       "Invalid unified diff: error parsing patch: Hunk header does not match hunk"},
      {"both names absent", "--- /dev/null\n+++ /dev/null\n@@ -0,0 +1 @@\n+x\n", "Patch has no source or target path"},
      {"a marker first", "--- f.txt\n+++ f.txt\n@@ -1 +1 @@\n\\ No newline at end of file\n",
       "Invalid unified diff: error parsing patch: unexpected 'No newline at end of file' line"},
  };
  std::string const before = read_bytes(at("f.txt"));
  // Each case runs with `apply` true, so unchanged bytes show that a refused patch writes nothing.
  // That includes the case where hunk 1 fits and only hunk 2 fails.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patch(c.patch, true), error_outcome(c.message));
    EXPECT_EQ(read_bytes(at("f.txt")), before);
  }
  // A diff line before the first section is not part of any.
  EXPECT_EQ(patch("diff --git a/f.txt b/f.txt\n--- f.txt\n+++ f.txt\n@@ -1 +1 @@\n-line 1\n+y\n", false).status,
            ToolOutcomeStatus::Ok);
}

// The `a/` and `b/` prefixes are not stripped but taken as real folders. Differing names therefore
// mean a move, which counts as two files: one removed, one written.
TEST_F(FsPatchTest, PrefixedNamesAreAMove) {
  write_bytes(at("a/x.txt"), "x\n");
  // The target folder must exist beforehand, since a write into a missing folder fails.
  fs::create_directories(at("b"));
  std::string const move = "--- a/x.txt\n+++ b/x.txt\n@@ -1 +1 @@\n-x\n+y\n";
  EXPECT_EQ(patch(move, true), ok_outcome("Applied patch to 2 file(s)"));
  EXPECT_FALSE(fs::exists(at("a/x.txt")));
  EXPECT_EQ(read_bytes(at("b/x.txt")), "y\n");
  // The source is gone after the move, so even the dry run fails on reading it. No write was
  // tried, hence no rollback suffix.
  EXPECT_EQ(patch(move, false), error_outcome(at("a/x.txt").string() + ": " + utils::os_error_text(ENOENT)));
}

TEST_F(FsPatchTest, AFailingWriteRollsBackTheEarlierOnes) {
  // Commit order is path order: a.txt, then b/inner/file (b/inner is a file, so the write
  // fails), then c.txt. The test phase cannot see that failure coming.
  write_bytes(at("a.txt"), "old a\r\nkeep\n");
  write_bytes(at("b/inner"), "a file, not a folder");
  write_bytes(at("c.txt"), "old c\n");
  std::string const three =
      "--- a.txt\n+++ a.txt\n@@ -1,2 +1,2 @@\n-old a\r\n+new a\n keep\n"
      "--- /dev/null\n+++ b/inner/file\n@@ -0,0 +1 @@\n+x\n"
      "--- c.txt\n+++ c.txt\n@@ -1 +1 @@\n-old c\n+new c\n";
  EXPECT_EQ(patch(three, false), ok_outcome("Patch valid for 3 file(s); no files changed"));
  EXPECT_EQ(patch(three, true), error_outcome(at("b/inner/file").string() + ": " + utils::os_error_text(ENOTDIR) +
                                              "; prior writes were rolled back"));
  // `a.txt` was already rewritten when the second write failed. Its mixed line ends show that the
  // rollback restores the exact bytes.
  EXPECT_EQ(read_bytes(at("a.txt")), "old a\r\nkeep\n");
  EXPECT_EQ(read_bytes(at("c.txt")), "old c\n");
  // A file the patch created is removed again.
  std::string const create_first =
      "--- /dev/null\n+++ a1.txt\n@@ -0,0 +1 @@\n+new\n--- /dev/null\n+++ b/inner/file\n@@ -0,0 +1 @@\n+x\n";
  EXPECT_EQ(patch(create_first, true).status, ToolOutcomeStatus::Error);
  EXPECT_FALSE(fs::exists(at("a1.txt")));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(FsPatchTest, DiffRendersUnifiedHunks) {
  write_bytes(at("a.txt"), "1\n2\n3\n");
  write_bytes(at("same.txt"), "1\n2\n3\n");
  // The missing final newline makes the last line differ from `3` in `a.txt`, so it is rendered as
  // removed and added again, followed by the marker.
  write_bytes(at("b.txt"), "1\nzwei\n3");
  write_bytes(at("crlf.txt"), "1\r\n2\r\n3\r\n");
  auto diff = [&](char const* a, char const* b) { return call("os.fs.diff", Json{{"pathA", a}, {"pathB", b}}); };
  EXPECT_EQ(diff("a.txt", "same.txt"), ok_outcome(""));
  EXPECT_EQ(diff("a.txt", "b.txt"),
            ok_outcome("--- a.txt\n+++ b.txt\n@@ -1,3 +1,3 @@\n 1\n-2\n-3\n+zwei\n+3\n\\ No newline at end of file\n"));
  // Every line differs; the carriage returns show as line ends.
  EXPECT_EQ(diff("a.txt", "crlf.txt"),
            ok_outcome("--- a.txt\n+++ crlf.txt\n@@ -1,3 +1,3 @@\n-1\n-2\n-3\n+1\n+2\n+3\n"));
  // The limit is inclusive: 1048576 bytes pass, one byte more is refused, and the error names the
  // file that is too large.
  write_bytes(at("limit.txt"), std::string(1048576, 'a'));
  write_bytes(at("over.txt"), std::string(1048577, 'a'));
  EXPECT_EQ(diff("limit.txt", "limit.txt"), ok_outcome(""));
  EXPECT_EQ(diff("limit.txt", "over.txt"),
            error_outcome(at("over.txt").string() + ": file exceeds the 1048576 byte text-tool limit"));
}

TEST_F(FsPatchTest, DiffOfARealEditAppliesBack) {
  // What the diff renders, the patch reader takes back: the round trip reproduces the file.
  std::string a, b;
  // Over 200 rows this gives six changed rows (5, 42, 79, 116, 153, 190), four dropped (7, 60,
  // 113, 166) and four insertions (after 3, 64, 125, 186), spread out so that line offsets shift
  // between edits.
  for (int i = 0; i < 200; ++i) {
    a += "row " + std::to_string(i) + "\n";
    if (i % 37 == 5)
      b += "changed " + std::to_string(i) + "\n";
    else if (i % 53 != 7)
      b += "row " + std::to_string(i) + "\n";
    if (i % 61 == 3) b += "inserted\n";
  }
  write_bytes(at("a.txt"), a);
  write_bytes(at("b.txt"), b);
  // Both labels are `a.txt` so that the patch modifies that file in place; a `b.txt` label on the
  // new side would turn it into a move.
  auto const diff = diff_text_files(ToolRoots({dir.path()}), at("a.txt"), at("b.txt"), "a.txt", "a.txt");
  ASSERT_TRUE(diff);
  EXPECT_EQ(apply_unified_patch(*diff, dir.path(), true), "Applied patch to 1 file(s)");
  EXPECT_EQ(read_bytes(at("a.txt")), b);
}

}  // namespace
}  // namespace qc::agent::tools
