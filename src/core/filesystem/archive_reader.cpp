/*
 * Reads gzip-compressed TAR and ZIP archives through libarchive and writes their entries beneath a
 * root folder. The caller opens a reader, then calls next() and, while that entry is current,
 * extract_to() or read_all(), because libarchive gives out data just for the current entry. The
 * name functions turn stored names into relative paths; extract_to then works on folder handles,
 * so links on the way are not followed. Counts, the byte budget and folder times are kept in Impl
 * across entries, and finish() applies the folder times at the end.
 */
#include "core/filesystem/archive_reader.h"

#include "core/filesystem/fs_commands.h"
#include "utils/beneath.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace qc::filesystem {

namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Empty parts are kept: "/a/" gives "", "a" and "", and an empty text gives one empty part, which
// is why the loop runs up to and including the size. The parts are views, so the text must outlive
// them.
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// The parts must hold no slash, since a part that begins with one would make /= discard what was
// joined before. An empty list gives an empty path.
fs::path join_names(std::vector<std::string_view> const& names) {
  fs::path p;
  for (std::string_view n : names) p /= std::string(n);
  return p;
}

// For messages only; files are created under the stored bytes, not this text.
std::string entry_text(std::string_view name) { return utils::to_utf8_lossy(name); }

}  // namespace

// Leading, doubled and trailing slashes vanish as empty parts, so "/abs.txt" becomes "abs.txt". A
// ".." refuses the name even where it would stay inside, as in "a/../b.txt". A name with nothing
// left, such as "./", gives no path either. extract_to applies the same rule to hard link targets.
std::optional<fs::path> tar_entry_path(std::string_view name) {
  std::vector<std::string_view> kept;
  for (std::string_view part : split_slash(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    kept.push_back(part);
  }
  if (kept.empty()) return std::nullopt;
  return join_names(kept);
}

// Folds ".." instead of refusing it, as long as there is a part to drop: "a/../b.txt" gives
// "b.txt". A name such as "./" yields an empty path rather than a refusal, and extract_to then
// leaves the entry out.
std::optional<fs::path> zip_enclosed_name(std::string_view name) {
  // A path handed to the system ends at its first NUL, so such a name could reach the disk
  // shortened.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  // Applies to a letter and a colon in front whatever follows, so "C:x" is refused as well as
  // "C:/x".
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;
  std::vector<std::string_view> kept;
  for (std::string_view part : split_slash(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  return join_names(kept);
}

struct ArchiveReader::Impl {
  archive* a = nullptr;
  utils::UniqueFd fd;
  Format format = Format::TarGz;
  // Set at the first header, so the gzip check is done once per archive.
  bool checked_filter = false;
  std::uint64_t entries = 0;
  // Runs over all entries and is raised by extract_to alone; read_all does not count towards it.
  std::uint64_t total_bytes = 0;
  std::uint64_t byte_budget = kMaxExtractedBytes;
  std::string budget_message = fmt::format("the archive expands beyond {} bytes", kMaxExtractedBytes);
  // Times of extracted folders, held until finish(), because putting a file into a folder changes
  // the folder's time.
  std::vector<std::pair<fs::path, std::int64_t>> folder_times;

  // The destructor body runs before the members are destroyed, so libarchive lets go of the
  // descriptor before UniqueFd closes it. libarchive does not close a descriptor it was given.
  ~Impl() {
    if (a != nullptr) archive_read_free(a);
  }

  std::string error_text() const {
    // libarchive returns null when it has recorded no message.
    char const* s = archive_error_string(a);
    return s != nullptr ? std::string(s) : std::string("archive read error");
  }
};

ArchiveReader::ArchiveReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
ArchiveReader::~ArchiveReader() = default;

// On an error return the local Impl frees the libarchive handle and the descriptor, whichever of
// them exist by then.
tl::expected<std::unique_ptr<ArchiveReader>, std::string> ArchiveReader::open(fs::path const& file, Format format) {
  auto impl = std::make_unique<Impl>();
  impl->format = format;
  impl->fd = utils::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!impl->fd) return tl::make_unexpected(utils::last_os_error().message);
  impl->a = archive_read_new();
  if (impl->a == nullptr) return tl::make_unexpected(std::string("cannot create an archive reader"));
  if (format == Format::TarGz) {
    archive_read_support_filter_gzip(impl->a);
    archive_read_support_format_tar(impl->a);
  } else {
    // The seekable ZIP reader works from the directory at the archive's end, so the input has to
    // be a file that can be repositioned.
    archive_read_support_format_zip_seekable(impl->a);
  }
  if (archive_read_open_fd(impl->a, impl->fd.get(), 64 * 1024) != ARCHIVE_OK)
    return tl::make_unexpected(impl->error_text());
  return std::unique_ptr<ArchiveReader>(new ArchiveReader(std::move(impl)));
}

tl::expected<std::optional<ArchiveEntry>, std::string> ArchiveReader::next() {
  archive_entry* e = nullptr;
  // Moving to the next header also skips data of the previous entry that was not read, so a caller
  // may ignore an entry.
  int const r = archive_read_next_header(m_impl->a, &e);
  if (r == ARCHIVE_EOF) return std::optional<ArchiveEntry>{};
  // A warning still leaves a usable header, so the entry is taken.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return tl::make_unexpected(m_impl->error_text());
  if (m_impl->format == Format::TarGz && !m_impl->checked_filter) {
    // The archive must really be gzip-compressed, not a bare TAR that the reader also accepts.
    m_impl->checked_filter = true;
    if (archive_filter_code(m_impl->a, 0) != ARCHIVE_FILTER_GZIP)
      return tl::make_unexpected(std::string("invalid gzip header"));
  }
  // Counted before comparing: the entry numbered kMaxArchiveEntries still passes and the next one
  // fails. Entries the caller leaves out count too.
  if (++m_impl->entries > kMaxArchiveEntries)
    return tl::make_unexpected(fmt::format("the archive holds more than {} entries", kMaxArchiveEntries));

  ArchiveEntry entry;
  char const* name = archive_entry_pathname(e);
  if (name == nullptr) return tl::make_unexpected(std::string("an archive entry has no readable path"));
  entry.path = name;
  entry.mode = static_cast<std::uint32_t>(archive_entry_perm(e));
  // An unknown size stays empty, which turns off the declared-length checks in extract_to.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0)
    entry.size = static_cast<std::uint64_t>(archive_entry_size(e));
  if (archive_entry_mtime_is_set(e)) entry.mtime = static_cast<std::int64_t>(archive_entry_mtime(e));
  // Asked before the file type, because a hard link entry can carry the type of an ordinary file
  // and would otherwise be taken for one without data.
  if (char const* hard = archive_entry_hardlink(e); hard != nullptr) {
    entry.kind = EntryKind::Hardlink;
    entry.link_target = hard;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        entry.kind = EntryKind::File;
        break;
      case AE_IFDIR:
        entry.kind = EntryKind::Directory;
        break;
      case AE_IFLNK: {
        entry.kind = EntryKind::Symlink;
        char const* target = archive_entry_symlink(e);
        entry.link_target = target != nullptr ? target : "";
        break;
      }
      // Devices, pipes and sockets end up here, and extract_to leaves them out.
      default:
        entry.kind = EntryKind::Other;
        break;
    }
  }
  return std::optional<ArchiveEntry>{std::move(entry)};
}

// Reads the current entry's data into memory. The limit is inclusive: an entry of exactly `limit`
// bytes passes. The data is used up by this, so extract_to cannot write the same entry afterwards.
tl::expected<std::string, std::string> ArchiveReader::read_all(std::uint64_t limit) {
  std::string out;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    la_ssize_t const n = archive_read_data(m_impl->a, buf.data(), buf.size());
    if (n < 0) return tl::make_unexpected(m_impl->error_text());
    if (n == 0) break;
    // Tested before appending, so the text does not grow past the limit.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return tl::make_unexpected(fmt::format("an archive entry is larger than {} bytes", limit));
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// A handle on the folder of `relative`'s parent beneath `root`, making the missing folders; an
// entry on the way that is not a real folder (a link included) stops it, so nothing is ever
// written through a link, not even one swapped in while the archive is being unpacked.
tl::expected<utils::UniqueFd, std::string> real_parent(fs::path const& root, fs::path const& relative,
                                                       std::string_view entry_name) {
  auto folder = utils::open_folder_beneath(root, relative.parent_path(), utils::MissingFolders::Create);
  if (folder) return std::move(*folder);
  // These codes mean that something other than a real folder is in the way; other failures keep
  // the system's own text.
  if (folder.error().code == ELOOP || folder.error().code == ENOTDIR || folder.error().code == EEXIST)
    return tl::make_unexpected(fmt::format("archive entry {} would be written through {}, which is not a folder",
                                           entry_text(entry_name), path_text(root / relative.parent_path())));
  return tl::make_unexpected(folder.error().message);
}

// Removes what sits at `name` in the folder unless it is a folder; answers whether a folder is
// there.
tl::expected<bool, std::string> clear_place(int folder, std::string const& name) {
  struct stat st {};
  // Looks at the entry itself, so a link to a folder counts as a link and is removed rather than
  // taken for a folder.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return tl::make_unexpected(utils::last_os_error().message);
  }
  if (S_ISDIR(st.st_mode)) return true;
  // Removing the old name instead of overwriting its contents also leaves other hard links to that
  // file unchanged.
  if (::unlinkat(folder, name.c_str(), 0) != 0) return tl::make_unexpected(utils::last_os_error().message);
  return false;
}

// Whether a link at `relative` holding `target` points inside its root, whatever the links it
// passes resolve to. The target's ".." components climb from the link's own folder, which is a
// real folder, and are accepted only before its first name: after a name, which may itself be a
// link ("b -> ."), a ".." could climb anywhere. Every link made this way resolves inside, so a
// name of a target that is a link leads inside as well.
bool link_stays_inside(fs::path const& relative, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string_view> kept;
  // Kept in a named string because the parts in `kept` are views into it.
  std::string const parent = relative.parent_path().native();
  for (std::string_view part : split_slash(parent))
    if (!part.empty() && part != ".") kept.push_back(part);
  bool named = false;
  for (std::string_view part : split_slash(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At "lib/up" the target "../../outside" drops "lib" and then finds nothing left to drop:
      // refused. At "bin/libx.so" the target "../lib/libx.so" drops "bin" and then names "lib":
      // accepted.
      if (kept.empty() || named) return false;
      kept.pop_back();
      continue;
    }
    named = true;
    kept.push_back(part);
  }
  return true;
}

}  // namespace

// Answers true when the entry was written and false when it was left out, which is not an error.
// `relative` is expected to come from one of the name functions. On a failure part-way, files and
// folders already made stay, and `bytes_written` holds what was written of this entry.
tl::expected<bool, std::string> ArchiveReader::extract_to(ArchiveEntry const& entry, fs::path const& root,
                                                          fs::path const& relative, bool apply_mtime,
                                                          std::uint64_t* bytes_written) {
  if (bytes_written != nullptr) *bytes_written = 0;
  if (relative.empty()) return false;
  fs::path const target = root / relative;
  std::string const name = relative.filename().native();
  if (name.empty() || name == "." || name == "..") return false;

  switch (entry.kind) {
    case EntryKind::Directory: {
      auto folder = real_parent(root, relative, entry.path);
      if (!folder) return tl::make_unexpected(folder.error());
      auto is_dir = clear_place(folder->get(), name);
      if (!is_dir) return tl::make_unexpected(is_dir.error());
      // An existing folder is kept with its contents. A new one gets 0777 less the umask; its
      // stored mode is not used.
      if (!*is_dir && ::mkdirat(folder->get(), name.c_str(), 0777) != 0)
        return tl::make_unexpected(utils::last_os_error().message);
      if (apply_mtime && entry.mtime) m_impl->folder_times.emplace_back(target, *entry.mtime);
      return true;
    }
    case EntryKind::File: {
      auto folder = real_parent(root, relative, entry.path);
      if (!folder) return tl::make_unexpected(folder.error());
      auto is_dir = clear_place(folder->get(), name);
      if (!is_dir) return tl::make_unexpected(is_dir.error());
      // A file does not replace a folder, since that would mean deleting the folder's contents.
      if (*is_dir) return tl::make_unexpected(utils::os_error(EISDIR).message);
      // Permission bits as stored, less set-id bits; the umask applies. Entries that carry no
      // permission bits (archives made on Windows) get ordinary file permissions.
      mode_t mode = static_cast<mode_t>(entry.mode) & 0777;
      if (mode == 0) mode = 0666;
      // clear_place has just emptied the name, so O_EXCL makes the open fail if something has
      // appeared there since, instead of writing into it.
      utils::UniqueFd out(
          ::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!out) return tl::make_unexpected(utils::last_os_error().message);

      // Counts a block before writing it, so one that would cross the budget is not written even
      // in part: with 1048576 allowed and 1048000 counted, a block of 1000 bytes is refused whole.
      // The offset is explicit because the blocks of a sparse entry need not follow one another.
      auto write_at = [&](char const* bytes, std::size_t size,
                          std::uint64_t offset) -> tl::expected<void, std::string> {
        m_impl->total_bytes += size;
        if (m_impl->total_bytes > m_impl->byte_budget) return tl::make_unexpected(m_impl->budget_message);
        std::size_t done = 0;
        while (done < size) {
          ssize_t const n = ::pwrite(out.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
          // pwrite may write fewer bytes than asked, so the loop goes on from `done`; an
          // interrupted call is simply repeated.
          if (n < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(utils::last_os_error().message);
          }
          done += static_cast<std::size_t>(n);
        }
        if (bytes_written != nullptr) *bytes_written += size;
        return {};
      };

      // The furthest byte reached so far, compared with the declared length after the loop.
      std::uint64_t end = 0;
      if (entry.link_data) {
        // A link stored in a ZIP archive is written as the file it is stored as: its data is the
        // link's text.
        if (auto wrote = write_at(entry.link_target.data(), entry.link_target.size(), 0); !wrote)
          return tl::make_unexpected(wrote.error());
        end = entry.link_target.size();
      }
      for (;;) {
        void const* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        // The block belongs to libarchive and is valid until the next read, so it is written out
        // within the same turn.
        int const r = archive_read_data_block(m_impl->a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // A warning on the data is a damaged entry (the ZIP reader's CRC-32 check among them).
        if (r != ARCHIVE_OK) return tl::make_unexpected(m_impl->error_text());
        if (offset < 0) return tl::make_unexpected(m_impl->error_text());
        if (size == 0) continue;
        auto const block_end = static_cast<std::uint64_t>(offset) + size;
        // For a declared size of 65540, a block of 10 bytes at offset 65536 ends at 65546 and is
        // refused before it is written.
        if (entry.size && block_end > *entry.size)
          return tl::make_unexpected(
              fmt::format("archive entry {} holds more data than it declares", entry_text(entry.path)));
        if (auto wrote = write_at(static_cast<char const*>(block), size, static_cast<std::uint64_t>(offset)); !wrote)
          return tl::make_unexpected(wrote.error());
        end = std::max(end, block_end);
      }
      // A sparse entry ends in a hole: the file still gets its declared length.
      if (entry.size && *entry.size > end && ::ftruncate(out.get(), static_cast<off_t>(*entry.size)) != 0)
        return tl::make_unexpected(utils::last_os_error().message);
      // Set after the last write, which would otherwise put the current time back. A failure here
      // is ignored, since the contents are complete.
      if (apply_mtime && entry.mtime) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(*entry.mtime);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        (void)::futimens(out.get(), times);
      }
      // Closed by hand because some filesystems report a failed write only at close; release()
      // keeps UniqueFd from closing the descriptor again.
      if (::close(out.release()) != 0) return tl::make_unexpected(utils::last_os_error().message);
      return true;
    }
    case EntryKind::Symlink: {
      // Judged before the parent folder is opened, so a refused link leaves no new folders behind.
      if (!link_stays_inside(relative, entry.link_target)) {
        QC_LOG_WARN(kCommandsTarget, "archive entry {} links outside the target folder; not extracted",
                    entry_text(entry.path));
        return false;
      }
      auto folder = real_parent(root, relative, entry.path);
      if (!folder) return tl::make_unexpected(folder.error());
      auto is_dir = clear_place(folder->get(), name);
      if (!is_dir) return tl::make_unexpected(is_dir.error());
      if (*is_dir) return tl::make_unexpected(utils::os_error(EEXIST).message);
      // The target is stored as text and need not exist yet, so a link may come before its file in
      // the archive.
      if (::symlinkat(entry.link_target.c_str(), folder->get(), name.c_str()) != 0)
        return tl::make_unexpected(utils::last_os_error().message);
      return true;
    }
    case EntryKind::Hardlink: {
      // Hard link targets are named from the archive's root and not from the link's folder, so
      // "bin/hard" points to "bin/llama-server". That is why the rule for entry names fits here.
      auto source_rel = tar_entry_path(entry.link_target);
      if (!source_rel) {
        QC_LOG_WARN(kCommandsTarget, "archive entry {} links outside the target folder; not extracted",
                    entry_text(entry.path));
        return false;
      }
      // The linked file must be reached without passing a link.
      auto source_folder = utils::open_folder_beneath(root, source_rel->parent_path(), utils::MissingFolders::Fail);
      // MissingFolders::Fail keeps the lookup from creating folders for a source that was not
      // extracted; such a link is logged and left out.
      if (!source_folder) {
        QC_LOG_WARN(kCommandsTarget, "archive entry {} links through {}; not extracted", entry_text(entry.path),
                    path_text(root / source_rel->parent_path()));
        return false;
      }
      auto folder = real_parent(root, relative, entry.path);
      if (!folder) return tl::make_unexpected(folder.error());
      auto is_dir = clear_place(folder->get(), name);
      if (!is_dir) return tl::make_unexpected(is_dir.error());
      if (*is_dir) return tl::make_unexpected(utils::os_error(EEXIST).message);
      std::string const source_name = source_rel->filename().native();
      // The linked file must already be on disk; if its folder exists but the file does not, the
      // whole call fails. With no flags given, linkat does not follow a link at the source's own
      // name.
      if (::linkat(source_folder->get(), source_name.c_str(), folder->get(), name.c_str(), 0) != 0)
        return tl::make_unexpected(utils::last_os_error().message);
      return true;
    }
    case EntryKind::Other:
      return false;
  }
  return false;
}

// Can lower the default budget but not raise it. Bytes already written stay counted, so it belongs
// before the first extract_to.
void ArchiveReader::limit_bytes(std::uint64_t budget, std::string message) {
  m_impl->byte_budget = std::min(budget, kMaxExtractedBytes);
  m_impl->budget_message = std::move(message);
}

// To be called once the last entry is written, as later writes would change the folder times
// again.
void ArchiveReader::finish() {
  auto& times = m_impl->folder_times;
  // A folder's path is longer than its parent's, so inner folders come first. The stable sort
  // keeps archive order among equal lengths, so for a folder listed twice the later time wins.
  std::stable_sort(times.begin(), times.end(),
                   [](auto const& a, auto const& b) { return a.first.native().size() > b.first.native().size(); });
  for (auto const& [folder, mtime] : times) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    (void)::utimensat(AT_FDCWD, folder.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  // Emptied so that a second call does not apply the times again.
  times.clear();
}

}  // namespace qc::filesystem
