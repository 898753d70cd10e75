#pragma once

// One URL parser for the whole program: an absolute URL split into its parts, with the host
// read by the WHATWG URL Standard's host rules for the special schemes (http, https, ws, wss,
// ftp, file):
//   - a domain is ASCII lower-cased (a trailing "." is kept, as the standard keeps it);
//   - an IPv4 address in any of its number forms (0x7f.1, 2130706433, 0177.0.0.1) is written
//     in dotted-decimal form;
//   - an IPv6 address is written in its canonical compressed form inside brackets ([::1]).
// Other schemes keep their host as written (ASCII lower-cased, forbidden characters refused).

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qc::utils {

struct ParsedUrl {
  std::string scheme;  // lower-case
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> host;    // serialised host (see above); absent for URLs without an authority
  std::optional<std::uint16_t> port;  // as written; absent when none or the scheme's default
  std::string rest;  // path, query and fragment as written ("/" when the path is empty and a host is given)
};

// Parses an absolute URL. Errors: "relative URL without a base", "empty host", "invalid port
// number", "invalid IPv6 address", "invalid IPv4 address", "invalid domain character".
[[nodiscard]] tl::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// The port a scheme uses when none is written: http and ws 80, https and wss 443, ftp 21.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// A host of a special-scheme URL, read by the host rules above.
struct UrlDomain {
  std::string name;  // ASCII lower case
  friend bool operator==(UrlDomain const&, UrlDomain const&) = default;
};
struct UrlIpv4 {
  std::uint32_t address = 0;
  friend bool operator==(UrlIpv4 const&, UrlIpv4 const&) = default;
};
struct UrlIpv6 {
  std::array<std::uint16_t, 8> pieces{};
  friend bool operator==(UrlIpv6 const&, UrlIpv6 const&) = default;
};
using UrlHost = std::variant<UrlDomain, UrlIpv4, UrlIpv6>;

// Reads the host text of a special-scheme URL (brackets around an IPv6 address included).
// Errors as parse_url's.
[[nodiscard]] tl::expected<UrlHost, std::string> parse_url_host(std::string_view text);

// "127.0.0.1"; "::1" (no brackets); a domain's name.
[[nodiscard]] std::string ipv4_text(std::uint32_t address);
[[nodiscard]] std::string ipv6_text(std::array<std::uint16_t, 8> const& pieces);
[[nodiscard]] std::string url_host_text(UrlHost const& host);

// Every byte but the unreserved ones (ASCII letters, digits, "-", ".", "_", "~") as "%XX" with
// upper-case hex digits: a form or query value, or the user information of a URL.
[[nodiscard]] std::string percent_encode(std::string_view text);

}  // namespace qc::utils
