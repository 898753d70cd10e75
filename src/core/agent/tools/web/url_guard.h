#pragma once

// The public-URL guard of the agent's web tools: only http and https URLs without credentials
// whose host is not a local name and resolves only to public addresses pass, and the guard
// answers the addresses it checked so that the request can be pinned to them.

#include "utils/url.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::agent::tools::web {

using IpAddress = std::variant<utils::UrlIpv4, utils::UrlIpv6>;

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(SocketAddress const&, SocketAddress const&) = default;
};

// "127.0.0.1", "::1" (no brackets).
[[nodiscard]] std::string ip_text(IpAddress const& ip);
// An address in its textual form (IPv4 dotted or IPv6, without brackets), else none.
[[nodiscard]] std::optional<IpAddress> parse_ip_text(std::string_view text);

// True for the private, loopback, link-local, shared, documentation, benchmarking, multicast and
// reserved ranges; an IPv4-mapped IPv6 address is judged by its IPv4 address.
[[nodiscard]] bool is_blocked_address(IpAddress const& ip);

// A name lookup: the host as the URL holds it and the port, in, the addresses in resolver order
// or the resolver's error text, out.
using HostResolver =
    std::function<tl::expected<std::vector<SocketAddress>, std::string>(std::string const& host, std::uint16_t port)>;

// The system resolver (getaddrinfo, stream sockets).
[[nodiscard]] tl::expected<std::vector<SocketAddress>, std::string> resolve_with_system(std::string const& host,
                                                                                        std::uint16_t port);

// The guard, in order: scheme, credentials, local names, resolution (an IP literal is its own
// address), then every address against the blocked ranges.
[[nodiscard]] tl::expected<std::vector<SocketAddress>, std::string> check_public_http_url(utils::ParsedUrl const& url);

// Whether a socket may be opened to `address`:`port` for a request whose guard answered
// `checked`.
[[nodiscard]] bool socket_address_allowed(std::vector<SocketAddress> const& checked, std::string_view address,
                                          std::uint16_t port);

// Tests only: a resolver in place of the system's and the socket addresses of loopback stub
// servers that count as public. While it is set every socket outside 127.0.0.0/8 and ::1 is
// refused as well, so that a fault of the guard can never send a packet off the machine.
struct UrlGuardSeam {
  HostResolver resolver;
  std::vector<SocketAddress> allowed;
};
void set_url_guard_seam(std::optional<UrlGuardSeam> seam);

}  // namespace qc::agent::tools::web
