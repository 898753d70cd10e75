// The download command against a real loopback file server: fresh downloads over one and over
// eight connections, resuming after a cancellation, fallbacks when a server stops honouring
// ranges, changed remote files, and verification.

#include "core/downloads/downloads.h"
#include "core/downloads/segments.h"
#include "core/downloads/test_support.h"
#include "utils/digest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <set>

namespace qc::downloads {
namespace {

using qc::testing::Content;
using qc::testing::Fault;
using qc::testing::generated_bytes;
using qc::testing::generated_sha256;
using testing::DownloadFixture;
using testing::read_all;
namespace fs = std::filesystem;

// Runs whole downloads against a local server in real time and judges them from outside: the bytes
// on disk, the requests the server logged, the events sent and the log text. Faults and, for large
// files, a scaled-down tuning are set before the task starts, because the task works from them.
// Tests of an interrupted download either cancel a running one or write its side files by hand,
// then run the same item again. Listing the folder afterwards shows whether a partial file, its
// URL file or its segment map was left behind.
std::set<std::string> names_in(fs::path const& folder) {
  std::set<std::string> names;
  for (auto const& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class DownloadTest : public DownloadFixture {};

TEST_F(DownloadTest, FreshSingleConnectionDownloadLandsVerified) {
  constexpr std::uint64_t SIZE = 40'000;
  server.add_file("/small.bin", {Content::generated(SIZE, 11)});
  auto i = item("/small.bin", "models/m1/small.bin");
  i.sha256 = generated_sha256(11, SIZE);
  i.size = SIZE;
  auto result = run({i});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(testing::has_generated_content(data / "models/m1/small.bin", 11, SIZE));
  EXPECT_EQ(names_in(data / "models/m1"), std::set<std::string>{"small.bin"}) << "no side file may be left";
  auto const requests = server.requests();
  // Exactly one request also shows that a file of this size is not split under the fixture's
  // default tuning.
  ASSERT_EQ(requests.size(), 1u) << "a known size needs no probe";
  EXPECT_FALSE(requests[0].range.has_value());
  auto const progress = recorder.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().dump(), R"({"transferred":40000,"total":40000})");
  auto const events = recorder.events();
  auto validation =
      std::find_if(events.begin(), events.end(), [](auto const& e) { return e.name == "onModelValidationStarted"; });
  ASSERT_NE(validation, events.end());
  EXPECT_EQ(validation->payload.dump(), R"({"modelId":"m1","downloadType":"Model"})");
  // The task must take itself out of the registry when it ends.
  EXPECT_EQ(registry.count(), 0u);
}

TEST_F(DownloadTest, EightConnectionsSplitTheSlowestSegment) {
  // 8 parts of 128 KiB; the first one (the coordinator's own request) is slow, so the others
  // finish first and take over halves of what is left of it. At 40 KiB/s the slow part lasts
  // about 3 s, so that even on a busy machine a connection is free before it ends.
  constexpr std::uint64_t PART = 128 * 1024;
  constexpr std::uint64_t SIZE = 8 * PART;
  server.add_file("/big.bin", {Content::generated(SIZE, 21)});
  // Only the first ranged request is slowed, so a request that later takes over a piece of this
  // part runs at full speed.
  server.add_fault("/big.bin", Fault{.match = Fault::Match::Ranged,
                                     .times = 1,
                                     .pace = qc::testing::Pace{4096, std::chrono::milliseconds(100)}});
  services.tuning = testing::small_tuning();
  auto i = item("/big.bin", "big.bin");
  i.size = SIZE;
  i.sha256 = generated_sha256(21, SIZE);
  auto result = run({i});
  ASSERT_TRUE(result) << result.error();
  // The digest covers the file put together from all connections, so a gap, an overlap or a piece
  // written at the wrong offset would show here.
  EXPECT_EQ(utils::sha256_hex(read_all(data / "big.bin")), *i.sha256);
  EXPECT_EQ(names_in(data), std::set<std::string>{"big.bin"});
  auto const requests = server.requests();
  // A set, because only the offsets matter: the order in which the connections reach the server is
  // not fixed.
  std::set<std::uint64_t> starts;
  for (auto const& r : requests) {
    EXPECT_EQ(r.status, 206) << "every request of a multi-connection download is ranged";
    starts.insert(r.first);
  }
  for (std::uint64_t k = 0; k < 8; ++k) EXPECT_TRUE(starts.count(k * PART)) << "part " << k;
  // Planned parts start at multiples of 131072, so a request that starts strictly between 0 and
  // 131072 can only come from a split of the first part.
  bool const slow_part_split =
      std::any_of(requests.begin(), requests.end(), [](auto const& r) { return r.first > 0 && r.first < PART; });
  EXPECT_TRUE(slow_part_split) << "a finished connection took over part of the slow segment";
  EXPECT_TRUE(log.contains("over up to 8 connections (0 of 1048576 bytes already on disk)"));
}

TEST_F(DownloadTest, ResumeAfterCancelFetchesOnlyWhatIsMissing) {
  constexpr std::uint64_t SIZE = 8 * 64 * 1024;
  server.add_file("/big.bin", {Content::generated(SIZE, 31)});
  // Every connection sends 10 KiB, 10 KiB more 100 ms later (so that its buffer, older than the
  // progress interval by then, is written out), and then stalls: the cancel finds a map with
  // persisted bytes in every segment.
  server.add_fault("/big.bin", Fault{.match = Fault::Match::Ranged,
                                     .times = 8,
                                     .stall_after = 20 * 1024,
                                     .pace = qc::testing::Pace{10 * 1024, std::chrono::milliseconds(100)}});
  services.tuning = testing::small_tuning();
  services.tuning.progress_interval = std::chrono::milliseconds(50);
  auto i = item("/big.bin", "m/big.bin");
  i.size = SIZE;
  i.sha256 = generated_sha256(31, SIZE);
  auto running = start({i});
  ASSERT_TRUE(server.wait_for_stalled(8));
  // A stalled server does not yet mean that the client has written everything. The cancel waits
  // until the progress reports 8 x 20480 = 163840 bytes, otherwise the sum checked below would
  // depend on timing.
  ASSERT_TRUE(recorder.wait_until([&](auto const& events) {
    return std::any_of(events.begin(), events.end(),
                       [](auto const& e) { return e.payload.value("transferred", 0u) == 8u * 20 * 1024; });
  }));
  ASSERT_TRUE(cancel_download_task(services, "t1"));
  running->thread.join();
  ASSERT_FALSE(running->result);
  EXPECT_EQ(running->result.error(), "Download cancelled");
  // Released only after the worker has ended, so no further bytes can reach the partial file
  // before it is examined.
  server.release_stalls();
  fs::path const target = data / "m/big.bin";
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(fs::exists(sibling_path(target, "tmp")));
  EXPECT_EQ(read_all(sibling_path(target, "url")), i.url);
  // Loaded before the second run, because a finished download removes the map, and this copy is
  // what the new requests are compared with.
  auto map = load_segment_map(target);
  ASSERT_TRUE(map);
  std::uint64_t persisted = 0;
  // `p` is the position up to which a segment is on disk, so a segment of 0 to 65536 with `p` at
  // 20480 adds 20480 bytes.
  for (auto const& [start, p, end] : map->segments) persisted += p - start;
  EXPECT_EQ(persisted, 8u * 20 * 1024) << "the map saved at the cancel holds everything written";
  EXPECT_TRUE(log.contains("Download cancelled, keeping partial and finished files for"));

  // Drops the requests of the cancelled run, which rightly fetched these bytes and would count as
  // repeats below.
  server.reset_log();
  auto resumed = run({i});
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(utils::sha256_hex(read_all(target)), *i.sha256);
  std::uint64_t requested_again = 0;
  for (auto const& r : server.requests()) {
    ASSERT_TRUE(r.range);
    std::uint64_t const first = r.first;
    std::uint64_t const last = first + r.body_bytes;  // what the server sent
    // Adds up the overlap of what was sent with what was already held. For a segment held from 0
    // to 20480, a reply starting at 20480 overlaps by nothing, while one starting at 16384 would
    // add 4096.
    for (auto const& [start, p, end] : map->segments)
      if (std::min(last, p) > std::max(first, start)) requested_again += std::min(last, p) - std::max(first, start);
  }
  EXPECT_EQ(requested_again, 0u) << "a resumed download re-fetches nothing it already has";
  EXPECT_EQ(names_in(data / "m"), std::set<std::string>{"big.bin"});
}

TEST_F(DownloadTest, FailedVerificationRemovesTheFileAndItsEmptyFolder) {
  server.add_file("/f.bin", {Content::generated(5000, 41)});
  // No size is given, so the digest alone decides. The item gets a folder of its own so that the
  // removal of the emptied folder can be seen.
  auto i = item("/f.bin", "models/bad/f.bin");
  i.sha256 = std::string(64, '0');
  auto result = run({i});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Hash verification failed. The downloaded file is corrupted or has been tampered with.");
  EXPECT_FALSE(fs::exists(data / "models/bad")) << "the file and its now empty folder are gone";
  EXPECT_TRUE(log.contains("Validation failed (Hash verification failed."));
}

TEST_F(DownloadTest, CorruptDataNeverTakesTheFinalName) {
  // A wrong size reaches verification only through the engine's own checks; a file of the right
  // size with the wrong bytes must not appear under its name, even for a moment.
  server.add_file("/f.bin", {Content::generated(5000, 42)});
  auto i = item("/f.bin", "models/x/f.bin");
  // The digest belongs to seed 43 while the server sends seed 42 at the same length, so only the
  // content is wrong.
  i.sha256 = generated_sha256(43, 5000);
  std::atomic<bool> seen{false};
  std::atomic<bool> done{false};
  // Looks for the final name during the whole run, because a check afterwards would miss a file
  // that was renamed first and deleted once its verification failed.
  std::thread watcher([&] {
    while (!done) {
      if (fs::exists(data / "models/x/f.bin")) seen = true;
      std::this_thread::yield();
    }
  });
  auto result = run({i});
  // The watcher is stopped and joined before the first ASSERT: a failing one returns from the
  // test, and destroying a thread that is still joinable ends the process.
  done = true;
  watcher.join();
  ASSERT_FALSE(result);
  EXPECT_FALSE(seen.load()) << "an unverified file appeared under the final name";
  EXPECT_FALSE(fs::exists(data / "models/x")) << "the file and its side files are gone with their folder";
}

TEST_F(DownloadTest, RangesRefusedMidwayFallBackToOneConnection) {
  constexpr std::uint64_t SIZE = 8 * 64 * 1024;
  server.add_file("/big.bin", {Content::generated(SIZE, 71)});
  // The coordinator's first request and one more are honoured, then the server answers 200.
  server.add_fault("/big.bin", Fault{.match = Fault::Match::Ranged, .skip = 2, .ignore_range = true});
  services.tuning = testing::small_tuning();
  auto i = item("/big.bin", "big.bin");
  i.size = SIZE;
  i.sha256 = generated_sha256(71, SIZE);
  auto result = run({i});
  ASSERT_TRUE(result) << result.error();
  // Matches only if the restart replaced what the ranged requests had already written to their own
  // places in the file.
  EXPECT_EQ(utils::sha256_hex(read_all(data / "big.bin")), *i.sha256);
  // The text stops before the offset because the connection that is refused first, and so its
  // offset, varies from run to run.
  EXPECT_TRUE(
      log.contains("Server stopped honouring ranges for '" + i.url + "' (Server did not accept resume offset "));
  EXPECT_TRUE(log.contains("over one connection from byte 0: Server did not accept resume offset"));
  auto const requests = server.requests();
  // Ranged requests of other connections may still arrive after the restart, so the restart is
  // found among the requests rather than taken to be the last one.
  auto const unranged = std::count_if(requests.begin(), requests.end(),
                                      [](auto const& r) { return r.method == "GET" && !r.range.has_value(); });
  EXPECT_EQ(unranged, 1) << "the file restarts over one unranged request";
  EXPECT_EQ(names_in(data), std::set<std::string>{"big.bin"});
}

TEST_F(DownloadTest, FirstRangedRequestAnswered200GoesOverOneConnection) {
  constexpr std::uint64_t SIZE = 4 * 64 * 1024;
  server.add_file("/big.bin", {Content::generated(SIZE, 72)});
  // Without `skip` or `times` this applies to the very first ranged request, so the server never
  // honours a range at all.
  server.add_fault("/big.bin", Fault{.match = Fault::Match::Ranged, .ignore_range = true});
  services.tuning = testing::small_tuning();
  auto i = item("/big.bin", "big.bin");
  i.size = SIZE;
  auto result = run({i});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(testing::has_generated_content(data / "big.bin", 72, SIZE));
  auto const requests = server.requests();
  // Two requests in all means that the first ranged request went out alone: the other connections
  // open only once the server has shown that it honours ranges.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range.value_or(""), "bytes=0-32767") << "8 parts of 32 KiB";
  EXPECT_FALSE(requests[1].range.has_value());
  // No segment map may remain from the abandoned plan, since a later resume would read it.
  EXPECT_FALSE(fs::exists(parts_path(data / "big.bin")));
}

TEST_F(DownloadTest, SlowConnectionIsRetried) {
  constexpr std::uint64_t SIZE = 8 * 64 * 1024;
  server.add_file("/big.bin", {Content::generated(SIZE, 73)});
  // 1 KiB every 200 ms is far below 64 KiB per (scaled) one-second window, and slow enough that
  // the range stays unfinished past that window however late the other connections split it
  // (at 4 KiB a split that came late on a busy machine could leave less than a window's worth).
  server.add_fault("/big.bin", Fault{.match = Fault::Match::Ranged,
                                     .times = 1,
                                     .pace = qc::testing::Pace{1024, std::chrono::milliseconds(200)}});
  services.tuning = testing::small_tuning();
  // Shortens the window over which the speed is judged to one second, as the "in 1s" in the
  // expected log line shows. The slow connection brings about 5 KiB in that time.
  services.tuning.read_idle_timeout = std::chrono::seconds(1);
  services.tuning.stall_after = std::chrono::milliseconds(500);
  auto i = item("/big.bin", "big.bin");
  i.size = SIZE;
  i.sha256 = generated_sha256(73, SIZE);
  auto result = run({i});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(utils::sha256_hex(read_all(data / "big.bin")), *i.sha256);
  auto const slow = log.matching("connection too slow: ");
  // One match only: the fault is used up by the first request, so the retry of that range runs at
  // full speed and is not dropped again.
  ASSERT_EQ(slow.size(), 1u);
  // The end of the range is left open because other connections may have split it by then, which
  // moves its end.
  EXPECT_NE(slow[0].find("Segment 0-"), std::string::npos) << slow[0];
  EXPECT_NE(slow[0].find("bytes in 1s. Retry 1/5 after 1000ms"), std::string::npos) << slow[0];
}

TEST_F(DownloadTest, PersistedBytesThatStopGrowingEmitOneStalledStage) {
  constexpr std::uint64_t SIZE = 8 * 64 * 1024;
  server.add_file("/big.bin", {Content::generated(SIZE, 74)});
  // All eight connections must stop: while one still wrote bytes, the persisted total would keep
  // growing and no stall would be reported.
  server.add_fault("/big.bin", Fault{.match = Fault::Match::Ranged, .times = 8, .stall_after = 4096});
  services.tuning = testing::small_tuning();
  services.tuning.stall_after = std::chrono::milliseconds(300);
  services.tuning.progress_interval = std::chrono::milliseconds(50);
  auto i = item("/big.bin", "big.bin");
  i.size = SIZE;
  auto running = start({i});
  ASSERT_TRUE(
      recorder.wait_until([](auto const& events) { return !testing::EventRecorder::stages_of(events).empty(); }));
  // Three more stall periods without growth: still the one stage.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // Nothing was retried up to here, so the held responses simply go on and the file completes over
  // them.
  server.release_stalls();
  running->thread.join();
  ASSERT_TRUE(running->result) << running->result.error();
  EXPECT_EQ(recorder.stage_kinds(), std::vector<std::string>{"stalled"});
  // Attempt 0 tells a mere stall from a retry, whose stages count from 1.
  EXPECT_EQ(recorder.stages().front().dump(), R"({"kind":"stalled","attempt":0,"maxAttempts":5})");
}

TEST_F(DownloadTest, FinishedMapGoesStraightToTheRename) {
  constexpr std::uint64_t SIZE = 4 * 64 * 1024;
  server.add_file("/big.bin", {Content::generated(SIZE, 75)});
  services.tuning = testing::small_tuning();
  auto i = item("/big.bin", "big.bin");
  i.size = SIZE;
  fs::path const target = data / "big.bin";
  testing::write_all(sibling_path(target, "tmp"), generated_bytes(75, 0, SIZE));
  testing::write_all(sibling_path(target, "url"), i.url);
  // Both segments have their position at their end (131072 of 131072, then 262144 of 262144), so
  // the map leaves nothing to fetch. The partial file and the URL file above have to agree with
  // it.
  SegmentMap map{1, i.url, SIZE, {{0, SIZE / 2, SIZE / 2}, {SIZE / 2, SIZE, SIZE}}};
  ASSERT_TRUE(save_segment_map(target, map));
  auto result = run({i});
  ASSERT_TRUE(result) << result.error();
  // Not even a probe or a first ranged request may go out when everything is on disk.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(testing::has_generated_content(target, 75, SIZE));
  EXPECT_EQ(names_in(data), std::set<std::string>{"big.bin"});
}

TEST_F(DownloadTest, SingleConnectionPartialBecomesTheFinishedHeadOfThePlan) {
  constexpr std::uint64_t SIZE = 6 * 64 * 1024;
  constexpr std::uint64_t HEAD = 100 * 1024;
  server.add_file("/big.bin", {Content::generated(SIZE, 76)});
  services.tuning = testing::small_tuning();
  auto i = item("/big.bin", "big.bin");
  i.size = SIZE;
  i.sha256 = generated_sha256(76, SIZE);
  fs::path const target = data / "big.bin";
  // Only the partial file and its URL are written, with no segment map: this is the state that a
  // download over one connection leaves behind.
  testing::write_all(sibling_path(target, "tmp"), generated_bytes(76, 0, HEAD));
  testing::write_all(sibling_path(target, "url"), i.url);
  auto result = run({i});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(utils::sha256_hex(read_all(target)), *i.sha256);
  // The plan has to begin at byte 102400 and divide only the remaining 290816 bytes among the
  // connections.
  for (auto const& r : server.requests()) EXPECT_GE(r.first, HEAD) << "the head on disk is not fetched again";
  EXPECT_TRUE(log.contains("(102400 of 393216 bytes already on disk)"));
}

TEST_F(DownloadTest, PartialFileChecksOnOneConnection) {
  // Each case sets up one state of the side files and names the requests it must lead to; the
  // finished file must come out the same in all of them.
  struct Case {
    std::string_view name;
    std::uint64_t tmp_size;
    std::string url_key;  // empty: the item's URL
    std::size_t requests;
    std::string_view first_range;  // "" for an unranged first request
  };
  constexpr std::uint64_t SIZE = 30'000;
  Case const cases[] = {
      {"a partial file resumes where it stops", 10'000, "", 1, "bytes=10000-"},
      {"a complete partial file is only renamed", SIZE, "", 0, ""},
      {"a partial file longer than expected restarts", SIZE + 10, "", 1, ""},
      {"a partial file of another item restarts", 10'000, "another-key", 1, ""},
  };
  server.add_file("/f.bin", {Content::generated(SIZE, 77)});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the request log so that the counts below belong to this case alone.
    server.reset_log();
    fs::path const target = data / "f.bin";
    // Removes the result of the case before, which would otherwise satisfy the content check. In
    // the first case there is nothing to remove, which is not an error.
    fs::remove(target);
    auto i = item("/f.bin", "f.bin");
    i.size = SIZE;
    // The bytes are those of the real file, even where the key names another item. A wrong resume
    // would thus still give the right content, and only the range of the first request tells the
    // two apart.
    testing::write_all(sibling_path(target, "tmp"), generated_bytes(77, 0, c.tmp_size));
    testing::write_all(sibling_path(target, "url"), c.url_key.empty() ? i.url : c.url_key);
    auto result = run({i});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(testing::has_generated_content(target, 77, SIZE));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    // The complete partial file causes no request, so there is no first one to look at.
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].range.value_or(""), c.first_range);
    }
  }
}

}  // namespace
}  // namespace qc::downloads
