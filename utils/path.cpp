#include "utils/path.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

namespace qc::utils {

namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A POSIX path split into its root flag and its components, "" and "." dropped, ".." kept.
struct PosixParts {
  bool root = false;
  std::vector<std::string_view> names;
};

PosixParts split_posix(std::string_view text) {
  PosixParts parts;
  parts.root = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view const name = text.substr(pos, end - pos);
    if (!name.empty() && name != ".") parts.names.push_back(name);
    pos = end + 1;
  }
  return parts;
}

}  // namespace

std::string strip_slash_before_drive(std::string_view text) {
  if (text.size() > 2 && (text[0] == '/' || text[0] == '\\') && is_ascii_letter(text[1]) && text[2] == ':')
    return std::string(text.substr(1));
  return std::string(text);
}

fs::path strip_file_url_prefix(std::string_view text) {
  std::string_view rest = text;
  if (starts_with(rest, "file://")) {
    rest.remove_prefix(7);
  } else if (starts_with(rest, "file:/") || starts_with(rest, "file:\\")) {
    rest.remove_prefix(5);
  }
  return fs::path(strip_slash_before_drive(rest));
}

fs::path normalize_path(fs::path const& path) {
  PosixParts const parts = split_posix(path.native());
  std::vector<std::string_view> kept;
  kept.reserve(parts.names.size());
  for (std::string_view name : parts.names) {
    if (name == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(name);
    }
  }
  std::string out;
  if (parts.root) out.push_back('/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return fs::path(std::move(out));
}

namespace {

// The prefix of a Windows path, after the rules of the platform's path parser.
struct WindowsPrefix {
  std::string written;      // what the normalised path starts with
  bool drive_only = false;  // "C:": a following name is appended without a separator
  bool verbatim = false;    // only "\" separates the components that follow
  std::size_t length = 0;   // characters of the input taken by the prefix
};

bool is_windows_separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// The next component of a "\\server\share" style prefix: up to the next separator.
std::string_view prefix_word(std::string_view text, std::size_t from, bool verbatim, std::size_t& end) {
  std::size_t i = from;
  while (i < text.size() && !is_windows_separator(text[i], verbatim)) ++i;
  end = i;
  return text.substr(from, i - from);
}

WindowsPrefix parse_windows_prefix(std::string_view text) {
  WindowsPrefix p;
  auto sep = [&](std::size_t i, bool verbatim) { return i < text.size() && is_windows_separator(text[i], verbatim); };
  if (starts_with(text, "\\\\?\\")) {
    p.verbatim = true;
    std::string_view const rest = text.substr(4);
    if (starts_with(rest, "UNC\\")) {
      // \\?\UNC\server\share
      std::size_t end = 0;
      std::string_view const server = prefix_word(text, 8, true, end);
      std::string_view share;
      std::size_t total = end;
      if (sep(end, true)) share = prefix_word(text, end + 1, true, total);
      p.written = "\\\\" + std::string(server) + "\\" + std::string(share);
      p.length = total;
      return p;
    }
    if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
      // \\?\C:
      p.written = std::string(rest.substr(0, 2));
      p.drive_only = true;
      p.length = 6;
      return p;
    }
    // \\?\name: dropped.
    std::size_t end = 0;
    (void)prefix_word(text, 4, true, end);
    p.length = end;
    return p;
  }
  if (text.size() >= 2 && is_windows_separator(text[0], false) && is_windows_separator(text[1], false)) {
    if (text.size() >= 4 && text[2] == '.' && is_windows_separator(text[3], false)) {
      // \\.\device
      std::size_t end = 0;
      (void)prefix_word(text, 4, false, end);
      p.written = std::string(text.substr(0, end));
      p.length = end;
      return p;
    }
    // \\server\share
    std::size_t end = 0;
    std::string_view const server = prefix_word(text, 2, false, end);
    if (!server.empty()) {
      std::size_t total = end;
      if (sep(end, false)) (void)prefix_word(text, end + 1, false, total);
      p.written = std::string(text.substr(0, total));
      p.length = total;
      return p;
    }
    return p;  // "\\" alone: a rooted path without prefix
  }
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    p.written = std::string(text.substr(0, 2));
    p.drive_only = true;
    p.length = 2;
  }
  return p;
}

}  // namespace

std::string normalize_windows_path(std::string_view text) {
  WindowsPrefix const prefix = parse_windows_prefix(text);
  std::string_view const rest = text.substr(prefix.length);
  bool const root = !rest.empty() && is_windows_separator(rest.front(), prefix.verbatim);

  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t end = pos;
    while (end < rest.size() && !is_windows_separator(rest[end], prefix.verbatim)) ++end;
    std::string_view const name = rest.substr(pos, end - pos);
    if (name == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!name.empty() && name != ".") {
      kept.push_back(name);
    }
    pos = end + 1;
  }

  std::string out = prefix.written;
  if (root) {
    out.push_back('\\');
  }
  for (std::string_view name : kept) {
    bool const bare_drive = prefix.drive_only && out.size() == prefix.written.size();
    if (!out.empty() && out.back() != '\\' && out.back() != '/' && !bare_drive) out.push_back('\\');
    out.append(name);
  }
  return out;
}

bool path_is_inside(fs::path const& child, fs::path const& root) {
  std::string const c = normalize_path(child).native();
  std::string const r = normalize_path(root).native();
  if (r.empty()) return false;
  PosixParts const cp = split_posix(c);
  PosixParts const rp = split_posix(r);
  if (cp.root != rp.root) return false;
  if (rp.names.size() > cp.names.size()) return false;
  for (std::size_t i = 0; i < rp.names.size(); ++i)
    if (rp.names[i] != cp.names[i]) return false;
  return true;
}

namespace {

std::optional<fs::path> real_path(fs::path const& path) {
  if (path.empty()) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The final name and the parent of a path, with the platform library's component rules:
// trailing separators and "." components do not count, a path ending in ".." or the root
// has no final name, and the parent of a single relative name is the empty path.
struct NameAndParent {
  std::string name;
  fs::path parent;
};

std::optional<NameAndParent> split_last(fs::path const& path) {
  std::string_view const text = path.native();
  bool const root = !text.empty() && text.front() == '/';
  std::vector<std::string_view> names;
  bool leading_dot = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view const name = text.substr(pos, end - pos);
    if (name == "." && pos == 0 && !root) leading_dot = true;
    if (!name.empty() && name != ".") names.push_back(name);
    pos = end + 1;
  }
  if (names.empty() || names.back() == "..") return std::nullopt;
  NameAndParent out;
  out.name = std::string(names.back());
  names.pop_back();
  std::string parent;
  if (root)
    parent.push_back('/');
  else if (leading_dot)
    parent.push_back('.');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent.push_back('/');
    parent.append(names[i]);
  }
  out.parent = fs::path(std::move(parent));
  return out;
}

}  // namespace

fs::path canonicalize_allowing_missing(fs::path const& path) {
  std::vector<std::string> missing;  // innermost first
  fs::path current = path;
  while (true) {
    if (auto resolved = real_path(current)) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) *resolved /= *it;
      return *resolved;
    }
    auto split = split_last(current);
    // The parent of a single relative name is the empty path, which has no canonical form
    // and no final name: the walk ends there (the root always resolves).
    if (!split || split->parent.empty()) return path;
    missing.push_back(std::move(split->name));
    current = std::move(split->parent);
  }
}

}  // namespace qc::utils
