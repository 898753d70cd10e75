#pragma once

// How the MCP servers stand, for the connectors page: every server that runs or has a recorded
// start error, once each, in byte order of the name, "error" with its text when one is recorded,
// otherwise "connected".

#include "core/mcp/registry.h"

#include <nlohmann/json.hpp>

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

}  // namespace qc::mcp
