/*
 * Pins the disk helpers to exact values: each limit is tried just inside and just past its edge,
 * and user-facing messages are largely compared word for word, so rewording one means changing its
 * test. The pure functions are called directly with literal inputs. The retry loop runs on a
 * worker thread against a fake clock that the test thread advances, which makes its timing exact
 * without real delays. The FAT guard gets lambdas in place of a real volume query, so no FAT drive
 * is needed.
 */
#include "core/downloads/disk.h"

#include "core/downloads/test_support.h"
#include "core/downloads/volume.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qc::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HumanSizeTest, MebibytesBelowOneGibibyteGibibytesAbove) {
  struct Case {
    std::uint64_t bytes;
    std::string_view text;
  };
  // The first two rows show the floor of 1 MB, even for zero bytes. The unit is chosen from the
  // raw byte count before rounding, so one byte under 1 GiB prints as "1024 MB" and not "1.0 GB".
  Case const cases[] = {
      {0, "1 MB"},
      {100, "1 MB"},
      {500ull << 20, "500 MB"},
      {1'073'741'823, "1024 MB"},
      {1'073'741'824, "1.0 GB"},
      {(9ull << 30) / 2, "4.5 GB"},
      {(3ull << 19), "2 MB"},                            // 1.5 MiB: the half rounds to the even 2
      {(5ull << 19), "2 MB"},                            // 2.5 MiB: the half rounds to the even 2
      {(1ull << 30) + (1ull << 28), "1.2 GB"},           // 1.25 GiB: the half rounds to the even 2
      {(1ull << 30) + 3 * (1ull << 28), "1.8 GB"},       // 1.75 GiB: the half rounds to the even 8
      {(1ull << 30) + 3 * (1ull << 30) / 20, "1.1 GB"},  // just below 1.15 GiB: no half, rounds down
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(human_size(c.bytes), c.text);
  }
}

TEST(DiskErrorTest, CodesAndTexts) {
  EXPECT_EQ(coded_disk_error(DiskErrorCode::DiskFull, "M"), "Error: [disk_full] M");
  struct Case {
    int errnum;
    DiskErrorCode code;
  };
  Case const cases[] = {{ENOSPC, DiskErrorCode::DiskFull},       {EDQUOT, DiskErrorCode::DiskFull},
                        {EACCES, DiskErrorCode::DiskPermission}, {EROFS, DiskErrorCode::DiskPermission},
                        {EBUSY, DiskErrorCode::DiskFileLocked},  {ENAMETOOLONG, DiskErrorCode::DiskPathTooLong},
                        {ENOENT, DiskErrorCode::DiskDeviceLost}, {ENODEV, DiskErrorCode::DiskDeviceLost},
                        {EFBIG, DiskErrorCode::DiskFsLimit},     {EIO, DiskErrorCode::DiskIo}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(classify_io_error(utils::os_error(c.errnum)), c.code);
  }
  // The system's own message and number are part of the expected text; 28 is ENOSPC in Linux
  // numbering.
  EXPECT_EQ(disk_error_text(utils::os_error(ENOSPC)), "Error: [disk_full] No space left on device (os error 28)");
  EXPECT_EQ(classify_windows_error(112), DiskErrorCode::DiskFull);
  EXPECT_EQ(classify_windows_error(206), DiskErrorCode::DiskPathTooLong);
  EXPECT_EQ(classify_windows_error(223), DiskErrorCode::DiskFsLimit);
  EXPECT_EQ(classify_windows_error(64), DiskErrorCode::DiskDeviceLost);
  // Windows error 2 has no code at all, whereas ENOENT above maps to device lost: the two tables
  // differ on a missing file.
  EXPECT_FALSE(classify_windows_error(2));
}

TEST(FileRetryTest, DelaysDoubleUpToTheCap) {
  // 100 ms doubles per retry done: index 4 gives 1600, and index 5 would give 3200 but is cut to
  // the 2 s cap.
  std::int64_t const expected_ms[] = {100, 200, 400, 800, 1600, 2000, 2000};
  for (std::uint32_t i = 0; i < 7; ++i)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(retry_delay(kRenamePolicy, i)).count(),
              expected_ms[i]);
  EXPECT_EQ(retry_delay(kRenamePolicy, 1000), 2s) << "a huge retry count is capped, not overflowed";
  EXPECT_TRUE(is_transient_windows_error(32));
  EXPECT_FALSE(is_transient_windows_error(2));
  EXPECT_TRUE(is_transient_file_error(utils::os_error(EACCES)));
  EXPECT_FALSE(is_transient_file_error(utils::os_error(ENOENT)));
}

// Runs the retry loop on a fake clock from a helper thread, stepping the clock whenever the loop
// sleeps.
struct RetryRun {
  utils::FakeClock clock;
  // The worker thread updates this and the list below without a lock, so read them after
  // run_retries has returned, when the worker has been joined.
  int calls = 0;
  std::vector<std::int64_t> call_ms;  // clock time of each attempt, from the start
};

tl::expected<void, utils::OsError> run_retries(RetryRun& run, int fail_times) {
  auto const start = run.clock.now();
  tl::expected<void, utils::OsError> result;
  std::thread worker([&] {
    result = retry_file_operation(
        kRenamePolicy, "/x/model.gguf",
        [&]() -> tl::expected<void, utils::OsError> {
          run.call_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(run.clock.now() - start).count());
          // Call n fails while n <= fail_times, so success comes on call fail_times + 1. EBUSY is
          // used because it counts as transient; a permanent error would end the loop at the first
          // call.
          if (++run.calls <= fail_times) return tl::make_unexpected(utils::os_error(EBUSY));
          return {};
        },
        run.clock);
  });
  // Each sleep of the loop is one pending waiter. Every delay is a multiple of 100 ms, so steps of
  // 100 ms end each sleep exactly at its deadline and the elapsed time seen by the loop is exact.
  for (;;) {
    // Nothing signals that the operation has ended; the absence of a sleeper for 200 ms is taken
    // as that sign.
    if (!run.clock.wait_for_waiters(1, 200ms)) break;
    run.clock.advance(100ms);
  }
  // The worker writes result, run and start's readings through references to this frame, so it
  // must end before the function returns.
  worker.join();
  return result;
}

TEST(FileRetryTest, TransientFailuresAreRetriedWithinTheBudget) {
  testing::LogCapture log;
  RetryRun released;
  // Attempts fall at 0, 100 and 300 ms; the third succeeds.
  EXPECT_TRUE(run_retries(released, 2));
  EXPECT_EQ(released.calls, 3);
  EXPECT_TRUE(log.contains("Renaming /x/model.gguf succeeded after 2 retries"));

  RetryRun locked;
  // The delays 100, 200, 400, 800, 1600 and three times 2000 ms add up to 9100 ms, the time of the
  // ninth call. Another 2000 ms would end at 11100 ms, beyond the budget, so the last error is
  // returned.
  auto result = run_retries(locked, 1000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EBUSY);
  EXPECT_EQ(locked.calls, 9) << "8 retries: the ninth delay would end after the 10 s budget";
  EXPECT_TRUE(log.contains("Renaming /x/model.gguf still failing after 8 retries over "));
}

TEST(FileRetryTest, RemovingAMissingFileIsSilent) {
  testing::LogCapture log;
  testing::TempDir dir;
  // The real clock costs no time here, since not found isn't transient and no back-off sleep
  // begins.
  remove_file_with_retry(dir.path() / "missing", utils::real_clock());
  EXPECT_TRUE(log.lines().empty());
  auto renamed = rename_with_retry(dir.path() / "missing", dir.path() / "other", utils::real_clock());
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().code, ENOENT) << "a missing source fails at once";
}

TEST(PathLengthTest, WindowsRuleCountsCharactersPlusTen) {
  testing::LogCapture log;
  std::string const base = "C:\\";
  EXPECT_TRUE(check_windows_path_length(base + std::string(246, 'a')));    // 249 characters
  auto refused = check_windows_path_length(base + std::string(247, 'a'));  // 250
  ASSERT_FALSE(refused);
  // The reported 260 is the 250 characters of the path plus the reserve of 10, not the bare path
  // length.
  EXPECT_EQ(refused.error(),
            "Error: [disk_path_too_long] File path is 260 characters, over the 260-character Windows limit. Move the "
            "Velmo data folder closer to the drive root and retry.");
  EXPECT_TRUE(log.contains("Refusing download: save path is 260 chars, over the 260 limit"));
  EXPECT_TRUE(check_windows_path_length("\\\\?\\C:\\" + std::string(400, 'a')));
  // Two leading backslashes alone don't exempt a path: this network share lacks the full verbatim
  // prefix, so the limit applies, and the advice differs from that for a drive path.
  auto share = check_windows_path_length("\\\\wsl$\\" + std::string(300, 'a'));
  ASSERT_FALSE(share);
  EXPECT_NE(share.error().find("choose a model with a shorter repository name."), std::string::npos);
  // Characters, not bytes: 249 two-byte characters pass.
  std::string wide;
  // The text reaches 498 bytes, so a byte count would refuse it.
  for (int i = 0; i < 249; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(check_windows_path_length(wide));
}

TEST(PathLengthTest, LinuxRuleKeepsRoomForTheSideFiles) {
  // 245 + 10 bytes of suffix room is exactly 255 and fits; one more byte makes 256, the figure in
  // the message.
  EXPECT_TRUE(check_path_length("/data/" + std::string(245, 'a')));
  auto name = check_path_length("/data/" + std::string(246, 'a'));
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().starts_with("Error: [disk_path_too_long] File name is 256 bytes, over the 255-byte"));
  // Grows by 2 from 1 and stops at 4091 bytes; the file name brings the path to 4101. Its short
  // name passes the name rule, so the refusal comes from the whole-path limit.
  std::string deep = "/";
  while (deep.size() < 4090) deep += "d/";
  auto path = check_path_length(deep + "model.gguf");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("Error: [disk_path_too_long] File path is "));
}

TEST(FatLimitTest, RefusesFilesOfFourGibibytesOnFatVolumes) {
  testing::LogCapture log;
  auto volume = [](std::string name) {
    // The inner lambda copies the name because it is called after the outer one has returned.
    return [name](fs::path const&) -> tl::expected<VolumeInfo, std::string> { return VolumeInfo{1, 1, name, "/mnt"}; };
  };
  std::uint64_t const four_gib = 4'294'967'296;
  // 5 * 1 GiB, which the message prints as "5.0 GB".
  auto refused = check_fat_limit("/mnt/m.gguf", 5 * (four_gib / 4), volume("fat32"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "Error: [disk_fs_limit] This file is 5.0 GB, but its drive is formatted as fat32, which cannot store a file "
      "larger than 4 GB. Move the Quorix Chat data folder to a folder on an NTFS or exFAT drive and retry.");
  // The limit is inclusive: exactly 4 GiB is refused, one byte less passes.
  EXPECT_FALSE(check_fat_limit("/mnt/m.gguf", four_gib, volume("vfat"))) << "the Linux name of FAT";
  EXPECT_TRUE(check_fat_limit("/mnt/m.gguf", four_gib - 1, volume("FAT32")));
  EXPECT_TRUE(check_fat_limit("/mnt/m.gguf", 5 * four_gib, volume("exFAT")));
  EXPECT_TRUE(check_fat_limit("/mnt/m.gguf", 5 * four_gib, volume("")));
  int asked = 0;
  EXPECT_TRUE(check_fat_limit("/mnt/m.gguf", 0, [&](fs::path const&) -> tl::expected<VolumeInfo, std::string> {
    ++asked;
    return VolumeInfo{};
  }));
  EXPECT_EQ(asked, 0) << "an unknown size never touches the disk";
  // A failed volume query lets the download go ahead and leaves a log line, even at 20 GiB.
  EXPECT_TRUE(
      check_fat_limit("/mnt/m.gguf", 5 * four_gib, [](fs::path const&) -> tl::expected<VolumeInfo, std::string> {
        return tl::make_unexpected(std::string("no volume"));
      }));
  EXPECT_TRUE(log.contains("Could not read the file system of the download target: no volume"));
}

}  // namespace
}  // namespace qc::downloads
