#pragma once

// The MCP tools one agent turn offers: the catalogue entries (agent-side name, server, tool,
// schema, read-only flag) in ascending name order, how many were cut by the 64-entry limit, and
// the tool-call time limit. The grammar, the schema, the prompt and the batch classifier all read
// this one list.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::prompt {

struct McpCatalogEntry {
  std::string name;  // "mcp.<sanitised server>.<tool>", at most 96 characters, unique
  std::string server;
  std::string tool;
  std::optional<std::string> description;
  nlohmann::ordered_json input_schema = nlohmann::ordered_json::object();
  bool read_only = false;
  friend bool operator==(McpCatalogEntry const&, McpCatalogEntry const&) = default;
};

struct McpCatalog {
  std::vector<McpCatalogEntry> entries;  // ascending name, at most 64
  std::size_t omitted_count = 0;
};

// One tools/call on a connected server: its CallToolResult, or the client's failure text. The
// call ends by itself at the deadline and soon after `stop` is stopped.
using McpToolCall = std::function<tl::expected<nlohmann::json, std::string>(
    std::string_view tool, nlohmann::json arguments, std::chrono::steady_clock::time_point deadline,
    std::stop_token stop)>;
// The connected server of a name, looked up under the MCP state's lock and held only by the call
// it answers; an empty function when no server of that name is connected.
using McpServerLookup = std::function<McpToolCall(std::string_view server)>;

class McpToolRegistry {
 public:
  // A time limit of 0 seconds becomes 1. Without a lookup no server counts as connected.
  McpToolRegistry(McpCatalog catalog, std::uint64_t tool_call_timeout_secs, McpServerLookup lookup = {})
      : m_catalog(std::move(catalog)),
        m_timeout_secs(std::max<std::uint64_t>(tool_call_timeout_secs, 1)),
        m_lookup(std::move(lookup)) {}

  [[nodiscard]] std::vector<McpCatalogEntry> const& entries() const { return m_catalog.entries; }
  [[nodiscard]] std::size_t omitted_count() const { return m_catalog.omitted_count; }
  [[nodiscard]] std::uint64_t tool_call_timeout_secs() const { return m_timeout_secs; }

  // The entry whose name equals `name` exactly.
  [[nodiscard]] McpCatalogEntry const* find(std::string_view name) const {
    for (auto const& entry : m_catalog.entries)
      if (entry.name == name) return &entry;
    return nullptr;
  }

  // One call of an entry's tool: the arguments when they are an object (none otherwise), a
  // deadline of the registry's time limit, and the run's cancellation. The failure texts are the
  // agent's: "Tool call cancelled", "MCP tool '<tool>' timed out after <n> seconds", the server
  // not connected, or the client's own text.
  [[nodiscard]] tl::expected<nlohmann::json, std::string> call(McpCatalogEntry const& entry,
                                                               nlohmann::json const& arguments,
                                                               std::stop_token cancel) const;

 private:
  McpCatalog m_catalog;
  std::uint64_t m_timeout_secs;
  McpServerLookup m_lookup;
};

}  // namespace qc::agent::prompt
