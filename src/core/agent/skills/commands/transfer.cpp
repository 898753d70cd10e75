/*
 * Exports an installed skill as a ZIP archive and imports one from a folder, a single markdown
 * file or an archive. Export collects the files, writes them to a temporary file beside the target
 * and renames it into place. Each import reads and parses SKILL.md first, because the name in it
 * decides which folder is created; only then are files written, and a guard object removes that
 * folder unless the import reaches its end. Archives are read twice, once to find the manifest and
 * once to extract what lies below its folder. Failures travel up as message strings in
 * tl::expected.
 */
#include "core/agent/skills/commands/transfer.h"

#include "core/agent/skills/commands/editing.h"
#include "core/agent/skills/commands/zip_format.h"
#include "core/filesystem/archive_reader.h"
#include "utils/beneath.h"
#include "utils/os_error.h"
#include "utils/path.h"
#include "utils/process.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace qc::agent::skills {

namespace fs = std::filesystem;
using detail::path_text;

namespace {

constexpr std::size_t kCopyChunk = 256 * 1024;

// The figures in these texts are typed in, so a change to the kMaxImported constants has to be
// repeated here. extract_skill also compares an error with kFileLimit to recognise it.
std::string const kManifestLimit = "Uploaded skill exceeds the limit of 10 MiB";
std::string const kEntryLimit = "Imported skill exceeds the limit of 512 files and directories";
std::string const kFileLimit = "Imported skill exceeds the limit of 256 files or 10 MiB";

std::string error_text(std::error_code ec) { return utils::os_error(ec).message; }
std::string last_error() { return utils::last_os_error().message; }

// `ext` is given in lower case without the dot: "Pack.ZIP" yields ".ZIP", then ".zip", and "zip"
// is compared. A file named just ".skill" has no extension for std::filesystem and does not match.
bool has_extension(fs::path const& p, std::string_view ext) {
  std::string e = p.extension().native();
  if (e.empty()) return false;
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e.substr(1) == ext;
}

// Entry names of a folder, as the system lists them; `sorted` orders them by their bytes.
tl::expected<std::vector<std::string>, std::string> list_folder(fs::path const& folder, bool sorted) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return tl::make_unexpected(last_error());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent const* e = ::readdir(dir);
    if (e == nullptr) {
      // Kept before closedir, which may change errno.
      int const err = errno;
      ::closedir(dir);
      if (err != 0) return tl::make_unexpected(utils::os_error(err).message);
      break;
    }
    std::string_view const n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (sorted) std::sort(names.begin(), names.end());
  return names;
}

// Opens a regular file for reading without following a link or waiting on a pipe.
tl::expected<utils::UniqueFd, std::string> open_regular(fs::path const& file, struct stat* st) {
  utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return tl::make_unexpected(last_error());
  // Asks the open descriptor and not the path, so kind and size belong to the very file that will
  // be read, even if the path was replaced after an earlier lstat.
  if (::fstat(fd.get(), st) != 0) return tl::make_unexpected(last_error());
  if (!S_ISREG(st->st_mode)) return tl::make_unexpected(std::string("not a regular file"));
  return fd;
}

// Returns 0 at the end of the file; a read broken off by a signal is simply repeated.
tl::expected<std::size_t, std::string> read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t const n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::make_unexpected(last_error());
  }
}

tl::expected<void, std::string> write_all(int fd, char const* data, std::size_t size) {
  while (size > 0) {
    ssize_t const n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(last_error());
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Flushes a folder's entries, so that a rename in it survives a crash. It is a best effort:
// failures are ignored. An empty path stands for the current folder, as with a target given as a
// bare file name.
void sync_directory(fs::path const& folder) {
  utils::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

// The whole text of a file of at most `limit` bytes, which must be UTF-8.
tl::expected<std::string, std::string> read_utf8(int fd, std::uint64_t limit) {
  std::string out;
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    auto n = read_some(fd, buf.data(), buf.size());
    if (!n) return tl::make_unexpected(n.error());
    if (*n == 0) break;
    // Counts the bytes really read, so a file that grows after its size was checked still stops at
    // the limit. The test comes before the append, which keeps `out` within it.
    if (out.size() + *n > limit) return tl::make_unexpected(fmt::format("the file is larger than {} bytes", limit));
    out.append(buf.data(), *n);
  }
  // Checked on the whole text, since a chunk may end in the middle of a character.
  if (!utils::is_valid_utf8(out)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

// Joins the parts from index `from` on: {"pack", "docs", "a.md"} from 1 gives docs/a.md, and a
// `from` at the end gives an empty path.
fs::path join(std::vector<std::string> const& parts, std::size_t from = 0) {
  fs::path p;
  for (std::size_t i = from; i < parts.size(); ++i) p /= parts[i];
  return p;
}

// --- Export ------------------------------------------------------------------------------------

struct ExportFile {
  fs::path path;     // on disk
  std::string name;  // in the archive
};

// The regular files below `folder`, depth first, each folder's entries in byte order.
tl::expected<void, std::string> collect_files(fs::path const& folder, std::string const& prefix,
                                              std::vector<ExportFile>& out) {
  // Sorted names make the order in the archive independent of the file system. Folders get no
  // entry of their own, so an empty one leaves no trace.
  auto names = list_folder(folder, true);
  if (!names) return tl::make_unexpected(fmt::format("Failed to read skill for export: {}", names.error()));
  for (std::string const& n : *names) {
    fs::path const p = folder / n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
      return tl::make_unexpected(fmt::format("Failed to inspect skill for export: {}", last_error()));
    if (S_ISLNK(st.st_mode))
      return tl::make_unexpected(fmt::format("Exported skills must not contain symbolic links: {}", path_text(p)));
    // Archive names always use "/" and are relative to the skill: prefix "docs" and entry "a.md"
    // give "docs/a.md".
    std::string const name = prefix.empty() ? n : prefix + "/" + n;
    if (S_ISDIR(st.st_mode)) {
      if (auto sub = collect_files(p, name, out); !sub) return sub;
      continue;
    }
    // Pipes and devices get onto the list as well; open_regular refuses them in write_archive,
    // which fails the export.
    out.push_back({p, name});
  }
  return {};
}

// Writes one entry per file, in the order given and all with the same time, then finishes the
// archive. On an error the file behind `fd` is left incomplete, and the caller has to delete it.
tl::expected<void, std::string> write_archive(int fd, std::vector<ExportFile> const& files, DosDateTime when) {
  ZipWriter zip(fd);
  std::string buf(kCopyChunk, '\0');
  for (ExportFile const& f : files) {
    if (auto b = zip.begin_entry(f.name, when); !b)
      return tl::make_unexpected(fmt::format("Failed to add file to skill archive: {}", b.error()));
    struct stat st {};
    // Opened without following links, because the path may have become a link since collect_files
    // looked at it.
    auto in = open_regular(f.path, &st);
    if (!in) return tl::make_unexpected(fmt::format("Failed to open skill export file: {}", in.error()));
    for (;;) {
      auto n = read_some(in->get(), buf.data(), buf.size());
      if (!n) return tl::make_unexpected(fmt::format("Failed to write skill archive: {}", n.error()));
      if (*n == 0) break;
      if (auto w = zip.write(std::string_view(buf.data(), *n)); !w)
        return tl::make_unexpected(fmt::format("Failed to write skill archive: {}", w.error()));
    }
    if (auto e = zip.end_entry(); !e)
      return tl::make_unexpected(fmt::format("Failed to write skill archive: {}", e.error()));
  }
  if (auto done = zip.finish(); !done)
    return tl::make_unexpected(fmt::format("Failed to finish skill archive: {}", done.error()));
  return {};
}

// --- Import ------------------------------------------------------------------------------------

// Names in archives are UTF-8 (or raw bytes): the archive library turns them into the text of
// the thread's locale, which in the "C" locale cannot hold them. This thread reads them as UTF-8
// while it lives.
class Utf8NamesInThisThread {
 public:
  Utf8NamesInThisThread() : m_locale(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    // uselocale changes the calling thread only, so other threads keep their locale. If the locale
    // could not be created, nothing is changed and the destructor has nothing to undo.
    if (m_locale != static_cast<locale_t>(nullptr)) m_previous = ::uselocale(m_locale);
  }
  ~Utf8NamesInThisThread() {
    // The earlier locale is put back before this one is freed, since a locale still in use must
    // not be freed.
    if (m_locale == static_cast<locale_t>(nullptr)) return;
    ::uselocale(m_previous);
    ::freelocale(m_locale);
  }
  Utf8NamesInThisThread(Utf8NamesInThisThread const&) = delete;
  Utf8NamesInThisThread& operator=(Utf8NamesInThisThread const&) = delete;

 private:
  locale_t m_locale;
  locale_t m_previous = static_cast<locale_t>(nullptr);
};

// The new folder, removed with all it holds unless the import succeeds.
class NewSkillFolder {
 public:
  // Takes charge of a folder that already exists; it does not create one. Construct it right after
  // the creation, so that no early return lies between the two.
  explicit NewSkillFolder(fs::path folder) : m_folder(std::move(folder)) {}
  ~NewSkillFolder() {
    if (m_keep) return;
    // The error code form is used because a destructor must not throw; a folder that cannot be
    // removed stays without a message.
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }
  NewSkillFolder(NewSkillFolder const&) = delete;
  NewSkillFolder& operator=(NewSkillFolder const&) = delete;
  [[nodiscard]] fs::path const& path() const { return m_folder; }
  void keep() { m_keep = true; }

 private:
  fs::path m_folder;
  bool m_keep = false;
};

// Running totals of one import. copy_tree passes the same object down its recursion, so the limits
// hold for the whole tree and not per folder.
struct Counts {
  std::size_t entries = 0;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

tl::expected<void, std::string> copy_file(fs::path const& from, fs::path const& to, std::uint64_t size) {
  struct stat st {};
  auto in = open_regular(from, &st);
  if (!in) return tl::make_unexpected(in.error());
  // O_EXCL refuses a destination that already exists. The source's permission bits are passed on,
  // less those the process's umask clears; set-user-ID and similar bits are dropped by the mask.
  utils::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return tl::make_unexpected(last_error());
  std::string buf(kCopyChunk, '\0');
  std::uint64_t copied = 0;
  for (;;) {
    auto n = read_some(in->get(), buf.data(), buf.size());
    if (!n) return tl::make_unexpected(n.error());
    if (*n == 0) break;
    // The limits were counted with the size listed: a file that grew meanwhile is refused.
    copied += *n;
    // Tested before the chunk is written, so no more than the counted size reaches the disk. A
    // file that shrank is accepted as it is.
    if (copied > size) return tl::make_unexpected(std::string("the file grew while it was copied"));
    if (auto w = write_all(out.get(), buf.data(), *n); !w) return w;
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (::close(out.release()) != 0) return tl::make_unexpected(last_error());
  return {};
}

// Copies the entries of `from` into the existing folder `to`, making each subfolder before going
// into it. It stops at the first error and leaves what was copied; the guard in import_folder
// clears that away.
tl::expected<void, std::string> copy_tree(fs::path const& from, fs::path const& to, Counts& counts) {
  auto names = list_folder(from, false);
  if (!names) return tl::make_unexpected(fmt::format("Failed to read imported skill folder: {}", names.error()));
  for (std::string const& n : *names) {
    fs::path const src = from / n;
    fs::path const dst = to / n;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0)
      return tl::make_unexpected(fmt::format("Failed to inspect imported skill entry: {}", last_error()));
    // Counted before the kind is looked at, so folders use up the limit as files do. Reaching the
    // limit is allowed; the next entry fails.
    if (++counts.entries > kMaxImportedEntries) return tl::make_unexpected(kEntryLimit);
    if (S_ISLNK(st.st_mode))
      return tl::make_unexpected(fmt::format("Imported skills must not contain symbolic links: {}", path_text(src)));
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(dst.c_str(), 0777) != 0)
        return tl::make_unexpected(fmt::format("Failed to create imported skill directory: {}", last_error()));
      if (auto sub = copy_tree(src, dst, counts); !sub) return sub;
      continue;
    }
    auto const size = static_cast<std::uint64_t>(st.st_size);
    // The listed size is added before any byte is copied, so a file that would pass the limit is
    // never begun.
    counts.bytes += size;
    if (++counts.files > kMaxImportedFiles || counts.bytes > kMaxImportedBytes) return tl::make_unexpected(kFileLimit);
    if (auto copied = copy_file(src, dst, size); !copied)
      return tl::make_unexpected(fmt::format("Failed to copy imported skill file: {}", copied.error()));
  }
  return {};
}

tl::expected<std::string, std::string> import_folder(fs::path const& data_folder, fs::path const& source) {
  // 1-2. Its SKILL.md, a regular file that parses.
  fs::path const manifest_path = source / "SKILL.md";
  struct stat st {};
  if (::lstat(manifest_path.c_str(), &st) != 0)
    return tl::make_unexpected(std::string("The selected folder must contain a SKILL.md file"));
  if (!S_ISREG(st.st_mode))
    return tl::make_unexpected(std::string("Imported SKILL.md must be a regular file, not a symbolic link"));
  // A manifest past the size limit could never be copied: it is not read into memory either.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportedBytes) return tl::make_unexpected(kFileLimit);
  // Fills `st` again from the opened file. The read below still carries its own limit, as the file
  // may have grown since the lstat.
  auto in = open_regular(manifest_path, &st);
  if (!in) return tl::make_unexpected(fmt::format("Failed to read imported SKILL.md: {}", in.error()));
  auto text = read_utf8(in->get(), kMaxImportedBytes);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read imported SKILL.md: {}", text.error()));
  auto parsed = parse_skill_md(*text);
  if (!parsed) return tl::make_unexpected(std::move(parsed).error());
  std::string const& name = parsed->manifest.name;

  // 3-4. The new folder, which must not lie inside the source (the skills root or above it).
  auto created = create_skill_folder(data_folder, name);
  if (!created) return tl::make_unexpected(std::move(created).error());
  // From here on, each early return also deletes the new folder.
  NewSkillFolder folder(*created);
  std::error_code ec;
  fs::path const destination = fs::canonical(folder.path(), ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve imported skill destination: {}", error_text(ec)));
  // Both paths are free of links, since the caller resolved `source`, so they can be compared.
  // Without this test copy_tree would meet the destination among its own input and copy the copy.
  if (utils::path_is_inside(destination, source))
    return tl::make_unexpected(std::string("The Agent skills root cannot be imported as a skill"));

  // 5. The tree.
  Counts counts;
  if (auto copied = copy_tree(source, destination, counts); !copied) return tl::make_unexpected(copied.error());
  // Only now is the tree complete; an earlier call would let a half-copied skill stay installed.
  folder.keep();
  return name;
}

// Makes a skill of a single file. Its folder is created from the name in the manifest, so the
// uploaded file's own name plays no part, and the bytes read are stored unchanged as SKILL.md.
tl::expected<std::string, std::string> import_markdown(fs::path const& data_folder, fs::path const& source) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0)
    return tl::make_unexpected(fmt::format("Failed to inspect uploaded skill file: {}", last_error()));
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected(std::string("Uploaded skill markdown must be a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportedBytes) return tl::make_unexpected(kManifestLimit);
  auto in = open_regular(source, &st);
  if (!in) return tl::make_unexpected(fmt::format("Failed to read uploaded skill markdown: {}", in.error()));
  auto text = read_utf8(in->get(), kMaxImportedBytes);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read uploaded skill markdown: {}", text.error()));
  auto parsed = parse_skill_md(*text);
  if (!parsed) return tl::make_unexpected(std::move(parsed).error());
  std::string const& name = parsed->manifest.name;

  auto created = create_skill_folder(data_folder, name);
  if (!created) return tl::make_unexpected(std::move(created).error());
  NewSkillFolder folder(*created);
  fs::path const file = folder.path() / "SKILL.md";
  utils::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return tl::make_unexpected(fmt::format("Failed to import skill `{}`: {}", name, last_error()));
  if (auto w = write_all(out.get(), text->data(), text->size()); !w)
    return tl::make_unexpected(fmt::format("Failed to import skill `{}`: {}", name, w.error()));
  if (::close(out.release()) != 0)
    return tl::make_unexpected(fmt::format("Failed to import skill `{}`: {}", name, last_error()));
  folder.keep();
  return name;
}

// What the first pass over an archive found: the manifest's text, or why it cannot be read, and
// the folder it lies in.
struct ArchivedManifest {
  // Components of the folder that holds SKILL.md: {"pack"} for "pack/SKILL.md", empty when it lies
  // at the archive's root.
  std::vector<std::string> top;
  tl::expected<std::string, std::string> text = tl::make_unexpected(std::string());
};

// Goes through the whole archive even after a match, because a second SKILL.md at any depth makes
// it ambiguous and has to be refused. The name is compared with its case.
tl::expected<ArchivedManifest, std::string> find_archived_manifest(fs::path const& source) {
  auto reader = filesystem::ArchiveReader::open(source, filesystem::ArchiveReader::Format::Zip);
  if (!reader) return tl::make_unexpected(fmt::format("Uploaded skill is not a valid ZIP archive: {}", reader.error()));
  std::optional<ArchivedManifest> found;
  for (;;) {
    auto entry = (*reader)->next();
    if (!entry) return tl::make_unexpected(fmt::format("Failed to inspect uploaded skill archive: {}", entry.error()));
    if (!*entry) break;
    auto parts = archive_entry_components((*entry)->path);
    if (!parts) return tl::make_unexpected(std::string("Archive contains an unsafe path"));
    if ((*entry)->kind == filesystem::EntryKind::Directory || parts->empty() || parts->back() != "SKILL.md") continue;
    if (found) return tl::make_unexpected(std::string("Archive must contain exactly one SKILL.md file"));
    ArchivedManifest m;
    m.top.assign(parts->begin(), parts->end() - 1);
    if ((*entry)->size.value_or(0) > kMaxImportedBytes) {
      // The reason is stored and not returned at once, so the pass goes on: an unsafe path or a
      // second SKILL.md further on is reported in preference to an unreadable manifest.
      m.text = tl::make_unexpected(kManifestLimit);
    } else if (auto text = (*reader)->read_all(kMaxImportedBytes); !text) {
      m.text = tl::make_unexpected(fmt::format("Failed to read archived SKILL.md: {}", text.error()));
    } else if (!utils::is_valid_utf8(*text)) {
      m.text = tl::make_unexpected(std::string("Failed to read archived SKILL.md: stream did not contain valid UTF-8"));
    } else {
      m.text = std::move(*text);
    }
    found = std::move(m);
  }
  if (!found) return tl::make_unexpected(std::string("Archive must include a SKILL.md file"));
  return std::move(*found);
}

tl::expected<void, std::string> extract_skill(fs::path const& source, std::vector<std::string> const& top,
                                              fs::path const& destination) {
  // Opened afresh because the first pass has already run its reader to the end of the archive.
  auto reader = filesystem::ArchiveReader::open(source, filesystem::ArchiveReader::Format::Zip);
  if (!reader) return tl::make_unexpected(fmt::format("Uploaded skill is not a valid ZIP archive: {}", reader.error()));
  // Declared sizes are checked before each file; the bytes written are held to them as well.
  (*reader)->limit_bytes(kMaxImportedBytes, kFileLimit);
  Counts counts;
  for (;;) {
    auto next = (*reader)->next();
    if (!next) return tl::make_unexpected(fmt::format("Failed to inspect uploaded skill archive: {}", next.error()));
    if (!*next) return {};
    filesystem::ArchiveEntry const& entry = **next;
    auto parts = archive_entry_components(entry.path);
    if (!parts) return tl::make_unexpected(std::string("Archive contains an unsafe path"));
    // Only what lies below the skill's top, judged on the normalised name.
    if (parts->size() <= top.size() || !std::equal(top.begin(), top.end(), parts->begin())) continue;
    // With top {"pack"}, "pack/docs/a.md" becomes docs/a.md, while "pack" itself and "other/x"
    // were skipped above. `relative` is therefore never empty. Skipped entries do not count
    // towards the limits.
    fs::path const relative = join(*parts, top.size());
    if (entry.kind == filesystem::EntryKind::Symlink)
      return tl::make_unexpected(
          fmt::format("Uploaded skills must not contain symbolic links: {}", utils::to_utf8_lossy(entry.path)));
    if (++counts.entries > kMaxImportedEntries) return tl::make_unexpected(kEntryLimit);
    if (entry.kind == filesystem::EntryKind::Directory) {
      if (auto made = utils::open_folder_beneath(destination, relative, utils::MissingFolders::Create); !made)
        return tl::make_unexpected(fmt::format("Failed to create imported skill directory: {}", made.error().message));
      continue;
    }
    // Entries of other kinds were counted above but nothing is written for them.
    if (entry.kind != filesystem::EntryKind::File) continue;
    if (counts.files >= kMaxImportedFiles) return tl::make_unexpected(kFileLimit);
    // An entry without a declared size adds nothing here; the reader's own byte limit set above
    // covers it.
    counts.bytes += entry.size.value_or(0);
    if (counts.bytes > kMaxImportedBytes) return tl::make_unexpected(kFileLimit);
    ++counts.files;
    // An archive may hold "docs/a.md" without an entry for "docs", so the parent folders are made
    // here if needed.
    if (auto parent = utils::open_folder_beneath(destination, relative.parent_path(), utils::MissingFolders::Create);
        !parent)
      return tl::make_unexpected(fmt::format("Failed to create imported skill directory: {}", parent.error().message));
    auto written = (*reader)->extract_to(entry, destination, relative, false);
    if (!written) {
      // limit_bytes was given this very text as its message, so equality shows that the byte limit
      // was hit, and it is passed on without a prefix.
      if (written.error() == kFileLimit) return tl::make_unexpected(kFileLimit);
      return tl::make_unexpected(fmt::format("Failed to extract imported skill file: {}", written.error()));
    }
  }
}

tl::expected<std::string, std::string> import_archive(fs::path const& data_folder, fs::path const& source) {
  // 1. The archive's own directory: every stored name, byte for byte, must be safe.
  utils::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::make_unexpected(fmt::format("Failed to open uploaded skill: {}", last_error()));
  // Reads the stored names directly, before the archive library or a locale has converted them.
  // One bad name refuses the whole archive, even if it lies outside the skill's folder.
  auto directory = read_zip_directory(fd.get());
  if (!directory)
    return tl::make_unexpected(fmt::format("Uploaded skill is not a valid ZIP archive: {}", directory.error()));
  for (ZipDirectoryEntry const& e : *directory)
    if (!archive_entry_components(e.name)) return tl::make_unexpected(std::string("Archive contains an unsafe path"));
  fd.reset();

  // Has to cover both passes: the second compares its names with the folder found by the first, so
  // both must be converted alike.
  Utf8NamesInThisThread utf8_names;
  // 2-3. The one SKILL.md, read and parsed.
  auto manifest = find_archived_manifest(source);
  if (!manifest) return tl::make_unexpected(std::move(manifest).error());
  if (!manifest->text) return tl::make_unexpected(std::move(manifest->text).error());
  auto parsed = parse_skill_md(*manifest->text);
  if (!parsed) return tl::make_unexpected(std::move(parsed).error());
  std::string const& name = parsed->manifest.name;

  // 4-5. The new folder and what lies below the manifest's folder.
  auto created = create_skill_folder(data_folder, name);
  if (!created) return tl::make_unexpected(std::move(created).error());
  // Both the manifest and the stored names have passed by now, so a malformed archive fails before
  // a folder is created.
  NewSkillFolder folder(*created);
  std::error_code ec;
  fs::path const destination = fs::canonical(folder.path(), ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve imported skill destination: {}", error_text(ec)));
  if (auto done = extract_skill(source, manifest->top, destination); !done) return tl::make_unexpected(done.error());
  folder.keep();
  return name;
}

}  // namespace

// Splits a stored name into plain components, with "\" treated as "/", and returns nullopt for a
// name that is absolute or climbs out. "a\b/../c" gives {"a", "c"}; "a/../../b" gives nullopt at
// the second "..". An empty name or "./" gives an empty list, which callers must tell apart from
// nullopt.
std::optional<std::vector<std::string>> archive_entry_components(std::string_view name) {
  // C functions would end the name at the zero byte and so see a different path from the one
  // checked here.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (!text.empty() && text.front() == '/') return std::nullopt;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Refuses drive prefixes such as "C:x" on every platform, even where a colon is an ordinary
  // character.
  if (text.size() >= 2 && letter(text[0]) && text[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // With `<=` the empty piece after a trailing slash is visited too and skipped. The last round
  // sets pos to size + 1, which ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view const part = std::string_view(text).substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Nothing is left to go back from, so the name would leave the folder.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// All checks on the skill and the target come before the first write, and the target stays
// untouched until the final rename. `now` is the time stamped on each archive entry, so the caller
// controls it.
tl::expected<void, std::string> agent_export_skill(fs::path const& data_folder, std::string_view name,
                                                   fs::path const& target, std::chrono::system_clock::time_point now) {
  // 1-2. An installed skill and its folder.
  auto catalog = runtime::load_agent_skills(data_folder);
  if (!catalog) return tl::make_unexpected(std::move(catalog).error());
  if (!catalog->skills.contains(name))
    return tl::make_unexpected(fmt::format("Skill `{}` was not found or is invalid", name));
  auto folder = resolve_skill_folder(data_folder, name);
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  // 3. The target's extension.
  if (!has_extension(target, "skill"))
    return tl::make_unexpected(std::string("Exported skills must use the .skill extension"));
  // 4. The folder itself, not a link.
  struct stat st {};
  if (::lstat(folder->c_str(), &st) != 0)
    return tl::make_unexpected(fmt::format("Failed to inspect skill for export: {}", last_error()));
  if (!S_ISDIR(st.st_mode)) return tl::make_unexpected(std::string("Skill export source must be a regular directory"));
  // 5-6. Its files, SKILL.md at the top among them.
  std::vector<ExportFile> files;
  if (auto collected = collect_files(*folder, "", files); !collected) return collected;
  if (std::none_of(files.begin(), files.end(), [](ExportFile const& f) { return f.name == "SKILL.md"; }))
    return tl::make_unexpected(std::string("Skill export source must contain SKILL.md"));
  // 7. The destination folder.
  fs::path const parent = target.parent_path();
  std::error_code ec;
  // The error code form returns false when the folder is missing or cannot be inspected. A bare
  // "a.skill" has an empty parent, which means the current folder.
  if (!fs::is_directory(parent.empty() ? fs::path(".") : parent, ec))
    return tl::make_unexpected(std::string("Skill export destination directory does not exist"));
  // 8-10. A complete archive in a fresh temporary file beside the target, flushed.
  fs::path const temp = sibling_temp_path(target);
  utils::UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return tl::make_unexpected(fmt::format("Failed to create skill archive: {}", last_error()));
  // Closes and deletes the temporary file. Callers build the message as the argument, so
  // last_error() is read before the cleanup here can change errno.
  auto fail = [&](std::string message) {
    fd.reset();
    ::unlink(temp.c_str());
    return tl::make_unexpected(std::move(message));
  };
  if (auto written = write_archive(fd.get(), files, dos_date_time(now)); !written) return fail(written.error());
  // release gives up ownership, so the descriptor is not closed a second time in `fail`. If fsync
  // fails, close is not reached and `fail` closes it.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
    return fail(fmt::format("Failed to finish skill archive: {}", last_error()));
  // 11. One rename puts it in place of any earlier file: the target is never missing.
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(fmt::format("Failed to finalize skill archive: {}", last_error()));
  // Comes after the rename, whose new folder entry it flushes; a failure here does not fail the
  // export.
  sync_directory(parent);
  return {};
}

// Picks the import by the kind and extension of the resolved path, so a link to a skill is
// followed here although links inside one are refused. A link "latest" to "pack.zip" is imported
// as an archive.
tl::expected<SkillDetail, std::string> agent_import_skill(fs::path const& data_folder, fs::path const& source) {
  std::error_code ec;
  fs::path const resolved = fs::canonical(source, ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve the selected skill: {}", error_text(ec)));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0)
    return tl::make_unexpected(fmt::format("Failed to resolve the selected skill: {}", last_error()));
  // Only a starting value: each branch below either assigns the result or returns.
  tl::expected<std::string, std::string> name = tl::make_unexpected(std::string());
  if (S_ISDIR(st.st_mode)) {
    name = import_folder(data_folder, resolved);
  } else if (S_ISREG(st.st_mode)) {
    if (has_extension(resolved, "md"))
      name = import_markdown(data_folder, resolved);
    else if (has_extension(resolved, "zip") || has_extension(resolved, "skill"))
      name = import_archive(data_folder, resolved);
    else
      return tl::make_unexpected(std::string("Upload a .md, .zip, or .skill file"));
  } else {
    return tl::make_unexpected(std::string("The selected skill must be a regular file or directory"));
  }
  if (!name) return tl::make_unexpected(std::move(name).error());
  // Works from the installed copy in the data folder and not from the source. The skill is already
  // kept at this point, so an error here does not undo the import.
  return get_skill_detail(data_folder, *name);
}

}  // namespace qc::agent::skills
