#pragma once

// Pieces of the HTTP client that need no network: request checks, redirect rules, proxy
// choice from the environment, header merging and the mapping of libcurl's codes.

#include "utils/http_client.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::http::internal {

// An RFC 9110 token: the only characters a header name may have.
[[nodiscard]] bool is_token(std::string_view text);
// True when `text` holds a byte below 0x20 other than horizontal tab, or 0x7F.
[[nodiscard]] bool has_control_character(std::string_view text);

// Checks one header. The message names the header (when its name is printable) but never
// repeats its value, which may be a secret.
[[nodiscard]] tl::expected<void, Error> check_header(Header const& header);
// Checks an absolute http or https URL; the message never repeats the URL.
[[nodiscard]] tl::expected<void, Error> check_url(std::string_view url);
[[nodiscard]] tl::expected<void, Error> check_options(ClientOptions const& options);
[[nodiscard]] tl::expected<void, Error> check_request(Request const& request);

// The client's defaults followed by the request's headers; a request header replaces every
// default of the same name (ASCII case ignored).
[[nodiscard]] std::vector<Header> merge_headers(std::vector<Header> const& defaults, std::vector<Header> const& own);

// Scheme, host and port, lower-case, with the scheme's default port filled in.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(Origin const&) const = default;
};
[[nodiscard]] std::optional<Origin> origin_of(std::string_view url);
[[nodiscard]] bool same_origin(std::string_view a, std::string_view b);

// Headers that carry credentials and so never follow a redirect to another origin:
// Authorization, Proxy-Authorization, Cookie, and any name mentioning a key, token, secret,
// password or auth (X-Api-Key, Api-Key, X-Goog-Api-Key, X-Auth-Token, ...).
[[nodiscard]] bool is_credential_header(std::string_view name);

// The URL without "user:password@"; unchanged when it has none or does not parse.
[[nodiscard]] std::string without_user_info(std::string_view url);

[[nodiscard]] bool is_followed_redirect_status(int status);  // 301, 302, 303, 307, 308

// What a followed redirect does to the request: 303 turns everything but HEAD into a GET
// without a body, 301 and 302 do so for POST (as browsers do); 307 and 308 keep both.
struct RedirectedRequest {
  Method method;
  bool drop_body;
};
[[nodiscard]] RedirectedRequest redirected_request(Method method, int status);

// The next hop's headers: content headers go when the body does, credentials when the origin
// changes.
[[nodiscard]] std::vector<Header> redirect_headers(std::vector<Header> const& headers, bool cross_origin,
                                                   bool drop_body);

// The proxy and no-proxy list for a URL's scheme from the environment, read through `getenv`
// (lower-case names first, then upper-case; all_proxy as the fallback). Empty: no proxy.
using EnvReader = std::function<std::optional<std::string>(char const* name)>;
struct EnvironmentProxy {
  std::string proxy;
  std::string no_proxy;
};
[[nodiscard]] EnvironmentProxy environment_proxy(std::string_view scheme, EnvReader const& getenv);
[[nodiscard]] EnvironmentProxy process_environment_proxy(std::string_view scheme);

// "first-last" or "first-", the value libcurl turns into "Range: bytes=...".
[[nodiscard]] std::string range_spec(ByteRange const& range);

// Seconds as the shortest decimal ("30", "0.25"), for time-out messages.
[[nodiscard]] std::string seconds_text(Duration duration);

// The kind of a libcurl result code (a CURLcode as int).
[[nodiscard]] ErrorKind kind_of_curl_code(int code);

}  // namespace qc::http::internal
