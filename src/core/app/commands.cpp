#include "core/app/commands.h"

#include "platform/known_folders/known_folders.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/quote.h"
#include "utils/replace_leftovers.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>

namespace qc::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCiVar = "CI";

// Splits at the given separators; empty components (doubled separators) are dropped.
bool has_parent_component(std::string_view value, std::string_view separators) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t const end = value.find_first_of(separators, start);
    std::string_view const part =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The folder a sibling entry sits in: the parent, or the folder joined with "../" when the
// folder has no parent (a root, or nothing at all).
fs::path parent_for_sibling(fs::path const& folder) {
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path const trimmed(text);
  if (text.empty() || trimmed == trimmed.root_path()) return trimmed / "../";
  return trimmed.parent_path();
}

// The per-application configuration folder, falling back to the home folder (the Linux
// counterpart of USERPROFILE) when the configuration base cannot be determined.
tl::expected<fs::path, std::string> configuration_folder(SettingsContext const& context) {
  auto folder = platform::app_config_dir(*context.environment, context.identifier);
  if (folder) return *folder;
  QC_LOG_ERROR(kLogTarget, "Failed to get app data directory: {}. Using home directory instead.",
               folder.error().message);
  if (auto home = platform::user_profile_dir(*context.environment)) return *home;
  return tl::make_unexpected(std::string(kNoHomeDirectoryError));
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  std::time_t const seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Renames `from` to `to` unless `to` exists. Answers false (errno EEXIST) when it does.
bool rename_no_replace(fs::path const& from, fs::path const& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot refuse a replacement by itself; check first instead.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves an unreadable settings file out of the way so that writing a fresh one cannot
// destroy it. Answers where it went.
tl::expected<fs::path, std::string> set_aside(fs::path const& file, std::chrono::system_clock::time_point when) {
  std::string const base = corrupt_settings_file_name(when);
  for (int attempt = 1; attempt <= 100; ++attempt) {
    fs::path const target = file.parent_path() / (attempt == 1 ? base : fmt::format("{}-{}", base, attempt));
    if (rename_no_replace(file, target)) return target;
    if (errno != EEXIST) return tl::make_unexpected(utils::last_os_error().message);
  }
  return tl::make_unexpected(utils::os_error(EEXIST).message);
}

// What a killed replace of the settings file left beside it goes before this process first
// reads or writes that file; the lock keeps a first write waiting until the sweep is done.
void sweep_settings_folder_once(fs::path const& file) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> swept;  // guarded by mutex
  std::lock_guard const guard(mutex);
  if (!swept.insert(file.string()).second) return;
  fs::path const folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  (void)utils::remove_replace_leftovers(folder, file.filename().native());
}

tl::expected<void, std::string> write_configuration(fs::path const& file, AppConfiguration const& configuration) {
  sweep_settings_folder_once(file);
  auto written = utils::replace_file(file, serialize_app_configuration(configuration));
  if (!written) return tl::make_unexpected(std::move(written).error().message);
  return {};
}

// The answer for a settings file that exists but cannot be used: the user's data folder is
// unknown, so the default one is answered (as on a first start), the bad file is kept aside,
// and a fresh file records the answer so that a later update cannot overwrite the original.
AppConfiguration recover_from_bad_file(SettingsContext const& context, fs::path const& file,
                                       std::string const& default_data_folder) {
  AppConfiguration configuration = default_app_configuration();
  configuration.data_folder = default_data_folder;
  auto kept = set_aside(file, context.now());
  if (!kept) {
    QC_LOG_ERROR(kLogTarget, "Failed to move unreadable app config {} aside, leaving it in place: {}",
                 utils::quoted_path(file), kept.error());
    return configuration;
  }
  QC_LOG_WARN(kLogTarget, "Kept unreadable app config as {}", utils::quoted_path(*kept));
  if (auto written = write_configuration(file, configuration); !written)
    QC_LOG_ERROR(kLogTarget, "Failed to create default config: {}", written.error());
  return configuration;
}

}  // namespace

// --- profile folder -------------------------------------------------------------------------

bool is_valid_profile_dir(std::string_view value) {
  return !value.empty() && value.front() == '/' && !has_parent_component(value, "/");
}

bool is_windows_absolute_path(std::string_view value) {
  if (value.size() >= 2 && is_windows_separator(value[0]) && is_windows_separator(value[1])) {
    std::string_view const rest = value.substr(2);
    // \\?\… (verbatim) and \\.\… (device) name their own root.
    if (rest.size() >= 2 && (rest[0] == '?' || rest[0] == '.') && is_windows_separator(rest[1])) return true;
    // \\server\share
    std::size_t const server_end = rest.find_first_of("\\/");
    if (server_end == 0 || server_end == std::string_view::npos) return false;
    std::string_view const after_server = rest.substr(server_end + 1);
    std::size_t const share_end = after_server.find_first_of("\\/");
    return share_end != 0 && !after_server.empty();
  }
  // C:\… ; "C:" and "C:dir" are relative to the drive's working folder.
  return value.size() >= 3 && is_ascii_letter(value[0]) && value[1] == ':' && is_windows_separator(value[2]);
}

bool is_valid_windows_profile_dir(std::string_view value) {
  return !value.empty() && is_windows_absolute_path(value) && !has_parent_component(value, "\\/");
}

std::optional<fs::path> profile_dir_from_env(platform::Environment const& env) {
  auto const value = env.get(kProfileDirVar);
  if (!value) return std::nullopt;
  if (!is_valid_profile_dir(*value)) {
    QC_LOG_WARN(kLogTarget, "Ignoring invalid {}; expected an absolute path without parent traversal", kProfileDirVar);
    return std::nullopt;
  }
  return fs::path(*value);
}

// --- locations --------------------------------------------------------------------------------

tl::expected<fs::path, std::string> resolve_configuration_file_path(SettingsContext const& context) {
  if (auto profile = profile_dir_from_env(*context.environment)) return *profile / kSettingsFileName;
  auto folder = configuration_folder(context);
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  fs::path const sibling = parent_for_sibling(*folder) / kSiblingConfigFolder;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(sibling, ec))) return sibling / kSettingsFileName;
  return *folder / kSettingsFileName;
}

std::string resolve_default_data_folder(SettingsContext const& context) {
  auto const& env = *context.environment;
  if (auto profile = profile_dir_from_env(env)) return utils::to_utf8_lossy((*profile / "data").native());

  fs::path base;
  if (auto roaming = platform::roaming_app_data_dir(env)) {
    base = *roaming;
  } else {
    QC_LOG_ERROR(kLogTarget, "Failed to get data directory: {}. Falling back to home directory.",
                 roaming.error().message);
    auto home = platform::user_profile_dir(env);
    base = home && utils::is_valid_utf8(home->native()) ? *home : fs::path(".");
  }

  std::string name = context.product_name;
  if (auto app_name = env.get(kAppNameVar); app_name && utils::is_valid_utf8(*app_name)) name = *app_name;
  return utils::to_utf8_lossy((base / name / "data").native());
}

// --- commands ---------------------------------------------------------------------------------

tl::expected<AppConfiguration, std::string> get_app_configurations(SettingsContext const& context) {
  AppConfiguration configuration = default_app_configuration();
  if (context.environment->get(kCiVar) == "e2e") return configuration;

  // Both are worked out every time, so that their warnings are logged even when the file
  // exists.
  auto file = resolve_configuration_file_path(context);
  std::string const default_data_folder = resolve_default_data_folder(context);
  if (!file) return tl::make_unexpected(std::move(file).error());
  sweep_settings_folder_once(*file);

  std::error_code ec;
  if (fs::exists(*file, ec)) {
    auto text = utils::read_file(*file);
    if (!text) {
      QC_LOG_ERROR(kLogTarget, "Failed to read app config, returning default config instead. Error: {}",
                   text.error().message);
      return recover_from_bad_file(context, *file, default_data_folder);
    }
    auto parsed = parse_app_configuration(*text);
    if (!parsed) {
      QC_LOG_ERROR(kLogTarget, "Failed to parse app config, returning default config instead. Error: {}",
                   parsed.error());
      return recover_from_bad_file(context, *file, default_data_folder);
    }
    return *parsed;
  }

  QC_LOG_INFO(kLogTarget, "App config not found, creating default config at {}", utils::quoted_path(*file));
  configuration.data_folder = default_data_folder;
  configuration.autostart_preference = AutostartPreference::Unmanaged;
  if (fs::path const folder = file->parent_path(); !folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec)
      QC_LOG_ERROR(kLogTarget, "Failed to create config dir {}: {}", utils::quoted_path(folder),
                   utils::os_error(ec).message);
  }
  if (auto written = write_configuration(*file, configuration); !written)
    QC_LOG_ERROR(kLogTarget, "Failed to create default config: {}", written.error());
  return configuration;
}

tl::expected<void, std::string> update_app_configuration(SettingsContext const& context,
                                                         AppConfiguration configuration) {
  auto file = resolve_configuration_file_path(context);
  if (!file) return tl::make_unexpected(std::move(file).error());
  QC_LOG_INFO(kLogTarget, "update_app_configuration, configuration_file: {}", utils::quoted_path(*file));

  // The stored record: its distinct_id is kept, and a file that cannot be used is moved aside
  // first, so that this write never destroys it.
  std::error_code exists_ec;
  if (fs::exists(fs::symlink_status(*file, exists_ec))) {
    tl::expected<AppConfiguration, std::string> stored = tl::make_unexpected(std::string());
    if (auto text = utils::read_file(*file)) stored = parse_app_configuration(*text);
    if (stored) {
      if (!configuration.distinct_id) configuration.distinct_id = std::move(stored->distinct_id);
    } else if (auto kept = set_aside(*file, context.now()); kept) {
      QC_LOG_WARN(kLogTarget, "Kept unreadable app config as {}", utils::quoted_path(*kept));
    } else {
      QC_LOG_ERROR(kLogTarget, "Failed to move unreadable app config {} aside, leaving it in place: {}",
                   utils::quoted_path(*file), kept.error());
      return tl::make_unexpected(std::move(kept).error());
    }
  }

  if (fs::path const folder = file->parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  }
  return write_configuration(*file, configuration);
}

tl::expected<fs::path, std::string> get_velmo_data_folder_path(SettingsContext const& context) {
  auto configuration = get_app_configurations(context);
  if (!configuration) return tl::make_unexpected(std::move(configuration).error());
  return fs::path(configuration->data_folder);
}

tl::expected<std::string, std::string> get_configuration_file_path(SettingsContext const& context) {
  auto file = resolve_configuration_file_path(context);
  if (!file) return tl::make_unexpected(std::move(file).error());
  return utils::to_utf8_lossy(file->native());
}

std::string default_data_folder_path(SettingsContext const& context) { return resolve_default_data_folder(context); }

std::string corrupt_settings_file_name(std::chrono::system_clock::time_point when) {
  return fmt::format("{}.corrupt-{}", kSettingsFileName, utc_stamp(when));
}

}  // namespace qc::app
