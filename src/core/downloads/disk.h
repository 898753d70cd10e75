#pragma once

// File-system pieces the download code shares: deletion and renaming with a bounded back-off
// retry, the coded disk error texts, a human-readable size, the classification of operating
// system errors into disk codes, and the two path guards (path length, FAT volume limit).

#include "utils/clock.h"
#include "utils/os_error.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc::downloads {

struct VolumeInfo;

enum class DiskErrorCode : std::uint8_t {
  DiskFull = 0,
  DiskPermission = 1,
  DiskFileLocked = 2,
  DiskPathTooLong = 3,
  DiskDeviceLost = 4,
  DiskFsLimit = 5,
  DiskIo = 6,
};

// "disk_full", "disk_permission", ... "disk_io".
[[nodiscard]] std::string_view disk_error_code_text(DiskErrorCode code);

// "Error: [<code text>] <message>".
[[nodiscard]] std::string coded_disk_error(DiskErrorCode code, std::string_view message);

// The code of a Windows error number from the table of the Windows build (39 and 112 full, 5
// and 19 permission, 32 and 33 locked, 111 and 206 too long, 3, 21, 55 and 64 device lost, 223
// file-system limit); nothing for any other number.
[[nodiscard]] std::optional<DiskErrorCode> classify_windows_error(int windows_error);

// The code of an operating-system (errno) error: ENOSPC and EDQUOT full; EACCES, EPERM and
// EROFS permission; ETXTBSY and EBUSY locked; ENAMETOOLONG too long; ENOENT, ENODEV, ENXIO,
// and ESTALE device lost; EFBIG file-system limit; anything else disk_io.
[[nodiscard]] DiskErrorCode classify_io_error(utils::OsError const& error);

// The disk error text of a failed file-system operation.
[[nodiscard]] std::string disk_error_text(utils::OsError const& error);

// "500 MB" below 1 GiB (MiB, whole, at least 1), "4.5 GB" from 1 GiB (GiB, one decimal); an
// exact half rounds to the even digit.
[[nodiscard]] std::string human_size(std::uint64_t bytes);

struct FileRetryPolicy {
  std::string_view label;  // "Removing" or "Renaming"
  std::chrono::nanoseconds budget = std::chrono::seconds(10);
  std::chrono::nanoseconds base_delay = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(2);
};

inline constexpr FileRetryPolicy kRemovePolicy{"Removing"};
inline constexpr FileRetryPolicy kRenamePolicy{"Renaming"};

// base_delay * 2^min(retries, 16), capped at max_delay (an overflowing product is capped too).
[[nodiscard]] std::chrono::nanoseconds retry_delay(FileRetryPolicy const& policy, std::uint32_t retries_done);

// The Windows rule: error numbers 5 (access denied), 32 (sharing violation), 33 (lock violation).
[[nodiscard]] bool is_transient_windows_error(int windows_error);
// Errors that another process holding the file typically causes here: permission denied
// (EACCES, EPERM), EBUSY and ETXTBSY. Not found is never transient.
[[nodiscard]] bool is_transient_file_error(utils::OsError const& error);

using FileOperation = std::function<tl::expected<void, utils::OsError>()>;

// Runs `operation`, retrying transient failures with the policy's delays on `clock` while the
// next delay still ends within the budget. Logs as the Windows build does.
[[nodiscard]] tl::expected<void, utils::OsError> retry_file_operation(FileRetryPolicy const& policy,
                                                                      std::filesystem::path const& path,
                                                                      FileOperation const& operation,
                                                                      utils::Clock& clock);

// Deletes one file; never fails (a missing file is silent; another failure is logged, "Could not
// remove <path> (<error>); leaving it").
void remove_file_with_retry(std::filesystem::path const& path, utils::Clock& clock);
// Renames, replacing an existing target; the last error after the retries.
[[nodiscard]] tl::expected<void, utils::OsError> rename_with_retry(std::filesystem::path const& from,
                                                                   std::filesystem::path const& to,
                                                                   utils::Clock& clock);

// The Windows path rule (pure): a path text of n characters (Unicode scalar values) passes when
// n + 10 < 260 or it starts with the verbatim prefix "\\?\"; otherwise the coded
// "disk_path_too_long" text. Logs the refusal.
[[nodiscard]] tl::expected<void, std::string> check_windows_path_length(std::string_view path_text);

// The same guard with this system's limits: the destination's file name plus the longest side
// file suffix (10 bytes, ".parts.new") must fit NAME_MAX (255 bytes), and the whole path plus
// those 10 bytes must stay below PATH_MAX (4096 bytes).
[[nodiscard]] tl::expected<void, std::string> check_path_length(std::filesystem::path const& target);

// True for the FAT family as Windows names it (FAT, FAT12, FAT16, FAT32, any case) and as Linux
// mount tables name it (vfat, msdos, fat, umsdos).
[[nodiscard]] bool is_fat_file_system(std::string_view fs_name);

using VolumeQuery = std::function<tl::expected<VolumeInfo, std::string>(std::filesystem::path const&)>;

// Refuses a file of 4 GiB or more on a FAT volume ("disk_fs_limit"); unknown sizes (0), smaller
// files and volumes that cannot be read pass.
[[nodiscard]] tl::expected<void, std::string> check_fat_limit(std::filesystem::path const& target,
                                                              std::uint64_t expected_size,
                                                              VolumeQuery const& volume_info);

}  // namespace qc::downloads
