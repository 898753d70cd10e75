#pragma once

// os.web.fetch: the readable text of one page from Exa's hosted fetch tool, else a direct GET
// (HTML through the page extraction, markdown and plain text as they are, a PDF stored under
// .agent/downloads and read by the document parser), else the Internet Archive's closest
// snapshot. The MCP client's Exa fetch tool calls fetch_page_via_exa directly.

#include "core/agent/tools/tool_call.h"
#include "core/agent/tools/web/web_common.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::agent::tools::web {

struct WebFetchRequest {
  std::string url;
  std::filesystem::path base_folder;  // PDFs go to its .agent/downloads
  std::size_t max_chars = 50000;      // 1..50000
  bool text_mode = false;             // "text" rather than "markdown"
};

[[nodiscard]] WebToolResult fetch_page_via_exa(WebFetchRequest const& request, std::stop_token stop = {});
[[nodiscard]] WebToolResult fetch_page_direct(WebFetchRequest const& request, std::stop_token stop = {});
// The URL's path, lower-cased, ends with ".pdf".
[[nodiscard]] bool is_pdf_url(std::string_view url);

// The document parser that reads a stored PDF: the file and the type "pdf" in, the text or the
// parser's display text out. The program sets it once at start (the parser lives in a plugin,
// above this layer); without one a PDF is stored and its extraction reported as failed.
using DocumentParser =
    std::function<tl::expected<std::string, std::string>(std::filesystem::path const& file, std::string const& type)>;
void set_document_parser(DocumentParser parser);

// The tool: `url`, `extractMode` ("markdown" or "text"), `maxChars` (50000 by default and at
// most).
[[nodiscard]] ToolOutcome run_web_fetch_tool(Json const& args, std::filesystem::path const& working_folder,
                                             std::stop_token stop = {});

}  // namespace qc::agent::tools::web
