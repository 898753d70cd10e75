/*
 * Checks URL parsing, host classification and percent-encoding against fixed expected results.
 * Whole URLs go through parse_url, which yields the host as text, while parse_url_host is called
 * directly to inspect the typed value behind that text. The tests share no state, so they can run
 * in any order.
 */
#include "utils/url.h"

#include <gtest/gtest.h>

namespace qc::utils {
namespace {

TEST(UrlHostTest, SerialisesHostsByTheStandardsRules) {
  struct Case {
    char const* url;
    char const* host;  // nullptr: the parse fails
  };
  Case const cases[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://0x/", "0.0.0.0"},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://1.2.3.09/", nullptr},  // 09 is octal and 9 is not an octal digit
      {"http://foo.0x/", nullptr},    // ends in a number, which is no IPv4 address
      {"http://4294967296/", nullptr},
      {"http://LOCALHOST./", "localhost."},
      {"http://Foo.Example/", "foo.example"},
      {"http://%6c%6fcalhost/", "localhost"},
      {"http://[::1]/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[::]/", "[::]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[::ffff:10.0.0.1]/", "[::ffff:a00:1]"},
      {"http://[::1:2:3:4:5:6:7]/", "[0:1:2:3:4:5:6:7]"},
      {"http://[1::2::3]/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[::ffff:1.2.3]/", nullptr},
      {"http://a b/", nullptr},
      {"http://a%20b/", nullptr},
      {"http://:80/", nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_url(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      // A fatal failure here leaves the whole test, so later rows go unchecked; it also keeps the
      // next line from dereferencing an error.
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->host, c.host);
    }
  }
}

TEST(UrlHostTest, PortsAndSchemes) {
  auto a = parse_url("HTTP://h:80/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "http");
  EXPECT_FALSE(a->port.has_value());  // the default port is dropped
  auto b = parse_url("https://h:8443");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->port, 8443);
  EXPECT_EQ(b->rest, "/");
  // 70000 exceeds 65535, the largest 16-bit port.
  EXPECT_FALSE(parse_url("http://h:70000/"));
  EXPECT_FALSE(parse_url("http://h:12a/"));
  // "localhost:1337" is the scheme localhost with no host.
  auto c = parse_url("localhost:1337");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->host.has_value());
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_FALSE(default_port("file"));
  // Tabs and line breaks anywhere are dropped.
  auto d = parse_url("ht\ttp://ex\nample.com/");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "example.com");
  // User information stays apart from the host.
  auto e = parse_url("http://user:pw@[::1]:9/");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->username, "user");
  EXPECT_EQ(e->password, "pw");
  EXPECT_EQ(e->host, "[::1]");
  EXPECT_EQ(e->port, 9);
}

TEST(UrlHostTest, HostKinds) {
  auto v4 = parse_url_host("10.0.0.1");
  ASSERT_TRUE(v4);
  // The first octet is the most significant byte: 10 << 24 | 1 is 0x0a000001.
  EXPECT_EQ(std::get<UrlIpv4>(*v4).address, 0x0a000001u);
  auto v6 = parse_url_host("[fe80::1]");
  ASSERT_TRUE(v6);
  EXPECT_EQ(std::get<UrlIpv6>(*v6).pieces[0], 0xfe80);
  // No brackets here, unlike the host parse_url returns.
  EXPECT_EQ(url_host_text(*v6), "fe80::1");
  auto d = parse_url_host("Example.COM");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<UrlDomain>(*d).name, "example.com");
}

TEST(PercentEncodeTest, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in, out;
  } const cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"p@ss:w/rd", "p%40ss%3Aw%2Frd"},
      {"a b+c&d=e", "a%20b%2Bc%26d%3De"},
      {"\xc3\xa9\x01\xff", "%C3%A9%01%FF"},
  };
  for (auto const& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qc::utils
