// A download whose process is killed half-way (SIGKILL, so nothing is flushed or saved on the
// way out) resumes from its segment map and "tmp" file without fetching what the map records.

#include "core/downloads/downloads.h"
#include "core/downloads/segmented.h"
#include "core/downloads/segments.h"
#include "core/downloads/test_support.h"
#include "utils/digest.h"
#include "utils/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace qc::downloads {
namespace {

using qc::testing::Content;
using qc::testing::generated_sha256;
using testing::read_all;
namespace fs = std::filesystem;

class KilledProcessTest : public testing::DownloadFixture {};

// Runs the download in a child process, kills it at about the half, then resumes inside the test
// process and compares the ranges served with those the map had recorded.
TEST_F(KilledProcessTest, ResumesFromTheMapAfterSigkill) {
  constexpr std::uint64_t SIZE = 8 * 1024 * 1024;
  server.add_file("/big.bin", {Content::generated(SIZE, 91)});
  server.set_rate_per_connection(1024 * 1024);  // 8 connections: about one second in all
  std::string const url = server.url("/big.bin");
  std::string const sha = generated_sha256(91, SIZE);

  // The child's standard output is piped because its progress lines tell the test when to kill it.
  auto child =
      utils::spawn_process({.argv = {QC_DOWNLOAD_RUNNER, "--data", data.string(), "--url", url, "--save", "m/big.bin",
                                     "--size", std::to_string(SIZE), "--sha256", sha, "--min-multi", "65536",
                                     "--segment", "65536", "--progress-ms", "50", "--map-save-ms", "100"},
                            .clear_env = false,
                            .env_remove = {},
                            .env = {},
                            .cwd = std::nullopt,
                            .stdin_mode = utils::Stdio::Null,
                            .stdout_mode = utils::Stdio::Pipe});
  ASSERT_TRUE(child) << child.error().message;
  // release gives the descriptor to the FILE, so the fclose below is what closes it.
  FILE* out = ::fdopen(child->stdout_pipe().release(), "r");
  ASSERT_NE(out, nullptr);
  std::uint64_t seen = 0;
  char line[4096];
  // Ends at half the file or when the child closes its output. At that point 4 MiB remain, about
  // half a second at the limited rate, which leaves time for the kill to land mid-download.
  while (seen < SIZE / 2 && std::fgets(line, sizeof line, out) != nullptr) {
    std::string_view text(line);
    auto const space = text.find(' ');
    if (!text.starts_with("download-") || space == std::string_view::npos) continue;
    // Parsing without exceptions yields a discarded value for a bad or cut-off line, and the
    // object test below skips it.
    auto payload = nlohmann::json::parse(text.substr(space + 1), nullptr, false);
    if (payload.is_object() && payload.contains("transferred")) seen = payload["transferred"].get<std::uint64_t>();
  }
  ASSERT_GE(seen, SIZE / 2) << "the child ended before half of the file arrived";
  ASSERT_TRUE(child->signal(SIGKILL));
  // The files are inspected after the child has been reaped, so nothing is still writing to them.
  auto status = child->wait();
  std::fclose(out);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);

  fs::path const target = data / "m/big.bin";
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(fs::file_size(sibling_path(target, "tmp")), SIZE) << "the partial file keeps its full length";
  EXPECT_EQ(read_all(sibling_path(target, "url")), url);
  auto map = load_segment_map(target);
  ASSERT_TRUE(map) << "the map is whole: replaced in one step, never half-written";
  std::uint64_t persisted = 0;
  // The bytes from start up to p are the recorded part: a segment of 0, 40,000 and 65,536 adds
  // 40,000.
  for (auto const& [start, p, end] : map->segments) persisted += p - start;
  // Both bounds are needed for a meaningful resume: something to skip and something left to fetch.
  EXPECT_GT(persisted, 0u);
  EXPECT_LT(persisted, SIZE);

  // Drops the child's requests, so the overlap below is measured on the resumed run alone.
  server.reset_log();
  services.tuning = testing::small_tuning();
  services.tuning.segment_size = 65536;
  auto i = item("/big.bin", "m/big.bin");
  i.size = SIZE;
  i.sha256 = sha;
  auto resumed = run({i}, "again");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(utils::sha256_hex(read_all(target)), sha);
  std::uint64_t again = 0;
  for (auto const& r : server.requests()) {
    for (auto const& [start, p, end] : map->segments) {
      // Intersects the bytes a request delivered with the recorded part of a segment. A request
      // from 30,000 that sent 20,000 bytes against a recorded 0 to 40,000 overlaps by 10,000; one
      // starting at 40,000 does not overlap.
      std::uint64_t const a = std::max(r.first, start);
      std::uint64_t const b = std::min(r.first + r.body_bytes, p);
      if (b > a) again += b - a;
    }
  }
  EXPECT_EQ(again, 0u) << "bytes the map records were fetched again";
  if (again) {
    for (auto const& [start, p, end] : map->segments) std::cerr << "seg " << start << " " << p << " " << end << "\n";
    for (auto const& r : server.requests()) std::cerr << "req " << r.range.value_or("-") << " " << r.body_bytes << "\n";
    for (auto const& l : log.lines()) std::cerr << l << "\n";
  }
  // The resumed run must report the same total as the map read after the kill, which shows that it
  // started from that map.
  EXPECT_TRUE(log.contains(fmt::format("({} of {} bytes already on disk)", persisted, SIZE)));
}

// The map follows the bytes on disk, not the clock: with the coordinator's timed rewrite out of
// reach, every connection stalled three quarters into its range, the map on disk still records
// all but the last rewrite step and the workers' buffers, which is what a kill would cost.
TEST_F(KilledProcessTest, TheMapKeepsUpWithTheBytesOnDisk) {
  // 16 MiB in segments of 2 MiB makes eight ranges, matching the eight stalled connections awaited
  // below.
  constexpr std::uint64_t SIZE = 16 * 1024 * 1024;
  constexpr std::uint64_t kSentPerConnection = 1536 * 1024;  // of 2 MiB
  server.add_file("/fast.bin", {Content::generated(SIZE, 7)});
  server.add_fault("/fast.bin", {.match = qc::testing::Fault::Match::Get, .stall_after = kSentPerConnection});
  services.tuning = testing::small_tuning();
  services.tuning.segment_size = 2 * 1024 * 1024;
  services.tuning.map_save_interval = std::chrono::hours(1);
  services.tuning.progress_interval = std::chrono::hours(1);
  auto i = item("/fast.bin", "m/fast.bin");
  i.size = SIZE;
  auto running = start({i});
  ASSERT_TRUE(server.wait_for_stalled(8)) << "every connection reaches its stall";

  fs::path const target = data / "m/fast.bin";
  // Eight times 1.5 MiB, so 12 MiB have been sent when every connection has stalled.
  std::uint64_t const sent = 8 * kSentPerConnection;
  // Allows for one rewrite step of the map plus 256 KiB for each of the eight connections, 2 MiB
  // together.
  std::uint64_t const at_most_lost = map_save_bytes(services.tuning, SIZE) + 8 * 256 * 1024;
  std::uint64_t recorded = 0;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls because the workers may still be writing when the stalls are reported. Adding the
  // allowance to the recorded side avoids an unsigned subtraction that could wrap.
  while (recorded + at_most_lost < sent && std::chrono::steady_clock::now() < deadline) {
    if (auto map = load_segment_map(target)) {
      recorded = 0;
      for (auto const& [start, p, end] : map->segments) recorded += p - start;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The stalls are lifted before the join, since the download cannot finish while its connections
  // are held.
  server.release_stalls();
  running->thread.join();
  EXPECT_TRUE(running->result) << running->result.error();
  EXPECT_GE(recorded + at_most_lost, sent) << "the map recorded " << recorded << " of " << sent << " bytes on disk";
  EXPECT_EQ(fs::file_size(target), SIZE);
}

}  // namespace
}  // namespace qc::downloads
