#pragma once

// Where settings.json lives, how it is read and written, the default data folder, and the
// data folder resolver that every subsystem asks for its paths. The five front-end commands
// of this family are the functions get_app_configurations, update_app_configuration,
// get_velmo_data_folder_path, get_configuration_file_path and default_data_folder_path.
//
// Nothing is cached: every call reads the environment and settings.json afresh, so a change
// written by update_app_configuration is seen by the very next call. No lock guards the file;
// concurrent updates are not coordinated (the later write wins).
//
// Environment variables read:
//   QUORIX_CHAT_PROFILE_DIR  puts settings.json and the data folder into one profile folder
//   APP_NAME                 names the folder of the default data folder
//   CI                       "e2e": the reader answers the built-in record and touches no file
//   XDG_CONFIG_HOME, HOME    the configuration base and the user's home (platform_known_folders)

#include "core/app/app_configuration.h"

#include "platform/known_folders/environment.h"
#include "platform/known_folders/identity.h"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc::app {

inline constexpr std::string_view kLogTarget = "app_lib::core::app::commands";
inline constexpr std::string_view kProfileDirVar = "QUORIX_CHAT_PROFILE_DIR";
inline constexpr std::string_view kAppNameVar = "APP_NAME";
inline constexpr std::string_view kSettingsFileName = "settings.json";
// A folder of this name beside the per-application configuration folder takes settings.json.
inline constexpr std::string_view kSiblingConfigFolder = "Quorix-Chat";
// The answer when no folder at all can hold settings.json.
inline constexpr std::string_view kNoHomeDirectoryError = "Failed to determine the home directory";

// What the settings functions read: the environment, the application's identity and the
// wall clock (for the name of a set-aside settings file). The default reads the process.
struct SettingsContext {
  platform::Environment const* environment = &platform::process_environment();  // not owned; outlives the context
  std::string identifier{platform::kAppIdentifier};
  std::string product_name{platform::kProductName};
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// --- profile folder -------------------------------------------------------------------------

// The Linux rule for a profile folder: not empty, absolute (begins with "/"), and no ".."
// component.
[[nodiscard]] bool is_valid_profile_dir(std::string_view value);

// The Windows form of the same rule: absolute as Windows defines it (drive letter, colon and
// separator; UNC \\server\share; verbatim \\?\ or device \\.\ paths), with "\" and "/" both
// separating components, and no ".." component.
[[nodiscard]] bool is_windows_absolute_path(std::string_view value);
[[nodiscard]] bool is_valid_windows_profile_dir(std::string_view value);

// The profile folder from QUORIX_CHAT_PROFILE_DIR, unchanged, when it passes the rule.
// Unset: nothing, silently. Set but invalid: nothing, and a warning naming the variable
// (never its value), logged on every call.
[[nodiscard]] std::optional<std::filesystem::path> profile_dir_from_env(platform::Environment const& env);

// --- locations --------------------------------------------------------------------------------

// <profile>/settings.json; else <parent>/Quorix-Chat/settings.json when that entry exists
// beside the per-application configuration folder; else <that folder>/settings.json.
// Fails with kNoHomeDirectoryError when neither the configuration base nor the home
// folder can be determined.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_configuration_file_path(
    SettingsContext const& context);

// <profile>/data; else <base>/<name>/data with base the configuration base (else the home
// folder, else ".") and name APP_NAME (exactly, even when empty) or the product name. Text
// that is not valid UTF-8 is converted with replacement characters.
[[nodiscard]] std::string resolve_default_data_folder(SettingsContext const& context);

// --- commands ---------------------------------------------------------------------------------

// The settings record. CI=e2e: the built-in record, no file touched. No file: the default
// record with the default data folder, written as the first-start file. A file that cannot
// be read or parsed is renamed aside (settings.json.corrupt-<UTC stamp>), logged, and
// replaced by a fresh file holding the answered record, whose data folder is the default
// one (never the relative built-in "./data"). Fails only with kNoHomeDirectoryError.
[[nodiscard]] tl::expected<AppConfiguration, std::string> get_app_configurations(SettingsContext const& context);

// Writes the record as given, keeping the stored distinct_id when the record has none. A
// stored file that cannot be read or parsed is first renamed aside as get_app_configurations
// does (so the write never destroys it); the update fails when that rename fails.
// Answers the system's error text when the folder cannot be created or the file written.
[[nodiscard]] tl::expected<void, std::string> update_app_configuration(SettingsContext const& context,
                                                                       AppConfiguration configuration);

// The data folder resolver: the data_folder of get_app_configurations, as a path.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> get_velmo_data_folder_path(
    SettingsContext const& context);

// The full path of settings.json, as text (lossy UTF-8).
[[nodiscard]] tl::expected<std::string, std::string> get_configuration_file_path(SettingsContext const& context);

// The default data folder, as text.
[[nodiscard]] std::string default_data_folder_path(SettingsContext const& context);

// The name a set-aside settings file gets: "settings.json.corrupt-YYYY-MM-DD_HH-MM-SS" (UTC).
[[nodiscard]] std::string corrupt_settings_file_name(std::chrono::system_clock::time_point when);

}  // namespace qc::app
