#pragma once

// What the agent's tool layer and its callers exchange: one call (a tool name and its arguments),
// the outcome every call ends with, the class byte that decides how calls share a batch, and the
// reader of a required text argument.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agent::tools {

using Json = nlohmann::ordered_json;

// One tool call as the model wrote it.
struct ToolCallPayload {
  std::string tool;
  Json args;  // the call's arguments, any JSON value
  friend bool operator==(ToolCallPayload const&, ToolCallPayload const&) = default;
};

// Stored as 0 to 3 in this order.
enum class ToolOutcomeStatus : std::uint8_t { Ok = 0, Error = 1, Denied = 2, Cancelled = 3 };

// "ok", "error", "denied", "cancelled".
[[nodiscard]] std::string_view tool_status_name(ToolOutcomeStatus status);
[[nodiscard]] std::optional<ToolOutcomeStatus> parse_tool_status(std::string_view name);

// The result of one tool call; failures of a tool are outcomes, never errors of the caller.
struct ToolOutcome {
  ToolOutcomeStatus status = ToolOutcomeStatus::Ok;
  std::string summary;          // shown to the model
  std::optional<Json> details;  // absent: no details
  friend bool operator==(ToolOutcome const&, ToolOutcome const&) = default;
};

// The class byte of a tool. Calls of class ReadOnly run concurrently within a batch; an
// ApprovalGated call runs alone in its batch.
enum class ToolClass : std::uint8_t {
  ReadOnly = 0,
  FileWrite = 1,
  Desktop = 3,
  Vision = 5,
  ApprovalGated = 6,
  Terminal = 7,  // reply, finish
  McpReadOnly = 8,
  Unknown = 9,
};

// The class of a built-in tool by exact name; any other name (MCP tools included) is Unknown.
[[nodiscard]] ToolClass classify_tool(std::string_view name);

// The member `key` of the call's arguments as a string of at least one character (not trimmed);
// otherwise "Missing non-empty string argument `<key>`".
[[nodiscard]] tl::expected<std::string, std::string> require_string_arg(Json const& args, std::string_view key);

}  // namespace qc::agent::tools
