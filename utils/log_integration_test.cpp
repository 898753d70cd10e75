/*
 * Drives the process-wide logger from the logging calls to its outputs and checks the file,
 * standard output, the event sink and the report hooks together. The fixture resets the logger
 * around each test and hands out a configuration with a fixed clock and a temporary folder, so
 * whole lines can be compared. Sinks and hooks are set before install() and note what they receive
 * for the checks that follow. Tests flush before they read the file, except after a warning or an
 * error, which reaches the file at once.
 */
#include "utils/log.h"

#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qc::log {
namespace {

using namespace std::chrono;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

sys_seconds const kLogMarch3 = sys_days{year{2025} / 3 / 3} + hours{14} + minutes{5} + seconds{9};
constexpr std::string_view SETUP = "app_lib::core::setup";

// Builds the expected line with a fixed date and time, so it fits only records stamped with
// kLogMarch3.
std::string line_of(std::string_view target, Level level, std::string_view message) {
  return "[2025-03-03][14:05:09][" + std::string(target) + "][" + std::string(level_name(level)) + "] " +
         std::string(message);
}

// The line feeds are dropped and a final one adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> split_lines(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Digits become '9', so that a line's date and time can be compared with a pattern.
std::string shape_of(std::string text) {
  for (char& ch : text)
    if (ch >= '0' && ch <= '9') ch = '9';
  return text;
}

// Sends file descriptor 1 to a file while it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(fs::path file) : m_file(std::move(file)) {
    // Text that stdio already holds goes to the old descriptor first; otherwise it would land in
    // the capture file.
    std::fflush(stdout);
    // The duplicate keeps the original standard output open while descriptor 1 points at the file.
    m_saved = ::dup(1);
    int const fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { finish(); }
  // Restores descriptor 1 on the first call only and returns the file's content on each call. The
  // destructor calls it again, and the negative m_saved then skips the restoring.
  std::string finish() {
    if (m_saved >= 0) {
      // What stdio still buffers has to reach the capture file before descriptor 1 changes back.
      std::fflush(stdout);
      ::dup2(m_saved, 1);
      ::close(m_saved);
      m_saved = -1;
    }
    return read_file(m_file);
  }

 private:
  fs::path m_file;
  int m_saved = -1;
};

struct Reports {
  std::mutex mutex;
  std::vector<std::string> items;  // "event|target|message" or "crumb|target|LEVEL|message"
  // Hands over the items and leaves the list empty, so a call returns only what arrived since the
  // previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(items, {});
  }
};

// Stores each report as one string under the mutex of Reports. It keeps only a reference, so the
// Reports object must outlive the last call to the hooks.
class RecordingHooks final : public ReportHooks {
 public:
  explicit RecordingHooks(Reports& reports) : m_reports(reports) {}
  void capture_error(std::string_view target, std::string_view message) override {
    std::lock_guard lock(m_reports.mutex);
    m_reports.items.push_back("event|" + std::string(target) + "|" + std::string(message));
  }
  void add_breadcrumb(std::string_view target, Level level, std::string_view message) override {
    std::lock_guard lock(m_reports.mutex);
    m_reports.items.push_back("crumb|" + std::string(target) + "|" + std::string(level_name(level)) + "|" +
                              std::string(message));
  }

 private:
  Reports& m_reports;
};

class LoggerTest : public ::testing::Test {
 protected:
  // The tests share one process-wide logger and install() refuses a second one, so without a reset
  // the next test could not install its own.
  void SetUp() override { reset_for_testing(); }
  void TearDown() override { reset_for_testing(); }

  LoggerConfig config() const {
    LoggerConfig c = app_logger_config(dir.path());
    // With a clock set, the logger does not ask coarse_now(), and its lines carry this one stamp.
    c.clock = [] { return system_clock::time_point(kLogMarch3); };
    return c;
  }
  fs::path app_log() const { return dir.path() / "logs" / "app.log"; }

  TempDir dir;
};

TEST_F(LoggerTest, FilterDecidesWhatReachesTheThreeOutputs) {
  struct Case {
    std::string_view target;
    Level level;
    bool written;
  };
  Case const cases[] = {
      {SETUP, Level::Debug, true},
      {SETUP, Level::Trace, false},
      {kHttpClientTarget, Level::Debug, false},
      {kHttp1Target, Level::Debug, false},
      {kHttp2Target, Level::Debug, false},
      {kHttpCommonTarget, Level::Debug, false},
      {kTlsTarget, Level::Debug, false},
      {"utils::http_client::pool", Level::Debug, false},
      {"openssl::x509", Level::Info, false},
      {kTlsTarget, Level::Warn, true},
      {"curl::http2::stream", Level::Warn, true},
      {kHttpClientTarget, Level::Error, true},
      {"opensslx", Level::Debug, true},
      {SETUP, Level::Info, true},
  };

  std::mutex events_mutex;
  std::vector<std::pair<std::string, int>> events;
  set_event_sink([&](std::string line, int level) {
    std::lock_guard lock(events_mutex);
    events.emplace_back(std::move(line), level);
  });
  Reports reports;
  set_report_hooks(std::make_shared<RecordingHooks>(reports));

  // Redirects before the first record, so that the logger's lines go to the file and not to the
  // test's own output.
  StdoutCapture capture(dir.path() / "stdout.txt");
  ASSERT_TRUE(install(config()));
  std::vector<std::string> expected;
  std::vector<std::pair<std::string, int>> expected_events;
  int n = 0;
  for (auto const& c : cases) {
    // Rejected records use up a number too, so a line that was wrongly written can be traced to
    // its row.
    std::string const message = "record " + std::to_string(n++);
    QC_LOG_(c.level, c.target, "{}", message);
    if (c.written) {
      expected.push_back(line_of(c.target, c.level, message));
      expected_events.emplace_back(expected.back(), event_level(c.level));
    }
  }
  // INFO and DEBUG lines may still be buffered; without this the log file could be read too early.
  flush();
  std::string const out = capture.finish();

  std::string expected_text;
  for (auto const& line : expected) expected_text += line + "\n";
  EXPECT_EQ(out, expected_text);
  EXPECT_EQ(read_file(app_log()), expected_text);
  EXPECT_EQ(events, expected_events);
  // Reports follow the level alone and ignore the target limits, so they do not match the expected
  // lines; only TRACE must be absent.
  for (auto const& item : reports.take()) EXPECT_EQ(item.find("|TRACE|"), std::string::npos) << item;
}

TEST_F(LoggerTest, ReportsErrorsAsEventsAndWarningsAndInfoAsBreadcrumbs) {
  struct Case {
    std::string_view name;
    std::string_view target;
    Level level;
    bool line;
    std::string report;  // empty: nothing forwarded
  };
  Case const cases[] = {
      {"error", SETUP, Level::Error, true, "event|app_lib::core::setup|m"},
      {"warn", SETUP, Level::Warn, true, "crumb|app_lib::core::setup|WARN|m"},
      {"info", SETUP, Level::Info, true, "crumb|app_lib::core::setup|INFO|m"},
      {"debug", SETUP, Level::Debug, true, ""},
      {"trace", SETUP, Level::Trace, false, ""},
      {"info of a limited target", kTlsTarget, Level::Info, false, "crumb|openssl|INFO|m"},
      {"debug of a limited target", kTlsTarget, Level::Debug, false, ""},
  };
  Reports reports;
  set_report_hooks(std::make_shared<RecordingHooks>(reports));
  auto c0 = config();
  c0.stdout_output = false;
  ASSERT_TRUE(install(c0));
  std::size_t lines = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // One interested side is enough: INFO for openssl gives no line but a breadcrumb, so enabled()
    // is still true.
    EXPECT_EQ(enabled(c.target, c.level), c.line || !c.report.empty());
    QC_LOG_(c.level, c.target, "m");
    flush();
    if (c.line) ++lines;
    auto const file_lines = split_lines(read_file(app_log()));
    // Has to be fatal: once it holds for a row that expects a line, the list has an entry and
    // back() is valid.
    ASSERT_EQ(file_lines.size(), lines);
    if (c.line) {
      EXPECT_EQ(file_lines.back(), line_of(c.target, c.level, "m"));
    }
    EXPECT_EQ(reports.take(), c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report});
  }
}

TEST_F(LoggerTest, RecordsBeforeInstallationGoNowhere) {
  Reports reports;
  set_report_hooks(std::make_shared<RecordingHooks>(reports));
  int events = 0;
  set_event_sink([&](std::string, int) { ++events; });
  EXPECT_FALSE(enabled(SETUP, Level::Error));
  QC_LOG_ERROR(SETUP, "too early");
  write(SETUP, Level::Error, "too early, written directly");
  flush();
  EXPECT_TRUE(reports.take().empty());
  EXPECT_EQ(events, 0);
  // Not even the folder may be created before install().
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));

  auto c = config();
  c.stdout_output = false;
  ASSERT_TRUE(install(c));
  EXPECT_TRUE(enabled(SETUP, Level::Error));
  QC_LOG_ERROR(SETUP, "in time");
  EXPECT_EQ(read_file(app_log()), line_of(SETUP, Level::Error, "in time") + "\n");  // errors are not held back
  // Exactly one event shows that the early records were dropped and not queued for later.
  EXPECT_EQ(events, 1);
  EXPECT_EQ(reports.take(), std::vector<std::string>{"event|app_lib::core::setup|in time"});
}

TEST_F(LoggerTest, ASecondInstallationIsDroppedAndTheFirstKeepsWorking) {
  auto first = config();
  first.stdout_output = false;
  auto second = first;
  second.folder = dir.path() / "other";
  // Differs from the first configuration, so the enabled() check on Trace below would reveal that
  // the second one had taken over.
  second.default_level = Level::Trace;
  ASSERT_TRUE(install(first));
  EXPECT_FALSE(install(second));
  EXPECT_FALSE(enabled(SETUP, Level::Trace));
  QC_LOG_INFO(SETUP, "still here");
  flush();
  EXPECT_EQ(read_file(app_log()), line_of(SETUP, Level::Info, "still here") + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
}

TEST_F(LoggerTest, AMultiLineMessageIsWrittenAsItIs) {
  auto c = config();
  c.stdout_output = false;
  std::vector<std::string> events;
  set_event_sink([&](std::string line, int) { events.push_back(std::move(line)); });
  ASSERT_TRUE(install(c));
  QC_LOG_WARN(SETUP, "first\nsecond\n  third");
  EXPECT_EQ(read_file(app_log()), "[2025-03-03][14:05:09][app_lib::core::setup][WARN] first\nsecond\n  third\n");
  // The event lacks the final line feed that the file has, while the breaks inside the message
  // stay.
  EXPECT_EQ(events,
            std::vector<std::string>{"[2025-03-03][14:05:09][app_lib::core::setup][WARN] first\nsecond\n  third"});
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveAcrossRotations) {
  constexpr int THREADS = 8;
  constexpr int LINES = 1500;
  // Every call is a new second, so no two rotations share a name.
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  auto c = config();
  c.stdout_output = false;
  c.event_output = false;
  // A small limit forces many rotations while the threads are writing.
  c.max_file_size = 4096;
  // Above the 8 * 1500 = 12000 lines written, so no rotated file is removed and no line looks lost
  // for that reason.
  c.keep_rotated = 100000;
  // The counter is atomic because the writing threads call the clock concurrently, and shared
  // because the logger keeps the clock after the test body has ended.
  c.clock = [ticks] { return system_clock::time_point(kLogMarch3 + seconds{ticks->fetch_add(1)}); };
  ASSERT_TRUE(install(c));

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      // The 0 to 49 dots vary the line length, so files fill up at different points.
      for (int i = 0; i < LINES; ++i)
        QC_LOG_INFO("test::worker", "thread {} line {} {}", t, i, std::string(static_cast<std::size_t>(i % 50), '.'));
    });
  // The writers must be done before the flush and the reading, or the files could still change.
  for (auto& th : threads) th.join();
  flush();

  std::set<std::pair<int, int>> seen;
  std::size_t files = 0;
  for (auto const& name : names_in(dir.path() / "logs")) {
    ++files;
    std::string const text = read_file(dir.path() / "logs" / name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    // A single line is far shorter than the limit, so rotation has to come before the line that
    // would push the file past 4096 bytes.
    EXPECT_LE(text.size(), 4096u) << name;
    for (auto const& line : split_lines(text)) {
      // "[YYYY-MM-DD][HH:MM:SS][test::worker][INFO] thread T line I ..."
      ASSERT_GT(line.size(), 43u) << line;
      // The stamp part takes 1 + 10 + 2 + 8 = 21 characters and "][test::worker][INFO] " another
      // 22, so the message starts at 43.
      EXPECT_EQ(shape_of(line.substr(0, 21)), "[9999-99-99][99:99:99") << line;
      ASSERT_EQ(line.substr(21, 22), "][test::worker][INFO] ") << line;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str() + 43, "thread %d line %d", &t, &i), 2) << line;
      // Rebuilds the message from the parsed numbers; a line mixed from two writers would differ
      // in its numbers or its dots.
      EXPECT_EQ(line.substr(43),
                fmt::format("thread {} line {} {}", t, i, std::string(static_cast<std::size_t>(i % 50), '.')));
      // The set refuses a pair it already holds. Together with the final count of 12000 this shows
      // that each line was written exactly once.
      EXPECT_TRUE(seen.emplace(t, i).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
  // Without enough rotations the checks above would prove little.
  EXPECT_GT(files, 10u);
}

TEST_F(LoggerTest, ARecordLoggedFromInsideTheLoggerIsDropped) {
  auto c = config();
  c.stdout_output = false;
  int sink_calls = 0;
  // Starts as true, so a sink that never ran would fail the last check.
  bool enabled_inside = true;
  // The sink logs while the logger is still busy with the outer record. If these records got
  // through, each would call the sink again, without end.
  set_event_sink([&](std::string, int) {
    ++sink_calls;
    enabled_inside = enabled(SETUP, Level::Error);
    QC_LOG_ERROR(SETUP, "from the sink");
    write(SETUP, Level::Error, "from the sink, written directly");
    flush();
  });
  class LoggingHooks final : public ReportHooks {
   public:
    void capture_error(std::string_view, std::string_view) override {
      ++calls;
      QC_LOG_ERROR(SETUP, "from the hook");
    }
    void add_breadcrumb(std::string_view, Level, std::string_view) override {
      ++calls;
      QC_LOG_WARN(SETUP, "from the hook");
    }
    int calls = 0;
  };
  auto hooks = std::make_shared<LoggingHooks>();
  set_report_hooks(hooks);
  ASSERT_TRUE(install(c));

  QC_LOG_ERROR(SETUP, "outer");
  QC_LOG_INFO(SETUP, "again");  // the thread may log again afterwards
  flush();
  EXPECT_EQ(read_file(app_log()),
            line_of(SETUP, Level::Error, "outer") + "\n" + line_of(SETUP, Level::Info, "again") + "\n");
  // One call for each outer record. The hooks also reach two, an event for "outer" and a
  // breadcrumb for "again".
  EXPECT_EQ(sink_calls, 2);
  EXPECT_EQ(hooks->calls, 2);
  EXPECT_FALSE(enabled_inside);
}

TEST_F(LoggerTest, AThrowingSinkLosesOnlyTheEvent) {
  auto c = config();
  c.stdout_output = false;
  // The sink runs before the file output, so an exception that escaped would also cost the line in
  // the file.
  set_event_sink([](std::string, int) { throw std::runtime_error("no window"); });
  ASSERT_TRUE(install(c));
  QC_LOG_WARN(SETUP, "kept");
  EXPECT_EQ(read_file(app_log()), line_of(SETUP, Level::Warn, "kept") + "\n");
}

TEST_F(LoggerTest, AForkedChildDoesNotWriteTheParentsBufferedLinesAgain) {
  auto c = config();
  c.stdout_output = false;
  c.event_output = false;
  ASSERT_TRUE(install(c));
  QC_LOG_INFO(SETUP, "parent");  // buffered
  // The child inherits a copy of the buffer that may still hold "parent"; it has to discard that
  // copy, or the line would appear twice.
  pid_t const pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    QC_LOG_INFO(SETUP, "child");
    // Leaving here also keeps the child out of the checks below and the remaining tests.
    std::exit(0);  // the exit handler writes out what the child buffered
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  flush();
  auto lines = split_lines(read_file(app_log()));
  // The parent's flusher thread may write its line before or after the child's, so the order is
  // taken out of the comparison.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{line_of(SETUP, Level::Info, "child"), line_of(SETUP, Level::Info, "parent")}));
}

TEST_F(LoggerTest, TheAppLogPathCellTakesOnlyItsFirstValue) {
  EXPECT_FALSE(app_log_path().has_value());
  auto const path = config().file_path();
  EXPECT_EQ(path, dir.path() / "logs" / "app.log");
  EXPECT_TRUE(set_app_log_path(path));
  // A refused value must leave the stored path as it was, which the next check confirms.
  EXPECT_FALSE(set_app_log_path("/elsewhere/app.log"));
  EXPECT_EQ(app_log_path(), path);
}

TEST_F(LoggerTest, RedactIsTheScrubHelper) {
  // The user info before the @ and the value of api_key are replaced; the host, the path and the
  // parameter y stay readable.
  EXPECT_EQ(redact("GET https://u:p@host/x?api_key=k&y=1"), "GET https://<redacted>@host/x?api_key=<redacted>&y=1");
}

}  // namespace
}  // namespace qc::log
