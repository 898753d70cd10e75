/*
 * Checks that ReportingLogger hands a record to the hooks as its level demands, and to the inner
 * logger whatever the hooks do. The fake logger and the fake hooks write into one Seen owned by
 * the test, so both sides can be compared afterwards. The order of construction matters: Seen
 * first, then the slot, then the logger, because the logger refers to the slot and the fakes refer
 * to Seen.
 */
#include "utils/log_reporting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qc::log {
namespace {

// Entries are flat strings joined with "|". Inner records and breadcrumbs hold target, level name
// and message, such as "t|WARN|boom"; events hold target and message only, since capture_error
// receives no level.
struct Seen {
  std::vector<std::string> inner;   // records the inner logger received
  std::vector<std::string> events;  // capture_error calls
  std::vector<std::string> crumbs;  // add_breadcrumb calls
};

class RecordingLogger final : public Logger {
 public:
  RecordingLogger(Seen& seen, Level limit) : m_seen(seen), m_limit(limit) {}
  // Relies on the levels being numbered upward from Error to Trace: with a limit of Warn, Error
  // passes and Info does not.
  bool enabled(std::string_view, Level level) const override {
    return static_cast<int>(level) <= static_cast<int>(m_limit);
  }
  // Does not consult m_limit, so the limit shapes only enabled(), and an entry here proves just
  // that log() was called.
  void log(Record const& r) override {
    m_seen.inner.push_back(std::string(r.target) + "|" + std::string(level_name(r.level)) + "|" +
                           std::string(r.message));
  }
  void flush() override { ++flushes; }
  int flushes = 0;

 private:
  Seen& m_seen;
  Level m_limit;
};

class FakeHooks final : public ReportHooks {
 public:
  explicit FakeHooks(Seen& seen) : m_seen(seen) {}
  void capture_error(std::string_view target, std::string_view message) override {
    m_seen.events.push_back(std::string(target) + "|" + std::string(message));
  }
  void add_breadcrumb(std::string_view target, Level level, std::string_view message) override {
    m_seen.crumbs.push_back(std::string(target) + "|" + std::string(level_name(level)) + "|" + std::string(message));
  }

 private:
  Seen& m_seen;
};

TEST(ReportingLoggerTest, ActionPerLevelThenInnerLoggerAlways) {
  struct Case {
    Level level;
    std::vector<std::string> events;
    std::vector<std::string> crumbs;
  };
  Case const cases[] = {
      {Level::Error, {"t|boom"}, {}},
      {Level::Warn, {}, {"t|WARN|boom"}},
      {Level::Info, {}, {"t|INFO|boom"}},
      {Level::Debug, {}, {}},
      {Level::Trace, {}, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(level_name(c.level)));
    // Fresh state for each level, so entries from an earlier case cannot leak into the
    // comparisons.
    Seen seen;
    SharedSlot<ReportHooks> slot;
    slot.set(std::make_shared<FakeHooks>(seen));
    ReportingLogger logger(std::make_unique<RecordingLogger>(seen, Level::Trace), slot);
    logger.log(Record{"t", c.level, "boom"});
    EXPECT_EQ(seen.events, c.events);
    EXPECT_EQ(seen.crumbs, c.crumbs);
    EXPECT_EQ(seen.inner, std::vector<std::string>{"t|" + std::string(level_name(c.level)) + "|boom"});
  }
}

TEST(ReportingLoggerTest, NothingIsForwardedBeforeHooksAreSet) {
  Seen seen;
  SharedSlot<ReportHooks> slot;
  ReportingLogger logger(std::make_unique<RecordingLogger>(seen, Level::Trace), slot);
  logger.log(Record{"t", Level::Error, "early"});
  slot.set(std::make_shared<FakeHooks>(seen));
  logger.log(Record{"t", Level::Error, "late"});
  // A null pointer empties the slot again: of the three records only "late" finds hooks, while the
  // inner logger receives all three.
  slot.set(nullptr);
  logger.log(Record{"t", Level::Error, "after"});
  EXPECT_EQ(seen.events, std::vector<std::string>{"t|late"});
  EXPECT_EQ(seen.inner.size(), 3u);
}

// The slot stays empty here, so enabled() must go by the level's action and not by whether hooks
// are installed.
TEST(ReportingLoggerTest, EnabledWhenInnerTakesItOrItWouldBeReported) {
  Seen seen;
  SharedSlot<ReportHooks> slot;
  // The inner logger takes only ERROR and WARN.
  ReportingLogger logger(std::make_unique<RecordingLogger>(seen, Level::Warn), slot);
  EXPECT_TRUE(logger.enabled("t", Level::Error));
  EXPECT_TRUE(logger.enabled("t", Level::Warn));
  EXPECT_TRUE(logger.enabled("t", Level::Info));  // a breadcrumb
  EXPECT_FALSE(logger.enabled("t", Level::Debug));
  EXPECT_FALSE(logger.enabled("t", Level::Trace));

  ReportingLogger open(std::make_unique<RecordingLogger>(seen, Level::Trace), slot);
  EXPECT_TRUE(open.enabled("t", Level::Trace));
}

TEST(ReportingLoggerTest, FlushReachesTheInnerLogger) {
  Seen seen;
  SharedSlot<ReportHooks> slot;
  auto inner = std::make_unique<RecordingLogger>(seen, Level::Trace);
  // The pointer stays valid after the move, because the logger then owns the same object until the
  // test ends.
  RecordingLogger* raw = inner.get();
  ReportingLogger logger(std::move(inner), slot);
  logger.flush();
  EXPECT_EQ(raw->flushes, 1);
}

TEST(ReportingLoggerTest, ThrowingHooksDoNotStopTheRecord) {
  class Throwing final : public ReportHooks {
   public:
    void capture_error(std::string_view, std::string_view) override { throw std::runtime_error("x"); }
    void add_breadcrumb(std::string_view, Level, std::string_view) override { throw std::runtime_error("x"); }
  };
  Seen seen;
  SharedSlot<ReportHooks> slot;
  slot.set(std::make_shared<Throwing>());
  ReportingLogger logger(std::make_unique<RecordingLogger>(seen, Level::Trace), slot);
  // Error takes the capture_error path and Info the add_breadcrumb path, so both throwing hooks
  // are exercised.
  logger.log(Record{"t", Level::Error, "a"});
  logger.log(Record{"t", Level::Info, "b"});
  EXPECT_EQ(seen.inner, (std::vector<std::string>{"t|ERROR|a", "t|INFO|b"}));
}

}  // namespace
}  // namespace qc::log
