#pragma once

// The rules one step's batch of tool calls must meet before anything runs (size, known tools,
// approval-gated calls alone, a single terminal call last, a reply with text), the two repairs
// done in place by trimming, and the reason text the model and the user see.

#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/tools/tool_call.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::prompt {

inline constexpr std::size_t kMaxBatchCalls = 8;

enum class BatchIssueKind : std::uint8_t {
  Empty = 0,
  TooMany = 1,
  UnknownTool = 2,
  TerminalMisplaced = 3,
  ReplyTextMissing = 4,
  MustRunSolo = 5,
};

struct BatchIssue {
  std::string message;
  BatchIssueKind kind = BatchIssueKind::Empty;
  friend bool operator==(BatchIssue const&, BatchIssue const&) = default;
};

// What classifying a batch's tools needs: the turn's MCP registry (none: every "mcp." tool is
// unknown).
struct ToolClassContext {
  McpToolRegistry const* mcp_registry = nullptr;
};

// An "mcp." name: unknown without a registry or an entry, else approval-gated unless the entry
// is read-only (whatever the turn's MCP auto-approval); any other name: the built-in class.
[[nodiscard]] tools::ToolClass classify_batch_tool(std::string_view name, McpToolRegistry const* registry);

// Empty when the batch is accepted; otherwise the issues in the order raised.
[[nodiscard]] std::vector<BatchIssue> validate_tool_batch(std::span<tools::ToolCallPayload const> calls,
                                                          ToolClassContext const& context);

[[nodiscard]] bool is_terminal_call(tools::ToolCallPayload const& call, ToolClassContext const& context);

struct TrimmedBatch {
  std::vector<tools::ToolCallPayload> kept;
  std::string kept_tool;                   // the kept approval-gated call, or the kept terminal call
  std::vector<std::string> dropped_tools;  // in batch order
};

// Kept: the batch up to its first terminal call, when it has at least two terminal calls and
// that part passes the rules; otherwise nothing.
[[nodiscard]] std::optional<TrimmedBatch> trim_surplus_terminals(std::span<tools::ToolCallPayload const> calls,
                                                                 ToolClassContext const& context);

// For a batch whose only issues are MustRunSolo: the first approval-gated call alone.
[[nodiscard]] std::optional<TrimmedBatch> trim_to_solo_call(std::span<tools::ToolCallPayload const> calls,
                                                            ToolClassContext const& context);

// True when the list is not empty and every issue is MustRunSolo.
[[nodiscard]] bool only_solo_issues(std::span<BatchIssue const> issues);

// Each distinct message once, in order of first appearance, joined with "; ".
[[nodiscard]] std::string describe_batch_issues(std::span<BatchIssue const> issues);

// The next step's notices after a trimming.
[[nodiscard]] std::string solo_trim_notice(TrimmedBatch const& trimmed);
[[nodiscard]] std::string terminal_trim_notice(TrimmedBatch const& trimmed);

}  // namespace qc::agent::prompt
