/*
 * Checks the exact text of log lines and rotation stamps, the names and event numbers of the
 * levels, and the level that a target ends up with. The times are fixed UTC instants built from
 * calendar parts, so the expected strings do not depend on the clock or time zone of the machine.
 * The table-driven tests name the failing row through SCOPED_TRACE.
 */
#include "utils/log_format.h"

#include "utils/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qc::log {
namespace {

using namespace std::chrono;

// 2025-03-03 14:05:09 UTC.
sys_seconds const kMarch3 = sys_days{year{2025} / 3 / 3} + hours{14} + minutes{5} + seconds{9};

TEST(LogLineTest, FormatsDateTimeTargetLevelAndMessage) {
  struct Case {
    std::string_view name;
    system_clock::time_point now;
    Level level;
    std::string_view message;
    std::string expected;
  };
  Case const cases[] = {
      {"debug", kMarch3, Level::Debug, "hello", "[2025-03-03][14:05:09][app_lib::core::setup][DEBUG] hello"},
      {"sub-second part dropped", kMarch3 + milliseconds{999}, Level::Info, "x",
       "[2025-03-03][14:05:09][app_lib::core::setup][INFO] x"},
      {"multi-line message as is", kMarch3, Level::Warn, "first\nsecond",
       "[2025-03-03][14:05:09][app_lib::core::setup][WARN] first\nsecond"},
      {"empty message keeps the blank", kMarch3, Level::Error, "",
       "[2025-03-03][14:05:09][app_lib::core::setup][ERROR] "},
      {"midnight", sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + seconds{1}, Level::Trace,
       "y", "[2000-01-01][00:00:00][app_lib::core::setup][TRACE] y"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The text already in the string must survive, which shows that the formatter appends and does
    // not clear its argument.
    std::string out = "kept|";
    format_log_line(out, c.now, Record{"app_lib::core::setup", c.level, c.message});
    EXPECT_EQ(out, "kept|" + c.expected);
  }
}

TEST(LogLineTest, TimeCacheFollowsTheClock) {
  // The same thread formats two seconds in turn and back again.
  for (auto now : {kMarch3, kMarch3 + seconds{1}, kMarch3}) {
    // The third round returns to a second that the cache has meanwhile replaced, so a stale entry
    // would show up as 14:05:10.
    std::string out;
    format_log_line(out, now, Record{"t", Level::Info, "m"});
    std::string const time = now == kMarch3 ? "14:05:09" : "14:05:10";
    EXPECT_EQ(out, "[2025-03-03][" + time + "][t][INFO] m");
  }
}

TEST(LogLineTest, RotationStamp) {
  EXPECT_EQ(format_rotation_stamp(kMarch3), "2025-03-03_14-05-09");
  // A leap day just after midnight also checks the zero padding of the time fields.
  EXPECT_EQ(format_rotation_stamp(sys_days{year{2024} / 2 / 29} + seconds{1}), "2024-02-29_00-00-01");
}

// The event numbers rise with severity, from 1 for TRACE to 5 for ERROR, the reverse of the enum
// order that passes() compares.
TEST(LogLevelTest, NamesAndEventNumbers) {
  struct Case {
    Level level;
    std::string_view name;
    int event;
  };
  Case const cases[] = {{Level::Error, "ERROR", 5},
                        {Level::Warn, "WARN", 4},
                        {Level::Info, "INFO", 3},
                        {Level::Debug, "DEBUG", 2},
                        {Level::Trace, "TRACE", 1}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(level_name(c.level), c.name);
    EXPECT_EQ(event_level(c.level), c.event);
  }
}

// The rows pin the default target levels as well as the prefix rule: "utils::http" is shorter than
// the limited name and "openssl:" has only half a separator, so both fall back to the Debug
// default.
TEST(LevelFilterTest, DefaultsAndTargetPrefixes) {
  LevelFilter const filter(Level::Debug, default_target_levels());
  struct Case {
    std::string_view target;
    Level level;
    bool accepted;
  };
  Case const cases[] = {
      {"app_lib::core::setup", Level::Debug, true},
      {"app_lib::core::setup", Level::Trace, false},
      {"utils::http_client", Level::Debug, false},
      {"utils::http_client", Level::Info, false},
      {"utils::http_client", Level::Warn, true},
      {"utils::http_client::pool", Level::Debug, false},
      {"utils::http_client::pool", Level::Error, true},
      {"utils::http_clientx", Level::Debug, true},  // not followed by "::"
      {"utils::http", Level::Debug, true},
      {"curl::http1", Level::Info, false},
      {"curl::http2", Level::Debug, false},
      {"curl::common", Level::Info, false},
      {"curl::common::dns", Level::Info, false},
      {"curl", Level::Debug, true},
      {"openssl", Level::Debug, false},
      {"openssl", Level::Warn, true},
      {"openssl::x509", Level::Info, false},
      {"openssl:", Level::Debug, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(level_name(c.level)));
    EXPECT_EQ(filter.accepts(c.target, c.level), c.accepted);
  }
  EXPECT_EQ(filter.max_level(), Level::Debug);
}

TEST(LevelFilterTest, LongestNameDecidesAndMaxLevelIsTheLeastSevere) {
  // For "a::b::c::e" all three names apply and the longest gives Info; "a::b::d" gets no further
  // than "a::b" and gives Trace. A longer name may loosen a limit as well as tighten it.
  LevelFilter const filter(Level::Warn, {{"a", Level::Error}, {"a::b", Level::Trace}, {"a::b::c", Level::Info}});
  EXPECT_EQ(filter.level_for("a"), Level::Error);
  EXPECT_EQ(filter.level_for("a::x"), Level::Error);
  EXPECT_EQ(filter.level_for("a::b::d"), Level::Trace);
  EXPECT_EQ(filter.level_for("a::b::c::e"), Level::Info);
  EXPECT_EQ(filter.level_for("other"), Level::Warn);
  EXPECT_EQ(filter.max_level(), Level::Trace);
  // A stricter target limit does not pull the maximum below the default level.
  EXPECT_EQ(LevelFilter(Level::Info, {{"x", Level::Error}}).max_level(), Level::Info);
}

}  // namespace
}  // namespace qc::log
