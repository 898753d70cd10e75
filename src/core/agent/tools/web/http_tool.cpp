/*
 * Turns the JSON arguments of a tool call into one HTTP request and its response into a tool
 * outcome. Arguments are checked first, so a bad method or header ends the call before anything is
 * sent. The request then goes through send_http_request with a body limit and the caller's stop
 * token. A response with any status yields a summary and details, while a failed request yields
 * only an error text.
 */
#include "core/agent/tools/web/http_tool.h"

#include "core/agent/tools/tool_args.h"
#include "core/agent/tools/web/guarded_http.h"
#include "utils/http_client_internal.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <map>

namespace qc::agent::tools::web {

namespace {

// Applies to the summary alone and is far below kHttpToolBodyLimit, which bounds the body that is
// read.
constexpr std::size_t kSummaryChars = 16000;

// A missing or unusable value means 30 seconds; a usable one is forced into 1 to 120 seconds, so
// 500 becomes 1000 and 600000 becomes 120000.
std::chrono::milliseconds timeout_arg(Json const& args) {
  auto const it = args.is_object() ? args.find("timeoutMs") : args.end();
  if (it == args.end()) return std::chrono::milliseconds(30000);
  auto const value = json_unsigned(*it);
  if (!value) return std::chrono::milliseconds(30000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*value, 1000, 120000));
}

}  // namespace

ToolOutcome run_http_request_tool(Json const& args, std::stop_token stop) {
  auto url = require_string_arg(args, "url");
  if (!url) return error_outcome(std::move(url).error());

  HttpRequestSpec spec;
  spec.url = std::move(*url);
  // A method that is not a string is ignored and the default of HttpRequestSpec stays.
  if (auto const it = args.find("method"); it != args.end() && it->is_string()) {
    std::string const method = it->get<std::string>();
    if (!is_http_method_token(method)) return error_outcome("Invalid HTTP method: invalid HTTP method");
    spec.method = method;
  }
  spec.timeout = timeout_arg(args);
  // A "headers" value that is not an object is ignored, but inside an object one bad entry refuses
  // the whole request.
  if (auto const it = args.find("headers"); it != args.end() && it->is_object()) {
    for (auto const& [name, value] : it->items()) {
      if (name.empty() || !http::internal::is_token(name))
        return error_outcome("Invalid header name: invalid HTTP header name");
      if (!value.is_string()) return error_outcome("HTTP header values must be strings");
      std::string const text = value.get<std::string>();
      if (http::internal::has_control_character(text))
        return error_outcome("Invalid header value: failed to parse header value");
      set_header(spec.headers, name, text);
    }
  }
  if (auto const it = args.find("body"); it != args.end() && it->is_string()) spec.body = it->get<std::string>();

  auto response = send_http_request(std::move(spec), BodyLimit{kHttpToolBodyLimit, false}, stop);
  if (!response) {
    if (response.error().kind == HttpFailureKind::Read)
      return error_outcome(fmt::format("Could not read response: {}", response.error().message));
    return error_outcome(std::move(response.error().message));
  }

  // Keyed by lower-cased name, so when a header repeats, the last value replaces the earlier ones.
  std::map<std::string, std::string> sorted;
  for (auto const& header : response->headers)
    sorted[utils::ascii_lower(header.name)] = is_visible_ascii(header.value) ? header.value : "<binary>";
  Json headers = Json::object();
  for (auto& [name, value] : sorted) headers[name] = std::move(value);

  ToolOutcome outcome;
  // Anything outside 200 to 299 is an error outcome, yet it still carries body and headers, so the
  // caller can read what a 404 said.
  outcome.status =
      response->status >= 200 && response->status <= 299 ? ToolOutcomeStatus::Ok : ToolOutcomeStatus::Error;
  outcome.summary =
      response->body.empty() ? std::string() : truncate_chars(utils::to_utf8_lossy(response->body), kSummaryChars);
  // responseTruncated comes from the response itself; the shortening of the summary above does not
  // set it.
  outcome.details = Json{{"status", response->status},
                         {"headers", std::move(headers)},
                         {"responseTruncated", response->truncated},
                         {"responseByteLimit", kHttpToolBodyLimit}};
  return outcome;
}

}  // namespace qc::agent::tools::web
