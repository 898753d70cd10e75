#include "core/downloads/disk.h"

#include "core/downloads/log_targets.h"
#include "core/downloads/volume.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace qc::downloads {

namespace fs = std::filesystem;

std::string_view disk_error_code_text(DiskErrorCode code) {
  switch (code) {
    case DiskErrorCode::DiskFull:
      return "disk_full";
    case DiskErrorCode::DiskPermission:
      return "disk_permission";
    case DiskErrorCode::DiskFileLocked:
      return "disk_file_locked";
    case DiskErrorCode::DiskPathTooLong:
      return "disk_path_too_long";
    case DiskErrorCode::DiskDeviceLost:
      return "disk_device_lost";
    case DiskErrorCode::DiskFsLimit:
      return "disk_fs_limit";
    case DiskErrorCode::DiskIo:
      return "disk_io";
  }
  return "disk_io";
}

std::string coded_disk_error(DiskErrorCode code, std::string_view message) {
  return fmt::format("Error: [{}] {}", disk_error_code_text(code), message);
}

std::optional<DiskErrorCode> classify_windows_error(int windows_error) {
  switch (windows_error) {
    case 39:
    case 112:
      return DiskErrorCode::DiskFull;
    case 5:
    case 19:
      return DiskErrorCode::DiskPermission;
    case 32:
    case 33:
      return DiskErrorCode::DiskFileLocked;
    case 111:
    case 206:
      return DiskErrorCode::DiskPathTooLong;
    case 3:
    case 21:
    case 55:
    case 64:
      return DiskErrorCode::DiskDeviceLost;
    case 223:
      return DiskErrorCode::DiskFsLimit;
    default:
      return std::nullopt;
  }
}

DiskErrorCode classify_io_error(utils::OsError const& error) {
  switch (error.code) {
    case ENOSPC:
    case EDQUOT:
      return DiskErrorCode::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return DiskErrorCode::DiskPermission;
    case ETXTBSY:
    case EBUSY:
      return DiskErrorCode::DiskFileLocked;
    case ENAMETOOLONG:
      return DiskErrorCode::DiskPathTooLong;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESTALE:
      return DiskErrorCode::DiskDeviceLost;
    case EFBIG:
      return DiskErrorCode::DiskFsLimit;
    default:
      return DiskErrorCode::DiskIo;
  }
}

std::string disk_error_text(utils::OsError const& error) {
  return coded_disk_error(classify_io_error(error), error.message);
}

namespace {

// value / 2^shift rounded to the nearest integer, an exact half to the even one.
unsigned __int128 divide_rounding_half_even(unsigned __int128 value, unsigned shift) {
  unsigned __int128 const unit = static_cast<unsigned __int128>(1) << shift;
  unsigned __int128 q = value >> shift;
  unsigned __int128 const r = value & (unit - 1);
  unsigned __int128 const half = unit >> 1;
  if (r > half || (r == half && (q & 1) != 0)) ++q;
  return q;
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
  constexpr std::uint64_t GIB = 1'073'741'824;
  if (bytes < GIB) {
    if (bytes < (1u << 20)) return "1 MB";
    auto const mib = static_cast<std::uint64_t>(divide_rounding_half_even(bytes, 20));
    return fmt::format("{} MB", mib);
  }
  auto const tenths = divide_rounding_half_even(static_cast<unsigned __int128>(bytes) * 10, 30);
  auto const whole = static_cast<std::uint64_t>(tenths / 10);
  auto const digit = static_cast<unsigned>(tenths % 10);
  return fmt::format("{}.{} GB", whole, digit);
}

std::chrono::nanoseconds retry_delay(FileRetryPolicy const& policy, std::uint32_t retries_done) {
  std::uint32_t const exponent = retries_done < 16 ? retries_done : 16;
  auto const base = policy.base_delay.count();
  std::int64_t const factor = std::int64_t{1} << exponent;
  std::int64_t product = 0;
  if (base > 0 && base > std::numeric_limits<std::int64_t>::max() / factor)
    product = std::numeric_limits<std::int64_t>::max();
  else
    product = base * factor;
  return std::min(std::chrono::nanoseconds(product), policy.max_delay);
}

bool is_transient_windows_error(int windows_error) {
  return windows_error == 5 || windows_error == 32 || windows_error == 33;
}

bool is_transient_file_error(utils::OsError const& error) {
  return error.code == EACCES || error.code == EPERM || error.code == EBUSY || error.code == ETXTBSY;
}

tl::expected<void, utils::OsError> retry_file_operation(FileRetryPolicy const& policy, fs::path const& path,
                                                        FileOperation const& operation, utils::Clock& clock) {
  auto const started = clock.now();
  std::uint32_t retries = 0;
  for (;;) {
    auto result = operation();
    if (result) {
      if (retries > 0)
        QC_LOG_INFO(kDiskTarget, "{} {} succeeded after {} retries", policy.label, path.string(), retries);
      return {};
    }
    utils::OsError const& error = result.error();
    if (!is_transient_file_error(error)) return result;
    auto const delay = retry_delay(policy, retries);
    auto const elapsed = clock.now() - started;
    if (elapsed + delay > policy.budget) {
      QC_LOG_WARN(kDiskTarget, "{} {} still failing after {} retries over {} ms: {}", policy.label, path.string(),
                  retries, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), error.message);
      return result;
    }
    ++retries;
    QC_LOG_WARN(kDiskTarget, "{} {} failed ({}); another process may be holding it. Retry {} in {} ms", policy.label,
                path.string(), error.message, retries,
                std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    (void)clock.sleep_for(std::chrono::duration_cast<utils::Clock::Duration>(delay), {});
  }
}

void remove_file_with_retry(fs::path const& path, utils::Clock& clock) {
  auto result = retry_file_operation(
      kRemovePolicy, path,
      [&path]() -> tl::expected<void, utils::OsError> {
        if (std::remove(path.c_str()) != 0) return tl::make_unexpected(utils::last_os_error());
        return {};
      },
      clock);
  if (!result && result.error().code != ENOENT)
    QC_LOG_WARN(kDiskTarget, "Could not remove {} ({}); leaving it", path.string(), result.error().message);
}

tl::expected<void, utils::OsError> rename_with_retry(fs::path const& from, fs::path const& to, utils::Clock& clock) {
  return retry_file_operation(
      kRenamePolicy, from,
      [&]() -> tl::expected<void, utils::OsError> {
        if (std::rename(from.c_str(), to.c_str()) != 0) return tl::make_unexpected(utils::last_os_error());
        return {};
      },
      clock);
}

tl::expected<void, std::string> check_windows_path_length(std::string_view path_text) {
  if (path_text.starts_with("\\\\?\\")) return {};
  std::size_t const n = utils::count_code_points(path_text) + 10;
  constexpr std::size_t LIMIT = 260;
  if (n < LIMIT) return {};
  QC_LOG_WARN(kDiskTarget, "Refusing download: save path is {} chars, over the {} limit", n, LIMIT);
  std::string_view const hint =
      path_text.starts_with("\\\\")
          ? "The model's files sit too deep in Quorix Chat's WSL distribution; choose a model with a shorter "
            "repository name."
          : "Move the Velmo data folder closer to the drive root and retry.";
  return tl::make_unexpected(coded_disk_error(
      DiskErrorCode::DiskPathTooLong,
      fmt::format("File path is {} characters, over the {}-character Windows limit. {}", n, LIMIT, hint)));
}

tl::expected<void, std::string> check_path_length(fs::path const& target) {
  // The longest side file, "<name>.parts.new", is 10 bytes longer than the destination.
  constexpr std::size_t kSideSuffix = 10;
  constexpr std::size_t kNameLimit = 255;   // NAME_MAX
  constexpr std::size_t kPathLimit = 4096;  // PATH_MAX, its terminating NUL included
  std::string const text = target.native();
  std::size_t const name = target.filename().native().size() + kSideSuffix;
  if (name > kNameLimit) {
    QC_LOG_WARN(kDiskTarget, "Refusing download: file name is {} bytes, over the {} limit", name, kNameLimit);
    return tl::make_unexpected(coded_disk_error(
        DiskErrorCode::DiskPathTooLong,
        fmt::format("File name is {} bytes, over the {}-byte limit of Linux file systems. Choose a model with a "
                    "shorter file name.",
                    name, kNameLimit)));
  }
  std::size_t const n = text.size() + kSideSuffix;
  if (n >= kPathLimit) {
    QC_LOG_WARN(kDiskTarget, "Refusing download: save path is {} chars, over the {} limit", n, kPathLimit);
    return tl::make_unexpected(coded_disk_error(
        DiskErrorCode::DiskPathTooLong,
        fmt::format("File path is {} bytes, over the {}-byte Linux limit. Move the Velmo data folder closer to the "
                    "root folder and retry.",
                    n, kPathLimit)));
  }
  return {};
}

bool is_fat_file_system(std::string_view fs_name) {
  for (std::string_view name : {"FAT", "FAT12", "FAT16", "FAT32", "vfat", "msdos", "umsdos"})
    if (utils::ascii_iequals(fs_name, name)) return true;
  return false;
}

tl::expected<void, std::string> check_fat_limit(fs::path const& target, std::uint64_t expected_size,
                                                VolumeQuery const& volume_info) {
  constexpr std::uint64_t kFourGib = 4'294'967'296;
  if (expected_size < kFourGib) return {};  // unknown (0) included
  auto info = volume_info(target);
  if (!info) {
    QC_LOG_WARN(kDiskTarget, "Could not read the file system of the download target: {}", info.error());
    return {};
  }
  if (!info->fs_name || info->fs_name->empty() || !is_fat_file_system(*info->fs_name)) return {};
  QC_LOG_WARN(kDiskTarget, "Refusing download: a {}-byte file does not fit on a {} volume", expected_size,
              *info->fs_name);
  return tl::make_unexpected(coded_disk_error(
      DiskErrorCode::DiskFsLimit,
      fmt::format("This file is {}, but its drive is formatted as {}, which cannot store a file larger than 4 GB. "
                  "Move the Quorix Chat data folder to a folder on an NTFS or exFAT drive and retry.",
                  human_size(expected_size), *info->fs_name)));
}

}  // namespace qc::downloads
