#pragma once

// The browser bridge's lock files and port freeing, and the process-tree kill of every MCP
// start and stop. Lock files `mcp_lock_<port>.json` live in the application's configuration
// folder ($XDG_CONFIG_HOME/app.quorix.chat), not in the data folder; they record which host
// instance started the bridge on a port.
//
// Freeing a port kills only a process this program started for it: the launch marks the
// bridge child's environment with kBridgePortMark=<port>, and only a listener on exactly that
// port, of this user, carrying that mark and passing is_mcp_server_process, is killed.

#include "utils/process.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::mcp {

inline constexpr std::string_view kLockfileTarget = "app_lib::core::mcp::lockfile";
inline constexpr std::string_view kBridgePortMark = "QC_MCP_BRIDGE_PORT";

struct McpLockFile {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string server_name;
  std::string created_at;
  std::string hostname;
};

// Where lock files are kept and what they need of the system; tests point them elsewhere.
struct LockContext {
  // The application's configuration folder; none when it cannot be found (an error of each
  // operation that needs it, never a stop of the program).
  std::optional<std::filesystem::path> folder;
  // The host's own process id, written into lock files.
  std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
  // How long a killed holder's port may take to become free.
  std::chrono::milliseconds settle{500};
};

[[nodiscard]] tl::expected<std::filesystem::path, std::string> lock_file_path(LockContext const& ctx,
                                                                              std::uint16_t port);
[[nodiscard]] std::optional<McpLockFile> read_lock_file(LockContext const& ctx, std::uint16_t port);
[[nodiscard]] tl::expected<void, std::string> create_lock_file(LockContext const& ctx, std::uint16_t port,
                                                               std::string_view server_name);
[[nodiscard]] tl::expected<void, std::string> delete_lock_file(LockContext const& ctx, std::uint16_t port);
// True when a lock file whose process is dead was deleted.
[[nodiscard]] tl::expected<bool, std::string> cleanup_stale_lock(LockContext const& ctx, std::uint16_t port);

// kill(pid, 0): the process exists (zombies count as dead).
[[nodiscard]] bool is_process_alive(std::uint32_t pid);
// /proc/<pid>/comm.
[[nodiscard]] std::optional<std::string> get_process_name(std::uint32_t pid);
// SIGKILL to the process's group (when it leads one) and to every descendant found before the
// kill; a process that is already gone counts as killed.
[[nodiscard]] tl::expected<void, std::string> taskkill_process_tree(std::uint32_t pid);

// The process listening on exactly `port` (TCP, IPv4 or IPv6, /proc/net/tcp{,6} and
// /proc/*/fd); none when no process of those readable holds it.
[[nodiscard]] std::optional<std::uint32_t> find_listener(std::uint16_t port);
// Whether the process's environment carries kBridgePortMark=<port> and it belongs to this user.
[[nodiscard]] bool carries_bridge_mark(std::uint32_t pid, std::uint16_t port);

// free_bridge_port: true when a process was cleaned away, false when nothing was there to
// clean, or the error text.
[[nodiscard]] tl::expected<bool, std::string> free_bridge_port(LockContext const& ctx, std::uint16_t port);

// The start-up clean-up of lock files whose process is dead.
void cleanup_stale_lock_files(LockContext const& ctx);
// The exit clean-up: deletes the lock files this process wrote.
[[nodiscard]] tl::expected<void, std::string> remove_own_lock_files(LockContext const& ctx);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fractional digits.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace qc::mcp
