// Failure paths of the download engine on an injected clock, so that 30-second time-outs and
// 16-second back-offs pass at once: dropped connections retried on their schedule, a resume
// answered with 200, a stalled read, a remote file that changed, and the size probes.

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
using namespace std::chrono_literals;

// Tests script faults on a file server, run the download on a thread of its own and move a
// hand-driven clock, so a back-off passes only when a test advances it. The usual order is to wait
// until the worker sleeps, advance the clock, then wait for the request that follows; time
// advanced before the sleep is pending would not count towards it. The clock sits in a base class
// of its own because bases are built in declaration order: it exists before the fixture takes its
// address and is destroyed after it.
struct FakeClockHolder {
  utils::FakeClock fake;
};

class FaultTest : public FakeClockHolder, public testing::DownloadFixture {
 protected:
  FaultTest() : DownloadFixture(&fake) {}

  // Waits until the n-th "retrying" stage has been sent and its back-off sleep is pending.
  void wait_for_retry_sleep(std::size_t n) {
    // Counts the stages sent since the test began, so n is cumulative: the third back-off needs
    // three "retrying" events, not one new one.
    ASSERT_TRUE(recorder.wait_until([&](auto const& events) {
      auto const kinds = testing::EventRecorder::stage_kinds_of(events);
      return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "retrying")) >= n;
    })) << "retry "
        << n;
    // The event alone is not enough, because the worker may not have gone to sleep yet when it
    // arrives.
    ASSERT_TRUE(fake.wait_for_sleepers(1));
  }

  // Lets the back-off of the n-th retry pass and checks that it lasts exactly `delay`.
  void pass_retry_delay(std::size_t n, std::chrono::milliseconds delay) {
    wait_for_retry_sleep(n);
    // Taken while the worker sleeps, so the count is stable and the next request to arrive must be
    // the retry.
    std::size_t const before = server.request_count();
    // The delay passes in two steps to pin both edges: for 4000 ms, the sleeper must still be
    // there at 3999 ms and the request must go out at 4000 ms.
    fake.advance(delay - 1ms);
    EXPECT_EQ(fake.sleeper_count(), 1u) << "retry " << n << " went out before its delay of " << delay.count() << " ms";
    EXPECT_EQ(server.request_count(), before);
    fake.advance(1ms);
    EXPECT_TRUE(server.wait_for_requests(before + 1)) << "retry " << n << " did not go out after its delay";
  }

  // Uses the non-throwing overload, so a file that does not exist yet counts as empty and the
  // polling loops can start before the download has created it.
  static std::uint64_t file_size_or_zero(fs::path const& path) {
    std::error_code ec;
    auto const size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
};

TEST_F(FaultTest, DroppedConnectionIsRetriedOnTheScheduleThenGivenUp) {
  // Every response breaks after 10 KiB: less than 1 MiB arrives in all, so the retry count never
  // resets and the sixth failure ends the file.
  constexpr std::uint64_t SIZE = 200 * 1024;
  // The fault has no `times`, so it hits the retries as well. 200 KiB is far more than the 60 KiB
  // that six broken responses deliver, so the file cannot complete by accident.
  server.add_file("/f.bin", {Content::generated(SIZE, 51)});
  server.add_fault("/f.bin", Fault{.drop_after = 10 * 1024});
  auto i = item("/f.bin", "f.bin");
  i.size = SIZE;
  auto running = start({i});
  std::chrono::milliseconds const delays[] = {1000ms, 2000ms, 4000ms, 8000ms, 16000ms};
  for (std::size_t n = 0; n < 5; ++n) pass_retry_delay(n + 1, delays[n]);
  running->thread.join();
  ASSERT_FALSE(running->result);
  // Byte 61440 is 6 x 10240: the first request and its five retries each added 10 KiB to the same
  // partial file.
  EXPECT_TRUE(running->result.error().starts_with("Download failed after 5 retries at byte 61440: "))
      << running->result.error();
  EXPECT_EQ(server.request_count(), 6u);
  auto const stages = recorder.stages();
  ASSERT_EQ(stages.size(), 5u);
  for (std::uint32_t n = 0; n < 5; ++n) {
    EXPECT_EQ(stages[n].dump(), fmt::format(R"({{"kind":"retrying","attempt":{},"maxAttempts":5}})", n + 1));
  }
  EXPECT_EQ(log.matching("Retry 5/5 after 16000ms").size(), 1u);
  EXPECT_EQ(file_size_or_zero(sibling_path(data / "f.bin", "tmp")), 61440u) << "the partial file stays for a resume";
  auto const requests = server.requests();
  // Starts at 1 because request 0 opens the file from its beginning. Request n follows n broken
  // responses, so request 3 must ask for "bytes=30720-".
  for (std::size_t n = 1; n < requests.size(); ++n)
    EXPECT_EQ(requests[n].range.value_or(""), fmt::format("bytes={}-", n * 10 * 1024))
        << "reconnects resume at the persisted byte";
}

TEST_F(FaultTest, EveryMebibyteReceivedResetsTheRetryCount) {
  constexpr std::uint64_t SIZE = 8 * 1024 * 1024;
  server.add_file("/f.bin", {Content::generated(SIZE, 52)});
  // Six drops deliver 7200 KiB of the 8192; the 992 KiB left are below the drop point, so the
  // seventh response runs to its end.
  server.add_fault("/f.bin", Fault{.drop_after = 1200 * 1024});
  auto i = item("/f.bin", "f.bin");
  i.size = SIZE;
  i.sha256 = generated_sha256(52, SIZE);
  auto running = start({i});
  // Seven breaks, each after more than 1 MiB: every retry is a first retry again.
  for (std::size_t n = 1; n <= 6; ++n) pass_retry_delay(n, 1000ms);
  running->thread.join();
  ASSERT_TRUE(running->result) << running->result.error();
  EXPECT_EQ(utils::sha256_hex(read_all(data / "f.bin")), *i.sha256);
  // With a count that did not reset, the attempts would climb from 1 to 6 and the delays would
  // double, which the 1000 ms checks above would also catch.
  for (auto const& stage : recorder.stages()) EXPECT_EQ(stage["attempt"], 1);
}

TEST_F(FaultTest, ResumeAnsweredWith200RestartsFromByteZero) {
  constexpr std::uint64_t SIZE = 100 * 1024;
  server.add_file("/f.bin", {Content::generated(SIZE, 53)});
  // The two faults fire in turn, once each: the first breaks the opening request at 30 KiB, the
  // second answers the resume with the whole file. The third request meets neither and gets a
  // normal reply.
  server.add_fault("/f.bin", Fault{.match = Fault::Match::Unranged, .times = 1, .drop_after = 30 * 1024});
  server.add_fault("/f.bin", Fault{.match = Fault::Match::Resumed, .times = 1, .ignore_range = true});
  auto i = item("/f.bin", "f.bin");
  i.size = SIZE;
  i.sha256 = generated_sha256(53, SIZE);
  auto running = start({i});
  wait_for_retry_sleep(1);
  fake.advance(1s);
  running->thread.join();
  ASSERT_TRUE(running->result) << running->result.error();
  // Appending the 200 body to the 30 KiB on disk would give a file of the wrong length and
  // content, so this shows that the old bytes were discarded.
  EXPECT_TRUE(testing::has_generated_content(data / "f.bin", 53, SIZE));
  EXPECT_TRUE(log.contains("restarted from byte 0"));
  auto const requests = server.requests();
  ASSERT_EQ(requests.size(), 3u) << "broken start, refused resume, whole file again";
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_FALSE(requests[2].range.has_value());
}

TEST_F(FaultTest, StalledReadEmitsStalledThenTimesOutAndResumes) {
  constexpr std::uint64_t SIZE = 64 * 1024;
  server.add_file("/f.bin", {Content::generated(SIZE, 54)});
  server.add_fault("/f.bin", Fault{.times = 1, .stall_after = 16 * 1024});
  auto i = item("/f.bin", "f.bin");
  i.size = SIZE;
  auto running = start({i});
  ASSERT_TRUE(server.wait_for_stalled(1));
  fs::path const tmp = sibling_path(data / "f.bin", "tmp");
  // The worker writes in real time although its time-outs run on the fake clock, so the file is
  // polled for up to about 60 real seconds.
  for (int k = 0; k < 6000 && file_size_or_zero(tmp) < 16 * 1024; ++k) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(file_size_or_zero(tmp), 16u * 1024);
  // The clock may move only once the next read is waiting on it; the 10 s and 20 s below then add
  // up to the 30 s time-out counted from the start of that wait.
  ASSERT_TRUE(fake.wait_for_waiters(1)) << "the next read waits";
  fake.advance(10s);
  EXPECT_EQ(recorder.stage_kinds(), std::vector<std::string>{"stalled"});
  fake.advance(20s);
  wait_for_retry_sleep(1);
  EXPECT_TRUE(log.contains("Stream error at byte 16384 for '" + i.url +
                           "': read timed out: no data received for 30s. Retry 1/5 after 1000ms"));
  fake.advance(1s);
  running->thread.join();
  // The server holds the first response open until here. The download did not need it, since the
  // resumed request, which the one-time fault no longer hits, brought the rest.
  server.release_stalls();
  ASSERT_TRUE(running->result) << running->result.error();
  EXPECT_TRUE(testing::has_generated_content(data / "f.bin", 54, SIZE));
  EXPECT_EQ(recorder.stage_kinds(), (std::vector<std::string>{"stalled", "retrying"}));
  EXPECT_EQ(server.requests().back().range.value_or(""), "bytes=16384-");
}

TEST_F(FaultTest, ChangedRemoteFileIsDetectedAndThePartialFileKept) {
  constexpr std::uint64_t SIZE = 100 * 1024;
  // Two versions of one path: the first is served until `set_version` picks index 1. They differ
  // by 5 bytes in length, and that difference is what the resume has to notice.
  server.add_file("/f.bin", {Content::generated(SIZE, 55), Content::generated(SIZE + 5, 56)});
  server.add_fault("/f.bin", Fault{.times = 1, .stall_after = 24 * 1024});
  auto i = item("/f.bin", "f.bin");
  i.size = SIZE;
  auto running = start({i});
  ASSERT_TRUE(server.wait_for_stalled(1));
  fs::path const tmp = sibling_path(data / "f.bin", "tmp");
  // Makes no assertion of its own: the exact size is checked after the cancel, when the worker has
  // ended and nothing writes to the file any more.
  for (int k = 0; k < 6000 && file_size_or_zero(tmp) < 24 * 1024; ++k) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cancel_download_task(services, "t1"));
  running->thread.join();
  server.release_stalls();
  ASSERT_EQ(running->result.error(), "Download cancelled");
  EXPECT_EQ(file_size_or_zero(tmp), 24u * 1024) << "the cancel writes out the buffer";

  server.set_version("/f.bin", 1);
  // This call blocks the test's thread, so nobody could advance the clock. The size mismatch must
  // therefore end the task without entering a back-off.
  auto resumed = run({i});
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), fmt::format("Remote file changed: expected {} bytes, server reports {} bytes. Partial "
                                         "download was kept. Refresh the model catalog and retry.",
                                         SIZE, SIZE + 5));
  EXPECT_EQ(file_size_or_zero(tmp), 24u * 1024);
  EXPECT_FALSE(fs::exists(data / "f.bin"));
}

TEST_F(FaultTest, CancelDuringABackOffEndsAtOnceKeepingTheSideFiles) {
  server.add_file("/f.bin", {Content::generated(50'000, 57)});
  server.add_fault("/f.bin", Fault{.drop_after = 1000});
  auto i = item("/f.bin", "f.bin");
  i.size = 50'000;
  auto running = start({i});
  wait_for_retry_sleep(1);
  fake.advance(1s);
  wait_for_retry_sleep(2);
  fake.advance(2s);
  wait_for_retry_sleep(3);
  fake.advance(4s);
  // The clock is not advanced again, so the join below can return only if the cancel itself wakes
  // the sleeping worker.
  wait_for_retry_sleep(4);  // now in the 8 s back-off
  ASSERT_TRUE(cancel_download_task(services, "t1"));
  running->thread.join();
  EXPECT_EQ(running->result.error(), "Download cancelled");
  EXPECT_TRUE(fs::exists(sibling_path(data / "f.bin", "tmp")));
  EXPECT_EQ(read_all(sibling_path(data / "f.bin", "url")), i.url);
  // The opening request and the retries after 1, 2 and 4 s; the one due after 8 s must not go out.
  EXPECT_EQ(server.request_count(), 4u);
}

// --- Size probes -------------------------------------------------------------------------------

TEST_F(FaultTest, ProbeRetriesServerErrorsOnTheScheduleThenUsesTheSize) {
  // The item carries no size, which is what makes the task probe for it first. The fault fails
  // five HEAD requests, so the sixth, the last attempt allowed, returns the 3000 bytes.
  server.add_file("/f.bin", {Content::generated(3000, 58)});
  server.add_fault("/f.bin", Fault{.match = Fault::Match::Head, .times = 5, .status = 503});
  auto running = start({item("/f.bin", "f.bin")});
  std::chrono::milliseconds const delays[] = {1000ms, 2000ms, 4000ms, 8000ms, 16000ms};
  for (std::size_t n = 0; n < 5; ++n) pass_retry_delay(n + 1, delays[n]);
  running->thread.join();
  ASSERT_TRUE(running->result) << running->result.error();
  auto const requests = server.requests();
  ASSERT_EQ(requests.size(), 7u) << "six probes, then the download";
  EXPECT_EQ(recorder.stages().front().dump(), R"({"kind":"connecting","attempt":0,"maxAttempts":5})");
  EXPECT_TRUE(log.contains("Preflight HEAD for '" + server.url("/f.bin") +
                           "' failed: HTTP status 503 Service Unavailable. Retry 5/5 after 16000ms"));
  EXPECT_TRUE(log.contains("Total download size: 3000"));
}

TEST_F(FaultTest, ProbeRefusedOrWithoutLengthLeavesTheSizeUnknown) {
  server.add_file("/a.bin", {Content::generated(3000, 59)});
  server.add_file("/b.bin", {Content::generated(4000, 60)});
  server.add_fault("/a.bin", Fault{.match = Fault::Match::Head, .status = 403});
  server.add_fault("/b.bin", Fault{.match = Fault::Match::Head, .no_content_length = true});
  // As this call also blocks on the fake clock, a retried probe would hang here instead of merely
  // adding a request.
  auto result = run({item("/a.bin", "a.bin"), item("/b.bin", "b.bin")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(log.contains("Continuing with unknown size"));
  EXPECT_TRUE(log.contains("Total download size: 0"));
  // An unknown size adds nothing to the total, so it stays 0 while the bytes received still add
  // up: 3000 + 4000.
  EXPECT_EQ(recorder.progress().back().dump(), R"({"transferred":7000,"total":0})");
  EXPECT_EQ(server.request_count(), 4u) << "one probe each, no retry";
}

TEST_F(FaultTest, SizeZeroIsProbedButStillComparedByTheVerification) {
  server.add_file("/a.bin", {Content::generated(3000, 61)});
  auto a = item("/a.bin", "m/a.bin");
  a.size = 0;
  auto result = run({a});
  ASSERT_FALSE(result);
  // The probed 3000 bytes feed only the progress total; the verification still compares against
  // the 0 that the item carries, so a size of 0 is not the same as no size.
  EXPECT_EQ(result.error(), "Size verification failed. Expected 0 bytes but got 3000 bytes.");
  EXPECT_EQ(server.requests().front().method, "HEAD") << "a size of 0 is probed like an absent one";
  EXPECT_TRUE(log.contains("Total download size: 3000"));
}

}  // namespace
}  // namespace qc::downloads
