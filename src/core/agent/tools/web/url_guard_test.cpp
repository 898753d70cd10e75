/*
 * Exercises the URL guard at its three levels: the range table, the check of a whole URL, and the
 * last comparison before a socket opens. The URL tests install a SeamScope with prepared names, so
 * their lookups are answered without the system resolver. They compare complete error texts and
 * the list of names looked up, which fixes not only whether a URL is refused but at which step.
 */
#include "core/agent/tools/web/url_guard.h"

#include "core/agent/tools/web/web_test_support.h"

#include <gtest/gtest.h>

namespace qc::agent::tools::web {
namespace {

TEST(UrlGuardAddresses, BlockedRangesAndTheirNeighbours) {
  struct Case {
    char const* ip;
    bool blocked;
  };
  Case const cases[] = {
      {"0.0.0.0", true},
      {"0.255.1.1", true},
      {"10.1.2.3", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"169.254.169.254", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.0.2.7", true},
      {"192.0.0.8", false},
      {"192.168.1.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.1", true},
      {"203.0.113.9", true},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"ff02::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"64:ff9b::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"2606:4700::1111", false},
  };
  for (Case const& c : cases) {
    auto const ip = parse_ip_text(c.ip);
    // Ends the test on a mistyped address, since dereferencing the empty optional below would be
    // undefined.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(is_blocked_address(*ip), c.blocked) << c.ip;
  }
}

// Every host form the guard must refuse, with the text it refuses it with; none of them may
// reach the resolver except the names that have to be looked up.
TEST(UrlGuardHosts, RefusesLocalAndPrivateHostsInEveryForm) {
  // The empty list exempts no address, so loopback answers are judged like any others.
  test::SeamScope seam({});
  // The trailing dot gets past the guard's comparison with "localhost", so this name needs a
  // prepared answer.
  seam.name("localhost.", {{test::address("127.0.0.1", 0)}});
  seam.name("intranet.example", {{test::address("10.0.0.5", 0)}});
  // The public address comes first, which proves that the guard does not stop after one good
  // answer.
  seam.name("mixed.example", {{test::address("93.184.216.34", 0), test::address("192.168.0.9", 0)}});
  seam.name("empty.example", {{}});
  struct Case {
    char const* url;
    char const* error;
  };
  Case const cases[] = {
      {"http://127.1/", "Host resolves to blocked address 127.0.0.1"},
      {"http://2130706433/", "Host resolves to blocked address 127.0.0.1"},
      {"http://0x7f000001/", "Host resolves to blocked address 127.0.0.1"},
      {"http://0177.0.0.1/", "Host resolves to blocked address 127.0.0.1"},
      {"http://0/", "Host resolves to blocked address 0.0.0.0"},
      {"http://[::]/", "Host resolves to blocked address ::"},
      {"http://[::1]:8080/", "Host resolves to blocked address ::1"},
      {"http://[::ffff:127.0.0.1]/", "Host resolves to blocked address ::ffff:7f00:1"},
      {"http://[::ffff:7f00:1]/", "Host resolves to blocked address ::ffff:7f00:1"},
      {"http://[fe80::1]/", "Host resolves to blocked address fe80::1"},
      {"http://[fc00::1]/", "Host resolves to blocked address fc00::1"},
      {"http://169.254.169.254/latest/meta-data", "Host resolves to blocked address 169.254.169.254"},
      {"http://100.64.0.1/", "Host resolves to blocked address 100.64.0.1"},
      {"http://198.18.0.1/", "Host resolves to blocked address 198.18.0.1"},
      {"http://224.0.0.1/", "Host resolves to blocked address 224.0.0.1"},
      {"http://255.255.255.255/", "Host resolves to blocked address 255.255.255.255"},
      {"http://LOCALHOST:3000/", "Local network hosts are blocked"},
      {"http://printer.local/", "Local network hosts are blocked"},
      {"http://localhost./", "Host resolves to blocked address 127.0.0.1"},
      {"http://intranet.example/", "Host resolves to blocked address 10.0.0.5"},
      {"http://mixed.example/", "Host resolves to blocked address 192.168.0.9"},
      {"http://empty.example/", "Host resolved to no addresses"},
      {"http://nowhere.example/", "Could not resolve host: Name or service not known"},
      {"http://user@93.184.216.34/", "Credentials in URLs are not allowed"},
      {"http://:secret@93.184.216.34/", "Credentials in URLs are not allowed"},
      {"ftp://93.184.216.34/file", "Only http and https URLs are allowed"},
      {"file://server/etc/passwd", "Only http and https URLs are allowed"},
  };
  for (Case const& c : cases) {
    auto const url = utils::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    auto const checked = check_public_http_url(*url);
    // The error text can be read only from a failed result, so an accepted URL has to end the test
    // here.
    ASSERT_FALSE(checked) << c.url;
    EXPECT_EQ(checked.error(), c.error) << c.url;
  }
  // Literals and local names never reach the resolver.
  EXPECT_EQ(seam.lookups(), (std::vector<std::string>{"localhost.", "intranet.example", "mixed.example",
                                                      "empty.example", "nowhere.example"}));
}

TEST(UrlGuardHosts, AnswersEveryCheckedAddressWithTheUrlsPort) {
  test::SeamScope seam({});
  // Prepared with port 0 but expected with 443. The guard passes resolver answers on unchanged, so
  // the port it hands to the resolver must come back in them.
  seam.name("www.example", {{test::address("93.184.216.34", 0), test::address("2606:2800:220:1::1", 0)}});
  auto const url = utils::parse_url("https://www.example/a");
  ASSERT_TRUE(url);
  auto const checked = check_public_http_url(*url);
  ASSERT_TRUE(checked) << checked.error();
  // Order counts in this comparison: the addresses must come back as the resolver listed them.
  EXPECT_EQ(*checked, (std::vector<SocketAddress>{test::address("93.184.216.34", 443),
                                                  test::address("2606:2800:220:1::1", 443)}));

  // No name is prepared for this host: a literal is its own address and takes the explicit port
  // 8443 instead of the scheme's default.
  auto const literal = utils::parse_url("http://[2606:4700::1111]:8443/");
  ASSERT_TRUE(literal);
  EXPECT_EQ(check_public_http_url(*literal).value(),
            (std::vector<SocketAddress>{test::address("2606:4700::1111", 8443)}));
}

TEST(UrlGuardSockets, OnlyCheckedAddressesAndUnderTheSeamOnlyLoopback) {
  // Holds one public and one loopback address, so the same list can be tried with and without the
  // seam.
  std::vector<SocketAddress> const checked = {test::address("93.184.216.34", 80), test::loopback(4000)};
  {
    test::SeamScope seam({test::loopback(4000)});
    EXPECT_TRUE(socket_address_allowed(checked, "127.0.0.1", 4000));
    // The mapped spelling matches the plain IPv4 entry because both sides are compared in
    // canonical form.
    EXPECT_TRUE(socket_address_allowed(checked, "::ffff:127.0.0.1", 4000));
    // The right address on another port is a different socket and is refused.
    EXPECT_FALSE(socket_address_allowed(checked, "127.0.0.1", 4001));
    // Checked, but off the machine: refused while the seam is set.
    EXPECT_FALSE(socket_address_allowed(checked, "93.184.216.34", 80));
  }
  // The scope above has ended, so only the checked list decides and the same public address is now
  // accepted.
  EXPECT_TRUE(socket_address_allowed(checked, "93.184.216.34", 80));
  EXPECT_FALSE(socket_address_allowed(checked, "93.184.216.35", 80));
  // Text that does not parse as an address is refused instead of raising an error.
  EXPECT_FALSE(socket_address_allowed(checked, "not an address", 80));
}

}  // namespace
}  // namespace qc::agent::tools::web
