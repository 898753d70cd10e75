#include "core/mcp/statuses.h"

#include <set>

namespace qc::mcp {

std::vector<McpServerStatus> collect_mcp_server_statuses(McpRegistry const& registry) {
  // Two copies, each under its own lock; std::set orders the names by their bytes.
  std::vector<std::string> const running = registry.running_names();
  auto const errors = registry.start_errors();
  std::set<std::string> names(running.begin(), running.end());
  for (auto const& [name, text] : errors) names.insert(name);
  std::vector<McpServerStatus> out;
  out.reserve(names.size());
  for (std::string const& name : names) {
    auto const it = errors.find(name);
    if (it != errors.end())
      out.push_back({name, "error", it->second});
    else
      out.push_back({name, "connected", std::nullopt});
  }
  return out;
}

nlohmann::ordered_json statuses_json(std::vector<McpServerStatus> const& statuses) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto const& s : statuses) {
    nlohmann::ordered_json record = {{"name", s.name}, {"status", s.status}};
    if (s.error) record["error"] = *s.error;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace qc::mcp
