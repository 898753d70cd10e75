#pragma once

// The MCP client's commands (configuration, activation, restart, sign-out) and its place in the
// application's life: the start-up task the setup step spawns, the exit's McpExit, and the stop
// that factory reset and the data-folder move run first.

#include "core/mcp/registry.h"
#include "lib/commands/services.h"
#include "lib/dispatcher.h"
#include "lib/run_events.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace qc::lib {

// What the MCP client takes from the host beyond the command services; tests point it at their
// own folders. A member of the application state.
struct McpHostSettings {
  static constexpr std::string_view state_member = "mcp_host";
  // The folder where bun and uv are looked for; none: the running executable's folder.
  std::optional<std::filesystem::path> exe_dir;
  // The lock files' folder; none: the application's configuration folder.
  std::optional<std::filesystem::path> lock_dir;
  mcp::McpEndpoints endpoints;
  std::chrono::milliseconds confirm_wait{500};
  std::chrono::milliseconds port_settle{500};
  // The HTTP engine of remote servers (its thread lives as long as the state).
  http::Engine engine;
  // Set by register_mcp_commands: the command services of this host (not owned).
  CommandServices const* services = nullptr;
};

void register_mcp_commands(Dispatcher& dispatcher, CommandServices const& services);

// The context of one MCP operation for this application, or an error text when the data folder
// cannot be resolved or the application state is not managed.
[[nodiscard]] tl::expected<mcp::McpContext, std::string> mcp_context(shell::App& app);

// Spawns run_mcp_startup on the blocking pool (the setup step; not awaited).
void spawn_mcp_startup(shell::App& app);

// stop_all_mcp_servers with a profile (0 exit, 1 restart, 2 factory reset); nothing without
// the state.
void stop_all_mcp_servers_for(shell::App& app, int profile);
[[nodiscard]] tl::expected<void, std::string> remove_own_mcp_lock_files(shell::App& app);

// The exit's MCP part.
[[nodiscard]] std::unique_ptr<McpExit> make_mcp_exit();

}  // namespace qc::lib
