/*
 * Checks HTTP client options and requests before they are used, and works out the small decisions
 * around a transfer: merged headers, redirects, proxy settings from the environment, option text
 * and error kinds. The check functions stop at the first problem and return it as an Error of kind
 * Other, with check_options and check_request building on the header and URL checks. URLs are
 * taken apart by libcurl's own parser rather than by hand. The redirect helpers compare origins,
 * choose the next method and filter the headers. The functions keep no state between calls, and
 * the process environment is read in a single place, behind a reader that callers can replace.
 */
#include "utils/http_client_internal.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace qc::http::internal {

namespace {

// Folds ASCII letters only. Unlike std::tolower it ignores the locale and is well defined for
// negative char values, so bytes above 0x7F pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda picks the char overload; the bare name is overloaded and could not be passed to
  // std::transform.
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return lower(c); });
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters from b as a
  // holds.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

Error refused(std::string message) { return Error{ErrorKind::Other, std::move(message)}; }

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string allocated by libcurl, which has to be released with curl_free. Copying a filled
// instance would free the text twice, so keep it as a local.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// Parses an absolute URL; nullptr when libcurl's parser refuses it (`code` says why).
UrlHandle parse_url(std::string_view url, CURLUcode& code) {
  UrlHandle handle(curl_url());
  if (!handle) {
    // There is no parser result to report when the handle itself could not be allocated, so the
    // code is set by hand for the caller's message.
    code = CURLUE_OUT_OF_MEMORY;
    return nullptr;
  }
  // A string_view need not end in a zero byte, which libcurl needs, hence the copy.
  std::string const text(url);
  // The flag lets through schemes that libcurl itself does not support, so callers see the scheme
  // and can refuse it with their own message.
  code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return nullptr;
  return handle;
}

// Returns a copy of one part of a parsed URL, or nullopt when the URL lacks that part or libcurl
// reports another error. The copy is made before CurlText frees the original.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  CurlText text;
  if (curl_url_get(url, part, &text.text, flags) != CURLUE_OK || text.text == nullptr) return std::nullopt;
  return std::string(text.text);
}

}  // namespace

// Accepts the characters HTTP allows in a token, such as a header name. Empty text is not a token,
// which needs its own test because all_of is true for an empty range.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters. As written, UTF-8 text passes, and so does a tab.
    auto const byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

tl::expected<void, Error> check_header(Header const& header) {
  if (!is_token(header.name)) {
    // A name with control characters is left out of the message, so a line break in it cannot end
    // up in the error text. Other bad names are quoted.
    if (has_control_character(header.name))
      return tl::make_unexpected(refused("invalid header name: it holds a line break or control character"));
    return tl::make_unexpected(refused(fmt::format("invalid header name \"{}\"", header.name)));
  }
  // An empty value passes. The message names the header but not its value.
  if (has_control_character(header.value))
    return tl::make_unexpected(
        refused(fmt::format("the value of header \"{}\" holds a line break or control character", header.name)));
  return {};
}

tl::expected<void, Error> check_url(std::string_view url) {
  if (url.empty()) return tl::make_unexpected(refused("invalid URL: it is empty"));
  bool const has_space_or_control = std::any_of(url.begin(), url.end(), [](char c) {
    auto const byte = static_cast<unsigned char>(c);
    // Stricter than has_control_character: space and tab are refused too. This runs before
    // parsing, so a zero byte cannot cut the URL short when it is passed on as a C string.
    return byte <= 0x20 || byte == 0x7F;
  });
  if (has_space_or_control)
    return tl::make_unexpected(refused("invalid URL: it holds white space or a control character"));
  CURLUcode code = CURLUE_OK;
  auto parsed = parse_url(url, code);
  if (!parsed) return tl::make_unexpected(refused(fmt::format("invalid URL: {}", curl_url_strerror(code))));
  auto const scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return tl::make_unexpected(refused("invalid URL: only http and https are supported"));
  auto const host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host || host->empty()) return tl::make_unexpected(refused("invalid URL: it has no host"));
  return {};
}

tl::expected<void, Error> check_options(ClientOptions const& options) {
  for (auto const& header : options.default_headers) {
    auto checked = check_header(header);
    if (!checked) return checked;
  }
  // Zero is accepted here, as it is for the time-outs below; an unset time-out is skipped.
  if (options.max_redirects < 0) return tl::make_unexpected(refused("max_redirects must not be negative"));
  for (auto const& limit :
       {options.timeouts.connect, options.timeouts.headers, options.timeouts.idle, options.timeouts.total}) {
    if (limit && *limit < Duration::zero()) return tl::make_unexpected(refused("a time-out must not be negative"));
  }
  ProxySettings const& proxy = options.proxy;
  // Either setting leads here. A pin alone fails the first test; a socket check alone passes it
  // but still requires a direct connection.
  if (options.pinned_host || options.socket_allowed) {
    if (!options.socket_allowed) return tl::make_unexpected(refused("a pinned host needs a socket check"));
    // A proxy would look the name up itself and connect wherever it resolves.
    if (proxy.mode != ProxyMode::Direct) return tl::make_unexpected(refused("a pinned host cannot go through a proxy"));
  }
  if (options.pinned_host) {
    PinnedHost const& pin = *options.pinned_host;
    auto const bad = [](std::string const& text) {
      return text.empty() || std::any_of(text.begin(), text.end(), [](char c) {
               auto const byte = static_cast<unsigned char>(c);
               return byte <= 0x20 || byte == 0x7F;
             });
    };
    if (bad(pin.host) || bad(pin.address) || pin.port == 0) return tl::make_unexpected(refused("invalid pinned host"));
  }
  if (proxy.mode == ProxyMode::Explicit) {
    if (proxy.url.empty()) return tl::make_unexpected(refused("invalid proxy URL: it is empty"));
    bool const bad_char = std::any_of(proxy.url.begin(), proxy.url.end(), [](char c) {
      auto const byte = static_cast<unsigned char>(c);
      return byte <= 0x20 || byte == 0x7F;
    });
    if (bad_char) return tl::make_unexpected(refused("invalid proxy URL: it holds white space or a control character"));
    CURLUcode code = CURLUE_OK;
    auto parsed = parse_url(proxy.url, code);
    // The message carries libcurl's reason and not the URL, which may contain a password.
    if (!parsed) return tl::make_unexpected(refused(fmt::format("invalid proxy URL: {}", curl_url_strerror(code))));
    static constexpr std::array<std::string_view, 6> schemes = {"http",    "https",  "socks4",
                                                                "socks4a", "socks5", "socks5h"};
    auto const scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (!scheme || std::find(schemes.begin(), schemes.end(), *scheme) == schemes.end())
      return tl::make_unexpected(refused(fmt::format("unsupported proxy scheme: {}", scheme.value_or(""))));
    if ((proxy.username && has_control_character(*proxy.username)) ||
        (proxy.password && has_control_character(*proxy.password)))
      return tl::make_unexpected(refused("the proxy user name or password holds a control character"));
  }
  // Entries are checked whatever the proxy mode. A comma is refused because it separates entries
  // in the usual no-proxy list, so one entry would read as two.
  for (auto const& entry : proxy.no_proxy) {
    bool const bad = entry.empty() || std::any_of(entry.begin(), entry.end(), [](char c) {
                       auto const byte = static_cast<unsigned char>(c);
                       return byte <= 0x20 || byte == 0x7F || c == ',';
                     });
    if (bad) return tl::make_unexpected(refused(fmt::format("invalid no-proxy entry \"{}\"", entry)));
  }
  return {};
}

tl::expected<void, Error> check_request(Request const& request) {
  auto checked = check_url(request.url);
  if (!checked) return checked;
  for (auto const& header : request.headers) {
    checked = check_header(header);
    if (!checked) return checked;
  }
  // Having neither is fine; only both together are refused.
  if (!request.form.empty() && !request.body.empty())
    return tl::make_unexpected(refused("a request has either a body or form parts, not both"));
  // The name, file name and type are checked because multipart form data carries them in header
  // lines of each part, where a line break would start a new line.
  for (auto const& part : request.form) {
    if (has_control_character(part.name) || (part.filename && has_control_character(*part.filename)) ||
        (part.content_type && has_control_character(*part.content_type)))
      return tl::make_unexpected(refused("a form part's name, file name or type holds a control character"));
  }
  // Both ends are inclusive, so 5 to 5 is a valid range of one byte and 5 to 4 is refused. A range
  // without a last byte always passes.
  if (request.range && request.range->last && *request.range->last < request.range->first)
    return tl::make_unexpected(refused("invalid byte range: the last byte comes before the first"));
  for (auto const& limit :
       {request.timeouts.connect, request.timeouts.headers, request.timeouts.idle, request.timeouts.total}) {
    if (limit && *limit < Duration::zero()) return tl::make_unexpected(refused("a time-out must not be negative"));
  }
  return {};
}

// A request header replaces every default of the same name, whatever its case. Defaults Accept: a
// and X-Id: 1 with the request's accept: b give X-Id: 1, accept: b. Names repeated within either
// list are kept, so a header can still be sent several times.
std::vector<Header> merge_headers(std::vector<Header> const& defaults, std::vector<Header> const& own) {
  std::vector<Header> merged;
  merged.reserve(defaults.size() + own.size());
  for (auto const& header : defaults) {
    bool const replaced = std::any_of(own.begin(), own.end(),
                                      [&](Header const& mine) { return equals_ignoring_case(mine.name, header.name); });
    if (!replaced) merged.push_back(header);
  }
  merged.insert(merged.end(), own.begin(), own.end());
  return merged;
}

std::optional<Origin> origin_of(std::string_view url) {
  CURLUcode code = CURLUE_OK;
  auto parsed = parse_url(url, code);
  if (!parsed) return std::nullopt;
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  // Scheme and host are folded because they are case-insensitive; same_origin then compares the
  // parts exactly.
  return Origin{lower(*scheme), lower(*host), *port};
}

// A URL whose origin cannot be found matches nothing, not even itself, so doubt counts as a
// different origin.
bool same_origin(std::string_view a, std::string_view b) {
  auto const first = origin_of(a);
  auto const second = origin_of(b);
  return first && second && *first == *second;
}

bool is_credential_header(std::string_view name) {
  std::string const folded = lower(name);
  // Cookie has to be listed by name, since none of the marks below occurs in it.
  if (folded == "authorization" || folded == "proxy-authorization" || folded == "cookie") return true;
  static constexpr std::array<std::string_view, 5> marks = {"key", "token", "secret", "password", "auth"};
  // Marks match anywhere in the folded name, so X-Api-Key is caught by "key". The match is broad:
  // X-Author counts too, because it contains "auth".
  return std::any_of(marks.begin(), marks.end(),
                     [&](std::string_view mark) { return folded.find(mark) != std::string::npos; });
}

std::string without_user_info(std::string_view url) {
  CURLUcode code = CURLUE_OK;
  auto parsed = parse_url(url, code);
  if (!parsed) return std::string(url);
  // A URL without user info is returned exactly as given, since rebuilding it from its parts could
  // change its spelling.
  if (!url_part(parsed.get(), CURLUPART_USER) && !url_part(parsed.get(), CURLUPART_PASSWORD)) return std::string(url);
  // Setting a part to null removes it from the handle, and the URL is then put together again from
  // what remains.
  curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0);
  return url_part(parsed.get(), CURLUPART_URL).value_or(std::string(url));
}

bool is_followed_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Chooses the method for the next hop; the second value is true exactly when the method changes to
// Get. A Post becomes Get on 301, 302 and 303, while a Put does so only on 303. With 307 and 308
// the method always stays.
RedirectedRequest redirected_request(Method method, int status) {
  if (status == 303 && method != Method::Head && method != Method::Get) return {Method::Get, true};
  if ((status == 301 || status == 302) && method == Method::Post) return {Method::Get, true};
  return {method, false};
}

// Copies the headers for the next hop in their order. Credentials are dropped when the origin
// changes, and the two content headers when the body goes, since they would describe a body that
// is no longer sent.
std::vector<Header> redirect_headers(std::vector<Header> const& headers, bool cross_origin, bool drop_body) {
  std::vector<Header> next;
  for (auto const& header : headers) {
    if (cross_origin && is_credential_header(header.name)) continue;
    if (drop_body &&
        (equals_ignoring_case(header.name, "content-type") || equals_ignoring_case(header.name, "content-length")))
      continue;
    next.push_back(header);
  }
  return next;
}

// Reads variables through the given reader, so it can run without the real environment. An empty
// string in the result means that nothing was set.
EnvironmentProxy environment_proxy(std::string_view scheme, EnvReader const& getenv) {
  auto first_set = [&](std::initializer_list<char const*> names) -> std::string {
    for (char const* name : names) {
      auto value = getenv(name);
      // A variable that is set but empty counts as unset, so the search goes on to the next name.
      // Lower case wins over upper case.
      if (value && !value->empty()) return *value;
    }
    return {};
  };
  EnvironmentProxy found;
  // The scheme must be given in lower case; anything other than "https" uses the http variables.
  if (scheme == "https")
    found.proxy = first_set({"https_proxy", "HTTPS_PROXY"});
  else
    found.proxy = first_set({"http_proxy", "HTTP_PROXY"});
  // The general variables are only a fallback: with both https_proxy and all_proxy set, an https
  // request uses the first.
  if (found.proxy.empty()) found.proxy = first_set({"all_proxy", "ALL_PROXY"});
  found.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  return found;
}

EnvironmentProxy process_environment_proxy(std::string_view scheme) {
  return environment_proxy(scheme, [](char const* name) -> std::optional<std::string> {
    char const* value = std::getenv(name);
    // Building a std::string from a null pointer is undefined, so an unset variable becomes
    // nullopt.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

// Builds the range without a "bytes=" prefix: 0 and 499 give "0-499", and 500 with no last byte
// gives "500-", meaning up to the end.
std::string range_spec(ByteRange const& range) {
  if (range.last) return fmt::format("{}-{}", range.first, *range.last);
  return fmt::format("{}-", range.first);
}

std::string seconds_text(Duration duration) {
  // Converting to floating point keeps fractions of a second: 1500 milliseconds become "1.5".
  return fmt::format("{}", std::chrono::duration<double>(duration).count());
}

// Groups libcurl's result codes into the client's error kinds. Codes not listed fall to Other, and
// so does CURLE_OK, so success has to be recognised before calling this.
ErrorKind kind_of_curl_code(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    // libcurl uses this code for a connect time-out as well, so that is reported as Timeout and
    // not as Connect.
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::Tls;
    // libcurl returns this when a callback, such as the progress callback, asks it to stop, so it
    // is taken as a cancellation and not as a failure.
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Cancelled;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_RANGE_ERROR:
      return ErrorKind::Protocol;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace qc::http::internal
