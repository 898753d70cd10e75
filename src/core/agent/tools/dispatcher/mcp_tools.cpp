/*
 * Carries an "mcp." call from the dispatcher to the turn's registry and turns the reply into a
 * tool outcome. run_mcp_tool looks up the catalog entry, makes the call, and hands a successful
 * reply to render_mcp_call_result, while a failed call keeps the registry's own error text. The
 * renderer depends on nothing but its two arguments, so it can be tested without a registry.
 */
#include "core/agent/tools/dispatcher/mcp_tools.h"

#include "core/agent/tools/tool_args.h"
#include "core/agent/tools/tool_context.h"
#include "utils/text.h"

#include <string>
#include <vector>

namespace qc::agent::tools {

namespace {

// The first `limit` characters and "…" when the text is longer.
std::string cut_with_ellipsis(std::string const& text, std::size_t limit) {
  // The limit does not include the ellipsis, so a cut text has limit + 1 characters. Equal byte
  // sizes mean that nothing was cut off.
  std::string_view const kept = utils::cut_code_points(text, limit);
  if (kept.size() == text.size()) return text;
  return std::string(kept) + "\u2026";
}

std::string string_or(nlohmann::json const& item, char const* member, std::string fallback) {
  auto const it = item.find(member);
  if (it != item.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// The line of one content item, or none.
std::optional<std::string> content_line(nlohmann::json const& item) {
  if (!item.is_object()) return std::nullopt;
  auto const type = item.find("type");
  if (type == item.end() || !type->is_string()) return std::nullopt;
  std::string const& kind = type->get_ref<std::string const&>();
  if (kind == "text") {
    auto const text = item.find("text");
    if (text == item.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
  }
  if (kind == "image") return "[image " + string_or(item, "mimeType", "?") + "]";
  if (kind == "resource" || kind == "resource_link") {
    // An embedded resource keeps its uri one level down, while a resource_link has it on the item
    // itself. The nested place is tried first, and contains() guards at(), which throws on a
    // missing path.
    static nlohmann::json::json_pointer const uri("/resource/uri");
    if (item.contains(uri) && item.at(uri).is_string()) return "[resource " + item.at(uri).get<std::string>() + "]";
    return "[resource " + string_or(item, "uri", "?") + "]";
  }
  return "[" + kind + "]";
}

Json mcp_details(prompt::McpCatalogEntry const& entry) {
  return Json{{"mcp", true}, {"server", entry.server}, {"tool", entry.tool}};
}

}  // namespace

ToolOutcome render_mcp_call_result(prompt::McpCatalogEntry const& entry, nlohmann::json const& result) {
  // Stays null when the result is no object or has no "content"; the details then carry the text
  // "null".
  nlohmann::json const content = result.is_object() ? result.value("content", nlohmann::json()) : nlohmann::json();
  std::vector<std::string> lines;
  if (content.is_array())
    for (auto const& item : content)
      if (auto line = content_line(item)) lines.push_back(std::move(*line));
  std::string summary;
  for (std::size_t i = 0; i < lines.size(); ++i) summary += (i == 0 ? "" : "\n") + lines[i];
  auto const structured = result.is_object() ? result.find("structuredContent") : result.end();
  bool const has_structured = result.is_object() && structured != result.end() && !structured->is_null();
  // Invalid UTF-8 from a server is written replaced rather than failing the whole result.
  auto dump = [](nlohmann::json const& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // Tests the joined text and not the number of lines, so a single text item holding "" also falls
  // through to the structured content.
  if (summary.empty()) summary = has_structured ? dump(*structured) : std::string("(empty MCP tool result)");
  summary = cut_with_ellipsis(summary, kMcpSummaryChars);
  bool const is_error = result.is_object() && result.value("isError", false) == true;
  Json details = mcp_details(entry);
  details["isError"] = is_error;
  // The content goes into the details as serialized text, because a cut at a character limit could
  // not leave valid JSON behind.
  details["content"] = cut_with_ellipsis(dump(content), kMcpDetailChars);
  details["structuredContent"] = has_structured ? cut_with_ellipsis(dump(*structured), kMcpDetailChars) : "";
  return {is_error ? ToolOutcomeStatus::Error : ToolOutcomeStatus::Ok, std::move(summary), std::move(details)};
}

ToolOutcome run_mcp_tool(ToolCallPayload const& call, ToolContext& context) {
  if (context.mcp_registry == nullptr) return error_outcome(std::string(kMcpUnavailable));
  prompt::McpCatalogEntry const* entry = context.mcp_registry->find(call.tool);
  if (entry == nullptr) return error_outcome("Unknown MCP tool: " + call.tool);
  // The registry speaks the client's JSON; the member order of the arguments does not matter.
  auto result = context.mcp_registry->call(*entry, nlohmann::json::parse(call.args.dump()), context.cancel);
  // The stop token is looked at only after a failure: a reply that arrives in spite of a
  // cancellation is still rendered as a normal result.
  if (!result) {
    auto const status = context.cancel.stop_requested() ? ToolOutcomeStatus::Cancelled : ToolOutcomeStatus::Error;
    return {status, std::move(result).error(), mcp_details(*entry)};
  }
  return render_mcp_call_result(*entry, *result);
}

void register_mcp_tools(ToolBodies& bodies) { bodies.add_prefix("mcp.", &run_mcp_tool); }

}  // namespace qc::agent::tools
