/*
 * Lists, reads and extracts ZIP and tar archives with libarchive, for tool calls that enter
 * through run_archive_tool. Each operation opens its own reader with open_archive and walks it
 * forward with next_entry, returning the first error as its outcome. Extraction walks twice: the
 * first pass plans every entry and tests it against the limits, the disk and the other entries;
 * the second writes, matching entries to the plan by position. Outputs are reached one path part
 * at a time from a descriptor of the destination, so links are refused again at write time.
 */
#include "core/agent/tools/archive/archive_tools.h"

#include "core/agent/tools/tool_args.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace qc::agent::tools {

namespace fs = std::filesystem;

namespace {

// One byte more than the 16000 characters the answer may hold, so that a longer ASCII entry still
// reaches truncate_chars over the limit and is marked as cut.
constexpr std::size_t kEntryTextBytes = 16001;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
// cannot close the same descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor is closed before the new one is taken; open_folder_below relies on this
    // to release each parent as it goes down.
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_zip_path(fs::path const& path) { return utils::ascii_lower(path.extension().string()) == ".zip"; }

std::string reader_error(archive* a) {
  // libarchive returns null when it has recorded no error, and a std::string must not be built
  // from null.
  char const* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// The archive opened by its kind: the OS error text when the file cannot be opened, the
// reader's text when its start cannot be read.
tl::expected<ArchivePtr, std::string> open_archive(fs::path const& path, bool& zip) {
  // Set before anything can fail; callers use it later to choose between ZIP and tar rules for
  // names and messages.
  zip = is_zip_path(path);
  // Opened and closed just to get the system's own error, such as a missing file, in place of
  // libarchive's wording.
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(utils::os_error_text(errno));
  ::close(fd);
  ArchivePtr a(archive_read_new());
  if (zip) {
    // The seekable reader works from the directory at the end of a ZIP, so sizes and modes are
    // known before an entry's data is read.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    std::string const name = path.filename().string();
    archive_read_support_format_tar(a.get());
    // The suffix test is case-sensitive and gzip is the one filter enabled, so "data.TGZ" is
    // parsed as an uncompressed tar and fails.
    if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) archive_read_support_filter_gzip(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK)
    return tl::make_unexpected(reader_error(a.get()));
  return a;
}

// The next entry; none at the end.
tl::expected<archive_entry*, std::string> next_entry(archive* a) {
  // The entry belongs to the reader and is reused by the next call, so callers take what they need
  // from it before they advance.
  archive_entry* entry = nullptr;
  int const r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  // Results below ARCHIVE_WARN are failures. A mere warning still comes with a usable entry and is
  // let through.
  if (r < ARCHIVE_WARN) return tl::make_unexpected(reader_error(a));
  return entry;
}

std::string entry_name(archive_entry* e) {
  char const* name = archive_entry_pathname(e);
  return utils::to_utf8_lossy(name != nullptr ? name : "");
}

std::uint64_t entry_size(archive_entry* e) {
  // An unset size counts as 0, and a negative one is raised to 0 before the cast, which would
  // otherwise turn -1 into a huge number.
  return archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e))) : 0;
}

// The name's components with "." and empty ones dropped.
std::vector<std::string> components(std::string_view name) {
  // "./dir//a.txt" gives "dir" and "a.txt". A ".." is kept, since its meaning is left to
  // safe_relative.
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The bound includes size() because a trailing slash leaves pos there; the empty part found is
  // dropped and pos then passes the end.
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view const part = name.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.emplace_back(part);
    pos = end + 1;
  }
  return out;
}

// A stored name as a relative path that stays below its start: ZIP names are normalised (a
// ".." that stays inside the name's own folders is resolved), tar names may hold no "..".
std::optional<std::vector<std::string>> safe_relative(std::string_view name, bool zip) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  // Refuses Windows forms of an absolute name: a leading backslash, or a drive such as "C:" in the
  // first two characters.
  if (zip && (name.starts_with('\\') || (name.size() >= 2 && name[1] == ':'))) return std::nullopt;
  std::vector<std::string> out;
  for (std::string& part : components(name)) {
    if (part == "..") {
      // In a ZIP, "a/../b.txt" drops "a" and becomes "b.txt", while "../x" finds nothing to drop
      // and is refused.
      if (!zip || out.empty()) return std::nullopt;
      out.pop_back();
    } else {
      out.push_back(std::move(part));
    }
  }
  // A name such as "." leaves no part and would stand for the destination itself. The refusal also
  // guarantees that extraction has a last part to use as the file name.
  if (out.empty()) return std::nullopt;
  return out;
}

// The first bytes of the entry's data, at most `limit`.
tl::expected<std::string, std::string> read_data(archive* a, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t used = 0;
  // libarchive may hand over fewer bytes than asked for, so reading goes on until the limit or a
  // result of 0, the end of the entry.
  while (used < limit) {
    la_ssize_t const n = archive_read_data(a, out.data() + used, limit - used);
    if (n < 0) return tl::make_unexpected(reader_error(a));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

// The length of a valid but unfinished UTF-8 sequence at the end of the bytes, else 0.
std::size_t unfinished_tail(std::string_view bytes) {
  // Looks back at most 3 bytes, as an unfinished sequence of up to 4 bytes can have no more.
  // Continuation bytes are passed over until the lead byte shows the full length: for a tail of E2
  // 82 the lead is 2 back and needs 3, so the answer is 2. For C3 A9 it needs exactly 2, so the
  // answer is 0.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto const c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t const need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  // Reached for empty input or when the last 3 bytes are continuations, as in a complete four-byte
  // character.
  return 0;
}

}  // namespace

// One line per entry, size, tab and name. A read error partway discards the lines gathered so far
// and returns the error alone.
ToolOutcome list_archive_entries(fs::path const& path) {
  bool zip = false;
  auto a = open_archive(path, zip);
  if (!a) return error_outcome(std::move(a).error());
  std::string out;
  for (;;) {
    auto entry = next_entry(a->get());
    if (!entry) return error_outcome(std::move(entry).error());
    if (*entry == nullptr) break;
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("{}\t{}", entry_size(*entry), entry_name(*entry));
  }
  return ok_outcome(truncate_chars(out, 16000));
}

// Walks from the start and answers with the first entry whose name matches; later ones of the same
// name are not looked at.
ToolOutcome read_archive_entry(fs::path const& path, std::string const& wanted) {
  bool zip = false;
  auto a = open_archive(path, zip);
  if (!a) return error_outcome(std::move(a).error());
  auto const wanted_parts = components(wanted);
  for (;;) {
    auto entry = next_entry(a->get());
    if (!entry) return error_outcome(std::move(entry).error());
    if (*entry == nullptr)
      return error_outcome(zip ? std::string("specified file not found in archive")
                               : fmt::format("Archive entry not found: {}", wanted));
    std::string const name = entry_name(*entry);
    // A ZIP name must match exactly, so "dir" does not find "dir/". Tar names are compared by
    // components, so "./dir/a.txt" finds "dir/a.txt".
    if (zip ? name != wanted : components(name) != wanted_parts) continue;
    // A tar folder skips this test and is answered as empty text, since it has no data.
    if (zip && archive_entry_filetype(*entry) == AE_IFDIR) return error_outcome("Archive entry is a directory");
    auto data = read_data(a->get(), kEntryTextBytes);
    if (!data) return error_outcome(std::move(data).error());
    // Only a full buffer can have been cut by the limit, perhaps inside a character, so only then
    // is the tail trimmed. Shorter data is complete, and a dangling sequence in it must fail the
    // UTF-8 test below.
    if (data->size() == kEntryTextBytes) data->resize(data->size() - unfinished_tail(*data));
    if (!utils::is_valid_utf8(*data)) return error_outcome("Archive entry is not UTF-8 text");
    return ok_outcome(truncate_chars(*data, 16000));
  }
}

namespace {

enum class Existing { None, Directory, File, Symlink, Other };

// Uses lstat so that a link is reported as a link and not as its target. Any lstat failure counts
// as None.
Existing existing_at(fs::path const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Existing::None;
  if (S_ISLNK(st.st_mode)) return Existing::Symlink;
  if (S_ISDIR(st.st_mode)) return Existing::Directory;
  if (S_ISREG(st.st_mode)) return Existing::File;
  return Existing::Other;
}

// Returns the reason to refuse an output, or nullopt. It only looks at the disk; open_folder_below
// and the final openat repeat the link test when writing.
std::optional<std::string> check_extract_output(ExtractPlanEntry const& entry, fs::path const& destination,
                                                bool overwrite) {
  // Every folder between the output and the destination, nearest first.
  std::vector<fs::path> parents;
  // Stops at the destination, which extract_archive has already tested. The has_relative_path test
  // ends the climb at the root at the latest.
  for (fs::path p = entry.output.parent_path(); p != destination && p.has_relative_path(); p = p.parent_path())
    parents.push_back(p);
  for (fs::path const& p : parents) {
    switch (existing_at(p)) {
      case Existing::None:
      case Existing::Directory:
        break;
      case Existing::Symlink:
        return fmt::format("Archive output parent '{}' is a symlink", p.string());
      default:
        return fmt::format("Archive output parent '{}' is not a directory", p.string());
    }
  }
  Existing const there = existing_at(entry.output);
  if (there == Existing::None) return std::nullopt;
  if (there == Existing::Symlink) return fmt::format("Archive output '{}' is a symlink", entry.output.string());
  bool const same_kind = entry.is_directory ? there == Existing::Directory : there == Existing::File;
  if (overwrite) {
    if (same_kind) return std::nullopt;
    return fmt::format("Archive output '{}' has an incompatible existing type", entry.output.string());
  }
  // An existing folder can be shared without overwrite, as nothing in it is replaced by that
  // entry; an existing file cannot.
  if (entry.is_directory && there == Existing::Directory) return std::nullopt;
  return fmt::format("Archive output '{}' already exists; set overwrite=true to replace it", entry.output.string());
}

// Adds the size to the running total as a side effect, so it must be called once per entry. Four
// entries of 536870912 bytes reach exactly 2147483648 and pass; one more byte fails.
std::optional<std::string> check_entry_size_limits(std::string const& name, std::uint64_t size, std::uint64_t& total) {
  if (size > kArchiveMaxEntryBytes)
    return fmt::format("Archive entry '{}' exceeds the {}-byte limit", name, kArchiveMaxEntryBytes);
  // Subtracting on the right tests for wrap-around without causing it in the test.
  if (total > UINT64_MAX - size) return std::string("Archive expanded size overflowed");
  total += size;
  if (total > kArchiveMaxTotalBytes)
    return fmt::format("Archive exceeds the {}-byte expanded-size limit", kArchiveMaxTotalBytes);
  return std::nullopt;
}

// Each key is the output's parts joined with "/", at the same index as its plan entry. Repeated
// folders count as duplicates too.
std::optional<std::string> check_duplicate_outputs(std::vector<ExtractPlanEntry> const& plan,
                                                   std::vector<std::string> const& keys) {
  std::set<std::string> seen;
  // Filled completely before the second loop, so a file is also caught when it comes after the
  // entry that needs it as a folder.
  std::set<std::string> files;
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (!plan[i].is_directory) files.insert(keys[i]);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!seen.insert(keys[i]).second)
      return fmt::format("Archive contains duplicate output '{}'", plan[i].output.string());
    // Tests each proper prefix: for "a/b/c.txt", first "a" and then "a/b".
    for (std::size_t slash = keys[i].find('/'); slash != std::string::npos; slash = keys[i].find('/', slash + 1))
      if (files.contains(keys[i].substr(0, slash)))
        return fmt::format("Archive output '{}' has a file as its parent", plan[i].output.string());
  }
  return std::nullopt;
}

// The folder of the parts below the destination, made as needed and opened without following a
// link at any step.
tl::expected<Fd, std::string> open_folder_below(int destination, std::vector<std::string> const& parts,
                                                std::size_t count) {
  // Works on a duplicate because current closes what it holds, and the caller's descriptor must
  // stay open for the next entries. count may not exceed parts.size().
  Fd current(::dup(destination));
  for (std::size_t i = 0; i < count; ++i) {
    // EEXIST is fine for a folder already there. It also comes back for a link or a file, which
    // the openat below then refuses.
    if (::mkdirat(current.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      return tl::make_unexpected(utils::os_error_text(errno));
    // O_NOFOLLOW guards just the last component of a path, so each part is opened alone, relative
    // to its parent's descriptor.
    Fd next(::openat(current.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return tl::make_unexpected(utils::os_error_text(errno));
    current = std::move(next);
  }
  return current;
}

}  // namespace

ToolOutcome extract_archive(fs::path const& path, fs::path const& destination, bool overwrite) {
  // 1. The destination, when there is one, is a real folder.
  switch (existing_at(destination)) {
    case Existing::None:
    case Existing::Directory:
      break;
    case Existing::Symlink:
      return error_outcome(fmt::format("Archive destination '{}' is a symlink", destination.string()));
    default:
      return error_outcome(fmt::format("Archive destination '{}' is not a directory", destination.string()));
  }
  // 2-3. The plan.
  bool zip = false;
  auto a = open_archive(path, zip);
  if (!a) return error_outcome(std::move(a).error());
  // plan, parts and keys grow together, and index i in each belongs to the archive's entry i. The
  // second walk depends on this, so no entry may be skipped without a place in all three.
  std::vector<ExtractPlanEntry> plan;
  std::vector<std::vector<std::string>> parts;
  std::vector<std::string> keys;
  std::uint64_t total = 0;
  for (;;) {
    auto entry = next_entry(a->get());
    if (!entry) return error_outcome(std::move(entry).error());
    if (*entry == nullptr) break;
    // Tested before the entry is added, so 10000 entries pass and the next one fails.
    if (plan.size() >= kArchiveMaxEntries)
      return error_outcome(fmt::format("Archive exceeds the {}-entry limit", kArchiveMaxEntries));
    std::string const name = entry_name(*entry);
    auto const type = archive_entry_filetype(*entry);
    if (type != AE_IFREG && type != AE_IFDIR)
      return error_outcome(fmt::format("Archive entry '{}' is not a regular file or directory", name));
    // The path is built from the stored bytes; name has been converted to UTF-8 and serves the
    // messages.
    auto relative = safe_relative(archive_entry_pathname(*entry) ? archive_entry_pathname(*entry) : "", zip);
    if (!relative) return error_outcome("Archive contains an unsafe path");
    std::uint64_t const size = entry_size(*entry);
    if (auto failed = check_entry_size_limits(name, size, total)) return error_outcome(*failed);
    ExtractPlanEntry planned{destination, size, type == AE_IFDIR,
                             static_cast<std::uint32_t>(archive_entry_perm(*entry))};
    std::string key;
    for (std::string const& part : *relative) {
      planned.output /= part;
      key += key.empty() ? part : "/" + part;
    }
    if (auto failed = check_extract_output(planned, destination, overwrite)) return error_outcome(*failed);
    plan.push_back(std::move(planned));
    parts.push_back(std::move(*relative));
    keys.push_back(std::move(key));
  }
  // 4. Collisions among the outputs.
  if (auto failed = check_duplicate_outputs(plan, keys)) return error_outcome(*failed);
  std::uint64_t bytes = 0;
  for (ExtractPlanEntry const& e : plan) bytes += e.size;
  // 6. The destination.
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return error_outcome(utils::os_error_text(ec.value()));
  // A link put in place of the destination since step 1 makes this open fail.
  Fd const root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return error_outcome(utils::os_error_text(errno));
  // 7. The second walk writes what the plan holds.
  auto again = open_archive(path, zip);
  if (!again) return error_outcome(std::move(again).error());
  std::vector<char> buffer(8192);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    auto entry = next_entry(again->get());
    if (!entry) return error_outcome(std::move(entry).error());
    if (*entry == nullptr) return error_outcome("Archive changed while it was extracted");
    ExtractPlanEntry const& planned = plan[i];
    std::vector<std::string> const& p = parts[i];
    if (planned.is_directory) {
      // Opening the folder is what creates it; the descriptor itself is not needed and closes at
      // once.
      if (auto folder = open_folder_below(root.fd, p, p.size()); !folder) return error_outcome(folder.error());
      continue;
    }
    auto folder = open_folder_below(root.fd, p, p.size() - 1);
    if (!folder) return error_outcome(folder.error());
    // Execute bits stay, set-id bits go; without stored bits the file gets the usual mode.
    mode_t const mode = planned.mode != 0 ? (planned.mode & 0777) : 0666;
    // The mode, less the umask, applies only when the file is created; an overwritten file keeps
    // the bits it had. O_NOFOLLOW refuses a link at the last part.
    Fd const out(::openat(folder->fd, p.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) return error_outcome(utils::os_error_text(errno));
    std::uint64_t copied = 0;
    while (copied <= planned.size) {
      // Asks for up to one byte past the declared size to detect longer data. With a size of 4 the
      // first read wants 5: ten stored bytes give 5 and end the loop, while four bytes lead to one
      // more read of 1 that returns 0.
      std::size_t const want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), planned.size + 1 - copied));
      la_ssize_t const n = archive_read_data(again->get(), buffer.data(), want);
      if (n < 0) return error_outcome(reader_error(again->get()));
      if (n == 0) break;
      // write may take only part of the bytes, so done marks where to go on; an interrupted call
      // is repeated from the same place.
      for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
        ssize_t const w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return error_outcome(utils::os_error_text(errno));
        }
        done += static_cast<std::size_t>(w);
      }
      copied += static_cast<std::uint64_t>(n);
    }
    // Catches both shorter and longer data. Files written up to here stay on disk.
    if (copied != planned.size)
      return error_outcome(
          fmt::format("Archive entry size mismatch: expected {} bytes, extracted {}", planned.size, copied));
  }
  Json details = Json::object();
  details["source"] = path.string();
  details["destination"] = destination.string();
  details["overwrite"] = overwrite;
  details["entries"] = plan.size();
  details["bytesExtracted"] = bytes;
  details["limits"] = Json{{"maxEntries", kArchiveMaxEntries},
                           {"maxEntryBytes", kArchiveMaxEntryBytes},
                           {"maxTotalBytes", kArchiveMaxTotalBytes}};
  return {ToolOutcomeStatus::Ok, fmt::format("Extracted {} to {}", path.string(), destination.string()),
          std::move(details)};
}

ToolOutcome run_archive_tool(ToolCallPayload const& call, ToolContext& context) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  if (call.tool == "os.fs.archive.list") return list_archive_entries(path);
  if (call.tool == "os.fs.archive.read_entry") {
    auto entry = require_string_arg(call.args, "entry");
    if (!entry) return error_outcome(std::move(entry).error());
    return read_archive_entry(path, *entry);
  }
  if (call.tool == "os.fs.archive.extract") {
    auto destination = require_string_arg(call.args, "destination");
    // "dest" is accepted as a second name; when both are absent, the error returned is the one for
    // "dest".
    if (!destination) destination = require_string_arg(call.args, "dest");
    if (!destination) return error_outcome(std::move(destination).error());
    bool overwrite = false;
    // A value that is not a boolean is ignored and leaves overwrite false, the choice that
    // replaces nothing.
    if (auto it = call.args.find("overwrite"); it != call.args.end() && it->is_boolean()) overwrite = it->get<bool>();
    return extract_archive(path, resolve_tool_path(context.working_folder, *destination), overwrite);
  }
  return error_outcome(fmt::format("Unsupported archive tool: {}", call.tool));
}

void register_archive_tools(ToolBodies& bodies) {
  for (char const* name : {"os.fs.archive.list", "os.fs.archive.read_entry", "os.fs.archive.extract"})
    bodies.add(name, run_archive_tool);
}

}  // namespace qc::agent::tools
