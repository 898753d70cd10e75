#pragma once

// The two commands that act on the data folder as a whole: change_app_data_folder copies the
// program's data into another folder and points settings.json at it; factory_reset removes the
// program's data (keeping the installed backends and the TensorRT-LLM models' scope key), writes
// fresh settings and restarts the application.
//
// Both check what would make them refuse before anything is stopped or closed, so a refusal
// leaves the application running as it was. The reset parks the backends it keeps in a fresh
// private folder inside the data folder (the same file system, so a rename moves them; nobody
// else can reach or predict it), and an engine folder whose backends could not be parked is
// left in place rather than deleted with them.

#include "core/app/commands.h"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace qc::app {

inline constexpr std::string_view kSystemLogTarget = "app_lib::core::system::commands";

// Left out of the copy by their path below the data folder (the core process's live state).
inline constexpr std::string_view kCopyExcludedPaths[] = {"quorix-core/instance.lock", "quorix-core/control-token",
                                                          "quorix-core/processes.json", "quorix-core/model-claims"};
// Left out of the copy at any depth.
inline constexpr std::string_view kCopyExcludedNames[] = {".uvx", ".npx", "openclaw"};

// Removed by the factory reset, in this order.
inline constexpr std::string_view kResetFolders[] = {"agent-skills", "agent-workspace",
                                                     "assistants",   "audio",
                                                     "audios",       "diffusion",
                                                     "images",       "threads",
                                                     "extensions",   "logs",
                                                     "llamacpp",     "llamacpp-upstream",
                                                     "quorix-prism", "mlx",
                                                     "openclaw",     "models",
                                                     "db",           ".npx",
                                                     ".uvx",         "quorix-core"};
inline constexpr std::string_view kResetFiles[] = {
    "agent-approval-allowlist.json", "quorix-chatgpt-auth.json", "quorix-mcp-oauth.json",
    "local-api-server.json",         "mcp_config.json",          "store.json"};
// Engine folders whose "backends" folder the reset keeps, in this order.
inline constexpr std::string_view kResetKeptEngines[] = {"llamacpp", "llamacpp-upstream", "quorix-prism"};
inline constexpr std::string_view kScopeKeyFile = "quorix-core/managed-runtimes/guest-scope.json";
inline constexpr int kResetRemoveAttempts = 5;
inline constexpr std::chrono::milliseconds kResetRetryPause{500};
inline constexpr std::chrono::seconds kResetSettlePause{1};

// What the commands ask of the rest of the application. An empty function is a part the
// running host does not have; it is skipped.
struct DataFolderServices {
  // Detaches from the core process (shutting down an app-owned core) and waits for it.
  std::function<void()> shutdown_core_link;
  // Starts the core link again (after a failed copy).
  std::function<void()> restart_core_link;
  // Stops every MCP server and waits; then empties the table of active servers.
  std::function<void()> stop_all_mcp_servers;
  std::function<void()> clear_mcp_servers;
  // Removes this process's MCP lock files.
  std::function<tl::expected<void, std::string>()> remove_own_lock_files;
  // Closes every open window, logging those that cannot be closed.
  std::function<void()> close_windows;
  // Asks the shell to restart the application once the event loop has ended.
  std::function<void()> request_restart;
  // Pauses; default: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // File-system steps of the reset that tests make fail; default: std::filesystem.
  std::function<std::error_code(std::filesystem::path const&)> remove_folder;
  std::function<std::error_code(std::filesystem::path const&, std::filesystem::path const&)> rename_folder;
};

// Copies the tree `source` into `target` (merging, replacing files of the same name). `relative`
// is the position of `source` below the data folder; entries whose relative path is in
// `excluded`, and entries named ".uvx", ".npx" or "openclaw", are left out. A link to a folder is
// copied as a plain folder of its contents, unless that folder is already being copied (a link
// back up the tree), which is left out; a link to a file is copied as the file. The first error
// ends the copy; nothing is rolled back.
[[nodiscard]] tl::expected<void, std::error_code> copy_data_tree(std::filesystem::path const& source,
                                                                 std::filesystem::path const& target,
                                                                 std::filesystem::path const& relative,
                                                                 std::vector<std::filesystem::path> const& excluded);

// Whether `path` lies in `folder` or is it: component by component as written, and also once
// both are resolved (links, "..", a relative path), so an alias of a folder inside counts too.
[[nodiscard]] bool is_same_or_inside(std::filesystem::path const& path, std::filesystem::path const& folder);

// change_app_data_folder. Errors: "New data folder cannot be a subdirectory of the current data
// folder"; "Failed to create new data folder: <error>"; "Failed to copy data to new folder:
// <error>"; or the settings writer's error text.
[[nodiscard]] tl::expected<void, std::string> change_app_data_folder(SettingsContext const& settings,
                                                                     DataFolderServices const& services,
                                                                     std::string const& new_data_folder);

// The number of components of a path, the root counting as one.
[[nodiscard]] std::size_t path_component_count(std::filesystem::path const& path);

// factory_reset. Refuses a data folder with fewer than three components, before anything is
// closed or stopped, with "Refusing factory reset: path is too close to filesystem root: <D>".
// Every other failure inside is logged and the reset goes on; it then requests the restart.
[[nodiscard]] tl::expected<void, std::string> factory_reset(SettingsContext const& settings,
                                                            DataFolderServices const& services);

}  // namespace qc::app
