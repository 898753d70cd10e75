#pragma once

// On which volume a path lies, how much room is left there and which file system it uses
// (statvfs and the mount table of /proc/self/mountinfo), and the free-space guard.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::downloads {

struct VolumeInfo {
  std::uint64_t free_bytes = 0;            // what this user may still write (f_bavail)
  std::uint64_t total_bytes = 0;           // size of the volume
  std::optional<std::string> fs_name;      // "ext4", "vfat", ...; absent when unknown or empty
  std::optional<std::string> volume_root;  // the mount point; absent when unknown or empty

  bool operator==(VolumeInfo const&) const = default;
};

// One line of a mountinfo table.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// Parses the text of /proc/<pid>/mountinfo (octal escapes such as \040 are decoded); lines that
// do not parse are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The entry whose mount point is the longest leading part of `path` (component by component;
// among equally long ones the later in the list, as later mounts cover earlier ones).
[[nodiscard]] std::optional<MountEntry> mount_of(std::vector<MountEntry> const& mounts,
                                                 std::filesystem::path const& path);

struct VolumeSource {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
};

// The volume of a path; a path that does not exist yet is measured on its nearest existing
// folder. Fails only when neither that folder nor the mount table knows the volume
// ("Could not determine the volume of <path>: <error>").
[[nodiscard]] tl::expected<VolumeInfo, std::string> volume_info(std::filesystem::path const& path,
                                                                VolumeSource const& source = {});

// free_bytes of volume_info, nothing when it fails.
[[nodiscard]] std::optional<std::uint64_t> available_space(std::filesystem::path const& path,
                                                           VolumeSource const& source = {});

inline constexpr std::uint64_t kFreeSpaceHeadroom = 536'870'912;  // 512 MiB

// 0 when credited >= total; else the missing bytes plus max(2 * (total / 100), 512 MiB),
// saturating.
[[nodiscard]] std::uint64_t required_free_space(std::uint64_t total, std::uint64_t credited);

// Passes when `available` is absent, `required` is 0 or available >= required; otherwise the
// coded "disk_full" text.
[[nodiscard]] tl::expected<void, std::string> check_free_space(std::optional<std::uint64_t> available,
                                                               std::uint64_t required);

}  // namespace qc::downloads
