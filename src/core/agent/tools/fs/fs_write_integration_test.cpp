/*
 * Runs the write, mkdir, edit and trash tools on real files and compares both the returned outcome
 * and what is then on disk. The tools are reached by name through call() with JSON arguments,
 * while the temporary-and-rename writer is also called directly. The trash tests share one trash
 * folder for the whole process, so they call trash_home() before anything is moved there. One of
 * them lets GIO and the tool take turns on the same path to compare their entries.
 */
#include "core/agent/tools/fs/fs_test_support.h"

#include "core/agent/tools/tool_args.h"
#include "utils/os_error.h"
#include "utils/uuid.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;

using testing::read_bytes;
using testing::write_bytes;

// GLib reads XDG_DATA_HOME once, at its first use: the trash of this whole program lies in a
// folder of its own on the same file system as the tests' folders.
struct TrashHome {
  // `dir` is declared below but initialised before this body runs, so its path is ready. The last
  // argument replaces a value already in the environment.
  TrashHome() { ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1); }
  utils::TempDir dir{"qc-trash-home"};
};
// The static sets the variable once, at the first call, and lives until the program ends. A test
// that moves files to the trash has to call this first, or GLib may already have settled on
// another folder.
TrashHome const& trash_home() {
  static TrashHome const home;
  return home;
}

// Adds nothing of its own; at, call, temporaries and dir come from the shared fixture.
class FsWriteTest : public testing::FsToolTest {};

// The cases run in order in one folder and the log.txt ones build on each other: "1", then "2"
// appended gives "12", then the mode "APPEND" replaces it with "3".
TEST_F(FsWriteTest, WriteReplacesOrAppends) {
  struct Case {
    std::string_view name;
    char const* args;
    std::string summary;
    // The whole file after the call, not only what the call wrote.
    std::string_view content;
  };
  // Gives the first case something to remove; with no old content, an empty result would prove
  // nothing.
  write_bytes(at("old.txt"), "old content");
  Case const cases[] = {
      {"empties a file", R"({"path":"old.txt","content":""})",
       "Wrote 0 bytes to " + at("old.txt").string() + " (replace)", ""},
      {"makes the folders", R"({"path":"a/b/c.txt","content":"hi"})",
       "Wrote 2 bytes to " + at("a/b/c.txt").string() + " (replace)", "hi"},
      {"counts bytes", R"({"path":"u.txt","content":"aéb"})", "Wrote 4 bytes to " + at("u.txt").string() + " (replace)",
       "aéb"},
      {"appends to a new file", R"({"path":"log.txt","content":"1","mode":"append"})",
       "Wrote 1 bytes to " + at("log.txt").string() + " (append)", "1"},
      {"appends", R"({"path":"log.txt","content":"2","mode":"append"})",
       "Wrote 1 bytes to " + at("log.txt").string() + " (append)", "12"},
      {"any other mode replaces", R"({"path":"log.txt","content":"3","mode":"APPEND"})",
       "Wrote 1 bytes to " + at("log.txt").string() + " (replace)", "3"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const out = call("os.fs.write", c.args);
    EXPECT_EQ(out.status, ToolOutcomeStatus::Ok);
    EXPECT_EQ(out.summary, c.summary);
    // The path to read back comes from the case's own arguments, so it is stated only once.
    auto const args = Json::parse(c.args);
    EXPECT_EQ(read_bytes(at(args["path"].get<std::string>())), c.content);
  }
  // Three characters but 4 bytes, as é takes two in UTF-8.
  EXPECT_EQ(call("os.fs.write", R"({"path":"u.txt","content":"aéb"})").details,
            (Json{{"path", at("u.txt").string()}, {"mode", "replace"}, {"bytesWritten", 4}}));
  EXPECT_EQ(call("os.fs.write", R"({"path":"x"})"), error_outcome("Missing string argument `content`"));
  // old.txt is a file and cannot serve as a folder. The message has no path in front because
  // fs_write hands on the error from place unchanged, unlike mkdir and edit.
  EXPECT_EQ(call("os.fs.write", R"({"path":"old.txt/x","content":""})"), error_outcome(utils::os_error_text(ENOTDIR)));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(FsWriteTest, WholeFileReplaceKeepsTheModeAndLeavesNoTemporary) {
  write_bytes(at("run.sh"), "old");
  // The execute bits cannot come from the 0666 the temporary is created with, so finding 0751
  // afterwards shows that the old mode was carried over.
  fs::permissions(at("run.sh"), fs::perms(0751));
  ASSERT_TRUE(write_file_via_temp_rename(at("run.sh"), "new"));
  EXPECT_EQ(read_bytes(at("run.sh")), "new");
  EXPECT_EQ(fs::status(at("run.sh")).permissions(), fs::perms(0751));
  // A failing rename (a folder in the way) removes the temporary and leaves the target.
  fs::create_directories(at("dir/inner"));
  // A folder is not a link, so the writer goes on to fill the temporary, and it is renameat that
  // fails with EISDIR.
  auto const failed = write_file_via_temp_rename(at("dir"), "x");
  EXPECT_EQ(failed, tl::make_unexpected(at("dir").string() + ": " + utils::os_error_text(EISDIR)));
  EXPECT_TRUE(fs::is_directory(at("dir/inner")));
  EXPECT_TRUE(temporaries().empty());
  // A bare name has an empty parent path and is turned away before any system call, hence no
  // system error text.
  EXPECT_EQ(write_file_via_temp_rename("name", "x"), tl::make_unexpected(std::string("name has no parent")));
  // Here opening the parent folder fails. The writer makes no folders, whereas os.fs.write would
  // create `missing`.
  EXPECT_EQ(write_file_via_temp_rename(at("missing/f"), "x"),
            tl::make_unexpected(at("missing/f").string() + ": " + utils::os_error_text(ENOENT)));
}

TEST_F(FsWriteTest, MkdirRecursiveOrNot) {
  fs::create_directories(at("there"));
  // The same existing folder is an error without recursion and a success with it.
  EXPECT_EQ(call("os.fs.mkdir", R"({"path":"there","recursive":false})"),
            error_outcome(at("there").string() + ": " + utils::os_error_text(EEXIST)));
  EXPECT_EQ(call("os.fs.mkdir", R"({"path":"there"})"),
            ok_outcome("Created directory " + at("there").string() + " (recursive=true)"));
  // The missing parent `a` is not made, so the call fails with ENOENT, and the next call still
  // starts without it.
  EXPECT_EQ(call("os.fs.mkdir", R"({"path":"a/b","recursive":false})"),
            error_outcome(at("a/b").string() + ": " + utils::os_error_text(ENOENT)));
  // The string "no" is not JSON false, so recursion stays on and both `a` and `a/b` are made.
  EXPECT_EQ(call("os.fs.mkdir", R"({"path":"a/b","recursive":"no"})").status, ToolOutcomeStatus::Ok);
  EXPECT_TRUE(fs::is_directory(at("a/b")));
}

TEST_F(FsWriteTest, EditReplacesExactOccurrences) {
  struct Case {
    std::string_view name;
    std::string_view before;
    // Without the path, which the loop adds.
    Json args;
    std::string summary;  // empty: an error, the message in `after`
    std::string_view after;
  };
  std::string const path = at("f.txt").string();
  // Two messages are easy to mix up: no match without replaceAll gives the "exactly once" text,
  // the same as two matches, and only replaceAll with no match says "was not found". The "$1\\0"
  // case shows that newString goes in as plain text, with no group references.
  Case const cases[] = {
      {"once", "a b c", {{"oldString", "b"}, {"newString", "B"}}, "Edited " + path + " (1 replacement)", "a B c"},
      {"twice without replaceAll",
       "b b",
       {{"oldString", "b"}, {"newString", "B"}},
       "",
       "oldString must match exactly once; file was not changed"},
      {"twice with replaceAll",
       "b b",
       {{"oldString", "b"}, {"newString", "B"}, {"replaceAll", true}},
       "Edited " + path + " (2 replacements)",
       "B B"},
      {"no overlaps, from the left",
       "aaaa",
       {{"oldString", "aa"}, {"newString", "x"}, {"replaceAll", true}},
       "Edited " + path + " (2 replacements)",
       "xx"},
      {"replaceAll and one",
       "ab",
       {{"oldString", "a"}, {"newString", ""}, {"replaceAll", true}},
       "Edited " + path + " (1 replacement)",
       "b"},
      {"not found",
       "ab",
       {{"oldString", "z"}, {"newString", ""}},
       "",
       "oldString must match exactly once; file was not changed"},
      {"not found with replaceAll",
       "ab",
       {{"oldString", "z"}, {"newString", ""}, {"replaceAll", true}},
       "",
       "oldString was not found; file was not changed"},
      {"literal replacement",
       "ab",
       {{"oldString", "a"}, {"newString", "$1\\0"}},
       "Edited " + path + " (1 replacement)",
       "$1\\0b"},
      {"no newString", "ab", {{"oldString", "a"}}, "", "Missing string argument `newString`"},
      {"not UTF-8", "a\xff", {{"oldString", "a"}, {"newString", "b"}}, "", "stream did not contain valid UTF-8"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so no case depends on the edit before it.
    write_bytes(at("f.txt"), c.before);
    Json args = c.args;
    args["path"] = "f.txt";
    auto const out = call("os.fs.edit", args);
    if (c.summary.empty()) {
      EXPECT_EQ(out, error_outcome(std::string(c.after)));
      // A refused edit must leave the bytes as they were.
      EXPECT_EQ(read_bytes(at("f.txt")), c.before);
    } else {
      EXPECT_EQ(out.summary, c.summary);
      EXPECT_EQ(read_bytes(at("f.txt")), c.after);
    }
  }
  // "aa" matches at 0 and 2, so two replacements by "b" turn 4 bytes into 2.
  write_bytes(at("f.txt"), "aaaa");
  EXPECT_EQ(call("os.fs.edit", R"({"path":"f.txt","oldString":"aa","newString":"b","replaceAll":true})").details,
            (Json{{"path", path}, {"replaceAll", true}, {"replacements", 2}, {"bytesBefore", 4}, {"bytesAfter", 2}}));
  fs::create_directories(at("folder"));
  // A folder can be opened for reading, so this message comes from the file type check and not
  // from the open.
  EXPECT_EQ(call("os.fs.edit", R"({"path":"folder","oldString":"a","newString":"b"})"),
            error_outcome(at("folder").string() + " is not a regular file"));
  EXPECT_EQ(call("os.fs.edit", R"({"path":"gone","oldString":"a","newString":"b"})"),
            error_outcome(at("gone").string() + ": " + utils::os_error_text(ENOENT)));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(FsWriteTest, TrashChecksEveryPathFirstThenMovesInOrder) {
  fs::path const trash = fs::path(trash_home().dir.path()) / "Trash/files";
  write_bytes(at("one.txt"), "1");
  Json many = Json::array();
  // The same existing file 501 times: each entry is valid by itself, so only the count, one above
  // the limit, can cause the error.
  for (int i = 0; i < 501; ++i) many.push_back("one.txt");
  EXPECT_EQ(call("os.fs.trash", Json{{"paths", many}}), error_outcome("`paths` must contain 1..=500 entries"));
  EXPECT_EQ(call("os.fs.trash", R"({"paths":[]})"), error_outcome("`paths` must contain 1..=500 entries"));
  EXPECT_EQ(call("os.fs.trash", R"({"paths":"one.txt"})"), error_outcome("Missing array argument `paths`"));
  EXPECT_EQ(call("os.fs.trash", R"({"paths":["one.txt",""]})"),
            error_outcome("`paths` must contain non-empty strings"));
  // one.txt is valid and comes first, yet it must still be there afterwards: the missing second
  // path has to stop the call before the first move.
  EXPECT_EQ(call("os.fs.trash", R"({"paths":["one.txt","gone.txt"]})"),
            error_outcome(at("gone.txt").string() + ": " + utils::os_error_text(ENOENT)));
  EXPECT_TRUE(fs::exists(at("one.txt")));
  // A dangling link passes the check and goes to the trash itself.
  fs::create_symlink(at("nowhere"), at("dangling"));
  auto const moved = call("os.fs.trash", R"({"paths":["one.txt","dangling"]})");
  EXPECT_EQ(moved.summary, "Moved 2 item(s) to the system trash");
  EXPECT_EQ(moved.details, (Json{{"count", 2}, {"paths", {at("one.txt").string(), at("dangling").string()}}}));
  EXPECT_FALSE(fs::exists(at("one.txt")));
  EXPECT_EQ(read_bytes(trash / "one.txt"), "1");
  // is_symlink looks at the link itself; fs::exists would follow it to the missing target and
  // report false.
  EXPECT_TRUE(fs::is_symlink(trash / "dangling"));
  // A second move that fails leaves the first in the trash: the folder went first, so the file
  // inside it is gone by the time its turn comes.
  write_bytes(at("two/inner.txt"), "2");
  // Both paths exist when they are checked, so the error can only come from the moves. The index
  // in the message starts at 0: paths[1] is the second entry, with one item moved before it.
  auto const failed = call("os.fs.trash", R"({"paths":["two","two/inner.txt"]})");
  EXPECT_EQ(failed, error_outcome("Trash failed at paths[1] '" + at("two/inner.txt").string() +
                                  "': " + utils::os_error_text(ENOENT) + "; 1 item(s) already moved"));
  EXPECT_FALSE(fs::exists(at("two")));
  // The inner file went along inside its folder, content intact.
  EXPECT_EQ(read_bytes(trash / "two/inner.txt"), "2");
}

// The desktop's own trash (GIO) and the tool's fill one trash alike: the same Path for the same
// place, the same numbered names, the same date form; each sees the other's entries.
TEST_F(FsWriteTest, TrashEntriesMatchTheDesktopTrash) {
  fs::path const trash = fs::path(trash_home().dir.path()) / "Trash";
  // A stem of its own: the program's one trash may hold the names of earlier runs.
  std::string const stem = "notes-" + utils::uuid_v4();
  // The middle part goes before the whole ".tar.gz", so named(".2") ends in ".2.tar.gz" and not in
  // ".tar.2.gz".
  auto const named = [&](std::string_view middle) { return stem + std::string(middle) + ".tar.gz"; };
  // The space, the percent sign and the two bytes of é each need escaping in the Path entry.
  fs::path const item = at("sp ace%\xC3\xA9/" + named(""));
  // The GError is set only on failure and is freed here, as is the GFile, since the tests need
  // just the result.
  auto const gio_trash = [&] {
    GFile* file = g_file_new_for_path(item.c_str());
    GError* error = nullptr;
    bool const moved = g_file_trash(file, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    g_object_unref(file);
    return moved;
  };
  auto const info = [&](std::string const& name) { return read_bytes(trash / "info" / (name + ".trashinfo")); };
  // GIO, the tool and GIO again trash the same path in turn. The tool has to step past GIO's entry
  // to reach ".2", and GIO past the tool's to reach ".3", so each must respect names the other has
  // taken.
  write_bytes(item, "by gio");
  ASSERT_TRUE(gio_trash());
  write_bytes(item, "by the tool");
  ASSERT_EQ(call("os.fs.trash", Json{{"paths", {item.string()}}}).status, ToolOutcomeStatus::Ok);
  write_bytes(item, "by gio again");
  ASSERT_TRUE(gio_trash());

  EXPECT_EQ(read_bytes(trash / "files" / named("")), "by gio");
  EXPECT_EQ(read_bytes(trash / "files" / named(".2")), "by the tool");
  EXPECT_EQ(read_bytes(trash / "files" / named(".3")), "by gio again");
  // regex_match needs the whole text to fit: header, Path and DeletionDate in this order, the date
  // without fraction or zone, and nothing after the last newline. The single group captures the
  // Path.
  std::regex const form("\\[Trash Info\\]\nPath=([^\n]*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  std::smatch gio, ours;
  // Kept in named strings because an smatch points into the text it matched and is read further
  // down.
  std::string const gio_text = info(named(""));
  std::string const our_text = info(named(".2"));
  ASSERT_TRUE(std::regex_match(gio_text, gio, form)) << gio_text;
  ASSERT_TRUE(std::regex_match(our_text, ours, form)) << our_text;
  EXPECT_EQ(ours[1].str(), gio[1].str());
  // Equality with GIO's entry alone would not show the form, so it is spelled out: the space
  // becomes %20, the percent sign %25 and é %C3%A9, while slashes stay.
  EXPECT_EQ(ours[1].str(), dir.path().string() + "/sp%20ace%25%C3%A9/" + named(""));
  struct stat st {};
  ASSERT_EQ(::stat((trash / "info" / (named(".2") + ".trashinfo")).c_str(), &st), 0);
  // The info file may be read and written by its owner only; the mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qc::agent::tools
