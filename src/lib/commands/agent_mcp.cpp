/*
 * Connects an agent turn to the table of running MCP servers. One part gives each running server a
 * listing function that fetches its tools and reduces them to the fields the catalogue uses; the
 * other resolves a server name to a function that calls its tools. Both closures share ownership
 * of the table, so they may outlive the caller's pointer.
 */
#include "lib/commands/agent_mcp.h"

#include <chrono>
#include <utility>

namespace qc::lib {

// Only a missing or non-string name rejects a tool. An optional field of the wrong type is
// skipped, so a readOnlyHint of "true" as a string leaves the hint unset.
std::optional<agent::prompt::McpListedTool> read_listed_tool(mcp::Json const& tool) {
  if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) return std::nullopt;
  agent::prompt::McpListedTool out;
  out.name = tool["name"].get<std::string>();
  if (auto it = tool.find("description"); it != tool.end() && it->is_string()) out.description = it->get<std::string>();
  // Going through text converts between the JSON types; the ordered type then keeps the keys in
  // the order of the dumped text.
  if (auto it = tool.find("inputSchema"); it != tool.end() && it->is_object())
    out.input_schema = nlohmann::ordered_json::parse(it->dump());
  if (auto it = tool.find("annotations"); it != tool.end() && it->is_object())
    if (auto hint = it->find("readOnlyHint"); hint != it->end() && hint->is_boolean())
      out.read_only_hint = hint->get<bool>();
  return out;
}

AgentMcpServers agent_mcp_servers(std::shared_ptr<mcp::McpRegistry const> registry) {
  AgentMcpServers out;
  // Without a table the result has no servers and an empty lookup, so a caller must test the
  // lookup before calling it.
  if (!registry) return out;
  for (std::string const& name : registry->running_names()) {
    out.servers.push_back(
        {name,
         [registry,
          name](std::stop_token stop) -> tl::expected<std::vector<agent::prompt::McpListedTool>, std::string> {
           auto const service = registry->find(name);
           if (!service) return tl::make_unexpected("MCP server '" + name + "' is not connected");
           // The catalogue stops a listing at its own limit; the deadline only keeps a listing
           // that nobody stops from running on.
           auto listed = service->list_all_tools(std::chrono::steady_clock::now() + agent::prompt::kMcpListingTimeLimit,
                                                 std::move(stop));
           if (!listed) return tl::make_unexpected(std::move(listed).error());
           std::vector<agent::prompt::McpListedTool> tools;
           // An unreadable entry is dropped alone; the rest of the listing still counts.
           for (auto const& tool : *listed)
             if (auto read = read_listed_tool(tool)) tools.push_back(std::move(*read));
           return tools;
         }});
  }
  out.lookup = [registry](std::string_view server) -> agent::prompt::McpToolCall {
    auto service = registry->find(server);
    // An empty function tells the caller that the server is not running.
    if (!service) return {};
    return [service = std::move(service)](std::string_view tool, nlohmann::json arguments,
                                          std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
      return service->call_tool_on_service(tool, std::move(arguments), deadline, std::move(stop));
    };
  };
  return out;
}

}  // namespace qc::lib
