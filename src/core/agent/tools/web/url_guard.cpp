/*
 * Decides which socket addresses a web tool may contact. check_public_http_url takes a parsed URL
 * through scheme, credentials and local names, turns the host into addresses and refuses it if one
 * is in a blocked range. The addresses it returns are later handed to socket_address_allowed,
 * which compares them with the address actually being connected to. Both consult a process-wide
 * seam, held by shared pointer behind a mutex, that can replace the resolver and exempt chosen
 * loopback stubs.
 */
#include "core/agent/tools/web/url_guard.h"

#include "utils/text.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace qc::agent::tools::web {

namespace {

std::mutex g_seam_mutex;
std::shared_ptr<UrlGuardSeam const> g_seam;  // guarded by g_seam_mutex

// Hands out a shared reference, so a caller keeps using its seam without the lock even if another
// thread replaces it meanwhile.
std::shared_ptr<UrlGuardSeam const> current_seam() {
  std::lock_guard const lock(g_seam_mutex);
  return g_seam;
}

struct Ipv4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Ipv4Range kBlockedV4[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},   {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},
    {v4(240, 0, 0, 0), 4},
};

bool in_range(std::uint32_t address, Ipv4Range range) {
  std::uint32_t const mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.base & mask);
}

bool blocked_v4(std::uint32_t address) {
  return std::any_of(std::begin(kBlockedV4), std::end(kBlockedV4), [&](Ipv4Range r) { return in_range(address, r); });
}

// Recognises ::ffff:a.b.c.d and joins the last two pieces: 0x7f00 and 0x0001 give 0x7f000001,
// which is 127.0.0.1.
std::optional<std::uint32_t> mapped_v4(utils::UrlIpv6 const& ip) {
  auto const& p = ip.pieces;
  if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xffff)
    return (std::uint32_t{p[6]} << 16) | p[7];
  return std::nullopt;
}

bool blocked_v6(utils::UrlIpv6 const& ip) {
  auto const& p = ip.pieces;
  if (auto const embedded = mapped_v4(ip)) return blocked_v4(*embedded);
  bool const upper_zero = std::all_of(p.begin(), p.begin() + 7, [](std::uint16_t x) { return x == 0; });
  if (upper_zero && (p[7] == 0 || p[7] == 1)) return true;  // :: and ::1
  if ((p[0] & 0xff00) == 0xff00) return true;               // multicast
  if ((p[0] & 0xfe00) == 0xfc00) return true;               // unique local
  // The mask keeps ten bits, so fe80 to febf match and fec0 does not.
  if ((p[0] & 0xffc0) == 0xfe80) return true;               // link-local
  return p[0] == 0x2001 && p[1] == 0x0db8;                  // documentation
}

bool is_loopback(IpAddress const& ip) {
  if (auto const* a = std::get_if<utils::UrlIpv4>(&ip)) return (a->address >> 24) == 127;
  auto const& v6 = std::get<utils::UrlIpv6>(ip);
  if (auto const embedded = mapped_v4(v6)) return (*embedded >> 24) == 127;
  bool const upper_zero = std::all_of(v6.pieces.begin(), v6.pieces.begin() + 7, [](std::uint16_t x) { return x == 0; });
  return upper_zero && v6.pieces[7] == 1;
}

// The comparison form: an IPv4-mapped IPv6 address is the IPv4 address.
IpAddress canonical(IpAddress const& ip) {
  if (auto const* v6 = std::get_if<utils::UrlIpv6>(&ip))
    if (auto const embedded = mapped_v4(*v6)) return utils::UrlIpv4{*embedded};
  return ip;
}

}  // namespace

std::string ip_text(IpAddress const& ip) {
  if (auto const* a = std::get_if<utils::UrlIpv4>(&ip)) return utils::ipv4_text(a->address);
  return utils::ipv6_text(std::get<utils::UrlIpv6>(ip).pieces);
}

std::optional<IpAddress> parse_ip_text(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string const owned(text);
  in_addr a4{};
  if (inet_pton(AF_INET, owned.c_str(), &a4) == 1) return utils::UrlIpv4{ntohl(a4.s_addr)};
  in6_addr a6{};
  if (inet_pton(AF_INET6, owned.c_str(), &a6) == 1) {
    utils::UrlIpv6 ip;
    // The sixteen bytes are in network order, so each pair is joined high byte first: 0x20 and
    // 0x01 give 0x2001.
    for (std::size_t i = 0; i < 8; ++i)
      ip.pieces[i] = static_cast<std::uint16_t>((a6.s6_addr[2 * i] << 8) | a6.s6_addr[2 * i + 1]);
    return ip;
  }
  return std::nullopt;
}

bool is_blocked_address(IpAddress const& ip) {
  if (auto const* a = std::get_if<utils::UrlIpv4>(&ip)) return blocked_v4(a->address);
  return blocked_v6(std::get<utils::UrlIpv6>(ip));
}

tl::expected<std::vector<SocketAddress>, std::string> resolve_with_system(std::string const& host, std::uint16_t port) {
  addrinfo hints{};
  // Asks for both families, so that IPv4 and IPv6 answers alike come under the range check.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string const service = std::to_string(port);
  int const code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return tl::make_unexpected(std::string(gai_strerror(code)));
  // Frees the whole list on every return; the loop only borrows its entries.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> const owner(found, &freeaddrinfo);
  std::vector<SocketAddress> addresses;
  for (addrinfo const* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      sockaddr_in in{};
      // Copied into a typed local instead of casting the generic sockaddr pointer.
      std::memcpy(&in, entry->ai_addr, sizeof in);
      addresses.push_back({utils::UrlIpv4{ntohl(in.sin_addr.s_addr)}, port});
    } else if (entry->ai_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ai_addr, sizeof in6);
      utils::UrlIpv6 ip;
      for (std::size_t i = 0; i < 8; ++i)
        ip.pieces[i] =
            static_cast<std::uint16_t>((in6.sin6_addr.s6_addr[2 * i] << 8) | in6.sin6_addr.s6_addr[2 * i + 1]);
      addresses.push_back({ip, port});
    }
  }
  return addresses;
}

tl::expected<std::vector<SocketAddress>, std::string> check_public_http_url(utils::ParsedUrl const& url) {
  if (url.scheme != "http" && url.scheme != "https") return tl::make_unexpected("Only http and https URLs are allowed");
  // An empty user name passes, but a password that is present is refused even when empty.
  if (url.password || (url.username && !url.username->empty()))
    return tl::make_unexpected("Credentials in URLs are not allowed");
  std::string const host = url.host.value_or("");
  // A trailing dot escapes this name test: "localhost." goes on to the resolver and is refused
  // only by the address it resolves to.
  if (utils::ascii_iequals(host, "localhost") || host.ends_with(".local"))
    return tl::make_unexpected("Local network hosts are blocked");
  std::uint16_t const port = url.port.value_or(utils::default_port(url.scheme).value_or(80));

  // Taken once, so the resolver and the exemptions below belong to the same seam.
  auto const seam = current_seam();
  std::vector<SocketAddress> addresses;
  // A host that parses as an IP address never reaches the resolver and is range-checked like a
  // resolved one.
  auto const parsed_host = utils::parse_url_host(host);
  if (parsed_host && std::holds_alternative<utils::UrlIpv4>(*parsed_host)) {
    addresses.push_back({std::get<utils::UrlIpv4>(*parsed_host), port});
  } else if (parsed_host && std::holds_alternative<utils::UrlIpv6>(*parsed_host)) {
    addresses.push_back({std::get<utils::UrlIpv6>(*parsed_host), port});
  } else {
    auto resolved = seam && seam->resolver ? seam->resolver(host, port) : resolve_with_system(host, port);
    if (!resolved) return tl::make_unexpected(fmt::format("Could not resolve host: {}", resolved.error()));
    addresses = std::move(*resolved);
  }
  for (SocketAddress const& address : addresses) {
    // An exemption needs address and port to match. The looked-up address is made canonical but
    // the entries of the seam are not, so they should be listed in IPv4 form.
    bool const stub = seam && std::find(seam->allowed.begin(), seam->allowed.end(),
                                        SocketAddress{canonical(address.ip), address.port}) != seam->allowed.end();
    // One blocked address refuses the host even when its other addresses are public, since the
    // connection could use any of them.
    if (!stub && is_blocked_address(address.ip))
      return tl::make_unexpected(fmt::format("Host resolves to blocked address {}", ip_text(address.ip)));
  }
  // The loop passes trivially over an empty list, so this case needs its own refusal.
  if (addresses.empty()) return tl::make_unexpected("Host resolved to no addresses");
  return addresses;
}

bool socket_address_allowed(std::vector<SocketAddress> const& checked, std::string_view address, std::uint16_t port) {
  auto const ip = parse_ip_text(address);
  if (!ip) return false;
  // Applies before the checked list is consulted, so under a seam even a checked public address is
  // refused.
  if (auto const seam = current_seam(); seam && !is_loopback(*ip)) return false;
  SocketAddress const wanted{canonical(*ip), port};
  return std::any_of(checked.begin(), checked.end(), [&](SocketAddress const& a) {
    return SocketAddress{canonical(a.ip), a.port} == wanted;
  });
}

void set_url_guard_seam(std::optional<UrlGuardSeam> seam) {
  std::lock_guard const lock(g_seam_mutex);
  // An empty optional restores normal behaviour. Checks already running keep the seam they took.
  g_seam = seam ? std::make_shared<UrlGuardSeam const>(std::move(*seam)) : nullptr;
}

}  // namespace qc::agent::tools::web
