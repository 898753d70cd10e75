#pragma once

// Proxy settings of a download: their checks, the no-proxy rule, the HTTP client's proxy
// setting, and the connection test the settings screen runs.

#include "core/downloads/records.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::downloads {

// The first fault of the record: "Invalid proxy URL '<url>': <parse error>", "Unsupported proxy
// scheme: <scheme>", "Username provided without password", "Password provided without username",
// "Empty no_proxy entry", "Invalid wildcard pattern: *.".
[[nodiscard]] tl::expected<void, std::string> validate_proxy_config(ProxyConfig const& config);

// True when the URL's host matches an entry: "*" always, "*.<suffix>" by a plain suffix test,
// anything else by exact equality (case-sensitive; parsed hosts are lower-case).
[[nodiscard]] bool no_proxy_matches(std::string_view url, std::optional<std::vector<std::string>> const& no_proxy);

// The client's proxy for every request (plain and TLS), with basic authentication when both a
// user name and a password are given. The no-proxy list is not part of it: callers ask
// no_proxy_matches for the address they contact.
[[nodiscard]] tl::expected<http::ProxySettings, std::string> build_proxy(ProxyConfig const& config);

// The status with which a proxy refused a tunnel (CONNECT) request, read from the HTTP client's
// error text; nothing for any other failure.
[[nodiscard]] std::optional<int> tunnel_refusal_status(std::string_view client_message);

// The model hub's root over HTTPS: the address the proxy test probes.
inline constexpr std::string_view kDefaultHubProbeUrl = "https://huggingface.co";

// Checks the record and probes `probe_url` through it (15 s to connect, 15 s in all). Failures
// of the check or the probe are results with ok false; only a client that cannot be built
// fails ("Error: <description>").
[[nodiscard]] tl::expected<ProxyTestResult, std::string> test_proxy_connection(http::Engine& engine,
                                                                               ProxyConfig const& config,
                                                                               std::string_view probe_url);

}  // namespace qc::downloads
