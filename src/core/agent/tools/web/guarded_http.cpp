/*
 * Sends an HTTP request and follows its redirects itself, so that the host of each hop is checked
 * before a client is built for it. send_http_request loops over the hops: it checks the addresses,
 * ties the connection to them, streams the body under the byte limit, and has apply_redirect
 * rewrite the spec for the next hop. One deadline spans the whole loop. The callbacks record why
 * they stopped a transfer in local flags, which are read after perform to tell a wanted stop from
 * a real failure.
 */
#include "core/agent/tools/web/guarded_http.h"

#include "core/agent/tools/web/url_guard.h"
#include "utils/http_client_internal.h"
#include "utils/text.h"
#include "utils/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>

namespace qc::agent::tools::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxHops = 6;  // the first request and five redirects

// The port is written only when the URL carried one. The text built here is what is sent, what
// final_url reports and the base for a relative Location.
std::string url_text(utils::ParsedUrl const& url) {
  std::string text = url.scheme + "://" + url.host.value_or("");
  if (url.port) text += ":" + std::to_string(*url.port);
  return text + url.rest;
}

std::uint16_t effective_port(utils::ParsedUrl const& url) {
  return url.port.value_or(utils::default_port(url.scheme).value_or(80));
}

// Ports compare after defaults are filled in, so https with no port equals https with 443. Hosts
// compare byte for byte; a different spelling counts as another origin, and apply_redirect then
// drops the credentials.
bool same_origin(utils::ParsedUrl const& a, utils::ParsedUrl const& b) {
  return a.scheme == b.scheme && a.host == b.host && effective_port(a) == effective_port(b);
}

struct MethodPlan {
  http::Method method = http::Method::Get;
  std::optional<std::string> extension;
};

// The match is case-sensitive: "get" is not in the table and goes out as the extension method
// "get".
MethodPlan plan_method(std::string const& method, bool has_body) {
  static constexpr std::array<std::pair<std::string_view, http::Method>, 7> kStandard = {{
      {"GET", http::Method::Get},
      {"HEAD", http::Method::Head},
      {"POST", http::Method::Post},
      {"PUT", http::Method::Put},
      {"PATCH", http::Method::Patch},
      {"DELETE", http::Method::Delete},
      {"OPTIONS", http::Method::Options},
  }};
  for (auto const& [name, value] : kStandard)
    if (method == name) return {value, std::nullopt};
  // Any other token goes out exactly as written; the enum only says how a body travels.
  return {has_body ? http::Method::Post : http::Method::Get, method};
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

// Replaces every entry of that name, in any case, with one at the end of the list. The name is
// copied before the removal, so it may point into a header that is about to be erased.
void set_header(std::vector<http::Header>& headers, std::string_view name, std::string value) {
  std::string lower = utils::ascii_lower(name);
  remove_header(headers, lower);
  headers.push_back({std::move(lower), std::move(value)});
}

void remove_header(std::vector<http::Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](http::Header const& h) { return utils::ascii_iequals(h.name, name); });
}

// The first entry wins when a name repeats. The view points into this response and must not
// outlive its headers.
std::optional<std::string_view> GuardedResponse::header(std::string_view name) const {
  for (auto const& h : headers)
    if (utils::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool is_http_method_token(std::string_view text) { return !text.empty() && http::internal::is_token(text); }

// Accepts a tab and the bytes 0x20 to 0x7E, so a UTF-8 value is refused. Empty text passes, which
// is why the content-length check below tests for it separately.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto const byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
  });
}

tl::expected<std::string, std::string> resolve_url_reference(std::string const& base, std::string const& reference) {
  std::unique_ptr<CURLU, CurlUrlDeleter> const handle(curl_url());
  if (!handle) return tl::make_unexpected(std::string("out of memory"));
  // Lets curl take a scheme it cannot transfer itself, so such a target is left for later steps to
  // judge.
  unsigned const flags = CURLU_NON_SUPPORT_SCHEME;
  if (CURLUcode const code = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), flags); code != CURLUE_OK)
    return tl::make_unexpected(std::string(curl_url_strerror(code)));
  if (CURLUcode const code = curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), flags); code != CURLUE_OK)
    return tl::make_unexpected(std::string(curl_url_strerror(code)));
  char* joined = nullptr;
  if (CURLUcode const code = curl_url_get(handle.get(), CURLUPART_URL, &joined, 0); code != CURLUE_OK)
    return tl::make_unexpected(std::string(curl_url_strerror(code)));
  // curl allocated this string, so it is copied and then released with curl_free.
  std::string result(joined);
  curl_free(joined);
  return result;
}

// Edits the spec in place for the next hop. What is removed stays removed, even if a later
// redirect leads back to the first origin.
void apply_redirect(HttpRequestSpec& spec, int status, utils::ParsedUrl const& from, utils::ParsedUrl const& to) {
  // A POST answered with 302 becomes a GET without a body; a PUT answered with 302 keeps its
  // method and body, as does any request answered with 307 or 308.
  bool const to_get =
      (status == 303 && spec.method != "HEAD") || ((status == 301 || status == 302) && spec.method == "POST");
  if (to_get) {
    spec.method = "GET";
    spec.body.reset();
    // Both headers describe the body that was just dropped.
    remove_header(spec.headers, "content-length");
    remove_header(spec.headers, "content-type");
  }
  if (!same_origin(from, to)) {
    // x-api-key travels with the others: the search key must never reach a redirect target.
    for (std::string_view name : {"authorization", "proxy-authorization", "cookie", "x-api-key"})
      remove_header(spec.headers, name);
  }
}

// Built on first use and shared by all callers; C++ runs the initialisation of a local static
// once, even with several threads.
http::Engine& guarded_http_engine() {
  static http::Engine engine;
  return engine;
}

// Works on its own copies of spec and limit, because redirects and limit.choose change them.
// NotSent also covers a redirect that cannot be followed, although earlier requests have gone out
// by then.
tl::expected<GuardedResponse, HttpFailure> send_http_request(HttpRequestSpec spec, BodyLimit limit,
                                                             std::stop_token stop) {
  auto not_sent = [](std::string message) {
    return tl::make_unexpected(HttpFailure{HttpFailureKind::NotSent, std::move(message)});
  };
  auto parsed = utils::parse_url(spec.url);
  if (!parsed) return not_sent(fmt::format("Invalid URL: {}", parsed.error()));
  // Fixed before the loop, so all hops share one timeout: if 12 of 30 seconds are gone after the
  // first hop, the second has 18.
  Clock::time_point const deadline = Clock::now() + spec.timeout;
  utils::ParsedUrl current = std::move(*parsed);

  for (int hop = 0; hop < kMaxHops; ++hop) {
    // Repeated at every hop, since a redirect can name any host.
    auto checked = check_public_http_url(current);
    if (!checked) return not_sent(std::move(checked).error());
    std::vector<SocketAddress> const addresses = std::move(*checked);

    http::ClientOptions options;
    // Redirects must come back to this loop, or the next host would be contacted without its
    // check. Direct mode matters likewise: a proxy would make the connection itself, and the
    // socket test below would see only the proxy's address.
    options.redirects = http::Redirects::Keep;
    options.proxy.mode = http::ProxyMode::Direct;
    auto const host_ip = utils::parse_url_host(current.host.value_or(""));
    // A name is pinned to an address from the check just made, so a second lookup cannot give a
    // different one. An IP literal needs no pin.
    if (!host_ip || std::holds_alternative<utils::UrlDomain>(*host_ip)) {
      // Several addresses: the last one in resolver order is the one used.
      options.pinned_host =
          http::PinnedHost{current.host.value_or(""), effective_port(current), ip_text(addresses.back().ip)};
    }
    // Tests the address of the actual connection against the same list. The list is captured by
    // value, so the callback does not depend on this scope.
    options.socket_allowed = [addresses](std::string_view address, std::uint16_t port) {
      return socket_address_allowed(addresses, address, port);
    };
    auto client = http::Client::create(guarded_http_engine(), std::move(options));
    if (!client) return not_sent(fmt::format("Could not build HTTP client: {}", client.error().message));

    // Taken after the address check, so the time that took counts too. Rounding up turns a
    // remaining 0.4 ms into 1 ms instead of 0.
    auto const remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining <= std::chrono::milliseconds::zero()) return not_sent("HTTP request timed out");

    std::string const sent_url = url_text(current);
    MethodPlan const plan = plan_method(spec.method, spec.body.has_value());
    http::Request request;
    request.method = plan.method;
    request.extension_method = plan.extension;
    request.url = sent_url;
    // Headers and body are copied, not moved, because the next hop may have to send them again.
    request.headers = spec.headers;
    if (spec.body) request.body = *spec.body;
    request.timeouts.total = remaining;

    GuardedResponse response;
    bool head_seen = false;
    bool redirect = false;
    bool too_large = false;
    http::BodyHandlers handlers;
    handlers.on_response = [&](http::Response const& head) {
      head_seen = true;
      response.status = head.status;
      response.headers = head.headers;
      response.final_url = sent_url;
      if (head.status >= 300 && head.status <= 399) {
        redirect = true;  // its body is of no use
        return http::Flow::Stop;
      }
      // choose sees the status, headers and final URL, with the body still empty. It must run
      // before the length test, which uses the limit it sets.
      if (limit.choose) limit.bytes = limit.choose(response);
      if (limit.refuse_declared_larger) {
        auto const declared = head.header("content-length");
        if (declared && is_visible_ascii(*declared) && !declared->empty() &&
            std::all_of(declared->begin(), declared->end(), [](char c) { return c >= '0' && c <= '9'; })) {
          // More digits than any limit has: larger for certain.
          if (declared->size() > 19 || std::stoull(std::string(*declared)) > limit.bytes) {
            too_large = true;
            return http::Flow::Stop;
          }
        }
      }
      return http::Flow::Continue;
    };
    handlers.on_data = [&](std::string_view piece) {
      // The body stays within the limit, so this cannot wrap below zero. With a limit of 10,
      // pieces of 6 and 4 bytes fit whole; pieces of 6 and 5 keep 4 bytes of the second and mark
      // the response truncated.
      std::size_t const room = limit.bytes - response.body.size();
      if (piece.size() <= room) {
        response.body.append(piece);
        return http::Flow::Continue;
      }
      response.body.append(piece.substr(0, room));
      response.truncated = true;
      return http::Flow::Stop;
    };
    auto result = client->perform(std::move(request), std::move(handlers), stop);
    if (!result) {
      // The order matters. Without a head there is no response to return; too_large is a refusal;
      // a redirect or a truncated body was stopped on purpose and carries on below; anything else
      // broke off while the body was being read.
      if (!head_seen) return not_sent(fmt::format("HTTP request failed: {}", result.error().message));
      if (too_large)
        return tl::make_unexpected(
            HttpFailure{HttpFailureKind::TooLarge, fmt::format("Web response exceeds the {}-byte limit", limit.bytes)});
      if (!redirect && !response.truncated)
        return tl::make_unexpected(HttpFailure{HttpFailureKind::Read, result.error().message});
    } else if (!head_seen) {
      // A transfer can succeed without on_response having run; the head is then taken from the
      // result.
      response.status = result->status;
      response.headers = result->headers;
      response.final_url = sent_url;
    }

    // Every status from 300 to 399 goes on as a redirect, 304 included, and so needs a Location.
    if (response.status < 300 || response.status > 399) return response;

    // hop starts at 0, so this refuses the sixth redirect after five were followed.
    if (hop == kMaxHops - 1) return not_sent("Too many HTTP redirects");
    auto const location = response.header("location");
    if (!location || !is_visible_ascii(*location)) return not_sent("Redirect response has no valid Location header");
    // A relative Location is resolved against the URL of this hop, not the first one.
    auto next_text = resolve_url_reference(sent_url, std::string(*location));
    if (!next_text) return not_sent(fmt::format("Invalid redirect URL: {}", next_text.error()));
    auto next = utils::parse_url(*next_text);
    if (!next) return not_sent(fmt::format("Invalid redirect URL: {}", next.error()));

    // Must run before current is replaced, because it compares the old origin with the new one.
    apply_redirect(spec, response.status, current, *next);
    current = std::move(*next);
  }
  return not_sent("Too many HTTP redirects");
}

}  // namespace qc::agent::tools::web
