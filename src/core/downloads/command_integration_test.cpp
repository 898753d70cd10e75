// The download command's orchestration: task registration and supersession, the order in which
// results are reported, stopping the rest of a task when one file fails, one task at a time per
// destination, the preflight guards, and request headers and proxy secrets.

#include "core/downloads/downloads.h"
#include "core/downloads/segments.h"
#include "core/downloads/test_support.h"
#include "utils/digest.h"

#include <gtest/gtest.h>

namespace qc::downloads {
namespace {

using qc::testing::Content;
using qc::testing::Fault;
using qc::testing::generated_bytes;
using qc::testing::generated_sha256;
using testing::read_all;
namespace fs = std::filesystem;

class CommandTest : public testing::DownloadFixture {};

TEST_F(CommandTest, TaskWithoutItemsSendsOneFinalEvent) {
  auto result = run({});
  ASSERT_TRUE(result) << result.error();
  auto const events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "download-t1");
  EXPECT_EQ(events[0].payload.dump(), R"({"transferred":0,"total":0})");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CommandTest, SecondTaskWithTheSameIdSupersedesTheFirst) {
  server.add_file("/slow.bin", {Content::generated(50'000, 81)});
  server.add_fault("/slow.bin", Fault{.times = 1, .stall_after = 1000});
  auto i = item("/slow.bin", "slow.bin");
  i.size = 50'000;
  auto first = start({i}, "same");
  ASSERT_TRUE(server.wait_for_stalled(1));
  auto second = run({i}, "same");
  first->thread.join();
  server.release_stalls();
  ASSERT_TRUE(second) << second.error();
  ASSERT_FALSE(first->result);
  EXPECT_EQ(first->result.error(), "Download cancelled");
  EXPECT_TRUE(log.contains("Cancelling existing download task: same"));
  EXPECT_TRUE(
      log.contains("Download task same was superseded by a newer task for the same id; leaving its files alone"));
  EXPECT_FALSE(log.contains("keeping partial and finished files"));
  EXPECT_TRUE(testing::has_generated_content(data / "slow.bin", 81, 50'000));
  EXPECT_EQ(registry.count(), 0u);
}

TEST_F(CommandTest, CancellingAnUnknownTaskIsAnError) {
  auto result = cancel_download_task(services, "nope");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No download task: nope");
}

TEST_F(CommandTest, AFailingItemStopsTheOthersAndReportsInItemOrder) {
  // Item 0 is fine, item 1 is missing on the server, item 2 stalls: the command answers item 1's
  // error and does not leave item 2 running behind it.
  server.add_file("/a.bin", {Content::generated(10'000, 82)});
  server.add_file("/c.bin", {Content::generated(50'000, 83)});
  server.add_fault("/c.bin", Fault{.stall_after = 1000});
  auto a = item("/a.bin", "m/a.bin");  // no size or digest: nothing to verify
  // Item 1's "not found" comes once item 2 has stalled and has its partial file, so that there is
  // a partial file to keep. (The server's stall alone came before the client had opened the file
  // when the machine was busy.)
  auto const partial = sibling_path(data / "m/c.bin", "tmp");
  server.add_file("/b.bin", {Content::generated(10, 84)});
  server.add_fault("/b.bin", Fault{.match = Fault::Match::Get,
                                   .status = 404,
                                   .body = "not found",
                                   .status_after_stalled = 1,
                                   .status_when = [&] { return fs::exists(partial); }});
  auto b = item("/b.bin", "m/b.bin");
  b.size = 10;
  auto c = item("/c.bin", "m/c.bin");
  c.size = 50'000;
  auto result = run({a, b, c});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to download: HTTP status 404 Not Found, not found");
  EXPECT_TRUE(testing::has_generated_content(data / "m/a.bin", 82, 10'000)) << "the earlier item finished";
  EXPECT_TRUE(fs::exists(partial)) << "the stopped item keeps its partial file";
  // The answer comes only once every file task has ended: nothing of the task stays registered
  // and the stalled item never takes its final name. (Whether its cancel finds it streaming or
  // still waiting for the response head depends on scheduling, so the log line is not asserted.)
  EXPECT_EQ(registry.count(), 0u);
  EXPECT_FALSE(fs::exists(data / "m/c.bin"));
  server.release_stalls();
}

TEST_F(CommandTest, TwoTasksForOneDestinationRunOneAfterTheOther) {
  server.add_file("/f.bin", {Content::generated(60'000, 84)});
  server.add_fault("/f.bin", Fault{.times = 1, .stall_after = 1000});
  auto i = item("/f.bin", "f.bin");
  i.size = 60'000;
  i.sha256 = generated_sha256(84, 60'000);
  auto first = start({i}, "one");
  ASSERT_TRUE(server.wait_for_stalled(1));
  auto second = start({i}, "two");
  // The second waits for the destination while the first holds it.
  ASSERT_TRUE(log.wait_for("Start download task: two"));
  EXPECT_EQ(server.request_count(), 1u);
  server.release_stalls();
  first->thread.join();
  second->thread.join();
  ASSERT_TRUE(first->result) << first->result.error();
  ASSERT_TRUE(second->result) << second->result.error();
  EXPECT_EQ(server.request_count(), 1u) << "the second found the file complete by its hash";
  EXPECT_TRUE(log.contains("is already complete on disk (60000 bytes); not downloading it again"));
  EXPECT_EQ(PathLock::table_size_for_testing(), 0u);
}

TEST_F(CommandTest, CompleteFileWithItsHashIsNeitherFetchedNorVerifiedAgain) {
  auto i = item("/f.bin", "m/f.bin");
  i.size = 5000;
  i.sha256 = generated_sha256(85, 5000);
  testing::write_all(data / "m/f.bin", generated_bytes(85, 0, 5000));
  auto result = run({i});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(server.request_count(), 0u);
  for (auto const& e : recorder.events()) EXPECT_NE(e.name, "onModelValidationStarted");
  EXPECT_EQ(recorder.progress().back().dump(), R"({"transferred":5000,"total":5000})");
}

TEST_F(CommandTest, HubFileWithoutChecksumIsFetchedAgain) {
  server.add_file("/f.bin", {Content::generated(5000, 86)});
  services.hub.url_prefixes = {server.url("/"), ""};
  auto i = item("/f.bin", "f.bin");
  i.size = 5000;
  testing::write_all(data / "f.bin", std::string(5000, 'x'));
  auto result = run({i});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(testing::has_generated_content(data / "f.bin", 86, 5000));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(CommandTest, DestinationsOutsideTheDataFolderNeedTheCoresModelsRoot) {
  server.add_file("/f.bin", {Content::generated(100, 87)});
  auto outside = item("/f.bin", "../other/f.bin");
  outside.size = 100;
  auto refused = run({outside});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("Path {} is outside of Velmo data folder {}",
                                         (data / "../other/f.bin").string(), data.string()));
  EXPECT_FALSE(fs::exists(dir.path() / "other"));

  int asked = 0;
  services.core_model_root = [&]() -> std::optional<CoreModelLocation> {
    ++asked;
    return CoreModelLocation{dir.path() / "other", std::nullopt};
  };
  auto allowed = run({outside, outside});
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(asked, 1) << "the core is asked once per task";
  EXPECT_TRUE(testing::has_generated_content(dir.path() / "other/f.bin", 87, 100));
}

TEST_F(CommandTest, FreeSpaceReportedByTheCoreIsChecked) {
  auto outside = item("/f.bin", (dir.path() / "models/f.bin").string());
  outside.size = 10'000'000;
  services.core_model_root = [&]() -> std::optional<CoreModelLocation> {
    return CoreModelLocation{dir.path() / "models", 1000};
  };
  auto result = run({outside});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Error: [disk_full] Not enough free disk space: 522 MB needed, 1 MB available (required 546870912 bytes, "
            "free 1000 bytes)");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CommandTest, HeadersWithLineBreaksAreRefusedBeforeAnyRequest) {
  server.add_file("/f.bin", {Content::generated(100, 88)});
  struct Case {
    std::string_view name;
    std::string header;
    std::string value;
    std::string_view error;
  };
  Case const cases[] = {
      {"CR LF in a value", "X-Token", "a\r\nX-Injected: 1", "Error: failed to parse header value of X-Token"},
      {"LF in a value", "X-Token", "a\nb", "Error: failed to parse header value of X-Token"},
      {"space in a name", "X Token", "a", "Error: invalid HTTP header name"},
      {"colon in a name", "X:Token", "a", "Error: invalid HTTP header name"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = download_files(services, {item("/f.bin", "f.bin")}, "h", {{c.header, c.value}}, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(data / "f.bin"));

  auto sent = download_files(services, {item("/f.bin", "f.bin")}, "h", {{"X-Token", "fine value"}}, false);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(server.requests().front().headers.at("x-token"), "fine value");
}

TEST_F(CommandTest, ProxyCredentialsNeverReachTheLog) {
  auto i = item("/f.bin", "f.bin");
  i.size = 100;
  ProxyConfig proxy;
  proxy.url = "http://urluser:urlsecret@127.0.0.1:1";
  proxy.username = "fielduser";
  proxy.password = "fieldsecret";
  i.proxy = proxy;
  services.tuning.request_timeout = std::chrono::seconds(5);
  auto running = start({i});
  ASSERT_TRUE(log.wait_for("Using proxy http://127.0.0.1:1/ for URL"));
  ASSERT_TRUE(cancel_download_task(services, "t1"));
  running->thread.join();
  for (auto const& line : log.lines()) {
    EXPECT_EQ(line.find("urlsecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("fieldsecret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qc::downloads
