#pragma once

// The host's own two web tools under the server name "exa", web_search_exa and web_fetch_exa,
// run with the agent's web search and page fetch (which reach Exa's hosted endpoint among other
// sources and fall back when it fails). Both only read the web; nothing is kept between calls.

#include "core/agent/tools/web/web_common.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::mcp {

inline constexpr std::string_view kWebSearchUnavailable =
    "Web search is temporarily unavailable. Do not retry web search in this turn; use existing results or explain "
    "the limitation.";
inline constexpr std::string_view kWebFetchUnavailable =
    "Web page fetch is temporarily unavailable. Do not retry page fetches in this turn; use existing content or "
    "explain the limitation.";

inline constexpr std::size_t kDefaultSearchResults = 8;
inline constexpr std::size_t kMaxSearchResults = 20;
inline constexpr std::size_t kMaxFetchCharacters = 50000;
inline constexpr std::size_t kMaxFetchUrls = 10;

// What the two tools run: the agent's search_web and fetch_page_via_exa by default; a test gives
// scripted outcomes.
struct BuiltinWebBackend {
  std::function<agent::tools::web::WebToolResult(std::string const& query, std::size_t count, std::stop_token stop)>
      search;
  std::function<agent::tools::web::WebToolResult(std::string const& url, std::filesystem::path const& download_folder,
                                                 std::size_t max_characters, std::stop_token stop)>
      fetch;
};
[[nodiscard]] BuiltinWebBackend default_builtin_web_backend();

// "web_search_exa" and "web_fetch_exa".
[[nodiscard]] bool is_builtin_web_tool(std::string_view tool_name);

// A count argument: a JSON number written as a non-negative whole number (no fraction, no
// exponent); anything else counts as absent.
[[nodiscard]] std::optional<std::uint64_t> read_whole_number(nlohmann::json const& arguments, std::string_view key);

// Runs one of the two tools. `arguments` is the call's object (null reads as {}). The result is a
// CallToolResult whose content holds one text item per outcome, each the compact JSON of the
// agent's ToolOutcome (status, summary, details); or one of the two unavailability texts, or
// "Unknown bundled web tool: <name>". Pages are fetched one after another; `stop` ends the run.
[[nodiscard]] tl::expected<nlohmann::ordered_json, std::string> run_builtin_web_tool(
    std::string_view tool_name, nlohmann::json const& arguments, std::filesystem::path const& download_folder,
    std::stop_token stop = {}, BuiltinWebBackend const& backend = default_builtin_web_backend());

}  // namespace qc::mcp
