#pragma once

// The "mcp." family: one call of a tool of the user's MCP servers through the turn's registry,
// and the rule that turns the server's CallToolResult into the outcome the model sees.

#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/tools/tool_bodies.h"

#include <nlohmann/json.hpp>

namespace qc::agent::tools {

inline constexpr std::string_view kMcpUnavailable = "MCP tools are not available this turn";
inline constexpr std::size_t kMcpSummaryChars = 16000;
inline constexpr std::size_t kMcpDetailChars = 8000;

// One line per content item (text, "[image <mime>]", "[resource <uri>]", "[<type>]"), else the
// structured content, else "(empty MCP tool result)"; status error when isError is true.
[[nodiscard]] ToolOutcome render_mcp_call_result(prompt::McpCatalogEntry const& entry, nlohmann::json const& result);

// The body of every "mcp." name: the registry's call, its failure as error (cancelled when the
// run was cancelled by then) with details naming the server and tool.
[[nodiscard]] ToolOutcome run_mcp_tool(ToolCallPayload const& call, ToolContext& context);

// Registers the "mcp." prefix.
void register_mcp_tools(ToolBodies& bodies);

}  // namespace qc::agent::tools
