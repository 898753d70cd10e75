// Reading both logs from real files: budgets, rotated files, names that are not logs.

#include "core/logs/log_reading.h"
#include "core/logs/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qc::logs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The date is fixed, so tests place entries in time by the time of day alone. The line ends in
// "\n", which lets calls be joined into the content of a file.
std::string line(std::string_view time, std::string_view message, std::string_view target = "t") {
  return "[2024-05-01][" + std::string(time) + "][" + std::string(target) + "][INFO] " + std::string(message) + "\n";
}

std::vector<std::string> messages(std::vector<LogEntry> const& entries) {
  std::vector<std::string> out;
  for (auto const& e : entries) out.push_back(e.message);
  return out;
}

// Paths for a data folder below a temporary directory. The fixture itself writes nothing there, so
// a test that adds no files sees missing folders, not empty ones.
class LogReadingTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data() const { return dir.path() / "data"; }
  fs::path app_logs() const { return data() / "logs"; }
  fs::path core_logs() const { return data() / "quorix-core" / "logs"; }
};

TEST_F(LogReadingTest, NothingThereGivesAnEmptyListAndLogFileNotFound) {
  // A missing folder cannot be listed, so the current file is the one candidate left, and its
  // failed open is skipped without an error.
  EXPECT_TRUE(read_unified_logs(data()).empty());
  auto const text = read_logs(data());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "Log file not found");
  auto const gathered = gather_log_files(data(), kUnifiedLogBudget);
  EXPECT_EQ(gathered.app.files_read, 0u);
  EXPECT_EQ(gathered.core.files_read, 0u);
}

TEST_F(LogReadingTest, ReadLogsAnswersTheWholeCurrentFile) {
  std::string const content = line("10:00:00", "a") + "not a header\n" + line("10:00:01", "b");
  // The middle line would become part of entry "a" if it were parsed; read_logs has to return it
  // unchanged, and without the text of the rotated file.
  write_text(app_logs() / "app.log", content);
  write_text(app_logs() / "app_2024-04-30_00-00-00.log", line("09:00:00", "older"));
  auto const text = read_logs(data());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, content);
}

TEST_F(LogReadingTest, ReadLogsRefusesTextThatIsNotUtf8) {
  // The byte 0xff never occurs in valid UTF-8, so a single one is enough to refuse the whole file.
  write_text(app_logs() / "app.log", line("10:00:00", "bad \xff byte"));
  auto const text = read_logs(data());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), kInvalidUtf8Error);
}

TEST_F(LogReadingTest, RotatedFilesAreReadNewestFirstAndListedOldestFirst) {
  write_text(app_logs() / "app.log", line("12:00:00", "current"));
  write_text(app_logs() / "app_2024-05-01_10-00-00.log", line("10:00:00", "oldest"));
  write_text(app_logs() / "app_2024-05-01_11-00-00.log", line("11:00:00", "middle"));
  // Names that are no rotated file of this log, and entries that are no plain file.
  write_text(app_logs() / "app.log.1", line("09:00:00", "dot one"));
  write_text(app_logs() / "app_x.txt", line("09:00:01", "not .log"));
  // Begins with "app" but not with "app_", which is what the rotated names are matched against.
  write_text(app_logs() / "application_1.log", line("09:00:02", "other stem"));
  write_text(app_logs() / "core_1.log", line("09:00:03", "core stem"));
  // This name passes both the prefix and the suffix check, as do the link and the FIFO below, so
  // the file type alone excludes them.
  fs::create_directories(app_logs() / "app_folder.log");
  // If the link were followed, "oldest" would appear twice. The "zz" names also sort as the newest
  // rotated files, so they would be the first ones tried.
  fs::create_symlink(app_logs() / "app_2024-05-01_10-00-00.log", app_logs() / "app_zz-link.log");
  ASSERT_EQ(::mkfifo((app_logs() / "app_zz-fifo.log").c_str(), 0600), 0);

  auto const collected = merge_log_lines(app_logs(), "app", LogSource::App, kUnifiedLogBudget);
  EXPECT_EQ(collected.files_read, 3u);
  EXPECT_EQ(messages(collected.entries), (std::vector<std::string>{"oldest", "middle", "current"}));
}

TEST_F(LogReadingTest, AZeroByteCurrentFileIsSkippedAndRotatedFilesStillRead) {
  write_text(app_logs() / "app.log", "");
  write_text(app_logs() / "app_2024-05-01_11-00-00.log", line("11:00:00", "rotated"));
  auto const collected = merge_log_lines(app_logs(), "app", LogSource::App, kUnifiedLogBudget);
  // The empty file is passed over before it is counted, so the count of 1 is the rotated file.
  EXPECT_EQ(collected.files_read, 1u);
  EXPECT_EQ(messages(collected.entries), (std::vector<std::string>{"rotated"}));
}

TEST_F(LogReadingTest, ContinuationLinesNeverCrossFiles) {
  write_text(app_logs() / "app_2024-05-01_10-00-00.log", line("10:00:00", "old"));
  // The first line has no header before it in its own file. Joining the files before parsing would
  // turn the message "old" into "old\nhead of a cut line".
  write_text(app_logs() / "app.log", "head of a cut line\n" + line("11:00:00", "new"));
  auto const collected = merge_log_lines(app_logs(), "app", LogSource::App, kUnifiedLogBudget);
  EXPECT_EQ(messages(collected.entries), (std::vector<std::string>{"old", "new"}));
}

TEST_F(LogReadingTest, ABigCurrentFileGivesItsTailFromALineStartAndEndsTheLog) {
  // 3 MiB of lines read with the 2 MiB budget: the tail, no rotated file, the core log still read.
  std::string const filler(100, 'x');
  std::string content;
  int n = 0;
  while (content.size() < 3u * 1024u * 1024u) content += line("10:00:00", std::to_string(n++) + filler);
  write_text(app_logs() / "app.log", content);
  write_text(app_logs() / "app_2024-04-30_00-00-00.log", line("09:00:00", "rotated, never read"));
  // The core log has a budget of its own, so the oversized app log takes nothing away from it.
  write_text(core_logs() / "core.log", line("10:00:00", "core line"));

  auto const gathered = gather_log_files(data(), kUnifiedLogBudget);
  EXPECT_EQ(gathered.app.files_read, 1u);
  ASSERT_FALSE(gathered.app.entries.empty());
  // n was incremented after the last line was built, so that line carries n - 1. Finding it at the
  // back shows that the end of the file was kept and the beginning dropped.
  EXPECT_EQ(gathered.app.entries.back().message, std::to_string(n - 1) + filler);
  // The tail holds whole lines only, and as many as fit into 2 MiB.
  std::size_t const line_size = line("10:00:00", "0" + filler).size();
  // A lower bound with some slack: line_size is 134 bytes for a one-digit number, the extra 8
  // leave room for longer numbers, and two lines are taken off for the cut. That makes (2097152 -
  // 268) / 142 = 14766 entries at least.
  EXPECT_GE(gathered.app.entries.size(), (kUnifiedLogBudget - 2 * line_size) / (line_size + 8));
  for (auto const& e : gathered.app.entries) ASSERT_TRUE(e.message.ends_with(filler)) << e.message;
  std::size_t used = 0;
  // Rebuilds the line behind each entry to add up the bytes it took in the file; this works
  // because the lines share one time and the default target.
  for (auto const& e : gathered.app.entries) used += line("10:00:00", e.message).size();
  EXPECT_LE(used, kUnifiedLogBudget);
  EXPECT_EQ(gathered.core.files_read, 1u);
  EXPECT_EQ(messages(gathered.core.entries), (std::vector<std::string>{"core line"}));
}

TEST_F(LogReadingTest, TheBudgetCutsAtTheFirstLineFeedOfTheTail) {
  struct Case {
    std::string_view name;
    std::uint64_t budget;
    std::vector<std::string> expected;
  };
  // Each line is 39 bytes: "[2024-05-01][10:00:0N][t][INFO] line-N\n".
  std::string const content = line("10:00:01", "line-1") + line("10:00:02", "line-2") + line("10:00:03", "line-3");
  std::uint64_t const one = line("10:00:01", "line-1").size();
  write_text(app_logs() / "app.log", content);
  // The file has 117 bytes and a cut read starts at 117 - budget - 1. Budget 38 starts at 78,
  // inside the last line's range, and finds no line feed before the final one, so nothing is left.
  // Budget 40 starts at 76, finds the line feed at 77 and keeps line-3. Budget 117 is not exceeded
  // by the file, so no cut is made.
  Case const cases[] = {
      {"exactly the last line", one, {"line-3"}},
      {"one byte less than the last line", one - 1, {}},
      {"the last two lines", 2 * one, {"line-2", "line-3"}},
      {"just above one line", one + 1, {"line-3"}},
      {"the whole file", 3 * one, {"line-1", "line-2", "line-3"}},
      {"no budget", 0, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const collected = merge_log_lines(app_logs(), "app", LogSource::App, c.budget);
    EXPECT_EQ(messages(collected.entries), c.expected);
    // A file whose tail holds no whole line still counts as read. With budget 0 the loop stops
    // before opening one.
    EXPECT_EQ(collected.files_read, c.budget == 0 ? 0u : 1u);
  }
}

TEST_F(LogReadingTest, AFileExactlyAsLargeAsTheBudgetIsReadWholeAndEndsTheLog) {
  std::string const current = line("11:00:00", "current");
  write_text(app_logs() / "app.log", current);
  write_text(app_logs() / "app_2024-05-01_10-00-00.log", line("10:00:00", "rotated"));
  // Size equal to the budget takes the whole-file branch and leaves 0, so the loop ends before the
  // rotated file.
  auto const exact = merge_log_lines(app_logs(), "app", LogSource::App, current.size());
  EXPECT_EQ(exact.files_read, 1u);
  EXPECT_EQ(messages(exact.entries), (std::vector<std::string>{"current"}));
  // With more budget the rest of it goes to the rotated file, whose tail is cut to a line start.
  auto const more = merge_log_lines(app_logs(), "app", LogSource::App, current.size() + 5);
  // The remaining 5 bytes give a 6-byte read of the rotated file, whose one line feed is its last
  // byte. The file is counted but adds no entry.
  EXPECT_EQ(more.files_read, 2u);
  EXPECT_EQ(messages(more.entries), (std::vector<std::string>{"current"}));
}

TEST_F(LogReadingTest, MergeOrdersByTimeWithAppBeforeCoreAndKeepsOrderWithinALog) {
  // The last line is older than those above it, so the merge has to sort by time within a log as
  // well, while the two lines at 10:00:00 keep their written order.
  write_text(app_logs() / "app.log",
             line("10:00:00", "app first") + line("10:00:00", "app second") + line("09:00:00", "app out of order"));
  write_text(core_logs() / "core.log", line("10:00:00", "core same second") + line("09:30:00", "core earlier"));
  auto const merged = read_unified_logs(data());
  // 09:00:00 and 09:30:00 come first by time. The three entries at 10:00:00 tie, so both app
  // entries go before the core one, in file order.
  EXPECT_EQ(messages(merged), (std::vector<std::string>{"app out of order", "core earlier", "app first", "app second",
                                                        "core same second"}));
  EXPECT_EQ(merged[1].source, LogSource::Core);
  EXPECT_EQ(merged[2].source, LogSource::App);
}

TEST_F(LogReadingTest, AnUnreadableFileIsLeftOut) {
  // Permission bits do not stop root from reading, so the file would not be hidden.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_text(app_logs() / "app.log", line("11:00:00", "current"));
  write_text(app_logs() / "app_2024-05-01_10-00-00.log", line("10:00:00", "hidden"));
  // The file is still found, since listing depends on the folder's permissions; it is the open
  // that fails and makes the reader move on.
  fs::permissions(app_logs() / "app_2024-05-01_10-00-00.log", fs::perms::none);
  auto const collected = merge_log_lines(app_logs(), "app", LogSource::App, kUnifiedLogBudget);
  EXPECT_EQ(collected.files_read, 1u);
  EXPECT_EQ(messages(collected.entries), (std::vector<std::string>{"current"}));
}

TEST_F(LogReadingTest, InvalidUtf8IsReplacedInEntries) {
  write_text(core_logs() / "core.log", line("10:00:00", "bad \xff byte"));
  auto const merged = read_unified_logs(data());
  ASSERT_EQ(merged.size(), 1u);
  // The three bytes are U+FFFD, the replacement character. The entry survives with the rest of its
  // message, where read_logs would refuse a file holding the same byte.
  EXPECT_EQ(merged[0].message, "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace qc::logs
