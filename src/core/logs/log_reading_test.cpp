/*
 * Checks the log reader from the smallest unit up: single lines through parse_log_header, whole
 * texts through parse_log_text, then the JSON form of one finished entry. A line that the header
 * parser refuses is not an error for the text parser, which adds it to the entry above, so the
 * refused rows of the first table also decide what counts as a continuation. The table rows run
 * under SCOPED_TRACE, so a failure names its row.
 */
#include "core/logs/log_reading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qc::logs {
namespace {

TEST(LogHeaderTest, HeaderLinesAndLinesThatAreNot) {
  struct Case {
    std::string_view name;
    std::string_view line;
    // When false, the three fields below keep their empty defaults and are never compared, because
    // the loop moves on once the parse gives nothing.
    bool header;
    std::string_view target = {};
    std::string_view level = {};
    std::string_view message = {};
  };
  // Dates are checked against the calendar, not only by shape: 2000 divides by 400 and keeps its
  // 29 February, while 1900 divides by 100 but not by 400 and has none. Second 60 is accepted and
  // 61 refused. The space after the level belongs to the header, so a line may end right after
  // that space but not before it.
  Case const cases[] = {
      {"plain header", "[2024-05-01][13:45:09][app_lib::core::setup][INFO] started", true, "app_lib::core::setup",
       "INFO", "started"},
      {"empty target and message", "[2024-01-01][10:00:00][][WARN] ", true, "", "WARN", ""},
      {"message keeps brackets", "[2024-01-01][10:00:00][t][ERROR] [x] y ] z", true, "t", "ERROR", "[x] y ] z"},
      {"every level", "[2024-01-01][10:00:00][t][TRACE] a", true, "t", "TRACE", "a"},
      {"debug", "[2024-01-01][10:00:00][t][DEBUG] a", true, "t", "DEBUG", "a"},
      {"leap second", "[2016-12-31][23:59:60][t][INFO] leap", true, "t", "INFO", "leap"},
      {"29 February of a leap year", "[2024-02-29][00:00:00][t][INFO] a", true, "t", "INFO", "a"},
      {"year 2000 is a leap year", "[2000-02-29][00:00:00][t][INFO] a", true, "t", "INFO", "a"},
      {"month 13", "[2024-13-01][10:00:00][x][INFO] m", false},
      {"month 00", "[2024-00-01][10:00:00][x][INFO] m", false},
      {"31 April", "[2024-04-31][10:00:00][x][INFO] m", false},
      {"29 February of 2023", "[2023-02-29][10:00:00][x][INFO] m", false},
      {"29 February of 1900", "[1900-02-29][10:00:00][x][INFO] m", false},
      {"hour 24", "[2024-01-01][24:00:00][x][INFO] m", false},
      {"minute 60", "[2024-01-01][10:60:00][x][INFO] m", false},
      {"second 61", "[2024-01-01][10:00:61][x][INFO] m", false},
      {"unknown level", "[2024-01-01][10:00:00][x][NOTICE] m", false},
      {"lower-case level", "[2024-01-01][10:00:00][x][info] m", false},
      {"no space after the level", "[2024-01-01][10:00:00][x][INFO]m", false},
      {"nothing after the level", "[2024-01-01][10:00:00][x][INFO]", false},
      {"level with a suffix", "[2024-01-01][10:00:00][x][INFOX] m", false},
      {"short year", "[24-01-01][10:00:00][x][INFO] m", false},
      {"letters in the date", "[2024-0a-01][10:00:00][x][INFO] m", false},
      {"non-ASCII digit", "[2024-01-0\xd9\xa1][10:00:00][x][INFO] m", false},
      {"leading space", " [2024-01-01][10:00:00][x][INFO] m", false},
      {"target without its bracket", "[2024-01-01][10:00:00][x[INFO] m", false},
      {"empty line", "", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = parse_log_header(c.line);
    // A fatal check: a row with the wrong verdict ends the whole test, while a wrong field below
    // still lets the later rows run.
    ASSERT_EQ(header.has_value(), c.header);
    if (!header) continue;
    EXPECT_EQ(header->target, c.target);
    EXPECT_EQ(header->level, c.level);
    EXPECT_EQ(header->message, c.message);
  }
}

TEST(LogTextTest, ContinuationLinesJoinTheirEntry) {
  // The first line has no entry to join and is dropped. The month 13 line has the shape of a
  // header but no valid date, so it continues entry "a", and so does the blank line after it. That
  // entry thus has four lines, the last one empty, which is why its message ends in a line feed.
  std::string const text =
      "orphan line before any header\n"
      "[2024-05-01][10:00:00][a][ERROR] failed\r\n"
      "  at frame one\r\n"
      "[2024-13-01][10:00:00][x][INFO] month 13 continues\n"
      "\n"
      "[2024-05-01][10:00:01][b][INFO] next\n";
  auto const entries = parse_log_text(text, LogSource::Core);
  ASSERT_EQ(entries.size(), 2u);
  // The date and time are joined with "T" and closed with "Z" without any shift of the hour. The
  // source comes from the argument, as the text itself does not hold it.
  EXPECT_EQ(entries[0], (LogEntry{"2024-05-01T10:00:00Z", LogSource::Core, "a", "ERROR",
                                  "failed\n  at frame one\n[2024-13-01][10:00:00][x][INFO] month 13 continues\n"}));
  EXPECT_EQ(entries[1], (LogEntry{"2024-05-01T10:00:01Z", LogSource::Core, "b", "INFO", "next"}));
}

TEST(LogTextTest, LineSplittingRules) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string message;  // of the single entry
  };
  // In the third row "x\r\r\n" loses one carriage return and "y\r\n" its only one, so the joined
  // message is "x\r" + "\n" + "y".
  Case const cases[] = {
      {"final line without a line feed counts", "[2024-05-01][10:00:00][a][INFO] x\ny", "x\ny"},
      {"empty remainder after the last line feed is no line", "[2024-05-01][10:00:00][a][INFO] x\n", "x"},
      {"one carriage return before the line feed is dropped", "[2024-05-01][10:00:00][a][INFO] x\r\r\ny\r\n", "x\r\ny"},
      {"a lone carriage return stays", "[2024-05-01][10:00:00][a][INFO] x\ry", "x\ry"},
      {"empty continuation lines are kept", "[2024-05-01][10:00:00][a][INFO] x\n\n\nz", "x\n\n\nz"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const entries = parse_log_text(c.text, LogSource::App);
    // Must be fatal, since entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, c.message);
  }
  // Text without a single header gives no entries at all, rather than one entry with blank fields.
  EXPECT_TRUE(parse_log_text("no header at all\nsecond\n", LogSource::App).empty());
  EXPECT_TRUE(parse_log_text("", LogSource::App).empty());
}

TEST(LogEntryTest, JsonHasTheFieldsInOrder) {
  LogEntry const e{"2024-05-01T13:45:09Z", LogSource::Core, "engine", "WARN", "slow\nstill slow"};
  // Comparing the dumped text, not the JSON value, is what fixes the key order. It also shows the
  // line feed of the message written as an escape.
  EXPECT_EQ(
      to_json(e).dump(),
      R"({"timestamp":"2024-05-01T13:45:09Z","source":"core","target":"engine","level":"WARN","message":"slow\nstill slow"})");
  EXPECT_EQ(log_source_name(LogSource::App), "app");
  EXPECT_EQ(join_core_folder("/d/data"), std::filesystem::path("/d/data/quorix-core"));
}

}  // namespace
}  // namespace qc::logs
