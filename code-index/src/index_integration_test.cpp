/*
 * Tests the index in three parts: the JSON text and its rejection, the per-file step on real files
 * in a temporary folder, and the merge and caps on maps built in memory. File times are set by
 * hand, so change detection is tested without waiting for the clock. Where limits are passed as
 * {}, the defaults of IndexLimits apply, and the sizes and counts used here are chosen around
 * them. The map tests tell entries apart by their number of symbols.
 */
#include "code-index/src/index.h"

#include "utils/digest.h"
#include "utils/file.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <fstream>

namespace qc::code_index {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces old content. The stream is a temporary that closes
// at the end of its statement, so the bytes are on file before the caller goes on. Writing also
// renews the modification time, so set_mtime has to come afterwards.
void write(fs::path const& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the file's modification time to `seconds` (and a fraction that the index ignores).
void set_mtime(fs::path const& path, long seconds, long micros = 0) {
  // utimes takes the access time first and the modification time second; both get the same value.
  timeval times[2] = {{seconds, micros}, {seconds, micros}};
  // A failed ASSERT in a helper returns from the helper only; the calling test carries on.
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Names run s0, s1 and so on with lines from 1, so the list is sorted and free of duplicates as
// FileEntry requires. Time 1 and size 2 are only fillers.
FileEntry entry_with(std::size_t symbols, Language language = Language::Python) {
  FileEntry e{1, 2, language, {}};
  for (std::size_t i = 0; i < symbols; ++i)
    e.symbols.push_back({"s" + std::to_string(i), SymbolKind::Function, static_cast<std::uint32_t>(i + 1)});
  return e;
}

TEST(IndexFileTest, TheFileIsCompactJsonInFieldOrderWithKeysInByteOrder) {
  IndexFile index;
  index.root = "/work/r\xc3\xa9po";
  // The keys are added out of order on purpose: the output must begin with "Z" (0x5A), then "a"
  // (0x61), then "s" (0x73).
  index.files["src/b.rs"] = {17, 40, Language::Rust, {{"main", SymbolKind::Function, 3}}};
  index.files["Z.py"] = {0, 0, Language::Python, {}};
  index.files["a \"q\".ts"] = {
      5, 6, Language::TypeScript, {{"T", SymbolKind::Type, 1}, {"f", SymbolKind::Function, 2}}};
  std::string const text = serialize_index(index);
  EXPECT_EQ(
      text,
      R"({"version":1,"root":"/work/répo","files":{"Z.py":{"mtime_secs":0,"size":0,"language":"python","symbols":[]},)"
      R"("a \"q\".ts":{"mtime_secs":5,"size":6,"language":"type_script","symbols":[{"name":"T","kind":"type","line":1},)"
      R"({"name":"f","kind":"function","line":2}]},"src/b.rs":{"mtime_secs":17,"size":40,"language":"rust",)"
      R"("symbols":[{"name":"main","kind":"function","line":3}]}}})");
  // The round trip also shows that white space on both sides is accepted.
  auto back = parse_index(" \n" + text + "\n\t");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->root, index.root);
  EXPECT_EQ(back->files, index.files);
  EXPECT_EQ(index_file_name("/work/r\xc3\xa9po"), utils::sha256_hex("/work/r\xc3\xa9po") + ".json");
  EXPECT_EQ(index_file_name("x").size(), 64u + 5u);
}

TEST(IndexFileTest, ADamagedFileIsNoFile) {
  std::string const good = R"({"version":1,"root":"/r","files":{"a.py":{"mtime_secs":1,"size":2,"language":"python",)"
                           R"("symbols":[{"name":"f","kind":"function","line":1}]}}})";
  // The base text must parse, or the rejection of the cases derived from it would prove nothing.
  ASSERT_TRUE(parse_index(good));
  struct Case {
    std::string_view name;
    std::string text;
  };
  Case const cases[] = {
      {"text after the value", good + "x"},
      {"a second value", good + "{}"},
      {"cut short", good.substr(0, good.size() - 3)},
      {"empty", ""},
      {"version as text", R"({"version":"1","root":"/r","files":{}})"},
      {"no files", R"({"version":1,"root":"/r"})"},
      {"an unknown language",
       R"({"version":1,"root":"/r","files":{"a.py":{"mtime_secs":1,"size":2,"language":"go","symbols":[]}}})"},
      {"an unknown kind",
       R"({"version":1,"root":"/r","files":{"a.py":{"mtime_secs":1,"size":2,"language":"python","symbols":[{"name":"f","kind":"fn","line":1}]}}})"},
      {"a negative size",
       R"({"version":1,"root":"/r","files":{"a.py":{"mtime_secs":1,"size":-2,"language":"python","symbols":[]}}})"},
  };
  for (Case const& c : cases) {
    // Names the case in a failure message; EXPECT lets the remaining cases run after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_index(c.text));
  }
}

TEST(IndexFileTest, OnlyAVersionOneIndexOfTheSameRootIsReused) {
  IndexFile index;
  index.root = "/r";
  index.files["a.py"] = entry_with(1);
  // The index is copied into the optional parameter, so moving the map out inside the call leaves
  // this one intact for the checks below.
  EXPECT_EQ(reusable_files(index, "/r").size(), 1u);
  EXPECT_TRUE(reusable_files(index, "/r/").empty());
  index.version = 2;
  EXPECT_TRUE(reusable_files(index, "/r").empty());
  EXPECT_TRUE(reusable_files(std::nullopt, "/r").empty());
}

TEST(IndexFileStepTest, UnchangedFilesAreNotReadAndChangedOnesAre) {
  utils::TempDir dir;
  fs::path const file = dir.path() / "pkg" / "mod.py";
  write(file, "def old():\n    pass\n");
  set_mtime(file, 1'700'000'000, 100);
  FileMap previous;
  // With no previous entry the file has to be read, which supplies the entry that the later steps
  // compare against.
  FileStep const first = index_file_step(dir.path(), file, previous, {});
  ASSERT_TRUE(first.indexed);
  EXPECT_EQ(first.indexed->key, "pkg/mod.py");
  EXPECT_EQ(first.indexed->entry.mtime_secs, 1'700'000'000u);
  EXPECT_EQ(first.indexed->entry.size, 20u);
  previous[first.indexed->key] = first.indexed->entry;

  // The same length within the same second: the old symbols stay.
  write(file, "def new():\n    pass\n");
  // Both fractions, 100 and 900000 microseconds, fall into second 1700000000, so time and size
  // match the stored entry although the text now defines "new".
  set_mtime(file, 1'700'000'000, 900'000);
  FileStep const same = index_file_step(dir.path(), file, previous, {});
  EXPECT_EQ(same.seen, "pkg/mod.py");
  EXPECT_FALSE(same.indexed);
  // A later second: read again.
  set_mtime(file, 1'700'000'001);
  // The content has not been written since the last step; only the time differs, and that alone
  // causes the read.
  FileStep const later = index_file_step(dir.path(), file, previous, {});
  ASSERT_TRUE(later.indexed);
  EXPECT_EQ(later.indexed->entry.symbols[0].name, "new");
}

TEST(IndexFileStepTest, FilesThatCannotBeIndexed) {
  utils::TempDir dir;
  // The byte 0xFF never occurs in valid UTF-8, so this file passes the metadata checks and fails
  // after the read.
  write(dir.path() / "bad.py", "def f():\n    return '\xff'\n");
  write(dir.path() / "big.rs", std::string(1048577, ' '));
  write(dir.path() / "edge.rs", std::string(1048576, ' '));
  write(dir.path() / "notes.txt", "def f(): pass\n");
  FileMap const none;
  FileStep const bad = index_file_step(dir.path(), dir.path() / "bad.py", none, {});
  EXPECT_EQ(bad.seen, "bad.py");  // seen, so a previous entry would survive
  EXPECT_FALSE(bad.indexed);
  FileStep const big = index_file_step(dir.path(), dir.path() / "big.rs", none, {});
  EXPECT_FALSE(big.seen);  // not seen: dropped from the index
  // Exactly at the limit. Spaces alone hold no definitions, yet the file still gets an entry, with
  // an empty symbol list.
  EXPECT_TRUE(index_file_step(dir.path(), dir.path() / "edge.rs", none, {}).indexed);
  EXPECT_FALSE(index_file_step(dir.path(), dir.path() / "notes.txt", none, {}).seen);
  // "other" need not exist: the path comparison turns the file down before any metadata is asked
  // for.
  EXPECT_FALSE(index_file_step(dir.path() / "other", dir.path() / "bad.py", none, {}).seen);
  // A root that is a file is indexed under the empty key.
  write(dir.path() / "one.ts", "export function one() {}\n");
  FileStep const single = index_file_step(dir.path() / "one.ts", dir.path() / "one.ts", none, {});
  ASSERT_TRUE(single.indexed);
  EXPECT_EQ(single.indexed->key, "");
}

TEST(IndexMergeTest, UnseenFilesGoAndNewEntriesReplace) {
  FileMap files{{"gone.py", entry_with(1)}, {"kept.py", entry_with(2)}, {"changed.py", entry_with(3)}};
  // changed.py must go from 3 symbols to 4, which shows that the old entry was replaced, while
  // kept.py is seen without a new entry and keeps its 2.
  merge_refresh(files, {"kept.py", "changed.py", "new.py"}, {{"changed.py", entry_with(4)}, {"new.py", entry_with(5)}});
  EXPECT_EQ(files.size(), 3u);
  EXPECT_FALSE(files.contains("gone.py"));
  EXPECT_EQ(files["kept.py"].symbols.size(), 2u);
  EXPECT_EQ(files["changed.py"].symbols.size(), 4u);
  EXPECT_EQ(files["new.py"].symbols.size(), 5u);
}

TEST(IndexCapsTest, TheFileCapKeepsTheFirstPathsInByteOrder) {
  FileMap files;
  // The padding to five digits makes byte order equal to number order, so m/19999.py is the last
  // key. With Upper.py the map holds 20001 files, one too many.
  for (int i = 0; i < 20000; ++i) files[fmt::format("m/{:05}.py", i)] = entry_with(0);
  files["Upper.py"] = entry_with(0);  // "U" sorts before "m"
  EXPECT_TRUE(apply_index_caps(files, {}));
  EXPECT_EQ(files.size(), 20000u);
  EXPECT_TRUE(files.contains("Upper.py"));
  EXPECT_FALSE(files.contains("m/19999.py"));
  // A second pass finds exactly 20000 files and reports no cut.
  EXPECT_FALSE(apply_index_caps(files, {}));
}

TEST(IndexCapsTest, TheSymbolCapDropsFromTheFileThatPassesIt) {
  // The total reaches 300001 at b.py, so b.py goes, and c.py after it goes too although it has no
  // symbols.
  FileMap files{{"a.py", entry_with(299999)}, {"b.py", entry_with(2)}, {"c.py", entry_with(0)}};
  EXPECT_TRUE(apply_index_caps(files, {}));
  EXPECT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.contains("a.py"));
  FileMap exact{{"a.py", entry_with(299999)}, {"b.py", entry_with(1)}, {"c.py", entry_with(0)}};
  EXPECT_FALSE(apply_index_caps(exact, {}));  // a total of exactly 300000 stays
  EXPECT_EQ(exact.size(), 3u);
}

}  // namespace
}  // namespace qc::code_index
