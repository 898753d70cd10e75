/*
 * Unpacks a backend archive into a folder under the data folder and rearranges the result so that
 * a named executable ends up in build/bin. decompress checks and creates the output folder,
 * measures the free space and picks one of two extraction loops by file suffix; both loops pull
 * entries from an ArchiveReader, turn the stored name into a relative path and hand it to
 * extract_to. normalize_backend_layout works on the unpacked folder afterwards and moves entries
 * with move_backend_entry. The two steps share nothing but the folder on disk, and failures travel
 * back as texts.
 */
#include "core/filesystem/archive_commands.h"

#include "core/filesystem/archive_reader.h"
#include "core/filesystem/fs_commands.h"
#include "core/filesystem/model_roots.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/path.h"
#include "utils/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qc::filesystem {

namespace fs = std::filesystem;

namespace {

// The size test has to come first: for a text shorter than the suffix the subtraction would wrap
// around. Case counts, so "a.TAR.GZ" does not end with ".tar.gz".
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string not_under(fs::path const& output, fs::path const& data_folder) {
  return fmt::format("Error: output directory {} is not under velmo_data_folder {}", path_text(output),
                     path_text(data_folder));
}

// stat follows links, so a dangling link counts as absent, and so does a path that cannot be
// examined.
bool exists_following(fs::path const& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_following(fs::path const& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entry names of a folder in listing order, or the error of opening it.
tl::expected<std::vector<std::string>, std::string> list_names(fs::path const& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return tl::make_unexpected(utils::last_os_error().message);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // errno is cleared before the call to tell the two apart.
    errno = 0;
    struct dirent const* e = ::readdir(dir);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int const err = errno;
      ::closedir(dir);
      if (err != 0) return tl::make_unexpected(utils::os_error(err).message);
      return names;
    }
    std::string_view const name = e->d_name;
    // move_backend_entry refuses these two names, so keeping them would make the layout moves
    // fail.
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// Bounds what the reader may write by the free space of the output's volume.
void limit_to_free_space(ArchiveReader& reader, fs::path const& output, std::optional<std::uint64_t> free) {
  // Without a figure the reader keeps its own default budget.
  if (!free) return;
  reader.limit_bytes(*free,
                     fmt::format("the archive expands beyond the {} bytes free for {}", *free, path_text(output)));
}

// Entries get their stored times here. Those of folders are held back by the reader until
// finish(), which is why it runs after the last entry; an error returns earlier and leaves the
// entries already written in place.
tl::expected<void, std::string> extract_tar_gz(fs::path const& archive_path, fs::path const& output,
                                               std::optional<std::uint64_t> free) {
  auto reader = ArchiveReader::open(archive_path, ArchiveReader::Format::TarGz);
  if (!reader) return tl::make_unexpected(std::move(reader).error());
  limit_to_free_space(**reader, output, free);
  for (;;) {
    auto entry = (*reader)->next();
    if (!entry) return tl::make_unexpected(std::move(entry).error());
    // An empty optional inside a successful result marks the end of the archive.
    if (!*entry) break;
    // A name that would climb out of the output folder is not written.
    auto relative = tar_entry_path((*entry)->path);
    if (!relative) continue;
    // A false answer means the entry was left out, such as a link leading outside, and the loop
    // goes on; only an error ends it.
    auto written = (*reader)->extract_to(**entry, output, *relative, true);
    if (!written) return tl::make_unexpected(std::move(written).error());
  }
  (*reader)->finish();
  return {};
}

// Stored times are not applied to ZIP entries, so the reader collects no folder times and finish()
// is not needed.
tl::expected<void, std::string> extract_zip(fs::path const& archive_path, fs::path const& output,
                                            std::optional<std::uint64_t> free) {
  auto reader = ArchiveReader::open(archive_path, ArchiveReader::Format::Zip);
  if (!reader) return tl::make_unexpected(std::move(reader).error());
  limit_to_free_space(**reader, output, free);
  for (;;) {
    auto entry = (*reader)->next();
    if (!entry) return tl::make_unexpected(std::move(entry).error());
    if (!*entry) break;
    auto relative = zip_enclosed_name((*entry)->path);
    // Unlike in a TAR, one refused name ends the whole extraction.
    if (!relative) return tl::make_unexpected(std::string("Invalid zip entry path"));
    ArchiveEntry e = std::move(**entry);
    // ZIP entries are folders or files; a stored link is written as the file it is stored as.
    if (e.path.ends_with('/')) {
      e.kind = EntryKind::Directory;
    } else if (e.kind != EntryKind::Directory) {
      // Has to be read before the kind is overwritten on the next line, or the comparison would be
      // false for links too.
      e.link_data = e.kind == EntryKind::Symlink;
      e.kind = EntryKind::File;
    }
    auto written = (*reader)->extract_to(e, output, *relative, false);
    if (!written) return tl::make_unexpected(std::move(written).error());
  }
  return {};
}

}  // namespace

std::optional<std::uint64_t> volume_free_space(fs::path const& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Both are widened
  // before multiplying so that narrower fields cannot overflow.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

tl::expected<void, std::string> decompress(fs::path const& data_folder, std::string_view path,
                                           std::string_view output_dir, FreeSpace const& free_space) {
  fs::path const archive_path = utils::normalize_path(data_folder / std::string(path));
  fs::path const output = utils::normalize_path(data_folder / std::string(output_dir));
  // Checked before anything is created, so a refused path leaves no folder behind. The archive
  // itself may lie anywhere.
  if (!check_path_in_allowed_roots(output, data_folder)) return tl::make_unexpected(not_under(output, data_folder));

  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Failed to create output directory {}: {}", path_text(output), utils::os_error(ec).message));
  // Extraction works on the output's canonical path, so that no link on the way is followed
  // later.
  fs::path const root = fs::canonical(output, ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);

  // Measured after the folder is created, because statvfs needs an existing path.
  std::optional<std::uint64_t> const free = free_space ? free_space(root) : volume_free_space(root);
  if (ends_with(path, ".tar.gz")) return extract_tar_gz(archive_path, root, free);
  if (ends_with(path, ".zip")) return extract_zip(archive_path, root, free);
  // The archive is opened first, as for the supported kinds, so a missing file reports as such.
  int const fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(utils::last_os_error().message);
  ::close(fd);
  return tl::make_unexpected(std::string("Unsupported file format. Only .tar.gz and .zip are supported."));
}

tl::expected<void, std::string> move_backend_entry(fs::path const& source, fs::path const& folder) {
  // The filename is empty for "/" and for a path that ends in a slash, which leaves no name to
  // move under.
  fs::path const name = source.filename();
  if (name.empty() || name == "." || name == "..")
    return tl::make_unexpected(fmt::format("Invalid backend entry path: {}", path_text(source)));
  fs::path const destination = folder / name;
  std::error_code ec;
  // Cleared beforehand because rename cannot put an entry over a folder that has contents.
  if (exists_following(destination)) {
    // For a link to a folder remove_all deletes the link, not the folder it leads to.
    if (is_dir_following(destination))
      fs::remove_all(destination, ec);
    else
      fs::remove(destination, ec);
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  }
  // rename does not copy, so a source and destination on different volumes give an error.
  fs::rename(source, destination, ec);
  if (ec)
    return tl::make_unexpected(fmt::format("Failed to move backend entry {} -> {}: {}", path_text(source),
                                           path_text(destination), utils::os_error(ec).message));
  return {};
}

tl::expected<void, std::string> normalize_backend_layout(fs::path const& data_folder, std::string_view output_dir,
                                                         std::string_view exe_name) {
  if (output_dir.empty() || exe_name.empty())
    return tl::make_unexpected(std::string("normalize_backend_layout error: Invalid argument"));
  fs::path const backend = utils::normalize_path(data_folder / std::string(output_dir));
  if (!check_path_in_allowed_roots(backend, data_folder)) return tl::make_unexpected(not_under(backend, data_folder));

  std::string const exe{exe_name};
  fs::path const bin = backend / "build" / "bin";
  fs::path const expected = bin / exe;
  // A finished layout returns at once, which makes repeated calls harmless to it.
  if (exists_following(expected)) return {};

  std::error_code ec;
  if (exists_following(backend / exe)) {
    // Flat layout: everything but the kept top-level files goes into build/bin.
    fs::create_directories(bin, ec);
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
    // The names are collected in full first, since the moves change the folder being listed.
    auto names = list_names(backend);
    if (!names) return tl::make_unexpected(std::move(names).error());
    for (std::string const& name : *names) {
      // "build" holds the destination and cannot be moved into itself.
      if (name == "build" || name == "version.txt" || name == "backend.txt") continue;
      if (auto moved = move_backend_entry(backend / name, bin); !moved) return moved;
    }
    return {};
  }

  // Nested layout: the first llama-* folder that holds the executable.
  auto names = list_names(backend);
  std::optional<std::string> nested;
  // A failed listing is not reported by itself: nothing is found then, and the last check gives
  // the error.
  if (names) {
    for (std::string const& name : *names) {
      if (!name.starts_with("llama-") || !utils::is_valid_utf8(name)) continue;
      if (is_dir_following(backend / name) && exists_following(backend / name / exe)) {
        nested = name;
        // Listing order is not sorted, so with two matching folders either may be taken.
        break;
      }
    }
  }
  if (nested) {
    QC_LOG_INFO(kCommandsTarget, "Relocating nested backend layout {}/ into build/bin/", *nested);
    fs::create_directories(bin, ec);
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
    fs::path const folder = backend / *nested;
    auto inner = list_names(folder);
    if (!inner) return tl::make_unexpected(std::move(inner).error());
    // No name is kept back here, unlike in the flat layout: a version.txt inside the nested folder
    // moves too.
    for (std::string const& name : *inner)
      if (auto moved = move_backend_entry(folder / name, bin); !moved) return moved;
    fs::remove_all(folder, ec);
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  }

  // Reached with or without a relocation, so success rests on the executable being on disk.
  if (exists_following(expected)) return {};
  return tl::make_unexpected(
      fmt::format("Backend extracted but {} was not found at expected path {}", exe, path_text(expected)));
}

}  // namespace qc::filesystem
