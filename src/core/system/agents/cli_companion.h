#pragma once

// The command-line companion: `quorix-chat-cli`, a copy of the core twin `quorix-chat-core`
// beside it in <resource folder>/resources/bin, that folder first on the user's PATH (the
// persistent user environment of platform/user_env), so that any new terminal can run it.
// Install and uninstall work on the same folder, the running application's.
//
// The user PATH is stored in environment.d, where a PATH assignment replaces the session's
// PATH instead of extending it: a user PATH that was not stored yet is written as the bin folder
// followed by the reference "${PATH}" (the inherited value), and that reference alone left
// behind by an uninstall removes the variable again.

#include "core/system/agents/agent_env.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agents {

inline constexpr std::string_view kCliCommandName = "quorix-chat-cli";
inline constexpr std::string_view kCliSourceName = "quorix-chat-core";
inline constexpr std::string_view kCliStagingSuffix = ".quorix-new";
inline constexpr std::string_view kLegacyCliName = "velmo";
inline constexpr std::string_view kLegacyCliMark = "Quorix Chat";
inline constexpr std::string_view kInheritedPathEntry = "${PATH}";

// The answer of install_velmo_cli and check_velmo_cli_installed.
struct CliInstallStatus {
  bool installed = false;
  std::optional<std::string> path;
  friend bool operator==(CliInstallStatus const&, CliInstallStatus const&) = default;
};
// {"installed", "path"} in that order.
[[nodiscard]] nlohmann::ordered_json cli_install_status_json(CliInstallStatus const& status);

// "\\?\UNC\rest" -> "\\rest"; "\\?\rest" -> "rest"; anything else unchanged.
[[nodiscard]] std::string strip_verbatim_prefix(std::string_view text);
// The pieces between ":" whose trimmed text is not empty, unchanged.
[[nodiscard]] std::vector<std::string> split_path_entries(std::string_view text);
// Two PATH entries name the same folder when their keys are equal: trimmed, "%NAME%" expanded
// through `lookup`, the verbatim prefix stripped, trailing "/" and "\" removed (case kept).
[[nodiscard]] std::string path_entry_key(std::string_view entry, NameLookup const& lookup);
// The lookup of the keys: the program's environment, then the user's stored value.
[[nodiscard]] NameLookup path_key_lookup(AgentEnvironment const& env);

// <resource folder>/resources/bin; the resource folder is `configured`, else the folder of the
// running executable (its error text otherwise).
[[nodiscard]] tl::expected<std::filesystem::path, std::string> cli_bin_folder(
    std::optional<std::filesystem::path> const& configured);

// The body of install_velmo_cli: refreshes the companion from the core twin (a staged copy
// renamed over it), removes a legacy companion of ours, and puts the bin folder first on the
// user PATH (written only when that changes it).
[[nodiscard]] tl::expected<CliInstallStatus, std::string> install_cli_files(
    AgentEnvironment& env, std::optional<std::filesystem::path> const& resource_folder);

// Removes <bin>/velmo when it holds the bytes "Quorix Chat"; logs only.
void remove_legacy_cli(std::filesystem::path const& bin);

// Of the places a PATH search lists, the first outside a "target" build folder, else the first.
[[nodiscard]] std::optional<std::string> pick_installed_cli(std::vector<std::string> const& matches);
// The companion on the search path a new terminal gets (the agent search path, else the
// program's PATH). Never fails, never writes.
[[nodiscard]] std::optional<std::string> locate_installed_cli(AgentEnvironment const& env);

[[nodiscard]] CliInstallStatus check_velmo_cli_installed(AgentEnvironment const& env);

// Removes the companion and a legacy one of ours from the bin folder and takes the folder off
// the user PATH.
[[nodiscard]] tl::expected<void, std::string> uninstall_velmo_cli(
    AgentEnvironment& env, std::optional<std::filesystem::path> const& resource_folder);

}  // namespace qc::agents
