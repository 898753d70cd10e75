/*
 * Validates the arguments of a web tool call, runs the backend and wraps its outcomes as a tool
 * result. run_builtin_web_tool picks the search or the fetch by name; both bound their counts with
 * read_whole_number and clamp_count, then pass each outcome through outcome_text and text_result.
 * Unusable arguments, a failed backend call and an outcome that cannot be written all end in the
 * same fixed text per tool, so a caller cannot tell them apart. The backend is handed in, which
 * lets a test replace the web.
 */
#include "core/mcp/builtin_web.h"

#include "core/agent/tools/web/web_fetch.h"
#include "core/agent/tools/web/web_search.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace qc::mcp {

namespace {

using OJson = nlohmann::ordered_json;
namespace web = agent::tools::web;

// The outcome as one compact JSON text (status, summary, details when present); none when it
// cannot be written (a text that is not UTF-8).
std::optional<std::string> outcome_text(agent::tools::ToolOutcome const& outcome) {
  // An ordered object keeps the keys in the order they are added here.
  OJson j = OJson::object();
  j["status"] = std::string(agent::tools::tool_status_name(outcome.status));
  j["summary"] = outcome.summary;
  if (outcome.details) j["details"] = *outcome.details;
  // dump() throws on bytes that are not valid UTF-8, so the failure shows up here and not in the
  // assignments above.
  try {
    return j.dump();
  } catch (nlohmann::json::exception const&) {
    return std::nullopt;
  }
}

// isError is fixed to false because failures travel as the error side of the expected value and
// never reach this function.
OJson text_result(std::vector<std::string> const& texts) {
  OJson content = OJson::array();
  for (auto const& t : texts) content.push_back(OJson{{"type", "text"}, {"text", t}});
  return OJson{{"content", std::move(content)}, {"isError", false}};
}

// Absent and zero differ: with 8 for absent and 20 as the most, no value gives 8, 0 gives 1, 5
// gives 5 and 100 gives 20. The comparison comes before the cast, so a huge number cannot be cut
// down to a small one.
std::size_t clamp_count(std::optional<std::uint64_t> value, std::size_t absent, std::size_t most) {
  if (!value) return absent;
  if (*value == 0) return 1;
  return *value >= most ? most : static_cast<std::size_t>(*value);
}

tl::expected<OJson, std::string> run_search(nlohmann::json const& args, std::stop_token stop,
                                            BuiltinWebBackend const& backend) {
  std::string query;
  if (auto q = args.find("query"); q != args.end() && q->is_string())
    query = std::string(utils::trim_whitespace(q->get_ref<std::string const&>()));
  // A missing, non-text or blank query ends here, before the backend is called.
  if (query.empty()) return tl::make_unexpected(std::string(kWebSearchUnavailable));
  std::size_t const count =
      clamp_count(read_whole_number(args, "numResults"), kDefaultSearchResults, kMaxSearchResults);
  web::WebToolResult found = backend.search(query, count, std::move(stop));
  if (found.failed) return tl::make_unexpected(std::string(kWebSearchUnavailable));
  auto text = outcome_text(found.outcome);
  if (!text) return tl::make_unexpected(std::string(kWebSearchUnavailable));
  return text_result({std::move(*text)});
}

tl::expected<OJson, std::string> run_fetch(nlohmann::json const& args, std::filesystem::path const& folder,
                                           std::stop_token stop, BuiltinWebBackend const& backend) {
  std::vector<std::string> urls;
  if (auto list = args.find("urls"); list != args.end() && list->is_array()) {
    for (auto const& u : *list) {
      if (!u.is_string()) continue;
      std::string trimmed(utils::trim_whitespace(u.get_ref<std::string const&>()));
      if (trimmed.empty()) continue;
      urls.push_back(std::move(trimmed));
      // The limit counts kept URLs, so skipped elements do not use it up. URLs beyond the tenth
      // are ignored without an error, and repeated ones are kept.
      if (urls.size() == kMaxFetchUrls) break;
    }
  }
  if (urls.empty()) return tl::make_unexpected(std::string(kWebFetchUnavailable));
  // The default equals the maximum, so an absent or unreadable maxCharacters gives 50000, while 0
  // gives 1.
  std::size_t const max_chars =
      clamp_count(read_whole_number(args, "maxCharacters"), kMaxFetchCharacters, kMaxFetchCharacters);
  // One page after another; the first failure drops what the earlier pages gave.
  std::vector<std::string> texts;
  for (auto const& url : urls) {
    // The stop token is copied, not moved, because every further page needs it too.
    web::WebToolResult page = backend.fetch(url, folder, max_chars, stop);
    if (page.failed) return tl::make_unexpected(std::string(kWebFetchUnavailable));
    auto text = outcome_text(page.outcome);
    if (!text) return tl::make_unexpected(std::string(kWebFetchUnavailable));
    texts.push_back(std::move(*text));
  }
  return text_result(texts);
}

}  // namespace

// The lambdas capture nothing and get the folder and limits with each call, so the returned
// backend depends on no other object's lifetime.
BuiltinWebBackend default_builtin_web_backend() {
  BuiltinWebBackend b;
  b.search = [](std::string const& query, std::size_t count, std::stop_token stop) {
    return web::search_web(query, count, std::move(stop));
  };
  b.fetch = [](std::string const& url, std::filesystem::path const& folder, std::size_t max_chars,
               std::stop_token stop) {
    web::WebFetchRequest request;
    request.url = url;
    request.base_folder = folder;
    request.max_chars = max_chars;
    return web::fetch_page_via_exa(request, std::move(stop));
  };
  return b;
}

// An exact, case-sensitive match. run_builtin_web_tool compares with the same two names on its
// own, so a new tool has to be added in both places.
bool is_builtin_web_tool(std::string_view tool_name) {
  return tool_name == "web_search_exa" || tool_name == "web_fetch_exa";
}

std::optional<std::uint64_t> read_whole_number(nlohmann::json const& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto const it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  // The reader keeps 5.0 and 1e2 as floating-point numbers, so only integers written as such pass.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed non-negative numbers are stored as unsigned and were taken above. This branch serves
  // values built in C++ from a signed int, such as 7, and turns away negative ones.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

tl::expected<nlohmann::ordered_json, std::string> run_builtin_web_tool(std::string_view tool_name,
                                                                       nlohmann::json const& arguments,
                                                                       std::filesystem::path const& download_folder,
                                                                       std::stop_token stop,
                                                                       BuiltinWebBackend const& backend) {
  // Anything but an object becomes {}, so null arguments reach the tools as a call without a query
  // or URLs and get the unavailability text.
  nlohmann::json const args = arguments.is_object() ? arguments : nlohmann::json::object();
  if (tool_name == "web_search_exa") return run_search(args, std::move(stop), backend);
  if (tool_name == "web_fetch_exa") return run_fetch(args, download_folder, std::move(stop), backend);
  return tl::make_unexpected(fmt::format("Unknown bundled web tool: {}", tool_name));
}

}  // namespace qc::mcp
