#pragma once

// The front end's MCP tool calls: call_tool applies the secure environment of the chat's project,
// routes the two built-in web tools to the host's own implementation while the hosted "exa" entry
// is untouched, and otherwise finds the first running server that offers the tool, calls it within
// the tool-call time-out and, when a signed-in server refuses the call as unauthorized, refreshes
// the sign-in, restarts the server and tries once more. cancel_tool_call ends a call early through
// the token the front end chose for it. Log target app_lib::core::mcp::commands.

#include "core/mcp/builtin_web.h"
#include "core/mcp/registry.h"
#include "core/secure_env/secure_env.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::mcp {

// The cancel handles of running tool calls by their token (a member of the application state).
// A handle is a one-shot signal; every call makes a fresh one. Held only for one lookup,
// insertion or removal, so cancelling works while a call holds the running-server table.
class McpToolCallCancels {
 public:
  static constexpr std::string_view state_member = "mcp_tool_call_cancels";

  // A fresh handle under the token; an entry already under that token is replaced (that older
  // call can no longer be cancelled).
  [[nodiscard]] std::stop_source register_call(std::string const& token);
  // Removes the token's entry when it is still `handle`: a later call that took the token over
  // keeps its own entry.
  void remove(std::string const& token, std::stop_source const& handle);
  // Removes the token's entry and fires its handle; false when no call is registered under it.
  bool cancel(std::string const& token);
  [[nodiscard]] bool contains(std::string const& token) const;
  // Waits until a call is registered under the token (true) or `limit` passes.
  [[nodiscard]] bool wait_registered_for_testing(std::string const& token, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::map<std::string, std::stop_source, std::less<>> m_handles;  // guarded by m_lock
};

// The arguments of call_tool, as the front end sends them.
struct ToolCallRequest {
  std::string toolName;
  std::optional<std::string> serverName;
  nlohmann::json arguments;  // null or an object
  std::optional<std::string> cancellationToken;
  std::optional<std::string> threadId;
};

using Environment = std::optional<secure_env::SecureEnvironment>;

// True without an environment; otherwise exactly when its allowedMcpServers holds the name
// (exact, case-sensitive). An empty list allows no server.
[[nodiscard]] bool allows_mcp_server(Environment const& environment, std::string_view server_name);
// "<subject> is not available: this chat belongs to a secure environment project, ...".
[[nodiscard]] std::string secure_project_refusal(std::string_view subject);

inline constexpr std::chrono::seconds kServerRouteListingTimeout{5};

// What one call uses of the application.
struct ToolCallServices {
  McpContext const& ctx;
  McpRegistry& registry;
  McpToolCallCancels& cancels;
  // The tool-call time-out in seconds; 0 is used as 1.
  std::uint64_t timeout_secs = 30;
  BuiltinWebBackend web = default_builtin_web_backend();
  // The bound of each server's listing while the tool's server is looked for.
  std::chrono::milliseconds listing_timeout = kServerRouteListingTimeout;
};

// call_tool: the CallToolResult (content, then structuredContent, isError and _meta when the
// server gave them; a result with isError true is a success here), or an error text written for
// the chat's model and user.
[[nodiscard]] tl::expected<nlohmann::ordered_json, std::string> call_tool(ToolCallServices const& services,
                                                                          ToolCallRequest const& request);

// cancel_tool_call: fires the call's handle; "Cancellation token <token> not found" when no call
// is registered under it (never was, already ended, already cancelled).
[[nodiscard]] tl::expected<void, std::string> cancel_tool_call(McpToolCallCancels& cancels, std::string const& token);

// A server's CallToolResult with the four keys in their order, each of the last three only when
// present with its type (content an empty list when missing).
[[nodiscard]] nlohmann::ordered_json call_tool_result(nlohmann::json const& result);

}  // namespace qc::mcp
