/*
 * Exercises RotatingFile against real files: where the cap falls, which rotated files survive,
 * name clashes, failures and buffering. The fixture supplies options with a clock that stands
 * still, so a rotated file gets a predictable name; one test puts in a moving clock instead. The
 * tests prepare a folder, build the object, write to it and compare what is on disk. Text may
 * still sit in the buffer after a write, so they flush, write urgently or destroy the object
 * before expecting it in the file.
 */
#include "utils/log_file.h"

#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

namespace qc::log {
namespace {

using namespace std::chrono;
using testing::make_file_of_size;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Rotation stamps are made from this time in UTC, which gives the name in ROTATED; the two must
// change together.
sys_seconds const kFileMarch3 = sys_days{year{2025} / 3 / 3} + hours{14} + minutes{5} + seconds{9};
constexpr char const* ROTATED = "app_2025-03-03_14-05-09.log";

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFile::Options options(std::uint64_t max_size = kMaxFileSize) const {
    // buffer_size keeps its default of 64 KiB, far more than the tests write through the object,
    // so a full buffer plays no part unless a test lowers it.
    return {.folder = dir.path(), .name = "app", .max_size = max_size, .keep_rotated = kKeepRotated, .clock = [] {
              return system_clock::time_point(kFileMarch3);
            }};
  }
  fs::path file(std::string const& name) const { return dir.path() / name; }

  TempDir dir;
};

TEST_F(RotatingFileTest, SizeAtStartDecidesTheRotationAtTheCapBoundary) {
  struct Case {
    std::string_view name;
    std::uintmax_t size_at_start;
    std::string first_write;
    bool rotated_at_start;
    bool rotated_before_first_write;
  };
  // The line is 7 bytes long: from one below the cap it would end 6 bytes over, so the file
  // rotates first, while a single byte lands on the cap and stays.
  Case const cases[] = {
      {"exactly at the cap", kMaxFileSize, "[line]\n", true, false},
      {"over the cap", kMaxFileSize + 100, "[line]\n", true, false},
      {"one below, a line crosses", kMaxFileSize - 1, "[line]\n", false, true},
      {"one below, one byte reaches the cap", kMaxFileSize - 1, "x", false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, and a rotated file left by the case before would upset the
    // checks on ROTATED.
    for (auto const& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    make_file_of_size(file("app.log"), c.size_at_start);

    RotatingFile out(options());
    EXPECT_EQ(fs::exists(file(ROTATED)), c.rotated_at_start);
    if (c.rotated_at_start) {
      EXPECT_EQ(fs::file_size(file(ROTATED)), c.size_at_start);
      EXPECT_EQ(fs::file_size(file("app.log")), 0u);
    }

    out.write(c.first_write, false);
    out.flush();
    if (c.rotated_at_start || c.rotated_before_first_write) {
      EXPECT_EQ(fs::file_size(file(ROTATED)), c.size_at_start);
      EXPECT_EQ(read_file(file("app.log")), c.first_write);
    } else {
      EXPECT_FALSE(fs::exists(file(ROTATED)));
      EXPECT_EQ(fs::file_size(file("app.log")), c.size_at_start + c.first_write.size());
    }
  }
}

TEST_F(RotatingFileTest, RotatesOnlyBeforeAWriteThatWouldPassTheCap) {
  RotatingFile out(options(20));
  out.write("0123456789", false);   // 10
  out.write("012345678\n", false);  // 20: exactly the cap, still the same file
  out.flush();
  EXPECT_FALSE(fs::exists(file(ROTATED)));
  EXPECT_EQ(fs::file_size(file("app.log")), 20u);

  out.write("z\n", false);  // 22 would pass the cap
  out.flush();
  EXPECT_EQ(read_file(file(ROTATED)), "0123456789012345678\n");
  EXPECT_EQ(read_file(file("app.log")), "z\n");
}

TEST_F(RotatingFileTest, AnEmptyFileTakesATextLargerThanTheCap) {
  RotatingFile out(options(10));
  std::string const big(25, 'b');
  out.write(big, false);
  out.flush();
  EXPECT_EQ(read_file(file("app.log")), big);
  EXPECT_FALSE(fs::exists(file(ROTATED)));
  // The file already holds 25 bytes against a cap of 10, so even one byte more rotates it.
  out.write("c", false);
  out.flush();
  EXPECT_EQ(read_file(file(ROTATED)), big);
  EXPECT_EQ(read_file(file("app.log")), "c");
}

TEST_F(RotatingFileTest, KeepsFiveRotatedFilesDeletingTheOldestByStamp) {
  // Modification times run against the stamps: only the names may decide.
  auto const base = fs::file_time_type::clock::now();
  for (int day = 1; day <= 5; ++day) {
    fs::path const p = file("app_2025-01-0" + std::to_string(day) + "_00-00-00.log");
    write_file(p, "day " + std::to_string(day));
    fs::last_write_time(p, base - hours{day});
  }
  // A rotated file moved aside is older than the rotation of its stamp, and is counted.
  write_file(file("app_2024-12-31_00-00-00.log.bak"), "bak");
  // Not rotated files of this log: left alone and not counted.
  write_file(file("other.log"), "other");
  write_file(file("app.log.1"), "one");
  // Prefix and ending match and its stamp would sort after the others, so only being a directory
  // keeps it out of the count.
  fs::create_directory(file("app_0000.log"));
  write_file(file("app.log"), "0123456789");

  RotatingFile out(options(10));  // at the cap: rotates at start

  // Six rotated files were there and four may stay beside the new one, so the two oldest go: the
  // ".bak" of 2024-12-31 and the file of 2025-01-01.
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"app.log", "app.log.1", "app_0000.log", "app_2025-01-02_00-00-00.log",
                                   "app_2025-01-03_00-00-00.log", "app_2025-01-04_00-00-00.log",
                                   "app_2025-01-05_00-00-00.log", ROTATED, "other.log"}));
  EXPECT_EQ(read_file(file(ROTATED)), "0123456789");
  EXPECT_EQ(fs::file_size(file("app.log")), 0u);
}

TEST_F(RotatingFileTest, ARotatedNameThatExistsIsMovedToBak) {
  write_file(file(ROTATED), "older rotation\n");
  RotatingFile out(options(10));
  // These 11 bytes go into an empty file despite the cap of 10.
  out.write("first file\n", false);
  out.write("second\n", false);  // rotates: the name is taken
  out.flush();
  EXPECT_EQ(read_file(file(std::string(ROTATED) + ".bak")), "older rotation\n");
  EXPECT_EQ(read_file(file(ROTATED)), "first file\n");
  EXPECT_EQ(read_file(file("app.log")), "second\n");

  // 7 bytes held and 6 more make 13, so this rotates too. The ".bak" name is now taken as well,
  // and the rename onto it drops the oldest text.
  out.write("third\n", false);  // the same second again
  out.flush();
  EXPECT_EQ(read_file(file(std::string(ROTATED) + ".bak")), "first file\n");
  EXPECT_EQ(read_file(file(ROTATED)), "second\n");
  EXPECT_EQ(read_file(file("app.log")), "third\n");
}

// Rotations that follow one another within a second (a flood of lines) move a name aside as
// ".bak" each time: those are rotated files too, and never more than five are kept in all.
TEST_F(RotatingFileTest, RotationsWithinOneSecondKeepNoMoreThanFiveFiles) {
  int second = 0;
  RotatingFile::Options o = options(10);
  // Three writes share each second, so write 59 rotates at 59 / 3 = 19 seconds past 14:05:09, the
  // 14:05:28 checked below.
  o.clock = [&second] { return system_clock::time_point(kFileMarch3 + seconds{second / 3}); };
  RotatingFile out(o);
  for (int i = 0; i < 60; ++i, ++second) {
    // A line has 7 or 8 bytes, so two never fit under the cap of 10 and every write but the first
    // rotates.
    out.write("line " + std::to_string(i) + "\n", true);
  }
  out.flush();
  std::set<std::string> const names = names_in(dir.path());
  std::size_t rotated = 0;
  for (auto const& n : names)
    if (n != "app.log") ++rotated;
  // A name moved aside twice in one second replaces its older ".bak": one fewer may remain.
  EXPECT_LE(rotated, kKeepRotated) << ::testing::PrintToString(names);
  // Write 58 leaves five files. Write 59 prunes them to four, its move to ".bak" replaces the one
  // already there, and the new file brings the count back to four.
  EXPECT_GE(rotated, kKeepRotated - 1) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("app.log"));
  // The newest rotation is the one kept under the newest stamp.
  EXPECT_EQ(read_file(file("app_2025-03-03_14-05-28.log")), "line 58\n");
}

TEST_F(RotatingFileTest, AFailedRotationLosesThatTextOnlyAndALaterOneSucceeds) {
  RotatingFile out(options(12));
  out.write("aaaaaaaaaa\n", true);
  // The clash file cannot be moved onto a non-empty folder of its ".bak" name.
  write_file(file(ROTATED), "clash\n");
  fs::create_directories(file(std::string(ROTATED) + ".bak") / "inside");

  // 11 bytes held and 11 more pass the cap of 12, so a rotation is tried and stops at the move to
  // ".bak". The file is left closed under its old name.
  out.write("bbbbbbbbbb\n", true);
  EXPECT_EQ(read_file(file(ROTATED)), "clash\n");
  EXPECT_EQ(read_file(file("app.log")), "aaaaaaaaaa\n");

  fs::remove_all(file(std::string(ROTATED) + ".bak"));
  // This write reopens app.log, takes its 11 bytes as the size and tries the rotation again, now
  // with the ".bak" name free.
  out.write("cccccccccc\n", true);
  EXPECT_EQ(read_file(file(std::string(ROTATED) + ".bak")), "clash\n");
  EXPECT_EQ(read_file(file(ROTATED)), "aaaaaaaaaa\n");
  EXPECT_EQ(read_file(file("app.log")), "cccccccccc\n");
}

TEST_F(RotatingFileTest, AppendsToTheExistingFileAndCreatesAMissingFolder) {
  write_file(file("app.log"), "before\n");
  {
    RotatingFile out(options());
    out.write("after\n", false);
  }  // destruction writes out the buffer
  EXPECT_EQ(read_file(file("app.log")), "before\nafter\n");

  fs::path const nested = dir.path() / "data" / "logs";
  auto o = options();
  o.folder = nested;
  RotatingFile out(o);
  out.write("x\n", true);
  EXPECT_EQ(read_file(nested / "app.log"), "x\n");
}

TEST_F(RotatingFileTest, BufferedTextWaitsForFlushUnlessUrgentOrTheBufferIsFull) {
  auto o = options();
  o.buffer_size = 16;
  RotatingFile out(o);
  out.write("info\n", false);
  EXPECT_EQ(read_file(file("app.log")), "");
  out.flush();
  EXPECT_EQ(read_file(file("app.log")), "info\n");

  out.write("warn\n", true);
  EXPECT_EQ(read_file(file("app.log")), "info\nwarn\n");

  // The urgent write emptied the buffer, so these 8 bytes stay below the limit of 16 until the
  // next 9 arrive.
  out.write("0123456\n", false);
  out.write("89abcdef\n", false);  // 17 bytes buffered: written out
  EXPECT_EQ(read_file(file("app.log")), "info\nwarn\n0123456\n89abcdef\n");
}

TEST_F(RotatingFileTest, AnUnusableFolderOnlyLosesTheText) {
  write_file(file("not-a-folder"), "x");
  auto o = options();
  // The parent is a regular file, so the folder cannot be created nor the log opened, either in
  // the constructor or when write() tries again.
  o.folder = file("not-a-folder") / "logs";
  RotatingFile out(o);
  out.write("lost\n", true);
  out.flush();
  EXPECT_EQ(read_file(file("not-a-folder")), "x");
}

}  // namespace
}  // namespace qc::log
