// The log export against real files: the golden export of a fixture data folder, and how the
// target is replaced.
//
// Rebaseline the golden file after a deliberate change of the format with
//   QC_REBASELINE=1 ctest -R LogExportGolden

#include "core/logs/log_export.h"
#include "core/logs/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qc::logs {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

fs::path testdata() { return fs::path(QC_TEST_SOURCE_DIR) / "testdata" / "export"; }

// Seconds count from the Unix epoch, so the export time in the header is fixed and does not depend
// on when the test runs.
std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Repeats the name pattern of write_export_file and has to change with it. The export runs in this
// process, so getpid gives the same number on both sides. With the pattern out of step, the checks
// that no partial file is left would pass without testing anything.
std::string partial_name(std::string_view name) {
  return "." + std::string(name) + "." + std::to_string(::getpid()) + ".partial";
}

// Runs the whole path from lock file to written text on a temporary copy of the fixture data.
TEST(LogExportGoldenTest, FixtureDataFolderExportsAsExpected) {
  TempDir dir;
  fs::path const data = dir.path() / "data";
  fs::copy(testdata() / "data", data, fs::copy_options::recursive);

  ExportRequest request;
  request.data_folder = data;
  request.app_version = "1.2.3";
  request.core_version = core_version_from_lock(data);
  request.exported_at = at(1714645230);  // 2024-05-02 10:20:30 UTC
  // Minus 19800 seconds, which the header shows as UTC-05:30. Only the timezone line uses it; the
  // entry times are not shifted.
  request.utc_offset_seconds = -(5 * 3600 + 30 * 60);
  request.target = dir.path() / "out" / "logs.txt";
  // write_export_file does not create folders, so the parent has to exist first.
  fs::create_directories(request.target.parent_path());

  auto const result = export_logs_bundle(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  std::string const written = read_text(request.target);
  EXPECT_EQ(result->path, request.target.string());
  EXPECT_EQ(result->bytes, written.size());
  // The skip ends the test here, so the golden comparison and the search for secrets do not run on
  // a rebaselining pass; it takes another run without the variable to make them.
  if (std::getenv("QC_REBASELINE")) {
    std::ofstream(testdata() / "expected.txt", std::ios::binary) << written;
    GTEST_SKIP() << "golden file rewritten";
  }
  EXPECT_EQ(written, read_text(testdata() / "expected.txt"));
  // Nothing secret from the fixture reaches the file.
  for (std::string_view secret :
       {"alice", "bob", "hunter2", "carol", "dave", "abc123", "sk-live-42", "hf_AbCdEf123", "zzz"})
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(fs::exists(request.target.parent_path() / partial_name("logs.txt")));
}

// A data folder that does not exist is no error: the export succeeds with both logs counted as 0
// files. core_version stays unset, hence "unknown", and the default offset of 0 gives UTC+00:00.
TEST(LogExportTest, NoLogsGiveTheHeaderAlone) {
  TempDir dir;
  ExportRequest request;
  request.data_folder = dir.path() / "missing";
  request.app_version = "0.1.0";
  request.exported_at = at(1714571109);
  request.target = dir.path() / "logs.txt";
  auto const result = export_logs_bundle(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  std::string const expected =
      "# Quorix Chat logs\n"
      "# app: 0.1.0\n"
      "# core: unknown\n"
      "# os: linux x86_64\n"
      "# exported: 2024-05-01 13:45:09 UTC\n"
      "# timezone: UTC (local UTC+00:00)\n"
      "# app.log: 0 files, no entries\n"
      "# core.log: 0 files, no entries\n"
      "\n";
  EXPECT_EQ(read_text(request.target), expected);
  EXPECT_EQ(result->bytes, expected.size());
}

// The first run meets an older target and a stale partial file of the same name. O_TRUNC empties
// the partial and the rename swaps the target as a whole, so no old text can show through. The
// second run reads a changed log, to show that nothing is kept or appended between exports.
TEST(LogExportTest, ExportingTwiceReplacesTheFileAndAStalePartialFileIsOverwritten) {
  TempDir dir;
  fs::path const data = dir.path() / "data";
  write_text(data / "logs" / "app.log", "[2024-05-01][10:00:00][t][INFO] first\n");
  ExportRequest request;
  request.data_folder = data;
  request.exported_at = at(1714571109);
  request.target = dir.path() / "logs.txt";
  write_text(request.target, "an older export, much longer than the new one will be .............................");
  write_text(dir.path() / partial_name("logs.txt"), "left behind by a crash");

  ASSERT_TRUE(export_logs_bundle(request).has_value());
  std::string const first = read_text(request.target);
  // The "] " before the message closes the level's bracket, so the match is an entry line and not
  // a chance word.
  EXPECT_NE(first.find("] first\n"), std::string::npos);
  EXPECT_EQ(first.find("older export"), std::string::npos);

  write_text(data / "logs" / "app.log", "[2024-05-01][10:00:00][t][INFO] second\n");
  ASSERT_TRUE(export_logs_bundle(request).has_value());
  std::string const second = read_text(request.target);
  EXPECT_NE(second.find("] second\n"), std::string::npos);
  EXPECT_EQ(second.find("] first"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / partial_name("logs.txt")));
}

// The table's cases fail at two places: the missing folder when the partial file is opened, the
// other two in file_name_of, before anything is opened for writing. Their messages are compared
// whole, path included.
TEST(LogExportTest, FailuresLeaveNothingBehindAndTheOldTargetUntouched) {
  TempDir dir;
  struct Case {
    std::string_view name;
    fs::path target;
    std::string error;
  };
  fs::path const missing = dir.path() / "no-such-folder" / "logs.txt";
  Case const cases[] = {
      {"folder missing", missing, "could not write " + missing.string() + ": No such file or directory (os error 2)"},
      {"root", "/", "not a file path: /"},
      {"ends in ..", dir.path() / "a" / "..", "not a file path: " + (dir.path() / "a" / "..").string()},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ExportRequest request;
    request.data_folder = dir.path() / "data";
    request.target = c.target;
    auto const result = export_logs_bundle(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // A failed export must not have created the missing folder on its own.
  EXPECT_FALSE(fs::exists(dir.path() / "no-such-folder"));

  // A target that is a folder cannot be replaced: the rename fails, the partial file goes.
  fs::create_directories(dir.path() / "taken" / "logs.txt" / "inside");
  ExportRequest request;
  request.data_folder = dir.path() / "data";
  request.target = dir.path() / "taken" / "logs.txt";
  auto const result = export_logs_bundle(request);
  ASSERT_FALSE(result.has_value());
  // Only the start is compared here, which leaves the system's wording of the error open.
  EXPECT_TRUE(result.error().starts_with("could not write " + request.target.string() + ": ")) << result.error();
  EXPECT_TRUE(fs::exists(dir.path() / "taken" / "logs.txt" / "inside"));
  EXPECT_FALSE(fs::exists(dir.path() / "taken" / partial_name("logs.txt")));
}

// O_NOFOLLOW makes the open fail on the link, so the export ends before any write or rename: the
// linked file keeps its text and no target appears.
TEST(LogExportTest, ALinkPlantedAtThePartialNameIsNeverWrittenThrough) {
  TempDir dir;
  fs::path const victim = dir.path() / "victim.txt";
  write_text(victim, "precious");
  fs::create_symlink(victim, dir.path() / partial_name("logs.txt"));
  ExportRequest request;
  request.data_folder = dir.path() / "data";
  request.target = dir.path() / "logs.txt";
  auto const result = export_logs_bundle(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::exists(request.target));
}

// A bare file name has an empty parent path, which write_export_file replaces with "." so that the
// partial file and the folder flush have a folder to use.
TEST(LogExportTest, ARelativeTargetIsWrittenIntoTheWorkingFolder) {
  TempDir dir;
  fs::path const old = fs::current_path();
  fs::current_path(dir.path());
  ExportRequest request;
  request.data_folder = dir.path() / "data";
  request.target = "plain.txt";
  auto const result = export_logs_bundle(request);
  // The working folder belongs to the whole process. It is restored before the assertions, since a
  // failed ASSERT returns at once and would leave later tests in the temporary folder.
  fs::current_path(old);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The path comes back as it was requested, without the "." used inside.
  EXPECT_EQ(result->path, "plain.txt");
  EXPECT_TRUE(fs::exists(dir.path() / "plain.txt"));
}

// A record counts as a whole: one bad member gives no version even where the version itself is
// fine. The refusals of a repeated key and of trailing text have to come from the JSON parser, as
// core_version_from_lock has no check of its own for them.
TEST(LogExportTest, CoreVersionComesOnlyFromAValidLockRecord) {
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> version;
  };
  // Leaves out the three optional members and uses port 0, so it also shows that both are
  // accepted.
  std::string const valid =
      R"({"instance_id":"i","pid":1,"protocol":2,"version":"0.21.2","control_host":"127.0.0.1","control_port":0,"state":"starting"})";
  Case const cases[] = {
      {"valid", valid, "0.21.2"},
      {"optional members null",
       R"({"instance_id":"i","owner_scope":null,"pid":1,"protocol":2,"version":"9","control_host":"h","control_port":1,"state":"ready","extra":[1]})",
       "9"},
      {"no file", std::nullopt, std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"version missing", R"({"instance_id":"i","pid":1,"protocol":2,"control_host":"h","control_port":1,"state":"s"})",
       std::nullopt},
      {"version not text",
       R"({"instance_id":"i","pid":1,"protocol":2,"version":2,"control_host":"h","control_port":1,"state":"s"})",
       std::nullopt},
      {"pid negative",
       R"({"instance_id":"i","pid":-1,"protocol":2,"version":"1","control_host":"h","control_port":1,"state":"s"})",
       std::nullopt},
      {"port too large",
       R"({"instance_id":"i","pid":1,"protocol":2,"version":"1","control_host":"h","control_port":70000,"state":"s"})",
       std::nullopt},
      {"key given twice",
       R"({"instance_id":"i","pid":1,"protocol":2,"version":"1","version":"2","control_host":"h","control_port":1,"state":"s"})",
       std::nullopt},
      {"trailing text", valid + " x", std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case matters: "no file" writes nothing and would otherwise find the
    // record of the case before it.
    TempDir dir;
    if (c.content) write_text(dir.path() / "quorix-core" / "instance.lock", *c.content);
    EXPECT_EQ(core_version_from_lock(dir.path()), c.version);
  }
}

}  // namespace
}  // namespace qc::logs
