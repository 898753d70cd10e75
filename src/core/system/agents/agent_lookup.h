#pragma once

// Whether a coding agent is installed and where, the editors the front end can open, and the
// places where the agents' command lines and the editors are normally installed. Nothing here
// writes: every operation only probes the file system and child processes.
//
// Locations on Linux: the home folder is HOME; the per-user application folder ("local") is
// XDG_DATA_HOME, else ~/.local/share; the system-wide program folder is the deployment setting
// QC_PROGRAM_FILES_DIR (default /opt; set but blank: none). The Windows Subsystem for Linux has
// no counterpart here: an agent is never found "via WSL", but the reader of its distribution
// list stays, as a pure function.

#include "core/system/agents/agent_env.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agents {

inline constexpr std::string_view kLogTargetSystemCommands = "app_lib::core::system::commands";
inline constexpr std::string_view kProgramFilesSetting = "QC_PROGRAM_FILES_DIR";
inline constexpr std::string_view kDefaultProgramFiles = "/opt";

// The agents' executable names searched in the user-level tool folders and the npm prefix.
inline constexpr std::array<std::string_view, 18> kKnownAgentBins = {
    "claude", "codex", "opencode",  "openclaude", "cline", "mimo", "droid",        "copilot", "pi",
    "dsh",    "kilo",  "openhands", "goose",      "pool",  "muse", "quorix-agent", "hermes",  "openclaw"};

// The JetBrains products, in the order their launchers are searched.
inline constexpr std::array<std::string_view, 10> kJetBrainsNames = {
    "idea", "pycharm", "webstorm", "phpstorm", "rubymine", "clion", "goland", "rider", "datagrip", "rustrover"};

// The answer of detect_agent_installed.
struct AgentDetection {
  bool installed = false;
  bool viaWsl = false;
  std::optional<std::string> path;
  friend bool operator==(AgentDetection const&, AgentDetection const&) = default;
};
// {"installed", "viaWsl", "path"} in that order.
[[nodiscard]] nlohmann::ordered_json agent_detection_json(AgentDetection const& detection);

// Exact, case-sensitive.
[[nodiscard]] bool is_known_agent_bin(std::string_view name);
// The executable names the front end may ask about: ^[A-Za-z0-9._+-]+$. Anything else would
// make the name a path (or more) once joined to a folder.
[[nodiscard]] bool is_acceptable_bin_name(std::string_view name);

// The per-user application folder: XDG_DATA_HOME, else <home>/.local/share.
[[nodiscard]] std::filesystem::path local_app_dir(AgentEnvironment const& env, std::filesystem::path const& home);
// QC_PROGRAM_FILES_DIR (default /opt); nothing when it is set but blank.
[[nodiscard]] std::optional<std::filesystem::path> program_files_dir(AgentEnvironment const& env);

// The user-level tool folders for a known agent name, each joined with the name: ~/.local/bin,
// the uv tool folder (UV_TOOL_BIN_DIR, XDG_BIN_HOME, XDG_DATA_HOME/../bin, ~/.local/bin: the
// first that is set and not blank), then <npm prefix>/bin when a prefix is given; repeated
// folders once. Empty without a home folder or for an unknown name.
[[nodiscard]] std::vector<std::filesystem::path> agent_bin_candidates(
    AgentEnvironment const& env, std::string_view name, std::optional<std::filesystem::path> const& npm_prefix);

// Zed's install folders: <local>/Programs/Zed, then <program files>/Zed.
[[nodiscard]] std::vector<std::filesystem::path> zed_install_dirs(AgentEnvironment const& env,
                                                                  std::filesystem::path const& home);
// <dir>/bin/zed (the command-line launcher) for each install folder.
[[nodiscard]] std::vector<std::filesystem::path> zed_exe_in_dir(AgentEnvironment const& env,
                                                                std::filesystem::path const& home);
// <dir>/zed (the application itself) for each install folder.
[[nodiscard]] std::vector<std::filesystem::path> zed_exe_in_install_dir(AgentEnvironment const& env,
                                                                        std::filesystem::path const& home);

// Where an editor or an agent with its own rule is installed (presence not tested), chosen by
// the exact name: "openclaw", "zcode", "zed", "code", "idea" (every JetBrains product),
// "xcode" (none here); any other name: agent_bin_candidates(name, none).
[[nodiscard]] std::vector<std::filesystem::path> find_editor_or_app(AgentEnvironment const& env, std::string_view name);

// The first present candidate of find_editor_or_app; else, for a known agent name, of
// agent_bin_candidates with npm's global prefix (none without a prefix).
[[nodiscard]] std::optional<std::filesystem::path> find_agent_binary(AgentEnvironment const& env,
                                                                     std::string_view name);

// A candidate counts when it names an existing regular file (links followed).
[[nodiscard]] bool is_present_file(std::filesystem::path const& path);

// WSL does not exist here: not found, and nothing is run.
[[nodiscard]] bool wsl_has_executable(std::string_view name);
[[nodiscard]] std::optional<std::string> default_wsl_distribution();

// The text of `wsl --list --verbose`: UTF-8 or UTF-16 little-endian (told apart by the zero
// bytes at odd offsets), invalid sequences replaced, leading byte-order marks removed.
[[nodiscard]] std::string decode_wsl_list_output(std::string_view bytes);
// The default distribution of that listing (the line marked "*"), else the first listed; the
// application's own and Docker's distributions are skipped.
[[nodiscard]] std::optional<std::string> parse_wsl_distribution_list(std::string_view bytes);

// An uninstall entry's DisplayIcon reduced to the executable's path: a trailing ",<index>" is
// removed, surrounding quotes stripped; nothing when nothing is left.
[[nodiscard]] std::optional<std::string> clean_display_icon(std::string_view value);

// The child that runs an executable: itself, in a session of its own, all streams on
// /dev/null, with the augmented PATH.
[[nodiscard]] utils::SpawnOptions script_launch_command(AgentEnvironment const& env,
                                                        std::filesystem::path const& executable);
// Starts the child without waiting for it; whether it was created.
[[nodiscard]] bool spawn_with_agent_path(AgentEnvironment const& env, utils::SpawnOptions options);

// The command detect_agent_installed: the custom path alone when it is given and not blank;
// else the search path (path null), the tool folders (path filled), WSL. Never fails.
[[nodiscard]] AgentDetection detect_agent_installed(AgentEnvironment const& env, std::string_view bin,
                                                    std::optional<std::string> const& custom_path);

// The command launch_editor: "vscode", "jetbrains" or "xcode". Errors "Unknown editor: <id>"
// and "Couldn't find <id> on this system. Install it (or enable its command-line launcher) and
// try again.".
[[nodiscard]] tl::expected<void, std::string> launch_editor(AgentEnvironment const& env, std::string_view editor_id);

}  // namespace qc::agents
