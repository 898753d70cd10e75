/*
 * Installs, finds and removes the command-line companion in the resource folder's bin directory,
 * and keeps that directory first on the stored user PATH. Install and uninstall get the folder
 * from the same helper and deal with the files before the PATH. PATH entries are compared by
 * normalised keys, while the entries that stay are written back with their original text. The
 * status check takes another route: it searches the PATH a new terminal would get and changes
 * nothing. Install and uninstall return failures as message strings, but trouble removing a binary
 * is just logged.
 */
#include "core/system/agents/cli_companion.h"

#include "core/system/agents/agent_lookup.h"
#include "platform/known_folders/known_folders.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

// The conversion is lossy: a path that is not valid UTF-8 may not survive it, so filesystem calls
// keep using the fs::path itself.
std::string text_of(fs::path const& p) { return utils::to_utf8_lossy(p.native()); }

std::string error_text(std::error_code const& ec) { return utils::os_error(ec).message; }

// A separator is added once `out` holds text, so a leading empty entry would vanish. The callers
// pass lists without blank entries.
std::string join_entries(std::vector<std::string> const& entries) {
  std::string out;
  for (auto const& e : entries) {
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

// Every folder of the search path a new terminal gets that holds `name` as an executable
// regular file, in order.
std::vector<std::string> all_on_agent_path(AgentEnvironment const& env, std::string_view name) {
  // The agent search path wins and the program's own PATH is the fallback. With neither there are
  // no matches, which is not an error.
  std::optional<std::string> list = agent_search_path(env);
  if (!list) list = env.process().get("PATH");
  std::vector<std::string> out;
  if (!list) return out;
  std::string_view rest = *list;
  while (true) {
    std::size_t const colon = rest.find(':');
    std::string_view const dir = rest.substr(0, colon);
    // Empty and relative pieces are skipped, because what they name depends on the current
    // directory of the process that looks.
    if (!dir.empty() && dir.front() == '/') {
      fs::path const candidate = fs::path(std::string(dir)) / std::string(name);
      struct stat st {};
      // stat follows links, so a link to an executable file counts. The regular-file test is
      // needed because X_OK on a directory means that it can be searched.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        std::string text = text_of(candidate);
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
      }
    }
    // The test comes after the piece is handled, so the text behind the last colon, or a list
    // without a colon, is still searched.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Whether the file holds the mark; nothing when it cannot be opened or read.
std::optional<bool> file_holds_mark(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::size_t kChunk = 256 * 1024;
  // Holds the tail of the earlier chunks plus the new one. The mark has 11 bytes, so at most 10
  // are carried over, and memory stays near one chunk however large the file is.
  std::string window;
  std::string chunk(kChunk, '\0');
  while (true) {
    in.read(chunk.data(), static_cast<std::streamsize>(kChunk));
    std::streamsize const got = in.gcount();
    if (got > 0) {
      window.append(chunk.data(), static_cast<std::size_t>(got));
      if (window.find(kLegacyCliMark) != std::string::npos) return true;
      // Keep what could be the start of a mark split across chunks.
      if (window.size() >= kLegacyCliMark.size()) window.erase(0, window.size() - (kLegacyCliMark.size() - 1));
    }
    // End of file must be tested before failure: a short last read sets both flags, and the other
    // order would report a readable file without the mark as unreadable.
    if (in.eof()) return false;
    if (!in) return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json cli_install_status_json(CliInstallStatus const& status) {
  nlohmann::ordered_json out;
  out["installed"] = status.installed;
  // Both branches are spelled as JSON values because the conditional operator needs a common type.
  // A missing path becomes null, so the key is present either way.
  out["path"] = status.path ? nlohmann::ordered_json(*status.path) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string strip_verbatim_prefix(std::string_view text) {
  // The longer prefix is tested first because it also begins with the shorter one.
  // "\\?\UNC\srv\share" loses 8 characters and gets two backslashes back; the second test alone
  // would leave "UNC\srv\share".
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(text.substr(8));
  if (text.starts_with("\\\\?\\")) return std::string(text.substr(4));
  return std::string(text);
}

std::vector<std::string> split_path_entries(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    std::size_t const sep = text.find(':');
    std::string_view const piece = text.substr(0, sep);
    // Trimming just decides whether the piece is blank. The piece itself is stored with its
    // spaces, so a rewritten PATH keeps the other folders' text.
    if (!utils::trim_whitespace(piece).empty()) out.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return out;
}

std::string path_entry_key(std::string_view entry, NameLookup const& lookup) {
  // Variables are expanded before the prefix is stripped, so a prefix that comes from a variable's
  // value goes too. With APPS=/opt/apps, "%APPS%/bin//" becomes "/opt/apps/bin//" and then
  // "/opt/apps/bin".
  std::string key = strip_verbatim_prefix(expand_percent_vars(utils::trim_whitespace(entry), lookup));
  // Paths are case-sensitive here: the letters stay as they are.
  while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return key;
}

// The returned function holds `env` by reference and must not outlive it. A stored value that
// cannot be read counts as missing, so a lookup reports no error.
NameLookup path_key_lookup(AgentEnvironment const& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    if (auto v = env.process().get(name)) return v;
    if (auto stored = env.store().read(platform::EnvScope::User, name); stored && *stored) return **stored;
    return std::nullopt;
  };
}

tl::expected<fs::path, std::string> cli_bin_folder(std::optional<fs::path> const& configured) {
  // A configured folder is taken as given, without a check that it exists; the callers find out
  // when they look for files in it.
  if (configured) return *configured / "resources" / "bin";
  auto folder = platform::resource_dir();
  if (!folder) return tl::make_unexpected(folder.error().message);
  return *folder / "resources" / "bin";
}

void remove_legacy_cli(fs::path const& bin) {
  fs::path const legacy = bin / std::string(kLegacyCliName);
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  // A file that cannot be read counts as not ours and stays where it is.
  if (file_holds_mark(legacy).value_or(false)) {
    if (fs::remove(legacy, ec) && !ec)
      QC_LOG_INFO(kLogTargetSystemCommands, "Removed legacy Quorix Chat CLI at {}", text_of(legacy));
    else
      QC_LOG_WARN(kLogTargetSystemCommands, "Could not remove {}: {}", text_of(legacy), error_text(ec));
    return;
  }
  QC_LOG_INFO(kLogTargetSystemCommands, "Leaving {} alone \u2014 not an Quorix Chat binary", text_of(legacy));
}

// An error in the PATH steps leaves the refreshed companion in place. Calling again is fine: the
// copy is simply renewed and the PATH comes out the same.
tl::expected<CliInstallStatus, std::string> install_cli_files(AgentEnvironment& env,
                                                              std::optional<fs::path> const& resource_folder) {
  // 1. The folder and the files in it.
  auto bin = cli_bin_folder(resource_folder);
  if (!bin) return tl::make_unexpected(std::move(bin).error());
  fs::path const source = *bin / std::string(kCliSourceName);
  fs::path const companion = *bin / std::string(kCliCommandName);
  fs::path const staging = *bin / (std::string(kCliCommandName) + std::string(kCliStagingSuffix));
  std::error_code ec;
  bool const have_source = fs::exists(source, ec);
  // 2. Nothing to install.
  if (!have_source && !fs::exists(companion, ec))
    return tl::make_unexpected(std::string("Quorix Chat CLI binary not bundled with this version of the app."));
  // 3. A fresh copy of the twin, staged and then renamed over the companion (a running
  // companion keeps its old file until it ends).
  if (have_source) {
    // Overwriting clears a staging file left by an interrupted run. Staging lies in the
    // companion's own folder, so the rename swaps a finished file in, and a failed copy leaves the
    // old companion untouched.
    if (!fs::copy_file(source, staging, fs::copy_options::overwrite_existing, ec) || ec) {
      // The cleanup has its own error code so that `ec` still describes the copy failure in the
      // message.
      std::error_code ignored;
      fs::remove(staging, ignored);
      return tl::make_unexpected("Could not stage the Quorix Chat CLI update: " + error_text(ec));
    }
    fs::rename(staging, companion, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(staging, ignored);
      return tl::make_unexpected("Could not activate the Quorix Chat CLI update: " + error_text(ec));
    }
  }
  // 4. A companion of an earlier generation.
  remove_legacy_cli(*bin);
  // 5. The bin folder first on the user PATH.
  std::string const entry = strip_verbatim_prefix(text_of(*bin));
  auto stored = env.store().read(platform::EnvScope::User, "PATH");
  // A failed read must stop here. Treated as "nothing stored", it would replace the user's PATH
  // with a new one.
  if (!stored) return tl::make_unexpected("Failed to read the user PATH: " + stored.error());
  std::vector<std::string> const existing = *stored ? split_path_entries(**stored) : std::vector<std::string>{};
  NameLookup const lookup = path_key_lookup(env);
  // Two keys are dropped from the old list: the bin folder, which returns at the front, and the
  // install folder two levels above it. For /app/resources/bin that is /app.
  std::vector<std::string> drop{path_entry_key(entry, lookup)};
  if (std::string const install = bin->parent_path().parent_path().native(); utils::is_valid_utf8(install))
    drop.push_back(path_entry_key(install, lookup));
  std::vector<std::string> updated{entry};
  // Not stored yet: the user PATH extends the inherited one, as it would elsewhere.
  if (!*stored) updated.emplace_back(kInheritedPathEntry);
  for (auto const& e : existing)
    if (std::find(drop.begin(), drop.end(), path_entry_key(e, lookup)) == drop.end()) updated.push_back(e);
  // Lists are compared, not raw text, so a stored PATH that differs just by blank pieces is not
  // rewritten.
  if (updated != existing) {
    if (auto set = env.store().set_user("PATH", join_entries(updated)); !set)
      return tl::make_unexpected("Failed to update the user PATH: " + set.error());
    QC_LOG_INFO(kLogTargetSystemCommands, "Added {} to Windows user PATH", entry);
  }
  // 6. Installed.
  return CliInstallStatus{true, text_of(companion)};
}

// The build folder is recognised by the plain text "/target/" anywhere in the path. The first
// match without it ends the search; the result is trimmed.
std::optional<std::string> pick_installed_cli(std::vector<std::string> const& matches) {
  std::optional<std::string> first;
  for (auto const& m : matches) {
    std::string_view const t = utils::trim_whitespace(m);
    if (t.empty()) continue;
    if (t.find("/target/") == std::string_view::npos) return std::string(t);
    if (!first) first = std::string(t);
  }
  return first;
}

std::optional<std::string> locate_installed_cli(AgentEnvironment const& env) {
  return pick_installed_cli(all_on_agent_path(env, kCliCommandName));
}

CliInstallStatus check_velmo_cli_installed(AgentEnvironment const& env) {
  auto path = locate_installed_cli(env);
  // Braced initialisers are evaluated from left to right, so has_value() is read before the path
  // is moved away.
  return CliInstallStatus{path.has_value(), std::move(path)};
}

tl::expected<void, std::string> uninstall_velmo_cli(AgentEnvironment& env,
                                                    std::optional<fs::path> const& resource_folder) {
  // 1. The same folder install uses.
  auto bin = cli_bin_folder(resource_folder);
  if (!bin) return tl::make_unexpected(std::move(bin).error());
  // 2. The companion; a failure does not stop the rest.
  fs::path const companion = *bin / std::string(kCliCommandName);
  std::error_code ec;
  // symlink_status looks at the link itself, so a companion that is a dangling link is found and
  // removed too.
  if (fs::exists(fs::symlink_status(companion, ec)) && (!fs::remove(companion, ec) || ec))
    QC_LOG_WARN(kLogTargetSystemCommands, "Could not remove {}: {}", text_of(companion), error_text(ec));
  // 3. A companion of an earlier generation.
  remove_legacy_cli(*bin);
  // 4. The folder off the user PATH.
  auto stored = env.store().read(platform::EnvScope::User, "PATH");
  if (!stored) return tl::make_unexpected("Failed to read the user PATH: " + stored.error());
  if (!*stored) return {};
  NameLookup const lookup = path_key_lookup(env);
  // Unlike install, this drops the bin folder alone; an entry for the install folder stays.
  std::string const key = path_entry_key(strip_verbatim_prefix(text_of(*bin)), lookup);
  std::vector<std::string> const existing = split_path_entries(**stored);
  std::vector<std::string> kept;
  for (auto const& e : existing)
    if (path_entry_key(e, lookup) != key) kept.push_back(e);
  // 5. Written only when the folder was there.
  if (kept.size() == existing.size()) return {};
  // An empty remainder is removed like the lone reference, because a stored empty PATH would
  // replace the session's value.
  bool const only_inherited =
      kept.empty() || (kept.size() == 1 && utils::trim_whitespace(kept.front()) == kInheritedPathEntry);
  if (only_inherited) {
    if (auto removed = env.store().remove_user("PATH"); !removed)
      return tl::make_unexpected("Failed to update the user PATH: " + removed.error());
  } else if (auto set = env.store().set_user("PATH", join_entries(kept)); !set) {
    return tl::make_unexpected("Failed to update the user PATH: " + set.error());
  }
  QC_LOG_INFO(kLogTargetSystemCommands, "Removed {} from Windows user PATH", text_of(*bin));
  return {};
}

}  // namespace qc::agents
