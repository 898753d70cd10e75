// The log commands through the real dispatcher of a headless host.

#include "platform/headless/headless.h"
#include "testing/harness/temp_host.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qc::logs {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged, so the size of the result can be compared with the byte
// count that the export reports. A file that cannot be opened reads as an empty string.
std::string slurp(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own started host. A failed start is fatal in SetUp, so the test body is
// skipped, but TearDown still runs and calls stop().
struct LogsHost : ::testing::Test, harness::TempHost {
  fs::path data;

  void SetUp() override {
    ASSERT_EQ(start("qc-logs-host"), "");
    data = tmp / "profile" / "data";
  }
  void TearDown() override { stop(); }
};

TEST_F(LogsHost, ReadsBothLogsAndExportsThemRedacted) {
  QC_LOG_INFO("app_lib::test", "host log line for /home/alice/notes");
  // Flushed so that the line is in app.log before the command and slurp both read it.
  log::flush();
  fs::create_directories(data / "quorix-core" / "logs");
  // The stream is a temporary, destroyed at the end of this statement, so the file is written out
  // and closed before a command reads it.
  std::ofstream(data / "quorix-core" / "logs" / "core.log")
      << "[2000-01-01][00:00:00][engine][INFO] loaded with Authorization: Bearer sk-live-1\n"
      << "  at /home/alice/models/a.gguf\n";

  shell::Answer const raw = call("read_logs");
  ASSERT_FALSE(raw.is_error()) << raw.error_message();
  EXPECT_EQ(raw.json().get<std::string>(), slurp(data / "logs" / "app.log"));
  EXPECT_NE(raw.json().get<std::string>().find("host log line"), std::string::npos);

  shell::Answer const unified = call("read_unified_logs");
  ASSERT_FALSE(unified.is_error()) << unified.error_message();
  ASSERT_TRUE(unified.json().is_array());
  // A lower bound, because the host may log lines of its own; the checks below therefore look only
  // at the first and the last entry.
  ASSERT_GE(unified.json().size(), 2u);
  // The core entry of the year 2000 sorts first; keys in their fixed order.
  EXPECT_EQ(unified.json()[0].dump(),
            R"({"timestamp":"2000-01-01T00:00:00Z","source":"core","target":"engine","level":"INFO",)"
            R"("message":"loaded with Authorization: Bearer sk-live-1\n  at /home/alice/models/a.gguf"})");
  // App lines carry the time of this run, so they sort after the core entry of 2000.
  EXPECT_EQ(unified.json().back()["source"], "app");

  fs::path const target = tmp / "out" / "logs.txt";
  fs::create_directories(target.parent_path());
  shell::Answer const exported = call("export_logs", {{"path", target.string()}});
  ASSERT_FALSE(exported.is_error()) << exported.error_message();
  std::string const file = slurp(target);
  EXPECT_EQ(exported.json().dump(), shell::Json({{"path", target.string()}, {"bytes", file.size()}}).dump());
  // rfind with position 0 can match only at the start of the file, so a result of 0 means "begins
  // with".
  EXPECT_EQ(file.rfind("# Quorix Chat logs\n# app: " QC_APP_VERSION "\n# core: unknown\n# os: linux x86_64\n", 0), 0u);
  // The exported line has the source as an extra bracket before the target, and its token and user
  // folder are replaced, whereas read_unified_logs above gave both unchanged.
  EXPECT_NE(file.find("[2000-01-01][00:00:00][core][engine][INFO] loaded with Authorization: Bearer <redacted>\n"
                      "  at /home/<redacted>/models/a.gguf\n"),
            std::string::npos);
  // Covers both sources: the name stands in the app line as well as in the continuation line of
  // the core entry.
  EXPECT_EQ(file.find("alice"), std::string::npos);
  EXPECT_EQ(file.find("sk-live"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1)
      << "no partial file is left";

  fs::path const nowhere = tmp / "missing" / "logs.txt";
  shell::Answer const failed = call("export_logs", {{"path", nowhere.string()}});
  ASSERT_TRUE(failed.is_error());
  EXPECT_EQ(failed.error_message().rfind("could not write " + nowhere.string() + ": ", 0), 0u)
      << failed.error_message();
  // The failed export must not create the missing parent folder.
  EXPECT_FALSE(fs::exists(tmp / "missing"));

  shell::Answer const no_arg = call("export_logs");
  EXPECT_TRUE(no_arg.is_error());
}

TEST_F(LogsHost, ReadLogsWithoutALogFile) {
  // Flushing before the removal keeps lines logged so far from still waiting to be written when
  // the file is gone.
  log::flush();
  fs::remove(data / "logs" / "app.log");
  shell::Answer const raw = call("read_logs");
  ASSERT_TRUE(raw.is_error());
  EXPECT_EQ(raw.error_message(), "Log file not found");
}

}  // namespace
}  // namespace qc::logs
