#pragma once

// The registry of running MCP servers and the one operation that starts a server,
// start_mcp_server, with its local launch (a child process over stdio) and its remote
// connection (streamable HTTP or SSE). A newer start of a name supersedes an older one still in
// flight through the name's start generation. Log target app_lib::core::mcp::helpers; the log
// names servers only, never an environment or header value or a token.
//
// What other subsystems use of it is plain: find a running service by name, list its tools,
// call a tool with a stop token (RunningMcpService).

#include "core/mcp/client/client.h"
#include "core/mcp/config.h"
#include "core/mcp/lockfile.h"
#include "core/mcp/oauth/store.h"
#include "platform/known_folders/environment.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::mcp {

using Json = nlohmann::json;

inline constexpr std::string_view kBrowserBridgeName = "Velmo Browser MCP";
inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};

// One connected MCP client session.
class RunningMcpService {
 public:
  enum class Kind { Stdio, Remote };
  RunningMcpService(Kind kind, std::unique_ptr<client::Session> session)
      : m_kind(kind), m_session(std::move(session)) {}

  [[nodiscard]] Kind kind() const { return m_kind; }
  // MCP tools/list to the last page.
  [[nodiscard]] tl::expected<std::vector<Json>, std::string> list_all_tools(client::Deadline deadline,
                                                                            std::stop_token stop) const;
  // MCP tools/call; `arguments` null or an object. The result is the CallToolResult.
  [[nodiscard]] tl::expected<Json, std::string> call_tool_on_service(std::string_view tool, Json arguments,
                                                                     client::Deadline deadline,
                                                                     std::stop_token stop) const;
  [[nodiscard]] std::optional<Json> peer_info() const { return m_session->peer_info(); }
  // Closes the session; true when it ended before the deadline.
  bool cancel(client::Deadline deadline) const { return m_session->close(deadline); }

 private:
  Kind m_kind;
  std::unique_ptr<client::Session> m_session;
};

// The bytes a server wrote to its error output, at most the last kStderrTail of them.
inline constexpr std::size_t kStderrTail = 16384;

// What a start needs of the application: folders, the HTTP engine, the sign-in state, events.
struct McpContext {
  std::filesystem::path data_folder;
  // The folder of the running executable, where bun and uv are looked for.
  std::filesystem::path exe_dir;
  LockContext locks;
  http::Engine* engine = nullptr;               // not owned
  std::shared_ptr<oauth::McpOAuthState> oauth;  // the application state's
  McpEndpoints endpoints;
  std::function<void(std::string_view event, Json const& payload)> emit;
  // The wait between registration and the check that the server is still there.
  std::chrono::milliseconds confirm_wait{500};
  // Stores the tool-call time-out of the configuration (the application state's member).
  std::function<void(std::uint64_t)> store_timeout;
};

// The MCP members of the application state, each behind its own lock. Lock order: servers,
// then generations, then epochs, then errors, then spawned pids; servers before active.
class McpRegistry : public std::enable_shared_from_this<McpRegistry> {
 public:
  static constexpr std::string_view state_member = "mcp_registry";

  // The running service of a name, or none.
  [[nodiscard]] std::shared_ptr<RunningMcpService const> find(std::string_view name) const;
  // Names of the running services, in order.
  [[nodiscard]] std::vector<std::string> running_names() const;
  [[nodiscard]] std::optional<std::string> start_error(std::string_view name) const;
  [[nodiscard]] std::map<std::string, std::string, std::less<>> start_errors() const;
  [[nodiscard]] std::map<std::string, Json, std::less<>> active_servers() const;
  [[nodiscard]] std::uint64_t generation(std::string_view name) const;
  [[nodiscard]] std::uint64_t connection_epoch(std::string_view name) const;
  [[nodiscard]] std::map<std::uint64_t, std::uint32_t> spawned_pids(std::string_view name) const;

  // One running server as a tool listing sees it: its name, its connection epoch (0 without one)
  // and its session, taken under the servers' and then the epochs' lock.
  struct ListingSnapshot {
    std::string name;
    std::uint64_t epoch = 0;
    std::shared_ptr<RunningMcpService const> service;
  };
  [[nodiscard]] std::vector<ListingSnapshot> listing_snapshot() const;
  // For each listing whose server still runs with the same epoch: its error recorded (a text) or
  // cleared (none). Answers, per listing, whether it was still current; the others are dropped.
  [[nodiscard]] std::vector<bool> record_listing_results(std::vector<ListingSnapshot> const& listed,
                                                         std::vector<std::optional<std::string>> const& errors);

  // While set, no server may start.
  [[nodiscard]] bool shutdown_in_progress() const { return m_shutdown.load(); }
  // Set once the start-up has started (or failed to start) every configured server.
  [[nodiscard]] bool startup_finished() const { return m_startup_finished.load(); }

  // Guards the whole table, held by a caller from finding a server to its result (the tool
  // call), so that starts and deactivation wait meanwhile.
  [[nodiscard]] std::unique_lock<std::mutex> lock_servers() const { return std::unique_lock(m_servers_lock); }

 private:
  friend struct RegistryAccess;
  mutable std::mutex m_servers_lock;
  std::map<std::string, std::shared_ptr<RunningMcpService const>, std::less<>> m_servers;  // guarded by m_servers_lock
  mutable std::mutex m_generations_lock;
  std::map<std::string, std::uint64_t, std::less<>> m_generations;  // guarded by m_generations_lock
  mutable std::mutex m_epochs_lock;
  std::map<std::string, std::uint64_t, std::less<>> m_epochs;  // guarded by m_epochs_lock
  mutable std::mutex m_errors_lock;
  std::map<std::string, std::string, std::less<>> m_errors;  // guarded by m_errors_lock
  mutable std::mutex m_active_lock;
  std::map<std::string, Json, std::less<>> m_active;  // guarded by m_active_lock
  mutable std::mutex m_pids_lock;
  std::map<std::string, std::map<std::uint64_t, std::uint32_t>, std::less<>> m_pids;  // guarded by m_pids_lock
  std::mutex m_shutdown_lock;  // held while the flag is tested and set
  std::atomic<bool> m_shutdown{false};
  std::atomic<bool> m_startup_finished{false};
};

// start_mcp_server: records the entry as active, takes a new generation, connects, and records
// the outcome (error text or success) unless a newer start superseded this one.
[[nodiscard]] tl::expected<void, std::string> start_mcp_server(McpContext const& ctx, McpRegistry& registry,
                                                               std::string const& name, Json const& entry);

// is_untouched_builtin_exa: the active "exa" entry is the default hosted web-tools endpoint.
[[nodiscard]] bool is_untouched_builtin_exa(McpContext const& ctx, McpRegistry const& registry);
// is_auth_failure: "401", "unauthorized" or "authorization required" in the lower-cased text.
[[nodiscard]] bool is_auth_failure(std::string_view text);

// The command line of a local server (the `npx` and `uvx` mapping onto bun and uv beside the
// executable, and the variables the child gets on top of the host's environment).
struct LocalCommand {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
};
[[nodiscard]] LocalCommand local_command_line(std::string const& command, Json const& entry,
                                              std::filesystem::path const& exe_dir,
                                              std::filesystem::path const& data_folder);
// `cwd` trimmed, one pair of surrounding quotes removed, trimmed again; none when empty.
[[nodiscard]] std::optional<std::string> clean_cwd(std::string_view text);
// The entry's `timeout` as seconds: a non-negative JSON integer, else none.
[[nodiscard]] std::optional<std::uint64_t> entry_timeout(Json const& entry);
// BRIDGE_PORT of an entry's env, when it is a decimal port.
[[nodiscard]] std::optional<std::uint16_t> bridge_port_of(Json const& entry);

// The client identity sent to remote servers.
[[nodiscard]] client::ClientInfo remote_client_info();

// connect_remote_transport: one attempt over "http" or "sse" within the entry's time-out.
[[nodiscard]] tl::expected<std::shared_ptr<RunningMcpService>, std::string> connect_remote_transport(
    McpContext const& ctx, std::string const& name, Json const& entry, std::string_view kind);

// refresh_mcp_sign_in_if_needed: refreshes the name's sign-in on its live handle when it
// expires within 120 s (always when forced).
[[nodiscard]] tl::expected<void, std::string> refresh_mcp_sign_in_if_needed(McpContext const& ctx,
                                                                            std::string const& name, bool force);

// --- Start-up, shutdown, activation ---------------------------------------------------------

// The budgets of stop_all_mcp_servers: 0 exit (500 ms / 1.5 s), 1 restart (2 s / 5 s),
// 2 factory reset (5 s / 10 s).
struct StopBudget {
  std::chrono::milliseconds per_server;
  std::chrono::milliseconds overall;
};
[[nodiscard]] StopBudget stop_timeout_profile(int profile);

// run_mcp_startup: ensures the configuration, cleans stale lock files, starts every entry that
// is not `"active": false` (all at once), waits for them, then emits `mcp-update`.
void run_mcp_startup(McpContext const& ctx, McpRegistry& registry, platform::Environment const& env);

// stop_all_mcp_servers: supersedes every start in flight, closes every running session within
// the profile's budgets, then kills every local server process tree this run spawned. Leaves
// the active entries and start errors as they were. A second call meanwhile returns at once.
void stop_all_mcp_servers(McpContext const& ctx, McpRegistry& registry, int profile);

// activate_mcp_server: start_mcp_server with the front end's entry.
[[nodiscard]] tl::expected<void, std::string> activate_mcp_server(McpContext const& ctx, McpRegistry& registry,
                                                                  std::string const& name, Json const& config);
// deactivate_mcp_server: forgets the name for this run, closes its session (at most 2 s, then
// its process tree is killed), deletes the bridge's lock file, emits `mcp-update` and
// `mcp-status-update` with {"server": name}.
void deactivate_mcp_server(McpContext const& ctx, McpRegistry& registry, std::string const& name);
// restart_mcp_servers: stop_all_mcp_servers (profile 1), then a start of every active entry
// (not awaited), then `mcp-update` "MCP servers updated".
[[nodiscard]] tl::expected<void, std::string> restart_mcp_servers(McpContext const& ctx, McpRegistry& registry);

// The close budget of a deactivation, after which the server's tree is killed.
inline constexpr std::chrono::seconds kDeactivateCloseBudget{2};

}  // namespace qc::mcp
