#pragma once

// How the MCP servers stand, for the connectors page: every server that runs or has a recorded
// start error, once each, in byte order of the name, "error" with its text when one is recorded,
// otherwise "connected". And what they offer: every running server's tools, listed side by side,
// each listing bounded, its outcome recorded as the server's error or clearing it.

#include "core/mcp/registry.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qc::mcp {

// One server's status; `error` is left out of the JSON form when there is none.
struct McpServerStatus {
  std::string name;
  std::string status;  // "connected" or "error"
  std::optional<std::string> error;
};

[[nodiscard]] std::vector<McpServerStatus> collect_mcp_server_statuses(McpRegistry const& registry);
// The records in the fields' order: name, status, error.
[[nodiscard]] nlohmann::ordered_json statuses_json(std::vector<McpServerStatus> const& statuses);

inline constexpr std::chrono::seconds kToolListingTimeout{5};

// The host's own two web tools under the server name "exa", as tool records.
[[nodiscard]] nlohmann::ordered_json builtin_web_tool_definitions();

// One listed tool as the front end gets it: name, description (null without one), inputSchema,
// server, and annotations with only the hints the server set (left out without annotations).
[[nodiscard]] nlohmann::ordered_json tool_with_server(Json const& tool, std::string const& server);

// One server's tools within `timeout`, or "Failed to list tools: <text>" or "Tool listing timed
// out after <n>s"; either failure is logged as a warning.
[[nodiscard]] tl::expected<std::vector<Json>, std::string> list_running_server_tools(std::string const& name,
                                                                                     RunningMcpService const& service,
                                                                                     std::chrono::seconds timeout);

// get_tools: {"tools": [...], "servers": [...statuses]}; the statuses also go out as
// mcp-status-update. A server replaced or restarted during its listing is left out.
[[nodiscard]] nlohmann::ordered_json get_tools(McpContext const& ctx, McpRegistry& registry,
                                               std::chrono::seconds timeout = kToolListingTimeout);

}  // namespace qc::mcp
