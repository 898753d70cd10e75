/*
 * Finds the volume that holds a path, reads its free space and decides whether a download fits.
 * volume_info asks the nearest existing folder through statvfs and adds the file system name and
 * root from the mount table; if that query fails, the mount table is used to find a mount point to
 * ask instead. required_free_space works out the demand, and check_free_space compares it with the
 * result of available_space, letting an unknown amount pass.
 */
#include "core/downloads/volume.h"

#include "core/downloads/disk.h"
#include "core/downloads/log_targets.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"

#include <fmt/format.h>

#include <sys/statvfs.h>

#include <limits>

namespace qc::downloads {

namespace fs = std::filesystem;

namespace {

// The mount table writes special characters as a backslash and three octal digits, since a raw
// space would split the field. "\040" gives (0 << 6) | (4 << 3) | 0 = 32, a space. Anything that
// is not a full escape is copied unchanged.
std::string unescape_mount_field(std::string_view field) {
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out.push_back(
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      // Together with the loop's own step this skips all four characters of the escape.
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// Runs of spaces produce no empty fields. The views point into the line, so they are valid only as
// long as its text.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    std::size_t const end = line.find(' ', pos);
    fields.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return fields;
}

// Components of an absolute path without "." and empty names.
std::vector<std::string> components(fs::path const& path) {
  std::vector<std::string> out;
  for (auto const& part : path) {
    std::string const name = part.native();
    if (name.empty() || name == "." || name == "/") continue;
    out.push_back(name);
  }
  return out;
}

// Compares whole names rather than characters, so "/mnt/a" does not lead "/mnt/ab". The root has
// no components and therefore leads every absolute path. Names like ".." are compared as they
// stand.
bool is_leading_part(fs::path const& mount, fs::path const& path) {
  if (!mount.is_absolute() || !path.is_absolute()) return false;
  auto const m = components(mount);
  auto const p = components(path);
  if (m.size() > p.size()) return false;
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m[i] != p[i]) return false;
  return true;
}

std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The nearest existing folder at or above the path.
std::optional<fs::path> existing_directory(fs::path path) {
  // The target file and its folders may not exist yet, so the search climbs upward. It stops at
  // the root, which is its own parent, or when a relative path runs out of parts. A lookup error
  // counts as "not a directory".
  while (!path.empty()) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return path;
    fs::path parent = path.parent_path();
    if (parent == path) break;
    path = std::move(parent);
  }
  return std::nullopt;
}

// Asks the mount point itself instead of the folder that failed. If no entry matches or that query
// fails too, the returned error carries the original cause.
tl::expected<VolumeInfo, std::string> from_mount_table(fs::path const& path, std::string const& cause,
                                                       VolumeSource const& source) {
  QC_LOG_WARN(kVolumeTarget, "Free-space query for {} failed ({}); falling back to the volume list", path.string(),
              cause);
  std::vector<MountEntry> mounts;
  if (auto text = utils::read_file(source.mountinfo)) mounts = parse_mountinfo(*text);
  auto const found = mount_of(mounts, path);
  if (found) {
    struct statvfs st {};
    if (::statvfs(found->mount_point.c_str(), &st) == 0) {
      VolumeInfo info;
      // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Widening before
      // the multiplication keeps large volumes from overflowing a narrower type.
      info.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
      info.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
      info.fs_name = non_empty(found->fs_type);
      info.volume_root = non_empty(found->mount_point);
      return info;
    }
  }
  return tl::make_unexpected(fmt::format("Could not determine the volume of {}: {}", path.string(), cause));
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view const line = text.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    auto const fields = split_spaces(line);
    // Zero can stand for "not found", because the search starts at index 6.
    std::size_t dash = 0;
    // The number of optional fields varies, so the type can be found only relative to the "-". In
    // "36 35 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7, the type field 8
    // and the source field 9.
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    // A line without a separator or type is skipped and the rest of the table is still used; a
    // missing source is accepted.
    if (fields.size() < 7 || dash == 0 || dash + 1 >= fields.size()) continue;
    MountEntry entry;
    entry.mount_point = unescape_mount_field(fields[4]);
    entry.fs_type = unescape_mount_field(fields[dash + 1]);
    if (dash + 2 < fields.size()) entry.source = unescape_mount_field(fields[dash + 2]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

// The deepest mount leading to the path wins: for "/data/models/x", "/data" beats "/" and
// "/data/models" beats both.
std::optional<MountEntry> mount_of(std::vector<MountEntry> const& mounts, fs::path const& path) {
  std::optional<MountEntry> best;
  std::size_t best_length = 0;
  for (auto const& mount : mounts) {
    if (!is_leading_part(mount.mount_point, path)) continue;
    std::size_t const length = components(mount.mount_point).size();
    // On equal depth the later entry wins, since a mount placed over the same folder hides the
    // earlier one.
    if (!best || length >= best_length) {
      best = mount;
      best_length = length;
    }
  }
  return best;
}

tl::expected<VolumeInfo, std::string> volume_info(fs::path const& path, VolumeSource const& source) {
  auto const directory = existing_directory(path);
  if (!directory) return from_mount_table(path, "no existing directory on the path", source);
  struct statvfs st {};
  if (::statvfs(directory->c_str(), &st) != 0) return from_mount_table(path, utils::last_os_error().message, source);
  VolumeInfo info;
  info.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  info.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  // The mount table names real paths: resolve links and relative parts first.
  std::error_code ec;
  fs::path const real = fs::canonical(*directory, ec);
  auto text = utils::read_file(source.mountinfo);
  // The byte counts are already known here, so a failed lookup costs only the name and root, not
  // the whole result.
  if (ec || !text) {
    QC_LOG_WARN(kVolumeTarget, "Could not read the mount table for {}: {}", directory->string(),
                ec ? utils::os_error(ec).message : text.error().message);
    return info;
  }
  if (auto const mount = mount_of(parse_mountinfo(*text), real)) {
    info.fs_name = non_empty(mount->fs_type);
    info.volume_root = non_empty(mount->mount_point);
  }
  return info;
}

std::optional<std::uint64_t> available_space(fs::path const& path, VolumeSource const& source) {
  auto info = volume_info(path, source);
  if (!info) return std::nullopt;
  return info->free_bytes;
}

// Adds headroom to the bytes still missing. The headroom is the larger of two percent of the whole
// file, not of the missing part, and kFreeSpaceHeadroom. A fully credited file needs nothing,
// headroom included.
std::uint64_t required_free_space(std::uint64_t total, std::uint64_t credited) {
  if (total <= credited) return 0;
  // Dividing first cannot overflow, at the price of rounding down: a total of 250 gives 4, not 5.
  std::uint64_t const two_percent = 2 * (total / 100);
  std::uint64_t const headroom = two_percent > kFreeSpaceHeadroom ? two_percent : kFreeSpaceHeadroom;
  std::uint64_t const missing = total - credited;
  // Stops at the largest value instead of wrapping round to a small requirement that would pass
  // the check.
  if (missing > std::numeric_limits<std::uint64_t>::max() - headroom) return std::numeric_limits<std::uint64_t>::max();
  return missing + headroom;
}

// Only a known shortage refuses the download. Exactly the required amount is enough, because the
// headroom is already included.
tl::expected<void, std::string> check_free_space(std::optional<std::uint64_t> available, std::uint64_t required) {
  if (!available || required == 0 || *available >= required) return {};
  QC_LOG_WARN(kVolumeTarget, "Refusing download: needs {} bytes free (headroom included), {} available", required,
              *available);
  return tl::make_unexpected(
      coded_disk_error(DiskErrorCode::DiskFull,
                       fmt::format("Not enough free disk space: {} needed, {} available (required {} bytes, free {} "
                                   "bytes)",
                                   human_size(required), human_size(*available), required, *available)));
}

}  // namespace qc::downloads
