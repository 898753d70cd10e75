#pragma once

// The MCP tools one turn offers: every connected server except the built-in web search ("exa")
// is asked for its tools at once, each listing bounded by 5 seconds (a failing or slow server is
// left out with a warning), and the tools get stable agent-side names "mcp.<server>.<tool>",
// sorted, cut to 64 and made unique.

#include "core/agent/prompt/mcp_registry.h"
#include "core/state/app_state.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::prompt {

inline constexpr std::size_t kMaxMcpCatalogEntries = 64;
inline constexpr std::size_t kMaxMcpToolNameChars = 96;
inline constexpr std::chrono::seconds kMcpListingTimeLimit{5};
inline constexpr std::string_view kMcpToolsLogTarget = "app_lib::core::agent::mcp_tools";

// One tool as a server listed it.
struct McpListedTool {
  std::string name;
  std::optional<std::string> description;
  nlohmann::ordered_json input_schema = nlohmann::ordered_json::object();
  std::optional<bool> read_only_hint;  // absent: no annotations or no hint
};

// One server's answer to a tool listing.
struct McpServerListing {
  std::string server;
  std::vector<McpListedTool> tools;
};

// One server of the MCP server table as the catalogue asks it: its configured name and the
// listing of its client (which stops when the token is stopped).
struct McpServerHandle {
  std::string name;
  std::function<tl::expected<std::vector<McpListedTool>, std::string>(std::stop_token)> list_tools;
};

// Runs of characters other than ASCII letters, digits and "_" become one "-", none at either
// end; empty: "server".
[[nodiscard]] std::string sanitize_server_name(std::string_view name);

// The servers to ask: every one but "exa", in the table's order.
[[nodiscard]] std::vector<McpServerHandle const*> next_mcp_servers_except_exa(std::span<McpServerHandle const> table);

// One server's tools, or nothing when the listing fails or passes `time_limit`; either case logs
// its warning. A listing that passes the limit is told to stop and is not waited for.
[[nodiscard]] std::optional<std::vector<McpListedTool>> list_agent_mcp_server_tools(McpServerHandle const& server,
                                                                                    std::chrono::seconds time_limit);

// Steps after the listings: disabled "server::tool" keys skipped, names formed and cut to 96
// characters, a stable byte sort, the first 64 kept, "-2", "-3" suffixes for repeated names.
[[nodiscard]] McpCatalog assemble_mcp_catalog(std::span<McpServerListing const> listings,
                                              std::span<std::string const> disabled_mcp_tools);

// The whole catalogue: all servers listed at once, then assembled.
[[nodiscard]] McpCatalog build_mcp_catalog(std::span<McpServerHandle const> table,
                                           std::span<std::string const> disabled_mcp_tools,
                                           std::chrono::seconds time_limit = kMcpListingTimeLimit);

// The turn's registry: none for an empty catalogue; otherwise with the MCP tool-call time-out of
// the application state, read under its lock (0 becoming 1), calling through `lookup`.
[[nodiscard]] std::optional<McpToolRegistry> make_mcp_registry(McpCatalog catalog, state::AppState const& app,
                                                               McpServerLookup lookup = {});

}  // namespace qc::agent::prompt
