/*
 * Turns a session id or a folder text into something usable as a path, or into an error text for
 * the caller. The id check, the workspace join and the Windows fix-ups work on text alone, while
 * the two resolving functions ask the file system. resolve_agent_working_dir builds on
 * expand_home_path and agent_workspace_dir, and its steps run from choosing a folder, through
 * making it absolute, to checking and canonicalizing it.
 */
#include "core/agent/runtime/folders.h"

#include "platform/known_folders/environment.h"
#include "platform/known_folders/known_folders.h"
#include "utils/os_error.h"
#include "utils/path.h"
#include "utils/text.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace qc::agent::runtime {

namespace {

// Lossy, so a path that is not valid UTF-8 can still be put in an error message.
std::string text_of(fs::path const& p) { return utils::to_utf8_lossy(p.native()); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

tl::expected<void, std::string> validate_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIdBytes)
    return tl::make_unexpected(std::string("session_id must be a non-empty path component"));
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would end before it.
  bool const separator = id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  bool const dots = id == "." || id == "..";
  // "C:x" has no separator, yet on Windows it names a path relative to drive C and would leave the
  // parent folder when joined.
  bool const drive = id.size() >= 2 && is_ascii_letter(id[0]) && id[1] == ':';
  if (separator || dots || drive)
    return tl::make_unexpected(std::string("session_id must be a safe single path component"));
  return {};
}

fs::path agent_workspace_dir(fs::path const& data_folder) { return data_folder / "agent-workspace"; }

tl::expected<fs::path, std::string> expand_home_path(std::string_view text, platform::Environment const& env) {
  bool const bare = text == "~";
  // "~user/x" is neither form, so it stays an ordinary relative path.
  bool const below = text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\');
  if (!bare && !below) return fs::path(std::string(text));
  auto home = platform::user_profile_dir(env);
  if (!home || home->empty()) return tl::make_unexpected(std::string("Could not resolve home directory"));
  if (bare) return *home;
  // Skips both "~" and the separator: joining "/rest" with its slash would discard the home
  // folder, because an absolute right-hand side replaces the left.
  return *home / std::string(text.substr(2));
}

std::string windows_path_fixups(std::string_view text) {
  // The literal is the three characters \?\, so a text that already starts with two backslashes
  // does not match here.
  if (text.starts_with("\\?\\")) return "\\\\?\\" + std::string(text.substr(3));
  return utils::strip_slash_before_drive(text);
}

tl::expected<fs::path, std::string> resolve_agent_working_dir(fs::path const& data_folder,
                                                              std::optional<std::string_view> text,
                                                              platform::Environment const& env) {
  fs::path chosen;
  std::error_code ec;
  if (text && !utils::trim_whitespace(*text).empty()) {
    auto expanded = expand_home_path(*text, env);
    if (!expanded) return tl::make_unexpected(expanded.error());
    chosen = std::move(*expanded);
  } else {
    chosen = agent_workspace_dir(data_folder);
    // Succeeds when the folder already exists, so repeated turns can use the default.
    fs::create_directories(chosen, ec);
    if (ec)
      return tl::make_unexpected(fmt::format("Failed to create default Agent workspace '{}': {}", text_of(chosen),
                                             utils::os_error(ec).message));
  }
  // Must precede the lexical folding, so that leading ".." parts have the current folder to fold
  // into.
  if (chosen.is_relative()) {
    fs::path const cwd = fs::current_path(ec);
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
    chosen = cwd / chosen;
  }
  // Folds ".." by text before links are followed: "/a/link/.." becomes "/a", wherever the link
  // points.
  chosen = utils::normalize_path(chosen);
  // A missing path sets `ec` and gets the "Invalid" message; an existing file passes this and
  // fails the directory test below.
  auto const status = fs::status(chosen, ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Invalid working directory '{}': {}", text_of(chosen), utils::os_error(ec).message));
  if (!fs::is_directory(status))
    return tl::make_unexpected(fmt::format("Working directory is not a directory: {}", text_of(chosen)));
  // Follows the remaining symbolic links, so one folder reached by different links gives one path.
  fs::path canonical = fs::canonical(chosen, ec);
  if (ec)
    return tl::make_unexpected(fmt::format("Could not resolve working directory: {}", utils::os_error(ec).message));
  return canonical;
}

tl::expected<fs::path, std::string> canonicalize_agent_roots(fs::path const& path) {
  std::error_code ec;
  // Links are resolved first, so the directory test applies to the target, while errors still
  // quote the path as the caller gave it.
  fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Could not resolve directory '{}': {}", text_of(path), utils::os_error(ec).message));
  auto const status = fs::status(canonical, ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Could not inspect directory '{}': {}", text_of(path), utils::os_error(ec).message));
  if (!fs::is_directory(status)) return tl::make_unexpected(fmt::format("Path is not a directory: {}", text_of(path)));
  return canonical;
}

}  // namespace qc::agent::runtime
