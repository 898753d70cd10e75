/*
 * Checks proxy settings, turns them into the HTTP client's form and tests a proxy with one real
 * request. validate_proxy_config guards both build_proxy and test_proxy_connection, so neither
 * works from a record that failed its checks. The test runs in order: validation, the no-proxy
 * list, then a HEAD request whose status, or whose tunnel error text, is sorted into a result
 * kind.
 */
#include "core/downloads/proxy.h"

#include "core/downloads/log_targets.h"
#include "core/downloads/url.h"
#include "utils/log.h"

#include <fmt/format.h>

namespace qc::downloads {

// Stops at the first fault, in the order URL, scheme, credentials, no-proxy entries. The scheme is
// compared exactly as parse_url returns it.
tl::expected<void, std::string> validate_proxy_config(ProxyConfig const& config) {
  auto parsed = parse_url(config.url);
  if (!parsed) return tl::make_unexpected(fmt::format("Invalid proxy URL '{}': {}", config.url, parsed.error()));
  std::string const& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5")
    return tl::make_unexpected(fmt::format("Unsupported proxy scheme: {}", scheme));
  if (config.username && !config.password)
    return tl::make_unexpected(std::string("Username provided without password"));
  if (config.password && !config.username)
    return tl::make_unexpected(std::string("Password provided without username"));
  if (config.no_proxy) {
    for (auto const& entry : *config.no_proxy) {
      if (entry.empty()) return tl::make_unexpected(std::string("Empty no_proxy entry"));
      // With nothing after the dot the suffix would be empty, and every host ends with an empty
      // suffix. A lone "*" is allowed and is the way to match all hosts.
      if (entry == "*.") return tl::make_unexpected(fmt::format("Invalid wildcard pattern: {}", entry));
    }
  }
  return {};
}

bool no_proxy_matches(std::string_view url, std::optional<std::vector<std::string>> const& no_proxy) {
  if (!no_proxy || no_proxy->empty()) return false;
  auto parsed = parse_url(url);
  // A URL that does not parse or has no host matches nothing, not even "*", so the proxy stays in
  // use.
  if (!parsed || !parsed->host || parsed->host->empty()) return false;
  std::string const& host = *parsed->host;
  for (auto const& entry : *no_proxy) {
    if (entry == "*") return true;
    if (entry.starts_with("*.")) {
      // substr(2) drops the dot along with the star, so "*.example.com" matches example.com itself
      // as well as cdn.example.com.
      if (host.ends_with(std::string_view(entry).substr(2))) return true;
    } else if (host == entry) {
      return true;
    }
  }
  return false;
}

tl::expected<http::ProxySettings, std::string> build_proxy(ProxyConfig const& config) {
  if (auto valid = validate_proxy_config(config); !valid) return tl::make_unexpected(valid.error());
  http::ProxySettings proxy;
  proxy.mode = http::ProxyMode::Explicit;
  proxy.url = config.url;
  // After validation the two are either both set or both missing.
  if (config.username && config.password) {
    proxy.username = *config.username;
    proxy.password = *config.password;
  }
  return proxy;
}

// Needs three digits right after the marker: "response 407" gives 407, "response 40" gives
// nothing. Reading stops at the third digit. If the client library changes this wording, refusals
// are reported as unreachable instead.
std::optional<int> tunnel_refusal_status(std::string_view message) {
  // libcurl: "CONNECT tunnel failed, response 407".
  constexpr std::string_view MARKER = "CONNECT tunnel failed, response ";
  std::size_t const at = message.find(MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = message.substr(at + MARKER.size());
  int status = 0;
  std::size_t n = 0;
  while (n < digits.size() && n < 3 && digits[n] >= '0' && digits[n] <= '9') status = status * 10 + (digits[n++] - '0');
  if (n != 3) return std::nullopt;
  return status;
}

tl::expected<ProxyTestResult, std::string> test_proxy_connection(http::Engine& engine, ProxyConfig const& config,
                                                                 std::string_view probe_url) {
  if (auto valid = validate_proxy_config(config); !valid)
    return ProxyTestResult{false, "invalid_config", valid.error()};
  // Decided before a client is built, so a bypassed address reports ok without the proxy having
  // been contacted.
  if (no_proxy_matches(probe_url, config.no_proxy))
    return ProxyTestResult{true, "bypassed", fmt::format("{} matches a no-proxy entry", probe_url)};
  auto proxy = build_proxy(config);
  if (!proxy) return tl::make_unexpected(proxy.error());
  http::ClientOptions options;
  options.proxy = std::move(*proxy);
  options.timeouts.connect = std::chrono::seconds(15);
  options.timeouts.total = std::chrono::seconds(15);
  if (config.ignores_ssl()) options.tls = http::TlsChecks{false, false};
  auto client = http::Client::create(engine, std::move(options));
  if (!client) return tl::make_unexpected("Error: " + client.error().message);
  // The form used in the log lines below, since the configured URL may carry a user name and
  // password.
  std::string const shown = url_without_credentials(config.url);
  QC_LOG_INFO(kHelpersTarget, "Testing proxy {} against {}", shown, probe_url);
  auto answer = client->perform(http::Request{.method = http::Method::Head, .url = std::string(probe_url)});
  int status = 0;
  if (answer) {
    status = answer->status;
  } else if (auto const refused = tunnel_refusal_status(answer.error().message)) {
    // The proxy answered the tunnel request itself (an HTTPS probe): its status is the answer.
    status = *refused;
  } else {
    QC_LOG_WARN(kHelpersTarget, "Proxy test for {} failed: {}", shown, answer.error().message);
    return ProxyTestResult{false, "unreachable", answer.error().message};
  }
  std::string detail = "HTTP " + status_text(status);
  // Must come before the general range, which also contains 407. Both a plain answer and a refused
  // tunnel reach this point with their status.
  if (status == 407) return ProxyTestResult{false, "auth_failed", std::move(detail)};
  if (status >= 400 && status <= 599) return ProxyTestResult{false, "http_error", std::move(detail)};
  // Whatever is left counts as working, redirects included: a 301 shows that the proxy passed the
  // request on.
  return ProxyTestResult{true, "ok", std::move(detail)};
}

}  // namespace qc::downloads
