#pragma once

// os.web.search: Serper when the user put a key into the environment, then Exa's hosted MCP
// search tool, then DuckDuckGo's HTML results page scanned for result links. Every request goes
// through the guarded executor. The MCP client's Exa search tool calls search_web directly.

#include "core/agent/tools/tool_call.h"
#include "core/agent/tools/web/web_common.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::tools::web {

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  friend bool operator==(WebSearchResult const&, WebSearchResult const&) = default;
};
[[nodiscard]] Json to_json(WebSearchResult const& result);

// Why an Exa call gave no text; the kind travels as its text ("transport_error", ...).
struct ExaFailure {
  std::string kind;
};

// The Exa and DuckDuckGo steps for a query (not blank) and 1 to 20 results.
[[nodiscard]] WebToolResult search_web(std::string const& query, std::size_t max_results, std::stop_token stop = {});

// One tools/call on Exa's hosted MCP endpoint; the reply's text items joined by blank lines.
[[nodiscard]] tl::expected<std::string, ExaFailure> call_exa_tool(std::string const& tool, Json arguments,
                                                                  std::stop_token stop = {});

// The data payloads of an event stream, "[DONE]" and empty ones left out.
[[nodiscard]] std::vector<std::string> sse_data_payloads(std::string_view body);

// Exa's result text: records of "Label: value" lines.
[[nodiscard]] std::vector<std::string> split_exa_records(std::string_view text);
[[nodiscard]] std::optional<std::string> exa_line_field(std::string_view block, std::string_view label);
[[nodiscard]] std::optional<std::string> exa_section(std::string_view block, std::string_view label);
[[nodiscard]] std::optional<std::string> exa_section_collapsed(std::string_view block, std::string_view label);
[[nodiscard]] std::vector<WebSearchResult> parse_exa_search_results(std::vector<std::string> const& blocks);
[[nodiscard]] std::optional<WebSearchResult> parse_serper_organic(Json const& entry);

struct HtmlElement {
  std::size_t start = 0;  // offset of its "<"
  std::size_t end = 0;    // just after its end tag
  std::string start_tag;  // between "<" and ">"
  std::string inner_html;
};
[[nodiscard]] std::vector<HtmlElement> find_elements_by_class(std::string_view html, std::string_view class_name);
[[nodiscard]] std::optional<std::string> html_attribute_value(std::string_view start_tag, std::string_view name);

[[nodiscard]] ToolOutcome render_search_results(std::string const& query, std::vector<WebSearchResult> const& results,
                                                std::string_view provider, bool truncated);

// The tool: `query` and `maxResults` (8 by default, at most 20); `getenv` reads the Serper key.
[[nodiscard]] ToolOutcome run_web_search_tool(Json const& args,
                                              std::function<std::optional<std::string>(std::string_view)> const& getenv,
                                              std::stop_token stop = {});

}  // namespace qc::agent::tools::web
