/*
 * Finds a user folder by reading user-dirs.dirs from the configuration folder and scanning it line
 * by line for the wanted key. The parser works on text alone and has three outcomes: a path, an
 * empty path for a folder switched off, and nullopt for no usable entry. The lookup turns these
 * into the path, none, and the default name below home.
 */
#include "platform/known_folders/user_dirs.h"

#include <fstream>
#include <sstream>

namespace qc::platform {

namespace {

namespace fs = std::filesystem;

std::string_view key_of(UserDir which) {
  switch (which) {
    case UserDir::Desktop:
      return "XDG_DESKTOP_DIR";
    case UserDir::Documents:
      return "XDG_DOCUMENTS_DIR";
    case UserDir::Downloads:
      return "XDG_DOWNLOAD_DIR";
  }
  return "XDG_DESKTOP_DIR";
}

std::string_view default_name(UserDir which) {
  switch (which) {
    case UserDir::Desktop:
      return "Desktop";
    case UserDir::Documents:
      return "Documents";
    case UserDir::Downloads:
      return "Downloads";
  }
  return "Desktop";
}

// Removing '\r' at the end lets files with CRLF line endings parse too.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<fs::path> parse_user_dirs_entry(std::string_view text, UserDir which, fs::path const& home) {
  std::optional<fs::path> found;
  std::string_view const key = key_of(which);
  while (!text.empty()) {
    std::size_t const end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || !line.starts_with(key)) continue;
    line = trim(line.substr(key.size()));
    // The prefix test above also accepts longer keys such as XDG_DESKTOP_DIRS; requiring '=' next
    // rejects them.
    if (!line.starts_with('=')) continue;
    line = trim(line.substr(1));
    // The size check matters for a lone quote, which is both first and last character and would
    // make size() - 2 wrap around.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string value(line.substr(1, line.size() - 2));
    // Inside the quotes a backslash escapes the next character, as the shell reads it.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    fs::path path;
    if (unescaped.starts_with("$HOME")) {
      std::string_view rest = std::string_view(unescaped).substr(5);
      // Rejects names that merely begin with HOME, such as "$HOMEX".
      if (!rest.empty() && rest.front() != '/') continue;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      // The leading slashes had to go first, because home / "/Docs" would be just "/Docs".
      path = rest.empty() ? fs::path() : home / rest;
    } else if (unescaped.starts_with('/')) {
      path = fs::path(unescaped);
      // The comparison is textual and follows no links: "/home/x/../u" equals the home "/home/u".
      if (path.lexically_normal() == home.lexically_normal()) path.clear();
    } else {
      continue;
    }
    // Unusable lines are skipped earlier, so they never undo a good one.
    found = path;  // a later line wins, as when the shell sources the file
  }
  return found;
}

tl::expected<std::optional<fs::path>, KnownFolderError> user_dir(Environment const& env, UserDir which) {
  // A home is required even when the file holds an absolute path, so this error comes first.
  auto home = user_profile_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  if (auto config = roaming_app_data_dir(env)) {
    std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (auto entry = parse_user_dirs_entry(text.str(), which, *home)) {
        if (entry->empty()) return std::optional<fs::path>{};
        return std::optional<fs::path>{*entry};
      }
    }
  }
  // Reached when the file cannot be opened or has no usable entry for this folder.
  return std::optional<fs::path>{*home / default_name(which)};
}

}  // namespace qc::platform
