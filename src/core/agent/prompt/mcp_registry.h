#pragma once

// The MCP tools one agent turn offers: the catalogue entries (agent-side name, server, tool,
// schema, read-only flag) in ascending name order, how many were cut by the 64-entry limit, and
// the tool-call time limit. The grammar, the schema, the prompt and the batch classifier all read
// this one list.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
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

class McpToolRegistry {
 public:
  // A time limit of 0 seconds becomes 1.
  McpToolRegistry(McpCatalog catalog, std::uint64_t tool_call_timeout_secs)
      : m_catalog(std::move(catalog)), m_timeout_secs(std::max<std::uint64_t>(tool_call_timeout_secs, 1)) {}

  [[nodiscard]] std::vector<McpCatalogEntry> const& entries() const { return m_catalog.entries; }
  [[nodiscard]] std::size_t omitted_count() const { return m_catalog.omitted_count; }
  [[nodiscard]] std::uint64_t tool_call_timeout_secs() const { return m_timeout_secs; }

  // The entry whose name equals `name` exactly.
  [[nodiscard]] McpCatalogEntry const* find(std::string_view name) const {
    for (auto const& entry : m_catalog.entries)
      if (entry.name == name) return &entry;
    return nullptr;
  }

 private:
  McpCatalog m_catalog;
  std::uint64_t m_timeout_secs;
};

}  // namespace qc::agent::prompt
