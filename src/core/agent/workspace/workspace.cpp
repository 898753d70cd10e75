/*
 * Answers read-only questions about a workspace folder: what its root is, what a folder holds, and
 * what a file's details, text or real path are. A request is read from JSON, and
 * resolve_workspace_target turns it into a canonical root and a canonical target inside that root;
 * the list, stat, read and resolve functions go through it before they touch the target. They then
 * work on the native path and convert to UTF-8 only for answers and error texts. No state is kept
 * between calls, and failures come back as error texts.
 */
#include "core/agent/workspace/workspace.h"

#include "core/agent/path_policy/path_policy.h"
#include "core/agent/runtime/folders.h"
#include "platform/known_folders/environment.h"
#include "utils/json_strict.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace qc::agent::workspace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// The conversion may replace bytes that are not UTF-8, so the result is for answers and messages;
// file system calls keep using the path itself.
std::string text_of(fs::path const& p) { return utils::to_utf8_lossy(p.native()); }

// Three outcomes: an error for a value of the wrong type, an empty optional for a missing or null
// key, and otherwise the text, which may be empty.
tl::expected<std::optional<std::string>, std::string> optional_text(OJson const& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid type for field `{}`, expected a string", key));
  return std::optional<std::string>{it->get<std::string>()};
}

// A missing number becomes null, so the key is present in the answer either way.
OJson optional_number(std::optional<std::uint64_t> const& v) { return v ? OJson(*v) : OJson(nullptr); }

platform::Environment const& environment_of(WorkspaceContext const& context) {
  return context.environment != nullptr ? *context.environment : platform::process_environment();
}

// A name the target may contain: a plain name or ".". "\" separates as "/" does, so a text that
// would leave the root on either system is refused.
bool is_safe_relative(std::string_view text) {
  // An empty text names the root itself, which is how a listing without a path reaches it.
  if (text.empty()) return true;
  if (text.front() == '/' || text.front() == '\\') return false;
  // Refuses a drive prefix such as "C:" or "c:work". The length is tested before text[1] is read,
  // and the cast is needed because std::isalpha is undefined for negative values.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])) != 0) return false;
  std::size_t start = 0;
  // Walks the parts between separators. For "a/.." the first part is "a", start becomes 2 and the
  // second part ".." is refused, while "a..b" passes because whole parts are compared. The <=
  // admits the empty part after a trailing separator; the last step sets start past the size and
  // ends the loop before substr could throw.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Compares whole components and not characters, so /data/ws-old does not count as lying within
// /data/ws although its text begins the same way. Both paths should be canonical, because links
// and ".." are not interpreted here.
bool is_within(fs::path const& inner, fs::path const& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

tl::expected<fs::path, std::string> resolve_root(WorkspaceContext const& context,
                                                 std::optional<std::string> const& text) {
  // The view points into the caller's string, so no copy is made; an absent text stays absent and
  // is left to resolve_agent_working_dir.
  std::optional<std::string_view> view;
  if (text) view = *text;
  return runtime::resolve_agent_working_dir(context.data_folder, view, environment_of(context));
}

std::optional<std::uint64_t> modified_of(struct stat const& st) {
  return workspace_modified_ms(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                               static_cast<std::int64_t>(st.st_mtim.tv_nsec));
}

// The target is inspected before it is opened, so a folder, pipe or device gets a message of its
// own. The result also carries the size and time that agent_workspace_stat reports.
tl::expected<struct stat, std::string> require_workspace_file(fs::path const& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return tl::make_unexpected(
        fmt::format("Could not inspect '{}': {}", text_of(target), utils::last_os_error().message));
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected("Workspace path is not a file: " + text_of(target));
  return st;
}

// Every byte of an ASCII name lower-cased; otherwise the Unicode mapping.
std::string lower_key(std::string const& name) {
  // One byte of 0x80 or above sends the whole name through unicode_lower. Pure ASCII names skip
  // the conversion to UTF-16 and back, with the same result, because the root locale maps A to Z
  // in the same way.
  bool ascii = true;
  for (char const c : name)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii) return unicode_lower(name);
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

tl::expected<AgentWorkspaceRootRequest, std::string> read_workspace_root_request(OJson const& j) {
  if (!j.is_object())
    return tl::make_unexpected(std::string("invalid type: expected struct AgentWorkspaceRootRequest"));
  auto path = optional_text(j, "path");
  if (!path) return tl::make_unexpected(std::move(path).error());
  return AgentWorkspaceRootRequest{std::move(*path)};
}

tl::expected<AgentWorkspaceRequest, std::string> read_workspace_request(OJson const& j) {
  if (!j.is_object()) return tl::make_unexpected(std::string("invalid type: expected struct AgentWorkspaceRequest"));
  // Only presence counts here, so the two keys together are refused even when one of them is null.
  if (j.contains("path") && j.contains("relativePath"))
    return tl::make_unexpected(std::string("duplicate field `relativePath`"));
  AgentWorkspaceRequest r;
  // Pairs each key with the member it fills, so the four texts share one check. The last pair
  // picks whichever spelling is present, and the first field of a wrong type ends the reading.
  for (auto [key, field] :
       {std::pair{"workingDir", &r.workingDir}, std::pair{"rootId", &r.rootId}, std::pair{"rootPath", &r.rootPath},
        std::pair{j.contains("path") ? "path" : "relativePath", &r.relativePath}}) {
    auto value = optional_text(j, key);
    if (!value) return tl::make_unexpected(std::move(value).error());
    *field = std::move(*value);
  }
  // The number is taken as it comes; agent_workspace_read_text brings it into range.
  auto max_bytes = utils::json_optional_integer_field<std::uint64_t>(j, "maxBytes");
  if (!max_bytes) return tl::make_unexpected(std::move(max_bytes).error());
  r.maxBytes = *max_bytes;
  return r;
}

// An ordered_json object keeps the order of insertion, so the order of these assignments is the
// order of the members in the output. The same holds for the other writers below.
OJson workspace_root_json(AgentWorkspaceRoot const& root) {
  OJson j = OJson::object();
  j["rootId"] = root.rootId;
  j["path"] = root.path;
  j["name"] = root.name;
  return j;
}

OJson workspace_entries_json(std::vector<AgentWorkspaceEntry> const& entries) {
  OJson list = OJson::array();
  for (AgentWorkspaceEntry const& e : entries) {
    OJson j = OJson::object();
    j["name"] = e.name;
    j["path"] = e.path;
    // "unknown" is what an entry keeps when its metadata could not be read; size and modifiedMs
    // are then null as well.
    j["kind"] = e.kind == EntryKind::Directory ? "directory" : e.kind == EntryKind::File ? "file" : "unknown";
    j["size"] = optional_number(e.size);
    j["modifiedMs"] = optional_number(e.modifiedMs);
    list.push_back(std::move(j));
  }
  return list;
}

OJson workspace_file_json(AgentWorkspaceFile const& file) {
  OJson j = OJson::object();
  j["path"] = file.path;
  j["absolutePath"] = file.absolutePath;
  j["size"] = file.size;
  j["modifiedMs"] = optional_number(file.modifiedMs);
  j["extension"] = file.extension;
  return j;
}

OJson workspace_text_json(AgentWorkspaceText const& text) {
  OJson j = OJson::object();
  j["path"] = text.path;
  j["content"] = text.content;
  j["truncated"] = text.truncated;
  return j;
}

// Skips as many components of target as root has, without comparing them, so target must already
// be known to lie under root. With root /w/a and target /w/a/b/c the two components b and c remain
// and give "b/c". Empty components, as a trailing separator produces, are passed over.
std::string workspace_relative_path(fs::path const& root, fs::path const& target) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end() && t != target.end(); ++r) {
    if (r->empty()) continue;
    ++t;
  }
  std::string out;
  for (; t != target.end(); ++t) {
    if (t->empty()) continue;
    if (!out.empty()) out += '/';
    out += utils::to_utf8_lossy(t->native());
  }
  return out;
}

// One second and 500,000,000 nanoseconds give 1000 + 500 = 1500. Negative seconds are turned away
// first, because the cast to unsigned would make them a huge number.
std::optional<std::uint64_t> workspace_modified_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

// Files and unknown entries form one group behind the folders. Equal keys answer false in both
// directions, which the sort needs in order to treat them as a tie.
bool compare_workspace_entries(SortableEntry const& a, SortableEntry const& b) {
  bool const a_dir = a.entry.kind == EntryKind::Directory;
  bool const b_dir = b.entry.kind == EntryKind::Directory;
  if (a_dir != b_dir) return a_dir;
  return a.lower_name < b.lower_name;  // UTF-8 byte order is code-point order
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the order independent of the user's language: under Turkish rules "I"
  // would become a dotless i.
  value.toLower(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

// "a.tar.GZ" gives "gz", while ".profile" and "name." both give an empty text, the first because
// its only dot is at index 0.
std::string workspace_extension(std::string_view name) {
  std::size_t const dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view const ext = name.substr(dot + 1);
  // The extension ends up in a JSON answer, and nlohmann's dump throws on invalid UTF-8 by
  // default.
  if (!utils::is_valid_utf8(ext)) return {};
  std::string out(ext);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Walks the bytes one character at a time, with i at the start of the current one, so i is the
// length of the valid part so far. "a" followed by a lone 0xC3 gives 1, since that lead byte still
// waits for its second byte; "a" followed by 0x80 gives nothing.
std::optional<std::size_t> utf8_prefix_if_only_cut(std::string_view bytes) {
  auto const byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char const b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The narrower second byte after 0xE0 shuts out overlong forms, and the one after 0xED the
      // surrogates U+D800 to U+DFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      // After 0xF0 the raised lower bound excludes overlong forms; after 0xF4 the lowered upper
      // bound stops at U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte without a lead byte, or a byte that cannot begin a character.
      return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
      // The end is tested byte by byte, so the bytes that are there must still be valid: 0xE2 0x82
      // at the end counts as cut, but 0xE2 0x41 is invalid at its second byte.
      if (i + k >= bytes.size()) return i;  // cut off at the end
      unsigned char const c = byte(i + k);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return std::nullopt;
    }
    i += len;
  }
  return bytes.size();
}

tl::expected<WorkspaceTarget, std::string> resolve_workspace_target(WorkspaceContext const& context,
                                                                    AgentWorkspaceRequest const& request,
                                                                    std::string_view relative_path) {
  // rootPath wins over workingDir whenever it is present, even when it is blank.
  auto root = resolve_root(context, request.rootPath ? request.rootPath : request.workingDir);
  if (!root) return tl::make_unexpected(std::move(root).error());
  // 1. The identifier the caller holds must be this root's.
  if (request.rootId && *request.rootId != path_policy::workspace_root_id(*root))
    return tl::make_unexpected(std::string("Workspace root identifier does not match its canonical path"));
  // 2. Plain names and "." only, before anything is looked up.
  if (!is_safe_relative(relative_path))
    return tl::make_unexpected(std::string("Workspace path must be relative and stay inside the workspace"));
  // 3. The real place, links resolved; it must exist.
  std::error_code ec;
  // The check of the text cannot see links: a plain name may be a link to a folder elsewhere.
  // canonical follows it and gives the real place, which the next test compares with the root.
  fs::path const target = fs::canonical(*root / fs::path(std::string(relative_path)), ec);
  if (ec) return tl::make_unexpected("Could not resolve workspace path: " + utils::os_error(ec).message);
  // 4. Still inside the root.
  if (!is_within(target, *root))
    return tl::make_unexpected(std::string("Workspace path escapes the selected Agent workspace"));
  return WorkspaceTarget{std::move(*root), target};
}

tl::expected<AgentWorkspaceRoot, std::string> agent_workspace_root(WorkspaceContext const& context,
                                                                   AgentWorkspaceRootRequest const& request) {
  auto root = resolve_root(context, request.path);
  if (!root) return tl::make_unexpected(std::move(root).error());
  // The root of the file system has no filename, so its whole path "/" serves as the name.
  fs::path const name = root->filename();
  return AgentWorkspaceRoot{path_policy::workspace_root_id(*root), text_of(*root),
                            name.empty() ? text_of(*root) : text_of(name)};
}

// Without a relativePath this lists the root itself, whereas the three functions after it require
// one.
tl::expected<std::vector<AgentWorkspaceEntry>, std::string> agent_workspace_list(WorkspaceContext const& context,
                                                                                 AgentWorkspaceRequest const& request) {
  // 1, 2. The folder.
  auto resolved = resolve_workspace_target(context, request, request.relativePath.value_or(""));
  if (!resolved) return tl::make_unexpected(std::move(resolved).error());
  fs::path const& folder = resolved->target;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return tl::make_unexpected(
        fmt::format("Could not inspect '{}': {}", text_of(folder), utils::last_os_error().message));
  if (!S_ISDIR(st.st_mode)) return tl::make_unexpected("Workspace path is not a directory: " + text_of(folder));
  // 3. Its entries; a failed step fails the whole listing.
  utils::UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // If fdopendir fails, the descriptor still belongs to dir_fd and is closed there; the deleter is
  // not run for a null stream.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(dir_fd ? ::fdopendir(dir_fd.get()) : nullptr, &::closedir);
  if (!dir)
    return tl::make_unexpected(fmt::format("Could not list '{}': {}", text_of(folder), utils::last_os_error().message));
  // From here closedir closes the descriptor, so dir_fd must give it up or it would be closed
  // twice. The number stays usable for fstatat as long as dir lives.
  int const fd = dir_fd.release();  // closed with the stream
  std::string const base = workspace_relative_path(resolved->root, folder);
  std::vector<SortableEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so an
    // old value must be cleared before each call.
    errno = 0;
    dirent const* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0)
        return tl::make_unexpected(
            fmt::format("Could not read '{}': {}", text_of(folder), utils::last_os_error().message));
      break;
    }
    std::string_view const raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    // 4. Every entry, hidden ones too, its metadata read through links.
    SortableEntry item;
    item.entry.name = utils::to_utf8_lossy(raw);
    // The path counts from the workspace root and not from the listed folder: entry "b" of folder
    // "a" becomes "a/b", while directly in the root it is just "b".
    item.entry.path = base.empty() ? item.entry.name : base + "/" + item.entry.name;
    struct stat es {};
    // Flag 0 follows links, so a link to a folder is listed as a folder. A link without a target
    // fails here, but the entry stays in the list with its default kind and no size or time.
    if (::fstatat(fd, e->d_name, &es, 0) == 0) {
      bool const is_dir = S_ISDIR(es.st_mode);
      item.entry.kind = is_dir ? EntryKind::Directory : EntryKind::File;
      if (!is_dir) item.entry.size = static_cast<std::uint64_t>(es.st_size);
      item.entry.modifiedMs = modified_of(es);
    }
    // The key is made once per entry here, not again in every comparison of the sort.
    item.lower_name = lower_key(item.entry.name);
    entries.push_back(std::move(item));
  }
  // 5. Folders first, then by lower-case name; ties keep the enumeration order.
  std::stable_sort(entries.begin(), entries.end(), compare_workspace_entries);
  std::vector<AgentWorkspaceEntry> out;
  out.reserve(entries.size());
  for (SortableEntry& s : entries) out.push_back(std::move(s.entry));
  return out;
}

tl::expected<AgentWorkspaceFile, std::string> agent_workspace_stat(WorkspaceContext const& context,
                                                                   AgentWorkspaceRequest const& request) {
  // An empty text passes this test and names the root, which require_workspace_file then refuses
  // because it is a folder.
  if (!request.relativePath) return tl::make_unexpected(std::string("Workspace file path is required"));
  auto resolved = resolve_workspace_target(context, request, *request.relativePath);
  if (!resolved) return tl::make_unexpected(std::move(resolved).error());
  auto st = require_workspace_file(resolved->target);
  if (!st) return tl::make_unexpected(std::move(st).error());
  // The values describe the canonical target, so for a link a.txt to b.md the path ends in b.md
  // and the extension is "md". The extension is taken from the native name, since a lossy
  // conversion would hide bytes that are not UTF-8.
  return AgentWorkspaceFile{workspace_relative_path(resolved->root, resolved->target), text_of(resolved->target),
                            static_cast<std::uint64_t>(st->st_size), modified_of(*st),
                            workspace_extension(resolved->target.filename().native())};
}

tl::expected<AgentWorkspaceText, std::string> agent_workspace_read_text(WorkspaceContext const& context,
                                                                        AgentWorkspaceRequest const& request) {
  // 1, 2. A regular file inside the root.
  if (!request.relativePath) return tl::make_unexpected(std::string("Workspace file path is required"));
  auto resolved = resolve_workspace_target(context, request, *request.relativePath);
  if (!resolved) return tl::make_unexpected(std::move(resolved).error());
  fs::path const& target = resolved->target;
  if (auto st = require_workspace_file(target); !st) return tl::make_unexpected(std::move(st).error());
  // 3. The limit: 512 KiB by default, at most 1 MiB, at least 1 byte.
  std::uint64_t const limit =
      std::max<std::uint64_t>(1, std::min(request.maxBytes.value_or(kDefaultReadLimit), kMaxReadLimit));
  // 4. At most limit + 1 bytes.
  utils::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return tl::make_unexpected(fmt::format("Could not open '{}': {}", text_of(target), utils::last_os_error().message));
  // The extra byte tells a file of exactly the limit from a longer one. With maxBytes 4, a file of
  // 4 bytes fills 4 of the 5 places and counts as whole; a file of 5 or more fills all 5 and is
  // truncated.
  std::string bytes(static_cast<std::size_t>(limit + 1), '\0');
  std::size_t got = 0;
  // read may deliver less than was asked for, so the loop goes on until the buffer is full or 0
  // marks the end of the file; a call interrupted by a signal is repeated.
  while (got < bytes.size()) {
    ssize_t const n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(
          fmt::format("Could not read '{}': {}", text_of(target), utils::last_os_error().message));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // 5. Cut to the limit.
  bool const truncated = got > limit;
  if (truncated) bytes.resize(static_cast<std::size_t>(limit));
  // 6. UTF-8; only a character cut by the limit is forgiven.
  auto const valid = utf8_prefix_if_only_cut(bytes);
  // With a limit of 2, the bytes 0x68 0xC3 0xA9 are cut to 0x68 0xC3 and the valid part is 1,
  // which is accepted because the limit made the cut. A whole file that ends in 0x68 0xC3 is
  // refused.
  if (!valid || (*valid < bytes.size() && !truncated))
    return tl::make_unexpected("Workspace file is not valid UTF-8 text: " + text_of(target));
  // Drops the started character, so a truncated content can be up to three bytes shorter than the
  // limit.
  bytes.resize(*valid);
  return AgentWorkspaceText{workspace_relative_path(resolved->root, target), std::move(bytes), truncated};
}

// Does not ask for a regular file, so a folder is a valid target too; the answer is the absolute
// path with links resolved.
tl::expected<std::string, std::string> agent_workspace_resolve_path(WorkspaceContext const& context,
                                                                    AgentWorkspaceRequest const& request) {
  if (!request.relativePath) return tl::make_unexpected(std::string("Workspace path is required"));
  auto resolved = resolve_workspace_target(context, request, *request.relativePath);
  if (!resolved) return tl::make_unexpected(std::move(resolved).error());
  return text_of(resolved->target);
}

}  // namespace qc::agent::workspace
