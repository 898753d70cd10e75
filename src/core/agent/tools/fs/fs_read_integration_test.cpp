/*
 * Runs the read, list, glob, grep and hash tools by name against real files and compares each
 * whole outcome, so output order, truncation marks and exact error wording are part of what is
 * pinned. Files are written below the fixture's folder through `at`, and `call` hands the tool its
 * JSON arguments together with the fixture's `context`. Some tests move `context.working_folder`
 * and grant the outer folder halfway through, so the order of statements inside a test matters.
 * GoogleTest builds a fresh fixture for each test, so these changes do not carry over.
 */
#include "core/agent/tools/fs/fs_test_support.h"

#include "core/agent/tools/tool_args.h"
#include "utils/os_error.h"
#include "utils/process.h"

#include <sys/stat.h>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;

using testing::read_bytes;
using testing::write_bytes;

class FsReadTest : public testing::FsToolTest {};

TEST_F(FsReadTest, ReadSlicesByBytes) {
  write_bytes(at("ten.txt"), "0123456789");
  // Offset 1 starts on the continuation byte 0x82 and limit 2 ends after 0xe2 0x82; both slices
  // are invalid UTF-8, and the tool refuses them rather than moving to a character boundary.
  write_bytes(at("wide.txt"), "\xe2\x82\xac rest");  // a 3-byte character first
  // The explicit length keeps the zero byte; built from the literal alone, the string would end at
  // "a".
  write_bytes(at("zeros.txt"), std::string("a\0b", 3));
  write_bytes(at("big.txt"), std::string(20000, 'x'));
  struct Case {
    std::string_view name;
    char const* args;
    ToolOutcome expected;
  };
  // A negative offset is no unsigned number, so `fs_read` keeps its initial 0. The folder case
  // expects the trailing "/." because the error shows the path as joined, not normalized.
  Case const cases[] = {
      {"past the end", R"({"path":"ten.txt","offset":20})", ok_outcome("")},
      {"slice", R"({"path":"ten.txt","offset":2,"limit":3})", ok_outcome("234")},
      {"negative offset counts as 0", R"({"path":"ten.txt","offset":-4,"limit":2})", ok_outcome("01")},
      {"limit 0 is the default", R"({"path":"big.txt","limit":0})", ok_outcome(std::string(16000, 'x'))},
      {"limit is capped", R"({"path":"big.txt","limit":50000})", ok_outcome(std::string(16000, 'x'))},
      {"offset inside a character", R"({"path":"wide.txt","offset":1})", error_outcome("File is not valid UTF-8 text")},
      {"limit inside a character", R"({"path":"wide.txt","limit":2})", error_outcome("File is not valid UTF-8 text")},
      {"zero bytes are text here", R"({"path":"zeros.txt"})", ok_outcome(std::string("a\0b", 3))},
      {"missing path", R"({})", error_outcome("Missing non-empty string argument `path`")},
      {"a folder", R"({"path":"."})", error_outcome((dir.path() / ".").string() + ": " + utils::os_error_text(EISDIR))},
      {"a missing file", R"({"path":"nope"})",
       error_outcome(at("nope").string() + ": " + utils::os_error_text(ENOENT))},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("os.fs.read", c.args), c.expected);
  }
  // A FIFO without a writer answers at once instead of waiting for one.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(call("os.fs.read", R"({"path":"fifo"})"), ok_outcome(""));
}

// The tool sorts finished "kind, tab, name" lines by bytes, so "dir" precedes "file" and "A.txt"
// precedes "b.txt". A link's entry type is not that of a folder, hence "file" even when it points
// to one.
TEST_F(FsReadTest, ListSortsKindThenNameAndShowsLinksAsFiles) {
  write_bytes(at("d/b.txt"), "b");
  write_bytes(at("d/A.txt"), "a");
  fs::create_directories(at("d/src"));
  fs::create_directory_symlink(at("d/src"), at("d/lnk"));
  EXPECT_EQ(call("os.fs.list", R"({"path":"d"})"), ok_outcome("dir\tsrc\nfile\tA.txt\nfile\tb.txt\nfile\tlnk"));
  fs::create_directories(at("empty"));
  EXPECT_EQ(call("os.fs.list", R"({"path":"empty"})"), ok_outcome(""));
  // Without a path the tool lists ".", here the empty d/src. The grant on the line after keeps
  // "../b.txt" within reach once the working folder has moved below it.
  context.working_folder = at("d/src");
  context.connected_roots = std::make_shared<ConnectedRoots>(std::vector<ConnectedRoot>{{dir.path(), true}});
  EXPECT_EQ(call("os.fs.list", R"({})"), ok_outcome(""));
  // The open demands a folder, so a plain file fails there with ENOTDIR, and the message keeps the
  // ".." as given.
  EXPECT_EQ(call("os.fs.list", R"({"path":"../b.txt"})"),
            error_outcome((at("d/src") / "../b.txt").string() + ": " + utils::os_error_text(ENOTDIR)));
}

TEST_F(FsReadTest, GlobMatchesAtAnyDepthAndShowsPathsFromTheBase) {
  for (char const* p : {"src/a.ts", "src/x/b.ts", "src/x/y/c.ts", "src/x/d.js", "top.ts"}) write_bytes(at(p), "");
  // "**" also stands for no folder at all, and the rest of the pattern is tried at each level
  // before going deeper: src itself gives a.ts, then x gives b.ts, then x/y gives c.ts.
  EXPECT_EQ(call("os.fs.glob", R"({"pattern":"src/**/*.ts"})"), ok_outcome("src/a.ts\nsrc/x/b.ts\nsrc/x/y/c.ts"));
  EXPECT_EQ(call("os.fs.glob", R"({"pattern":"*.ts","cwd":"src/x"})"), ok_outcome("b.ts"));
  EXPECT_EQ(call("os.fs.glob", R"({"pattern":"*.none"})"), ok_outcome(""));
  // Outside the base (in a folder the run was granted): full paths.
  context.working_folder = at("src");
  context.connected_roots = std::make_shared<ConnectedRoots>(std::vector<ConnectedRoot>{{dir.path(), true}});
  // Joining an absolute pattern to the base replaces the base, so the search leaves src, and
  // top.ts has no form relative to it.
  EXPECT_EQ(call("os.fs.glob", Json{{"pattern", at("*.ts").string()}}), ok_outcome(at("top.ts").string()));
  // The position counts in the joined text.
  std::size_t const base = at("src").string().size() + 1;
  // For a src path of N bytes the slash sits at index N and the "[" at N + 1, counted from 0.
  EXPECT_EQ(call("os.fs.glob", R"({"pattern":"["})"),
            error_outcome("Pattern syntax error near position " + std::to_string(base) + ": invalid range pattern"));
}

TEST_F(FsReadTest, GrepErrorsComeInTheirOrder) {
  write_bytes(at("bin.dat"), std::string("hit\0", 4));
  // One byte over the limit, so the size from fstat alone is enough to refuse it.
  write_bytes(at("big.txt"), std::string(1048577, 'a'));
  write_bytes(at("latin.txt"), "hit \xe9");
  struct Case {
    std::string_view name;
    char const* args;
    std::string expected;
  };
  Case const cases[] = {
      {"the pattern before the path", R"({"pattern":"(","path":"missing"})", "Invalid regex: missing ): ("},
      {"a missing path", R"({"pattern":"x","path":"missing"})", at("missing").string() + ": path does not exist"},
      {"a binary file", R"({"pattern":"hit","path":"bin.dat"})",
       at("bin.dat").string() + ": binary files are not supported"},
      {"a large file", R"({"pattern":"a","path":"big.txt"})",
       at("big.txt").string() + ": file exceeds the 1048576 byte text-tool limit"},
      {"not UTF-8", R"({"pattern":"hit","path":"latin.txt"})",
       at("latin.txt").string() + ": file is not valid UTF-8 text"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("os.fs.grep", c.args), error_outcome(c.expected));
  }
  // In a folder the same files are passed over.
  EXPECT_EQ(call("os.fs.grep", R"({"pattern":"hit"})"), ok_outcome("No matches"));
}

TEST_F(FsReadTest, GrepLinesNumbersAndCut) {
  write_bytes(at("crlf.txt"), "alpha\r\nbeta\r\nalphabet\r\n");
  write_bytes(at("lf/one.txt"), "x\nfind me\n\nfind me too");
  EXPECT_EQ(call("os.fs.grep", R"({"pattern":"^alpha","path":"crlf.txt"})"),
            ok_outcome("crlf.txt:1:alpha\ncrlf.txt:3:alphabet"));
  // A carriage return anywhere in the text selects the line-by-line search, which strips it before
  // matching; otherwise `$` would not match right after the "a".
  EXPECT_EQ(call("os.fs.grep", R"({"pattern":"a$","path":"crlf.txt"})"),
            ok_outcome("crlf.txt:1:alpha\ncrlf.txt:2:beta"));
  EXPECT_EQ(call("os.fs.grep", R"({"pattern":"find","path":"lf"})"),
            ok_outcome("lf/one.txt:2:find me\nlf/one.txt:4:find me too"));
  // A match that would run across lines is no match.
  EXPECT_EQ(call("os.fs.grep", R"({"pattern":"x\\sfind","path":"lf"})"), ok_outcome("No matches"));
  EXPECT_EQ(call("os.fs.grep", R"({"pattern":"(?i)FIND ME$","path":"lf"})"), ok_outcome("lf/one.txt:2:find me"));
  // Outside the working folder (in a folder the run was granted): the full path.
  context.working_folder = at("lf");
  context.connected_roots = std::make_shared<ConnectedRoots>(std::vector<ConnectedRoot>{{dir.path(), true}});
  EXPECT_EQ(call("os.fs.grep", Json{{"pattern", "beta"}, {"path", at("crlf.txt").string()}}),
            ok_outcome(at("crlf.txt").string() + ":2:beta"));
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "match line number " + std::to_string(i) + "\n";
  write_bytes(at("lf/many.txt"), many);
  auto const cut = call("os.fs.grep", R"({"pattern":"match","path":"many.txt"})");
  ASSERT_EQ(cut.status, ToolOutcomeStatus::Ok);
  // The marker comes on top of the 16000 characters kept. Everything here is ASCII, so bytes and
  // characters agree.
  EXPECT_EQ(cut.summary.size(), 16000u + std::string_view("\n[truncated]").size());
  EXPECT_TRUE(cut.summary.starts_with("many.txt:1:match line number 0\n"));
  EXPECT_TRUE(cut.summary.ends_with("\n[truncated]"));
}

TEST_F(FsReadTest, GrepHonoursIgnoreFilesAsTheWalkerReadsThem) {
  write_bytes(at("proj/.gitignore"), "gen/\n");
  write_bytes(at("proj/gen/a.txt"), "needle\n");
  write_bytes(at("proj/src/b.txt"), "needle\n");
  write_bytes(at("proj/src/.ignore"), "c.txt\n");
  write_bytes(at("proj/src/c.txt"), "needle\n");
  // This file lies above the searched folder and still hides d.skip, so ignore files are also read
  // from parents. Unlike .gitignore, .ignore counts without a work tree.
  write_bytes(at(".ignore"), "*.skip\n");  // a parent's file
  write_bytes(at("proj/d.skip"), "needle\n");
  write_bytes(at("proj/.hidden/e.txt"), "needle\n");
  // Not a work tree: its .gitignore does not count.
  EXPECT_EQ(call("os.fs.grep", R"({"pattern":"needle","path":"proj"})"),
            ok_outcome("proj/gen/a.txt:1:needle\nproj/src/b.txt:1:needle"));
  auto init = utils::run_capture({"git", "init", "-q", at("proj").string()});
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status.code, 0);
  // Now that proj is a work tree, "gen/" takes effect and only src/b.txt remains.
  EXPECT_EQ(call("os.fs.grep", R"({"pattern":"needle","path":"proj"})"), ok_outcome("proj/src/b.txt:1:needle"));
}

TEST_F(FsReadTest, HashDigestsAndTheirFailures) {
  // /dev as a folder the run was granted.
  context.read_only_roots = {"/dev"};
  write_bytes(at("empty"), "");
  write_bytes(at("abc"), "abc");
  struct Case {
    std::string_view name;
    Json args;
    ToolOutcome expected;
  };
  Json const md5_ok{{"exitCode", 0}};
  // Algorithm names are matched by exact case. The file is opened before the name is judged, so a
  // missing file wins over "SHA256". The md5 line is computed in process and only laid out as
  // md5sum prints it.
  Case const cases[] = {
      {"sha256 by default",
       {{"path", "abc"}},
       ok_outcome("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
      {"sha512 of nothing",
       {{"path", "empty"}, {"algorithm", "sha512"}},
       ok_outcome("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b"
                  "931bd47417a81a538327af927da3e")},
      {"an upper-case name", {{"path", "abc"}, {"algorithm", "SHA256"}}, error_outcome("Unsupported hash algorithm")},
      {"a missing file before the name",
       {{"path", "nope"}, {"algorithm", "SHA256"}},
       error_outcome(utils::os_error_text(ENOENT))},
      {"a device", {{"path", "/dev/zero"}}, error_outcome("/dev/zero: not a regular file")},
      {"md5 through md5sum",
       {{"path", "abc"}, {"algorithm", "md5"}},
       {ToolOutcomeStatus::Ok, "900150983cd24fb0d6963f7d28e17f72  " + at("abc").string(), md5_ok}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("os.fs.hash", c.args), c.expected);
  }
  // A missing file is md5sum's to report.
  auto const missing = call("os.fs.hash", Json{{"path", "nope"}, {"algorithm", "sha1"}});
  EXPECT_EQ(missing.status, ToolOutcomeStatus::Error);
  // For md5 and sha1 the " (os error N)" ending is cut off, so the text matches the command's own.
  EXPECT_EQ(missing.summary, "sha1sum: " + at("nope").string() + ": No such file or directory");
  EXPECT_EQ(missing.details, (Json{{"exitCode", 1}}));
}

TEST_F(FsReadTest, TextFileReaderStopsAtTheLimitWhateverTheFileClaims) {
  // A device skips the size check, so the read loop has to stop by itself: the buffer doubles from
  // 65536 to 1048576, then grows to the cap of 1048577, and filling that proves the file too
  // large.
  EXPECT_EQ(read_tool_text_file("/dev/zero"),
            tl::make_unexpected(std::string("/dev/zero: file exceeds the 1048576 byte text-tool limit")));
  // Exactly at the limit is still accepted; the buffer's one spare byte lets the next read see the
  // end of the file.
  write_bytes(at("exact"), std::string(1048576, 'a'));
  EXPECT_EQ(read_tool_text_file(at("exact")).value().size(), 1048576u);
  EXPECT_EQ(decode_tool_text("f", std::string("\0", 1)),
            tl::make_unexpected(std::string("f: binary files are not supported")));
  EXPECT_EQ(decode_tool_text("f", "\xff"), tl::make_unexpected(std::string("f: file is not valid UTF-8 text")));
  EXPECT_EQ(relative_display_path("/a/b/c", "/a/b/"), "c");
  // The root is compared with one slash appended, so the root itself does not count as below it,
  // nor does the sibling /a/bc, which merely shares its first letters.
  EXPECT_EQ(relative_display_path("/a/b", "/a/b"), "/a/b");
  EXPECT_EQ(relative_display_path("/a/bc", "/a/b"), "/a/bc");
  EXPECT_EQ(call("os.fs.nothing", "{}"), error_outcome("Unsupported fs tool: os.fs.nothing"));
}

}  // namespace
}  // namespace qc::agent::tools
