/*
 * Checks the text pieces of the log export against exact strings: the offset label, the summary
 * line for one log, the exported body with its redaction, and the JSON of a result. Entries are
 * built in memory instead of being read from log files. The last test changes the process-wide TZ
 * variable and puts it back, because later tests in the same process would otherwise run in its
 * zone.
 */
#include "core/logs/log_export.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <string>

namespace qc::logs {
namespace {

TEST(LogExportFormatTest, UtcOffsetText) {
  struct Case {
    std::int64_t offset;
    std::string_view text;
  };
  // The sign has to be kept apart from the magnitude: -19800 is 5 h 30 min behind, so it reads
  // -05:30, not the -06:30 that rounding down would give. For -30 both hours and minutes are zero,
  // yet the minus stays.
  Case const cases[] = {
      {0, "UTC+00:00"},     {7200, "UTC+02:00"},   {-19800, "UTC-05:30"},
      {19800, "UTC+05:30"}, {20700, "UTC+05:45"},  {-3600 - 59, "UTC-01:00"},  // seconds of the offset are dropped
      {50400, "UTC+14:00"}, {-43200, "UTC-12:00"}, {-30, "UTC-00:00"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(format_utc_offset(c.offset), c.text);
  }
}

TEST(LogExportFormatTest, ManifestLineCountsAndTimeRange) {
  CollectedLogSource none;
  EXPECT_EQ(manifest_line("core.log", none), "core.log: 0 files, no entries");
  none.files_read = 1;
  EXPECT_EQ(manifest_line("core.log", none), "core.log: 1 file, no entries");

  CollectedLogSource one;
  one.files_read = 1;
  one.entries.push_back({"2024-05-01T13:45:09Z", LogSource::App, "t", "INFO", "m"});
  EXPECT_EQ(manifest_line("app.log", one), "app.log: 1 file, 1 entry, 2024-05-01 13:45:09 .. 2024-05-01 13:45:09 UTC");

  CollectedLogSource many;
  many.files_read = 2;
  // First and last are the smallest and largest times, not the first and last in file order.
  many.entries.push_back({"2024-05-02T17:12:45Z", LogSource::App, "t", "INFO", "m"});
  many.entries.push_back({"2024-05-01T08:00:00Z", LogSource::App, "t", "INFO", "m"});
  many.entries.push_back({"2024-05-01T09:00:00Z", LogSource::App, "t", "INFO", "m"});
  EXPECT_EQ(manifest_line("app.log", many),
            "app.log: 2 files, 3 entries, 2024-05-01 08:00:00 .. 2024-05-02 17:12:45 UTC");
}

TEST(LogExportFormatTest, EachLineOfAMultiLineMessageIsRedactedOnItsOwn) {
  ExportRequest request;
  request.app_version = "1.0.0";
  request.exported_at = std::chrono::system_clock::time_point(std::chrono::seconds(1714571109));  // 2024-05-01 13:45:09
  GatheredLogs logs;
  logs.app.files_read = 1;
  logs.app.entries.push_back(
      {"2024-05-01T13:45:09Z", LogSource::App, "t", "ERROR", "open /home/eve/a\r\nfrom /Users/eve/b\nkey?token=x y"});
  // gather_log_files normally fills the merged list; here it is set by hand to match the app
  // entries.
  logs.merged = logs.app.entries;
  std::string const text = build_export_text(request, logs);
  std::string const body = text.substr(text.find("\n\n") + 2);
  EXPECT_EQ(body,
            "[2024-05-01][13:45:09][app][t][ERROR] open /home/<redacted>/a\n"
            "from /Users/<redacted>/b\n"
            "key?token=<redacted> y\n");
  EXPECT_NE(text.find("# exported: 2024-05-01 13:45:09 UTC\n"), std::string::npos);
  EXPECT_NE(text.find("# core: unknown\n"), std::string::npos);
  EXPECT_NE(text.find("# os: linux x86_64\n"), std::string::npos);
}

TEST(LogExportFormatTest, ResultJsonOrder) {
  EXPECT_EQ(to_json(ExportResult{"/tmp/x.txt", 12}).dump(), R"({"path":"/tmp/x.txt","bytes":12})");
}

TEST(LogExportFormatTest, LocalOffsetFollowsTheTimeZone) {
  char const* old = std::getenv("TZ");
  // The copy is needed because setenv may overwrite the storage getenv points into; afterwards old
  // only tells an unset variable from an empty one.
  std::string const saved = old ? old : "";
  auto restore = [&] {
    if (old)
      ::setenv("TZ", saved.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  };
  auto const when = std::chrono::system_clock::time_point(std::chrono::seconds(1714571109));
  ::setenv("TZ", "XST+5:30", 1);  // POSIX form: 5:30 behind UTC
  ::tzset();
  EXPECT_EQ(local_utc_offset_seconds(when), -19800);
  EXPECT_EQ(format_utc_offset(local_utc_offset_seconds(when)), "UTC-05:30");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // A second zone for the same instant shows that the offset follows tzset and is not kept from
  // the first call.
  EXPECT_EQ(local_utc_offset_seconds(when), 0);
  restore();
}

}  // namespace
}  // namespace qc::logs
