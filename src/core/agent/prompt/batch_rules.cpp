/*
 * Decides whether a list of tool calls may run together and, for two kinds of broken batch, cuts
 * it down to a part that can. validate_tool_batch sorts the calls by class and gathers the issues
 * without stopping at the first. The trim functions classify the calls again, so they need the
 * same context as the validation. Their result feeds the notices, which name what ran and what was
 * dropped.
 */
#include "core/agent/prompt/batch_rules.h"

#include "utils/text.h"

#include <fmt/format.h>

#include <set>

namespace qc::agent::prompt {
namespace {

using tools::ToolCallPayload;
using tools::ToolClass;

std::string join(std::vector<std::string> const& names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

// The type test must come before get_ref, which throws on any other type. Text made of whitespace
// alone counts as missing.
bool has_reply_text(tools::Json const& args) {
  if (!args.is_object()) return false;
  auto it = args.find("text");
  return it != args.end() && it->is_string() && !utils::trim_whitespace(it->get_ref<std::string const&>()).empty();
}

}  // namespace

// A name with the "mcp." prefix never reaches the built-in classifier, so it cannot take on a
// built-in class.
ToolClass classify_batch_tool(std::string_view name, McpToolRegistry const* registry) {
  if (name.starts_with("mcp.")) {
    if (registry == nullptr) return ToolClass::Unknown;
    McpCatalogEntry const* entry = registry->find(name);
    if (entry == nullptr) return ToolClass::Unknown;
    return entry->read_only ? ToolClass::McpReadOnly : ToolClass::ApprovalGated;
  }
  return tools::classify_tool(name);
}

// For reply, os.fs.read, finish this returns two TerminalMisplaced issues: reply is not last, and
// finish is last but is the second terminal.
std::vector<BatchIssue> validate_tool_batch(std::span<ToolCallPayload const> calls, ToolClassContext const& context) {
  std::vector<BatchIssue> issues;
  std::size_t const n = calls.size();
  // The loop below does not run for an empty batch, so this is then the sole issue.
  if (n == 0) issues.push_back({"Tool-call batch cannot be empty", BatchIssueKind::Empty});
  if (n > kMaxBatchCalls)
    issues.push_back({fmt::format("Tool-call batch exceeds the limit of {}", kMaxBatchCalls), BatchIssueKind::TooMany});
  std::size_t terminals = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ToolCallPayload const& call = calls[i];
    switch (classify_batch_tool(call.tool, context.mcp_registry)) {
      case ToolClass::Unknown:
        issues.push_back({fmt::format("Unknown tool in batch: {}", call.tool), BatchIssueKind::UnknownTool});
        // An unknown tool in company raises two issues of the same kind, which differ in message.
        if (n > 1)
          issues.push_back({fmt::format("Tool cannot run in a batch: {}", call.tool), BatchIssueKind::UnknownTool});
        break;
      case ToolClass::Terminal:
        ++terminals;
        if (i + 1 != n || terminals > 1)
          issues.push_back(
              {"A terminal tool must be the single final terminal call", BatchIssueKind::TerminalMisplaced});
        // Checked apart from the position, so a blank reply in the wrong place raises both issues.
        if (call.tool == "reply" && !has_reply_text(call.args))
          issues.push_back({"reply.args.text must be a non-empty string", BatchIssueKind::ReplyTextMissing});
        break;
      case ToolClass::ApprovalGated:
        if (n > 1) issues.push_back({fmt::format("Tool must run solo: {}", call.tool), BatchIssueKind::MustRunSolo});
        break;
      // The remaining classes, such as read-only MCP tools, may share a batch freely.
      default:
        break;
    }
  }
  return issues;
}

bool is_terminal_call(ToolCallPayload const& call, ToolClassContext const& context) {
  return classify_batch_tool(call.tool, context.mcp_registry) == ToolClass::Terminal;
}

std::optional<TrimmedBatch> trim_surplus_terminals(std::span<ToolCallPayload const> calls,
                                                   ToolClassContext const& context) {
  std::size_t terminals = 0;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!is_terminal_call(calls[i], context)) continue;
    ++terminals;
    if (!first) first = i;
  }
  // A single terminal call in the wrong place is not repaired here. Past this line first is set.
  if (terminals < 2) return std::nullopt;
  TrimmedBatch trimmed;
  trimmed.kept.assign(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(*first + 1));
  // The kept part can still hold an unknown tool, a gated call or a blank reply, and then no
  // repair is offered. The size is judged anew: ten calls whose first terminal is the third shrink
  // to three and pass.
  if (!validate_tool_batch(trimmed.kept, context).empty()) return std::nullopt;
  trimmed.kept_tool = calls[*first].tool;
  for (std::size_t i = *first + 1; i < calls.size(); ++i) trimmed.dropped_tools.push_back(calls[i].tool);
  return trimmed;
}

// The result is not validated again, because a gated call on its own raises no issue.
std::optional<TrimmedBatch> trim_to_solo_call(std::span<ToolCallPayload const> calls, ToolClassContext const& context) {
  std::optional<std::size_t> kept;
  for (std::size_t i = 0; i < calls.size() && !kept; ++i)
    if (classify_batch_tool(calls[i].tool, context.mcp_registry) == ToolClass::ApprovalGated) kept = i;
  if (!kept) return std::nullopt;
  TrimmedBatch trimmed;
  trimmed.kept.push_back(calls[*kept]);
  trimmed.kept_tool = calls[*kept].tool;
  // Calls before the kept one are dropped as well as those after it.
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (i != *kept) trimmed.dropped_tools.push_back(calls[i].tool);
  return trimmed;
}

bool only_solo_issues(std::span<BatchIssue const> issues) {
  // Without this an accepted batch, which has no issues, would count as one to be trimmed.
  if (issues.empty()) return false;
  for (auto const& issue : issues)
    if (issue.kind != BatchIssueKind::MustRunSolo) return false;
  return true;
}

std::string describe_batch_issues(std::span<BatchIssue const> issues) {
  // The views point into the messages of the issues, which stay unchanged while the set is in use.
  std::set<std::string_view> seen;
  std::vector<std::string> messages;
  for (auto const& issue : issues)
    if (seen.insert(issue.message).second) messages.push_back(issue.message);
  return join(messages, "; ");
}

std::string solo_trim_notice(TrimmedBatch const& trimmed) {
  return fmt::format(
      "The previous batch contained a tool that must run alone in a length-1 array. Executed `{}` only; "
      "re-evaluate before calling the dropped tools: {}.",
      trimmed.kept_tool, join(trimmed.dropped_tools, ", "));
}

// The names are not merged, so a tool dropped twice is listed twice.
std::string terminal_trim_notice(TrimmedBatch const& trimmed) {
  return fmt::format(
      "The previous batch named more than one terminal verb. Executed `{}` and dropped the rest: {}. A terminal "
      "verb may appear only once and only last.",
      trimmed.kept_tool, join(trimmed.dropped_tools, ", "));
}

}  // namespace qc::agent::prompt
