#pragma once

// The guarded request executor of the agent's web tools: one request, redirects followed here
// (at most five), the public-URL guard run for every hop before anything is sent there, each
// hop's connection pinned to the addresses its guard checked, and one deadline over the whole
// exchange, bodies included.

#include "utils/http_client.h"
#include "utils/url.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::tools::web {

struct HttpRequestSpec {
  std::string method = "GET";  // a standard method or any token, sent as written
  std::string url;
  std::vector<http::Header> headers;  // names in lower case, each at most once (see set_header)
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
};

// Sets a header, replacing one of the same name (ASCII case ignored); the name is kept in lower
// case.
void set_header(std::vector<http::Header>& headers, std::string_view name, std::string value);
void remove_header(std::vector<http::Header>& headers, std::string_view name);

// How much of the final response's body is read.
struct GuardedResponse;
struct BodyLimit {
  std::size_t bytes = 2000000;
  // Fail with "Web response exceeds the {}-byte limit" when Content-Length says more.
  bool refuse_declared_larger = false;
  // When set, picks the limit from the final response's head (status and headers; no body yet).
  std::function<std::size_t(GuardedResponse const& head)> choose{};
};

struct GuardedResponse {
  int status = 0;
  std::vector<http::Header> headers;  // in response order, names as sent
  std::string final_url;
  std::string body;        // at most the limit
  bool truncated = false;  // more bytes were on the way
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailureKind {
  NotSent,   // the guard, the URL, a redirect or the transport before a response: the text is final
  Read,      // the body could not be read: the text is the client's
  TooLarge,  // Content-Length above the limit: the text is final
};
struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::NotSent;
  std::string message;
};

// Sends the request. The texts of NotSent are the tool's own ("Invalid URL: …", the guard's,
// "HTTP request timed out", "HTTP request failed: …", "Too many HTTP redirects", …).
[[nodiscard]] tl::expected<GuardedResponse, HttpFailure> send_http_request(HttpRequestSpec spec, BodyLimit limit,
                                                                           std::stop_token stop = {});

// A standard method name or an RFC 9110 token.
[[nodiscard]] bool is_http_method_token(std::string_view text);
// Every byte a visible ASCII character, space or tab.
[[nodiscard]] bool is_visible_ascii(std::string_view text);
// `reference` resolved against the absolute `base` (RFC 3986), or the parser's error text.
[[nodiscard]] tl::expected<std::string, std::string> resolve_url_reference(std::string const& base,
                                                                           std::string const& reference);

// What a redirect with `status` from `from` to `to` does to the next request: 303 turns every
// method but HEAD into GET, 301 and 302 turn POST into GET (a GET loses its body, Content-Length
// and Content-Type); an origin change (scheme, host, port, default ports as written) drops
// Authorization, Proxy-Authorization, Cookie and X-Api-Key.
void apply_redirect(HttpRequestSpec& spec, int status, utils::ParsedUrl const& from, utils::ParsedUrl const& to);

// The engine every guarded request runs on; made on first use.
[[nodiscard]] http::Engine& guarded_http_engine();

}  // namespace qc::agent::tools::web
