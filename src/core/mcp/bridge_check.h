#pragma once

// Whether the browser bridge server "Velmo Browser MCP" currently reaches the browser extension
// behind it, found by calling the bridge's own tools: "ping" (expecting "pong"), else
// "browser_snapshot", whose error about anything but the bridge still proves that the extension
// answered. Holds the running-server table for the whole check (at most 2 + 3 + 20 s).

#include "core/mcp/registry.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qc::mcp {

struct BridgeCheckTimeouts {
  std::chrono::milliseconds listing{2000};
  std::chrono::milliseconds ping{3000};
  std::chrono::milliseconds snapshot{20000};
};

// The lower-cased text contains "not connected to bridge", "not responding to ping" or
// "extension not connected", or both "browser" and "not connected", or both "browser" and "not
// responding", or both "tool" and "not found".
[[nodiscard]] bool is_bridge_unavailable(std::string_view text);

// The text of a CallToolResult's first content item when that item is a text item.
[[nodiscard]] std::optional<std::string> first_text_content(nlohmann::json const& result);

// check_velmo_browser_extension_connected; never fails (every failure answers false).
[[nodiscard]] bool check_velmo_browser_extension_connected(McpRegistry const& registry,
                                                           BridgeCheckTimeouts const& timeouts = {});

}  // namespace qc::mcp
