/*
 * Runs the file-system commands on real files in a temporary folder whose `data` subfolder plays
 * the application's data folder. Where a command changes the disk, the tests read the disk back as
 * well, so a correct answer with a wrong side effect still fails. Refusals are compared as whole
 * texts, which makes the wording and the Linux error numbers in it part of the contract. Two
 * things are replaced rather than real: the symbolic link call in the hard link fallback, and the
 * environment behind the variable and home folder lookups.
 */
#include "core/filesystem/fs_commands.h"

#include "core/filesystem/fs_commands_internal.h"
#include "core/filesystem/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qc::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Turns results of different value types into one comparable type, so that a single table can hold
// them. The test is for success, not for the value: an `expected<bool>` holding false still gives
// nullopt.
template <class T>
std::optional<std::string> error_of(tl::expected<T, std::string> r) {
  if (r) return std::nullopt;
  return std::move(r).error();
}

// `data` is built from `tmp`, so `tmp` must stay declared before it. `folder` captures `this` and
// reads `data` at each call, so a test hands out the fixture's current value.
struct FsFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  DataFolder folder = [this] { return tl::expected<fs::path, std::string>(data); };
  // The folder must exist before a test body runs: RmStaysInsideTheDataFolder puts a link straight
  // into it, and creating a link does not create its parent.
  void SetUp() override { fs::create_directories(data); }
};

// Covers both ends of the resolver: `models/a.gguf` and `real` exist and come back in canonical
// form, while `new.gguf`, `no` and `not-here` are missing and come back as normalised text. In
// `alias/../alias` the first link leads to `real`, `..` returns to the temporary folder and the
// second link leads to `real` again.
TEST_F(FsFixture, ResolveFsPathRules) {
  spit(data / "models" / "a.gguf", "x");
  fs::create_directories(tmp.path() / "real");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "alias");
  struct Case {
    std::string_view name;
    std::string input;
    fs::path expected;
  };
  Case const cases[] = {
      {"file:/ is relative to the data folder", "file:/models/a.gguf", data / "models" / "a.gguf"},
      {"file:\\ with backslashes", "file:\\\\models/a.gguf", data / "models" / "a.gguf"},
      {"file:// keeps its rest beneath the data folder", "file://models/new.gguf", data / "models" / "new.gguf"},
      {"an absolute path stays absolute", (tmp.path() / "real").string(), tmp.path() / "real"},
      {"a slash before a drive-like name is a plain Linux path", "/C:/x/y", "/C:/x/y"},
      {"links are resolved", (tmp.path() / "alias" / ".." / "alias").string(), tmp.path() / "real"},
      {"a missing path is normalised lexically", (tmp.path() / "no" / "." / "x" / ".." / "y").string(),
       tmp.path() / "no" / "y"},
      {"http URLs pass unchanged", "http://host/a/../b", "http://host/a/../b"},
      {"https URLs pass unchanged", "https://h/x", "https://h/x"},
      {"a missing relative path stays relative", "not-here/../z", "z"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_fs_path(folder, c.input);
    ASSERT_TRUE(r) << r.error();
    // Paths are compared by component, not as raw text. The http row therefore proves its point
    // through the `..` it keeps, which normalising would have removed.
    EXPECT_EQ(*r, c.expected);
  }
}

// The expected texts are spelled out because they cannot be derived from the function names:
// exists_sync reports `exist_sync`, readdir_sync reports `read_dir_sync`, and mv adds what it
// requires.
TEST_F(FsFixture, InvalidArgumentTexts) {
  struct Case {
    std::string_view name;
    std::function<std::optional<std::string>()> run;
    std::string_view text;
  };
  Args const none;
  Args const empty{""};
  Args const one{"x"};
  Case const cases[] = {
      {"join_path", [&] { return error_of(join_path(folder, none)); }, "join_path error: Invalid argument"},
      {"mkdir", [&] { return error_of(mkdir(folder, empty)); }, "mkdir error: Invalid argument"},
      {"exists_sync", [&] { return error_of(exists_sync(folder, none)); }, "exist_sync error: Invalid argument"},
      {"readdir_sync", [&] { return error_of(readdir_sync(folder, empty)); }, "read_dir_sync error: Invalid argument"},
      {"read_file_sync", [&] { return error_of(read_file_sync(folder, none)); },
       "read_file_sync error: Invalid argument"},
      {"read_file_chunk length 0", [&] { return error_of(read_file_chunk(folder, "x", 0, 0)); },
       "read_file_chunk error: Invalid argument"},
      {"read_file_chunk empty path", [&] { return error_of(read_file_chunk(folder, "", 0, 9)); },
       "read_file_chunk error: Invalid argument"},
      {"write_file_sync one element", [&] { return error_of(write_file_sync(folder, one)); },
       "write_file_sync error: Invalid argument"},
      {"write_file_sync empty content",
       [&] {
         return error_of(write_file_sync(folder, Args{(data / "f").string(), ""}));
       },
       "write_file_sync error: Invalid argument"},
      {"rm", [&] { return error_of(rm(folder, empty)); }, "rm error: Invalid argument"},
      {"mv", [&] { return error_of(mv(folder, one)); }, "mv error: Invalid argument - source and destination required"},
      {"file_stat", [&] { return error_of(file_stat(folder, "")); }, "file_stat error: Invalid argument"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A command that wrongly succeeds yields nullopt here, which differs from any text, so the row
    // fails instead of reading an error that is not there.
    EXPECT_EQ(c.run(), std::optional<std::string>(std::string(c.text)));
  }
  EXPECT_FALSE(fs::exists(data / "f")) << "an empty write creates nothing";
}

TEST_F(FsFixture, OsErrorsCarryTheirCode) {
  auto r = read_file_sync(folder, Args{(tmp.path() / "missing").string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // Writing creates the file but not its folder, so a caller has to run mkdir first.
  auto w = write_file_sync(folder, Args{(tmp.path() / "no-dir" / "f").string(), "x"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "No such file or directory (os error 2)") << "the parent folder is not created";
}

// The later elements follow the rules of `std::filesystem::path` appending: `/c` discards what
// precedes it, and `..` stays in the text instead of removing the folder before it. An empty first
// element is accepted here, whereas an empty list is an invalid argument.
TEST_F(FsFixture, JoinPathResolvesOnlyTheFirstElement) {
  struct Case {
    std::string_view name;
    Args args;
    std::string expected;
  };
  Case const cases[] = {
      {"relative elements appended", {tmp.path().string(), "b", "c.txt"}, (tmp.path() / "b" / "c.txt").string()},
      {"an absolute element replaces", {tmp.path().string(), "b", "/c"}, "/c"},
      {"later elements verbatim", {tmp.path().string(), "..", "b"}, (tmp.path() / ".." / "b").string()},
      {"empty first element", {"", "b"}, "b"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = join_path(folder, c.args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(FsFixture, ReadFileChunkBoundaries) {
  std::string content(10'000, '\0');
  // The pattern repeats after 251 bytes, a prime, so a chunk read from a wrong round offset such
  // as 256 or 4096 would not match by chance.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  spit(data / "blob", content);
  std::string const path = (data / "blob").string();
  // ASSERT_TRUE needs a function returning void, so this lambda records the failure with
  // EXPECT_TRUE and returns an empty string. The streamed `r.error()` is evaluated only on
  // failure, when an error exists.
  auto bytes_of = [&](std::uint64_t off, std::uint64_t len) {
    auto r = read_file_chunk(folder, path, off, len);
    EXPECT_TRUE(r) << r.error();
    return r ? std::string(r->begin(), r->end()) : std::string();
  };
  EXPECT_EQ(bytes_of(0, 10), content.substr(0, 10));
  // Only 10'000 - 9'995 = 5 of the 100 requested bytes remain, and a short answer is not an error.
  EXPECT_EQ(bytes_of(9'995, 100), content.substr(9'995)) << "cut at the end";
  EXPECT_EQ(bytes_of(10'000, 5), "") << "offset at the end";
  EXPECT_EQ(bytes_of(50'000, 5), "") << "offset past the end";
  // Offset plus length must not be trusted to fit in 64 bits; a request of this size means "to the
  // end", up to the cap.
  EXPECT_EQ(bytes_of(0, UINT64_MAX), content) << "a huge length reads what is there";

  testing::spit(data / "big", "");
  // Growing the empty file gives 8'392'704 bytes. The request below asks for 104'857'600, so both
  // the file and the request exceed the cap, and only the cap can explain the size of the answer.
  fs::resize_file(data / "big", kMaxChunkBytes + 4096);
  auto big = read_file_chunk(folder, (data / "big").string(), 0, 100ull * 1024 * 1024);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxChunkBytes) << "at most 8 MiB per call";

  auto dir = read_file_chunk(folder, data.string(), 0, 1);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "read_file_chunk error: path is a directory");
}

TEST_F(FsFixture, ExistsReaddirReadAndStat) {
  spit(data / "d" / "a.txt", "héllo");
  // The byte 0xFF never occurs in UTF-8. The file is still listed by readdir_sync, which concerns
  // names and not contents; only reading it as text fails.
  spit(data / "d" / "bad.txt", std::string("\xff\xfe", 2));
  fs::create_symlink(data / "nowhere", data / "dangling");
  EXPECT_EQ(exists_sync(folder, Args{(data / "d").string()}), true);
  EXPECT_EQ(exists_sync(folder, Args{(data / "dangling").string()}), false) << "a dangling link does not exist";

  auto listed = readdir_sync(folder, Args{(data / "d").string()});
  ASSERT_TRUE(listed);
  // Directory iteration has no defined order and the command keeps the order it meets, so the test
  // sorts before comparing.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{(data / "d" / "a.txt").string(), (data / "d" / "bad.txt").string()}));

  EXPECT_EQ(read_file_sync(folder, Args{(data / "d" / "a.txt").string()}), std::string("héllo"));
  EXPECT_EQ(read_file_sync(folder, Args{(data / "d" / "bad.txt").string()}).error(),
            "stream did not contain valid UTF-8");

  auto file = file_stat(folder, (data / "d" / "a.txt").string());
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->isDirectory);
  // The size counts bytes, not characters: `é` takes two bytes in UTF-8, so the five letters make
  // 6.
  EXPECT_EQ(file->size, 6u);
  auto dir = file_stat(folder, (data / "d").string());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDirectory);
  EXPECT_EQ(dir->size, 0u);
}

TEST_F(FsFixture, MkdirWriteAndMove) {
  fs::path const nested = data / "x" / "y" / "z";
  ASSERT_TRUE(mkdir(folder, Args{nested.string()}));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(mkdir(folder, Args{nested.string()})) << "an existing folder is no error";

  ASSERT_TRUE(write_file_sync(folder, Args{(nested / "f.txt").string(), "first"}));
  // The second text is shorter on purpose: without truncation the file would hold `2ndst`.
  ASSERT_TRUE(write_file_sync(folder, Args{(nested / "f.txt").string(), "2nd"}));
  EXPECT_EQ(slurp(nested / "f.txt"), "2nd") << "truncated, then written";

  spit(data / "dest.txt", "old");
  ASSERT_TRUE(mv(folder, Args{(nested / "f.txt").string(), (data / "dest.txt").string()}));
  EXPECT_EQ(slurp(data / "dest.txt"), "2nd") << "an existing destination is replaced";
  EXPECT_FALSE(fs::exists(nested / "f.txt"));
  EXPECT_EQ(mv(folder, Args{(data / "gone").string(), (data / "z").string()}).error(),
            "mv error: Source path does not exist");
}

// The order matters: the refusals need the link and the folder in place, and removing the data
// folder comes last because nothing beneath it survives.
TEST_F(FsFixture, RmStaysInsideTheDataFolder) {
  fs::path const outside = tmp.path() / "outside";
  spit(outside / "keep.txt", "k");
  fs::create_symlink(outside, data / "link-out");
  spit(data / "inner" / "a.txt", "a");
  // On Linux, removing a file depends on the permissions of its folder, not on the file's own
  // mode.
  chmod((data / "inner" / "a.txt").c_str(), 0444);

  auto refused = rm(folder, Args{(data / "link-out").string()});
  ASSERT_FALSE(refused);
  // The message names the resolved target, not the link the caller passed, which shows that the
  // comparison used the canonical form.
  EXPECT_EQ(refused.error(), "rm error: path " + outside.string() + " is not under velmo data folder " + data.string());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  EXPECT_EQ(rm(folder, Args{(data / "ghost").string()}).error(), "rm error: Path does not exist");
  EXPECT_EQ(rm(folder, Args{(data / "inner" / ".." / ".." / "outside").string()}).error(),
            "rm error: path " + outside.string() + " is not under velmo data folder " + data.string());

  ASSERT_TRUE(rm(folder, Args{(data / "inner" / "a.txt").string()})) << "a read-only file goes as well";
  EXPECT_FALSE(fs::exists(data / "inner" / "a.txt"));
  // `link-out` is still inside at this point, so this recursive removal also checks that links are
  // not followed.
  ASSERT_TRUE(rm(folder, Args{data.string()})) << "the data folder itself passes the test";
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "a link inside is removed, not what it points to";
}

TEST_F(FsFixture, CreateSymlinkKindsAndFallback) {
  spit(data / "target.txt", "t");
  std::string const target = (data / "target.txt").string();
  fs::path const link = data / "sub" / "link.txt";
  // Puts an ordinary file where the link will go; a bare symlink call would fail there with "File
  // exists".
  spit(link, "an old file");
  EXPECT_EQ(create_symlink(target, link.string()), std::string("symlink"));
  EXPECT_TRUE(fs::is_symlink(link)) << "the file at the link was replaced";
  EXPECT_EQ(fs::read_symlink(link), fs::path(target));

  EXPECT_EQ(create_symlink((data / "none").string(), link.string()).error(),
            "create_symlink: target does not exist: " + (data / "none").string());

  // A file system without symbolic links: the hard link is made instead.
  internal::LinkCalls const no_symlinks{[](char const*, char const*) {
                                          // Follows the convention of the system call, -1 with the
                                          // reason in errno, while the hard link call stays the
                                          // real one.
                                          errno = EPERM;
                                          return -1;
                                        },
                                        internal::system_link_calls().hardlink};
  fs::path const hard = data / "hard.txt";
  EXPECT_EQ(internal::create_symlink_with(target, hard.string(), no_symlinks), std::string("hardlink"));
  EXPECT_FALSE(fs::is_symlink(hard));
  // The two names are `target.txt` and `hard.txt`; the symbolic link made earlier does not add to
  // the count.
  EXPECT_EQ(fs::hard_link_count(hard), 2u);

  // Unlike a file, a folder at the link's place is not replaced. Both attempts then fail, and the
  // error reports each reason.
  fs::create_directories(data / "a-folder");
  auto both = create_symlink(target, (data / "a-folder").string());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            "create_symlink failed (symlink: File exists (os error 17); hardlink: File exists (os error 17))");
}

TEST(GetEnvVarsTest, AllowListAndBlankValues) {
  platform::FakeEnvironment env;
  env.set("HF_HOME", "/hf")
      .set("PATH", "/bin")
      .set("LLAMA_CACHE", "   ")
      .set("XDG_CACHE_HOME", " /c ")
      .set("hf_home", "x");
  // Of the seven keys two survive: `PATH` and lower-case `hf_home` are set but not allowed,
  // `LLAMA_CACHE` holds only spaces, `OLLAMA_MODELS` is unset, and the repeated `HF_HOME` gives
  // one entry. `XDG_CACHE_HOME` keeps its outer spaces, since blankness is tested without trimming
  // the answer.
  auto vars =
      get_env_vars(env, {"PATH", "HF_HOME", "HF_HOME", "LLAMA_CACHE", "XDG_CACHE_HOME", "hf_home", "OLLAMA_MODELS"});
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"HF_HOME", "/hf"}, {"XDG_CACHE_HOME", " /c "}}));
  platform::FakeEnvironment bad;
  bad.set("HF_HOME", std::string("\xff", 1));
  EXPECT_TRUE(get_env_vars(bad, {"HF_HOME"}).empty()) << "a value that is not UTF-8 is skipped";
}

TEST(GetOsHomeDirTest, ProfileOrError) {
  platform::FakeEnvironment env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(get_os_home_dir(env), std::string("/home/someone"));
  platform::FakeEnvironment none;
  EXPECT_EQ(get_os_home_dir(none).error(), "Could not resolve OS home directory");
}

}  // namespace
}  // namespace qc::filesystem
