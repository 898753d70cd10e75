#include "core/agent/tools/fs/fs_internal.h"

#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/tool_args.h"
#include "utils/glob.h"
#include "utils/ignore_walk.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qc::agent::tools {

namespace fs = std::filesystem;

namespace {

std::string path_error(fs::path const& path, int errnum) {
  return fmt::format("{}: {}", path.string(), utils::os_error_text(errnum));
}

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// --- Display forms --------------------------------------------------------------------------

std::string to_slash_path(fs::path const& path) {
  std::string text = utils::to_utf8_lossy(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string relative_display_path(fs::path const& path, fs::path const& root) {
  std::string const text = to_slash_path(path);
  std::string root_text = to_slash_path(root);
  while (!root_text.empty() && root_text.back() == '/') root_text.pop_back();
  root_text.push_back('/');
  if (text.starts_with(root_text)) return text.substr(root_text.size());
  return text;
}

// --- Text files -----------------------------------------------------------------------------

tl::expected<void, std::string> read_text_bytes_from(int fd, fs::path const& path, std::string& bytes) {
  bytes.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::make_unexpected(path_error(path, errno));
  auto const too_big = [&] {
    return fmt::format("{}: file exceeds the {} byte text-tool limit", path.string(), kTextToolLimit);
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kTextToolLimit)
    return tl::make_unexpected(too_big());
  // Whatever the metadata said, no more than the limit and one byte is ever read.
  std::size_t const cap = kTextToolLimit + 1;
  std::size_t const guess = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  bytes.resize(std::min(cap, std::max<std::size_t>(guess, 1)));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2));
    }
    ssize_t const n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO without data: what arrived so far
      return tl::make_unexpected(path_error(path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  if (used > kTextToolLimit) return tl::make_unexpected(too_big());
  return {};
}

tl::expected<void, std::string> read_text_bytes_into(fs::path const& path, std::string& bytes) {
  bytes.clear();
  Fd const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return tl::make_unexpected(path_error(path, errno));
  return read_text_bytes_from(file.fd, path, bytes);
}

tl::expected<void, std::string> read_text_bytes_into(ToolRoots const& roots, fs::path const& path, std::string& bytes) {
  bytes.clear();
  auto file = roots.open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return tl::make_unexpected(fmt::format("{}: {}", path.string(), file.error().message));
  return read_text_bytes_from(file->get(), path, bytes);
}

tl::expected<std::string, std::string> read_tool_text_file(fs::path const& path) {
  std::string bytes;
  if (auto read = read_text_bytes_into(path, bytes); !read) return tl::make_unexpected(std::move(read).error());
  return bytes;
}

tl::expected<std::string, std::string> read_tool_text_file(ToolRoots const& roots, fs::path const& path) {
  std::string bytes;
  if (auto read = read_text_bytes_into(roots, path, bytes); !read) return tl::make_unexpected(std::move(read).error());
  return bytes;
}

tl::expected<void, std::string> check_tool_text(fs::path const& path, std::string_view bytes) {
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr)
    return tl::make_unexpected(fmt::format("{}: binary files are not supported", path.string()));
  if (!utils::is_valid_utf8(bytes))
    return tl::make_unexpected(fmt::format("{}: file is not valid UTF-8 text", path.string()));
  return {};
}

tl::expected<std::string, std::string> decode_tool_text(fs::path const& path, std::string bytes) {
  if (auto ok = check_tool_text(path, bytes); !ok) return tl::make_unexpected(std::move(ok).error());
  return bytes;
}

// --- os.fs.read -----------------------------------------------------------------------------

ToolOutcome fs_read(ToolCallPayload const& call, ToolContext& context) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  std::uint64_t offset = 0;
  if (auto it = call.args.find("offset"); it != call.args.end())
    if (auto v = json_unsigned(*it)) offset = *v;
  std::uint64_t const limit = get_bounded_count_arg(call.args, "limit", kFsOutputChars, kFsOutputChars);
  // Without blocking: a FIFO answers what it holds (nothing) instead of waiting for a writer.
  auto opened = ToolRoots::of_call(context, ToolRoots::Use::Read).open(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return error_outcome(fmt::format("{}: {}", path.string(), opened.error().message));
  Fd const file(opened->release());
  struct stat st {};
  if (::fstat(file.fd, &st) == 0 && S_ISDIR(st.st_mode)) return error_outcome(path_error(path, EISDIR));
  if (offset > 0 && ::lseek(file.fd, static_cast<off_t>(std::min<std::uint64_t>(offset, INT64_MAX)), SEEK_SET) < 0)
    return error_outcome(utils::os_error_text(errno));
  std::string buffer(limit, '\0');
  ssize_t n;
  do {
    n = ::read(file.fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) return error_outcome(utils::os_error_text(errno));
  buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  if (!utils::is_valid_utf8(buffer)) return error_outcome("File is not valid UTF-8 text");
  return ok_outcome(std::move(buffer));
}

// --- os.fs.list -----------------------------------------------------------------------------

ToolOutcome fs_list(ToolCallPayload const& call, ToolContext& context) {
  std::string arg = ".";
  if (auto it = call.args.find("path"); it != call.args.end() && it->is_string()) arg = it->get<std::string>();
  fs::path const path = resolve_tool_path(context.working_folder, arg);
  auto opened = ToolRoots::of_call(context, ToolRoots::Use::Read).open(path, O_RDONLY | O_DIRECTORY);
  if (!opened) return error_outcome(fmt::format("{}: {}", path.string(), opened.error().message));
  DIR* dir = ::fdopendir(opened->get());
  if (dir == nullptr) return error_outcome(path_error(path, errno));
  (void)opened->release();  // the listing owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> const closer(dir, ::closedir);
  std::vector<std::string> lines;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return error_outcome(utils::os_error_text(errno));
      break;
    }
    std::string_view const name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string_view kind;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    kind = type == DT_DIR ? "dir" : type == DT_UNKNOWN ? "unknown" : "file";
    lines.push_back(fmt::format("{}\t{}", kind, utils::to_utf8_lossy(name)));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return ok_outcome(truncate_chars(out, kFsOutputChars));
}

// --- os.fs.glob -----------------------------------------------------------------------------

namespace {

struct GlobWalk {
  ToolRoots const* roots = nullptr;  // only folders inside them are listed
  std::vector<std::string> components;
  std::vector<std::optional<utils::GlobPattern>> patterns;  // none: a literal component
  std::vector<fs::path> matches;
};

bool is_dir_following(fs::path const& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One folder entry and its type as the listing gave it.
struct GlobItem {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The open folder, when it really lies in the roots (wherever the links that led to it point).
utils::UniqueFd open_held_folder(ToolRoots const& roots, fs::path const& dir) {
  // Most folders are reached from a root with no link on the way; the others are followed and
  // then judged by where they really are.
  if (auto direct = roots.open(dir, O_RDONLY | O_DIRECTORY)) return std::move(*direct);
  utils::UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder && !roots.holds_open_folder(folder.get())) folder.reset();
  return folder;
}

// A folder's entries sorted by name, and the open folder they came from.
struct GlobListing {
  std::shared_ptr<DIR> folder;
  std::vector<GlobItem> items;
};

// How a folder is reached: from the open folder that listed it, by its name there (no link
// followed), or by its path from the roots (fd -1).
struct GlobParent {
  int fd = -1;
  std::string_view name;
};

// The folder's listing; unreadable folders, and folders outside the roots, give none. An unknown
// type is looked up without following a link.
GlobListing sorted_items(ToolRoots const& roots, fs::path const& dir, GlobParent parent) {
  GlobListing listing;
  utils::UniqueFd folder;
  if (parent.fd >= 0) {
    if (auto below = utils::open_beneath(parent.fd, parent.name, O_RDONLY | O_DIRECTORY)) folder = std::move(*below);
  } else {
    folder = open_held_folder(roots, dir);
  }
  if (!folder) return listing;  // unreadable entries are skipped
  DIR* d = ::fdopendir(folder.get());
  if (d == nullptr) return listing;
  (void)folder.release();
  listing.folder.reset(d, ::closedir);
  while (dirent* e = ::readdir(d)) {
    std::string_view const n = e->d_name;
    if (n == "." || n == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    listing.items.push_back({std::string(n), type});
  }
  std::sort(listing.items.begin(), listing.items.end(),
            [](GlobItem const& a, GlobItem const& b) { return a.name < b.name; });
  return listing;
}

// The way to a folder listed in `listing` under `name`: from the listing's open folder.
GlobParent below(GlobListing const& listing, std::string const& name) {
  return {listing.folder ? ::dirfd(listing.folder.get()) : -1, name};
}

// Matches component `index` onwards below `at`, whose listing the caller may have made.
void glob_step(GlobWalk& walk, fs::path const& at, std::size_t index, GlobListing const* listed = nullptr,
               GlobParent parent = {}) {
  if (index == walk.components.size()) {
    walk.matches.push_back(at);
    return;
  }
  std::string const& component = walk.components[index];
  bool const last = index + 1 == walk.components.size();
  if (component == "**") {
    // Any depth of folders, none included; links are not entered. One listing serves both the
    // rest of the pattern here and the descent.
    GlobListing own;
    if (listed == nullptr) {
      own = sorted_items(*walk.roots, at, parent);
      listed = &own;
    }
    if (last) {
      for (GlobItem const& item : listed->items) {
        fs::path const child = at / item.name;
        walk.matches.push_back(child);
        if (item.type == DT_DIR) glob_step(walk, child, index, nullptr, below(*listed, item.name));
      }
      return;
    }
    glob_step(walk, at, index + 1, listed, parent);
    for (GlobItem const& item : listed->items)
      if (item.type == DT_DIR) glob_step(walk, at / item.name, index, nullptr, below(*listed, item.name));
    return;
  }
  if (!walk.patterns[index]) {
    fs::path const child = at / component;
    struct stat st {};
    bool const found =
        last ? open_held_folder(*walk.roots, at) && ::lstat(child.c_str(), &st) == 0 : is_dir_following(child);
    if (found) glob_step(walk, child, index + 1);
    return;
  }
  GlobListing own;
  if (listed == nullptr) {
    own = sorted_items(*walk.roots, at, parent);
    listed = &own;
  }
  for (GlobItem const& item : listed->items) {
    if (!walk.patterns[index]->matches(item.name)) continue;
    fs::path const child = at / item.name;
    if (last)
      glob_step(walk, child, index + 1);
    else if (item.type == DT_DIR)
      glob_step(walk, child, index + 1, nullptr, below(*listed, item.name));
    else if (item.type == DT_LNK && is_dir_following(child))
      glob_step(walk, child, index + 1);
  }
}

}  // namespace

ToolOutcome fs_glob(ToolCallPayload const& call, ToolContext& context) {
  auto pattern = require_string_arg(call.args, "pattern");
  if (!pattern) return error_outcome(std::move(pattern).error());
  fs::path base = context.working_folder;
  if (auto it = call.args.find("cwd"); it != call.args.end() && it->is_string())
    base = resolve_tool_path(context.working_folder, it->get_ref<std::string const&>());
  std::string const joined = utils::to_utf8_lossy((base / *pattern).native());
  if (auto checked = utils::GlobPattern::compile(joined); !checked)
    return error_outcome(
        fmt::format("Pattern syntax error near position {}: {}", checked.error().position, checked.error().reason));
  ToolRoots const roots = ToolRoots::of_call(context, ToolRoots::Use::Read);
  GlobWalk walk;
  walk.roots = &roots;
  std::size_t start = 0;
  fs::path root = ".";
  if (joined.starts_with('/')) {
    root = "/";
    start = 1;
  }
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string component = joined.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    std::optional<utils::GlobPattern> compiled;
    if (utils::has_glob_wildcard(component)) {
      auto c = utils::GlobPattern::compile(component);
      if (c) compiled = std::move(*c);
    } else {
      // A literal component loses its escapes.
      std::string literal;
      for (std::size_t i = 0; i < component.size(); ++i) {
        if (component[i] == '\\' && i + 1 < component.size()) ++i;
        literal.push_back(component[i]);
      }
      component = std::move(literal);
    }
    walk.components.push_back(std::move(component));
    walk.patterns.push_back(std::move(compiled));
  }
  glob_step(walk, root, 0);
  std::string out;
  for (fs::path const& match : walk.matches) {
    fs::path shown = match;
    // Under the base folder (component by component): relative to it.
    auto const rel = match.lexically_relative(base);
    auto const [b_end, m_end] = std::mismatch(base.begin(), base.end(), match.begin(), match.end());
    if (b_end == base.end() && m_end != match.end()) shown = rel;
    if (!out.empty()) out.push_back('\n');
    out += to_slash_path(shown);
  }
  return ok_outcome(truncate_chars(out, kFsOutputChars));
}

// --- os.fs.grep -----------------------------------------------------------------------------

namespace {

class GrepOutput {
 public:
  // False once the output passed the cap (then it holds its final text).
  bool add(std::string_view name, std::size_t line_number, std::string_view line) {
    m_text += name;
    m_text += ':';
    m_text += std::to_string(line_number);
    m_text += ':';
    m_text += line;
    m_text += '\n';
    // A cheap bound first: characters never outnumber bytes.
    if (m_text.size() > kFsOutputChars && utils::count_code_points(m_text) > kFsOutputChars) {
      m_text = truncate_chars(m_text, kFsOutputChars);
      m_full = true;
    }
    return !m_full;
  }
  std::string finish() {
    if (m_full) return std::move(m_text);
    if (m_text.empty()) return "No matches";
    m_text.pop_back();
    return std::move(m_text);
  }

 private:
  std::string m_text;
  bool m_full = false;
};

// Whether a whole-text search may find each line's matches: no text anchors or flag groups
// whose meaning would change across lines.
bool line_safe_pattern(std::string_view pattern) {
  return pattern.find("\\A") == std::string_view::npos && pattern.find("\\z") == std::string_view::npos &&
         pattern.find("(?") == std::string_view::npos;
}

// Adds the file's matching lines; false when the output is full.
bool grep_text(RE2 const& re, RE2 const* whole, std::string_view text, std::string_view name, GrepOutput& out) {
  if (whole != nullptr && std::memchr(text.data(), '\r', text.size()) == nullptr) {
    // One search over the whole text finds the next candidate line; a match that runs past the
    // end of its line is checked on that line alone.
    std::size_t pos = 0;
    std::size_t line_number = 1;
    std::size_t counted_to = 0;
    re2::StringPiece const all(text.data(), text.size());
    while (pos < text.size()) {
      re2::StringPiece match;
      if (!whole->Match(all, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
      std::size_t const at = static_cast<std::size_t>(match.data() - text.data());
      std::size_t line_start = 0;
      if (at > 0)
        if (auto const nl = text.rfind('\n', at - 1); nl != std::string_view::npos) line_start = nl + 1;
      std::size_t line_end = text.find('\n', at);
      if (line_end == std::string_view::npos) line_end = text.size();
      if (line_start >= text.size()) break;  // an empty match after the final line feed
      std::string_view const line = text.substr(line_start, line_end - line_start);
      bool const within = at + match.size() <= line_end;
      line_number += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                         text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
      counted_to = line_start;
      if ((within || RE2::PartialMatch(line, re)) && !out.add(name, line_number, line)) return false;
      pos = line_end + 1;
    }
    return true;
  }
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t const next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    ++line_number;
    if (RE2::PartialMatch(line, re) && !out.add(name, line_number, line)) return false;
    pos = next;
  }
  return true;
}

}  // namespace

tl::expected<std::string, std::string> grep_files(ToolRoots const& roots, std::string_view pattern,
                                                  fs::path const& search_path, fs::path const& display_root) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 const re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return tl::make_unexpected(fmt::format("Invalid regex: {}", re.error()));
  std::unique_ptr<RE2> whole;
  if (line_safe_pattern(pattern)) {
    whole = std::make_unique<RE2>("(?m)" + std::string(pattern), options);
    if (!whole->ok()) whole.reset();
  }
  struct stat st {};
  bool const exists = ::stat(search_path.c_str(), &st) == 0;
  GrepOutput out;
  std::string bytes;
  if (exists && S_ISREG(st.st_mode)) {
    if (auto read = read_text_bytes_into(roots, search_path, bytes); !read) return tl::make_unexpected(read.error());
    if (auto ok = check_tool_text(search_path, bytes); !ok) return tl::make_unexpected(ok.error());
    grep_text(re, whole.get(), bytes, relative_display_path(search_path, display_root), out);
    return out.finish();
  }
  if (!exists || !S_ISDIR(st.st_mode))
    return tl::make_unexpected(fmt::format("{}: path does not exist", search_path.string()));
  // The serial walk answers paths in component order, the order the results are shown in.
  // Links are reported, not followed, and are not searched; each file is read through the roots,
  // so a folder swapped for a link during the walk is not read through.
  // The folder is opened through the roots once; each file is opened below it.
  auto top = roots.open(search_path, O_RDONLY | O_DIRECTORY);
  if (!top) return out.finish();
  std::string const prefix = search_path.string() + "/";  // the walker joins the root and the rest so
  utils::walk_ignoring(search_path.string(), {}, [&](utils::WalkEntry const& entry) {
    if (entry.kind != utils::WalkEntryKind::File || !entry.path.starts_with(prefix)) return true;
    auto file =
        utils::open_beneath(top->get(), std::string_view(entry.path).substr(prefix.size()), O_RDONLY | O_NONBLOCK);
    if (!file) return true;
    fs::path const path(entry.path);
    if (!read_text_bytes_from(file->get(), path, bytes) || !check_tool_text(path, bytes)) return true;
    return grep_text(re, whole.get(), bytes, relative_display_path(path, display_root), out);
  });
  return out.finish();
}

ToolOutcome fs_grep(ToolCallPayload const& call, ToolContext& context) {
  auto pattern = require_string_arg(call.args, "pattern");
  if (!pattern) return error_outcome(std::move(pattern).error());
  fs::path path = context.working_folder;
  if (auto it = call.args.find("path"); it != call.args.end() && it->is_string())
    path = resolve_tool_path(context.working_folder, it->get_ref<std::string const&>());
  auto result = grep_files(ToolRoots::of_call(context, ToolRoots::Use::Read), *pattern, path, context.working_folder);
  if (!result) return error_outcome(std::move(result).error());
  return ok_outcome(std::move(*result));
}

// --- os.fs.hash -----------------------------------------------------------------------------

namespace {

// The error text without the " (os error N)" that os_error_text adds, as the coreutils print it.
std::string plain_error_text(utils::OsError const& error) {
  std::string text = error.message;
  if (auto at = text.rfind(" (os error "); at != std::string::npos && text.ends_with(')')) text.resize(at);
  return text;
}

// The lower-case hex digest of the open file.
tl::expected<std::string, int> file_digest(int fd, EVP_MD const* md) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> const ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t const n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// md5sum's line for one file: "<hex>  <name>", the name's backslashes and line feeds escaped
// behind a leading backslash.
std::string coreutils_digest_line(std::string const& hex, std::string const& name) {
  if (name.find_first_of("\\\n") == std::string::npos) return hex + "  " + name;
  std::string escaped;
  for (char const c : name) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped.push_back(c);
  }
  return "\\" + hex + "  " + escaped;
}

}  // namespace

ToolOutcome fs_hash(ToolCallPayload const& call, ToolContext& context) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  std::string algorithm = "sha256";
  if (auto it = call.args.find("algorithm"); it != call.args.end() && it->is_string())
    algorithm = it->get<std::string>();
  auto const not_regular = [&] { return error_outcome(fmt::format("{}: not a regular file", path.string())); };
  EVP_MD const* md = algorithm == "sha256"   ? EVP_sha256()
                     : algorithm == "sha512" ? EVP_sha512()
                     : algorithm == "md5"    ? EVP_md5()
                     : algorithm == "sha1"   ? EVP_sha1()
                                             : nullptr;
  // The file through the roots, never by its name again: a program handed the name would follow
  // a link swapped in since the check. md5 and sha1 answer as md5sum and sha1sum do.
  bool const coreutils_form = algorithm == "md5" || algorithm == "sha1";
  Json const failed_exit{{"exitCode", 1}};
  auto opened = ToolRoots::of_call(context, ToolRoots::Use::Read).open(path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (coreutils_form)
      return {ToolOutcomeStatus::Error,
              fmt::format("{}sum: {}: {}", algorithm, path.string(), plain_error_text(opened.error())), failed_exit};
    return error_outcome(opened.error().message);
  }
  // The file is opened first, so a missing one is reported before an unknown algorithm.
  if (md == nullptr) return error_outcome("Unsupported hash algorithm");
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return error_outcome(utils::os_error_text(errno));
  // A device or a FIFO would never end.
  if (!S_ISREG(st.st_mode)) return not_regular();
  auto hex = file_digest(opened->get(), md);
  if (!hex) {
    if (coreutils_form)
      return {ToolOutcomeStatus::Error,
              fmt::format("{}sum: {}: {}", algorithm, path.string(), plain_error_text(utils::os_error(hex.error()))),
              failed_exit};
    return error_outcome(utils::os_error_text(hex.error()));
  }
  if (!coreutils_form) return ok_outcome(std::move(*hex));
  return {ToolOutcomeStatus::Ok, coreutils_digest_line(*hex, path.string()), Json{{"exitCode", 0}}};
}

}  // namespace qc::agent::tools
