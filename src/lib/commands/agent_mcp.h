#pragma once

// What an agent turn of the program needs of the MCP client: the connected servers to list for
// the turn's catalogue, and the lookup its tool calls go through.

#include "core/agent/prompt/mcp_catalog.h"
#include "core/agent/prompt/mcp_registry.h"
#include "core/mcp/registry.h"

#include <memory>
#include <vector>

namespace qc::lib {

struct AgentMcpServers {
  std::vector<agent::prompt::McpServerHandle> servers;  // the running servers, in the table's order
  agent::prompt::McpServerLookup lookup;
};

// Over the application's table of running servers; each listing and call looks its server up
// again, so a server that stopped meanwhile answers as not connected.
[[nodiscard]] AgentMcpServers agent_mcp_servers(std::shared_ptr<mcp::McpRegistry const> registry);

// One listed tool of the MCP wire form (name, description, inputSchema, annotations.readOnlyHint);
// none without a string name.
[[nodiscard]] std::optional<agent::prompt::McpListedTool> read_listed_tool(mcp::Json const& tool);

}  // namespace qc::lib
