#pragma once

// What the web search and fetch tools share: the endpoint settings, the result record the MCP
// client reads too, the browser-like headers, form encoding, and the fallback annotation.

#include "core/agent/tools/tool_call.h"
#include "core/agent/tools/web/guarded_http.h"

#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::tools::web {

// The outside services. The paths (/search, /mcp) and query keys (q, url, uddg) are fixed; the
// addresses are settings: the real services unless the deployment settings QC_WEB_SERPER_URL,
// QC_WEB_EXA_URL, QC_WEB_DUCKDUCKGO_URL or QC_WEB_WAYBACK_URL name others.
struct WebEndpoints {
  std::string serper = "https://google.serper.dev";               // + "/search"
  std::string exa = "https://mcp.exa.ai";                         // + "/mcp"
  std::string duckduckgo = "https://html.duckduckgo.com/html/";   // + "?q=..."
  std::string duckduckgo_domain = "duckduckgo.com";               // hosts of its redirect links
  std::string wayback = "https://archive.org/wayback/available";  // + "?url=..."
};
[[nodiscard]] WebEndpoints web_endpoints();
void set_web_endpoints(WebEndpoints endpoints);

// What search_web and the fetch operations answer: the outcome, and whether it is a failure
// (the MCP client replaces a failed result with its own text).
struct WebToolResult {
  bool failed = false;
  ToolOutcome outcome;
};

// User-Agent and Accept-Language of a desktop browser.
[[nodiscard]] std::vector<http::Header> desktop_browser_headers();

// application/x-www-form-urlencoded: space as "+", letters, digits and "*-._" kept, every other
// byte as "%XX"; and back ("+" as space, "%XX" decoded, a broken escape kept).
[[nodiscard]] std::string form_urlencode(std::string_view text);
[[nodiscard]] std::string form_urldecode(std::string_view text);

// The texts of a failed body read: "Web response exceeds the {}-byte limit", "Could not read
// response: {}", or the executor's own.
[[nodiscard]] std::string http_failure_text(HttpFailure const& failure);

// Sets provider, fallbackReason and fallbackFrom "exa" in the details (a new object when there
// are none); the failed flag and status stay.
[[nodiscard]] WebToolResult annotate_fallback(WebToolResult result, std::string_view provider, std::string_view reason);

// Whether `text` parses as an absolute http or https URL.
[[nodiscard]] bool is_absolute_http_url(std::string_view text);

}  // namespace qc::agent::tools::web
