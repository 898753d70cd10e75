#pragma once

// Reading gzip-compressed TAR and ZIP archives (libarchive) and writing their entries beneath a
// target folder safely: every entry name is made a relative path that stays inside the target,
// no existing link on the way is followed, entry and archive sizes are bounded, links that the
// archive makes must stay inside the target, and the permission bits of files are kept (less
// set-user-id and set-group-id, and less the process's umask), so that an extracted program
// still runs.
//
// Entries are streamed: no archive or entry is held in memory whole.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::filesystem {

// Bounds on what one archive may write: bytes of all entries together, and entries.
inline constexpr std::uint64_t kMaxExtractedBytes = 64ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMaxArchiveEntries = 1'000'000;

enum class EntryKind { File, Directory, Symlink, Hardlink, Other };

struct ArchiveEntry {
  std::string path;  // the name as stored (bytes; not necessarily UTF-8)
  EntryKind kind = EntryKind::Other;
  std::uint32_t mode = 0;             // permission bits
  std::optional<std::uint64_t> size;  // declared size of a file's data
  std::optional<std::int64_t> mtime;  // seconds since the epoch
  std::string link_target;            // Symlink: the text; Hardlink: the archive path it names
  // Set on an entry written as a File whose data is its link text (a link stored in a ZIP).
  bool link_data = false;
};

// The lexical form of a stored entry name as a relative path, for the two archive kinds:
//   tar_entry_path: a leading "/" is dropped, "." and empty components are skipped, and any ".."
//     component makes the entry one that is not written (nullopt);
//   zip_enclosed_name: a name holding a NUL, beginning with "/" or "\", or with a drive
//     ("C:"), or whose ".." components climb above its start is refused (nullopt); ".." inside
//     is resolved ("a/../b.txt" -> "b.txt").
[[nodiscard]] std::optional<std::filesystem::path> tar_entry_path(std::string_view name);
[[nodiscard]] std::optional<std::filesystem::path> zip_enclosed_name(std::string_view name);

class ArchiveReader {
 public:
  enum class Format { TarGz, Zip };

  // Opens the archive file (a ZIP through its central directory). The error is the operating
  // system's text when the file cannot be opened, else the reader's description.
  [[nodiscard]] static tl::expected<std::unique_ptr<ArchiveReader>, std::string> open(std::filesystem::path const& file,
                                                                                      Format format);
  ~ArchiveReader();
  ArchiveReader(ArchiveReader const&) = delete;
  ArchiveReader& operator=(ArchiveReader const&) = delete;

  // The next entry, nothing at the end, or the reader's error.
  [[nodiscard]] tl::expected<std::optional<ArchiveEntry>, std::string> next();

  // The current entry's data as text, at most `limit` bytes (longer data is an error).
  [[nodiscard]] tl::expected<std::string, std::string> read_all(std::uint64_t limit);

  // Writes the current entry at `relative` beneath `root` (a folder that exists, named by its
  // canonical path). Parent folders are created; a parent that exists as anything but a real
  // folder (a link included) is an error, and every folder is opened without following a link,
  // so a link swapped in meanwhile is refused as well. A file replaces a file or link at its
  // place; a folder entry creates the folder. A symbolic link is made only when its target stays
  // inside `root` whatever the links on its way resolve to (a ".." only before the target's
  // first name); a hard link only to a path inside `root`; other links and special files are
  // passed over (answer false). `apply_mtime` restores the stored modification time of files
  // (folders get theirs in finish()). Answers true when something was written; `bytes_written`,
  // when given, receives the bytes of data written for this entry.
  [[nodiscard]] tl::expected<bool, std::string> extract_to(ArchiveEntry const& entry, std::filesystem::path const& root,
                                                           std::filesystem::path const& relative, bool apply_mtime,
                                                           std::uint64_t* bytes_written = nullptr);

  // Bounds the data that all entries together may write (never above kMaxExtractedBytes); past
  // it the write fails with `message`.
  void limit_bytes(std::uint64_t budget, std::string message);

  // Restores the modification times of the folders written with apply_mtime, deepest first.
  void finish();

 private:
  struct Impl;
  explicit ArchiveReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qc::filesystem
