/*
 * Checks the rules of the local API server from outside, through its public functions and real
 * ports. The first test feeds text and JSON literals to the normalizing and parsing functions and
 * needs no server. The second starts two servers in one process, sharing a session manager and an
 * event bus, and makes the second ask for the port the first holds. Its steps build on one
 * another: the port the first start answers is the one the later starts collide with.
 */
#include "core-process/public_server.h"

#include "core-process/event_bus.h"
#include "core-process/sessions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qc::core_process {
namespace {

using json = nlohmann::json;

TEST(PublicServerConfigTest, PrefixesHostsAndBodies) {
  struct Prefix {
    std::string in;
    std::string out;
  };
  // White space goes before the slashes, so " v1/ " becomes "v1" and then "/v1"; a prefix of
  // slashes alone ends up empty, not "/".
  for (auto const& p :
       std::vector<Prefix>{{" v1/ ", "/v1"}, {"/", ""}, {"///", ""}, {"api", "/api"}, {"", ""}, {"/v1", "/v1"}}) {
    SCOPED_TRACE(p.in);
    EXPECT_EQ(normalize_prefix(p.in), p.out);
  }
  // The whole 127 block counts as loopback, brackets around an IPv6 address are accepted, case is
  // ignored and names under localhost pass too.
  for (auto const* h : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost", "LOCALHOST", "a.localhost"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  // The wildcard addresses listen on every interface, so they must not pass as loopback; neither
  // does an empty host.
  for (auto const* h : {"0.0.0.0", "::", "192.168.1.5", "example.com", ""}) EXPECT_FALSE(is_loopback_host(h)) << h;
  EXPECT_EQ(host_header_name("[::1]:8080"), "::1");
  EXPECT_EQ(host_header_name("Example.COM:1337"), "example.com");
  EXPECT_EQ(host_header_name("localhost"), "localhost");

  auto c = parse_public_server_config(json{{"host", "0.0.0.0"},
                                           {"port", 1337},
                                           {"prefix", "/v1"},
                                           {"api_key", "k"},
                                           {"trusted_hosts", {"a"}},
                                           {"proxy_timeout_secs", 30},
                                           {"state_file", true},
                                           {"fallback_port", true}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port, 1337);
  EXPECT_EQ(c->trusted_hosts, std::vector<std::string>{"a"});
  // 70000 is above 65535, the largest value the 16-bit port field holds, so it must be refused and
  // not wrapped to 4464.
  EXPECT_FALSE(parse_public_server_config(json{{"port", 70000}}));
  EXPECT_FALSE(parse_public_server_config(json{{"trusted_hosts", "a"}}));

  auto sel = parse_selection(json{{"models", json::array({{{"model", "a"}, {"provider", "p"}}})}});
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->at(0).model, "a");
  EXPECT_TRUE(parse_selection(json{{"model", "a"}, {"provider", "p"}}));
  // A selection entry without its provider fails the whole body.
  EXPECT_FALSE(parse_selection(json{{"models", json::array({{{"model", "a"}}})}}));

  auto p = parse_remote_provider("x", json{{"api_key", nullptr},
                                           {"base_url", "https://h/v1"},
                                           {"custom_headers", json::array({{{"header", "A"}, {"value", "1"}}})},
                                           {"models", {"m"}},
                                           {"media", {{"x", 1}}}});
  ASSERT_TRUE(p);
  // A JSON null key reads as no key, and the unknown "media" member above does not fail the parse.
  EXPECT_FALSE(p->api_key);
  EXPECT_EQ(p->custom_headers.at(0).first, "A");
  EXPECT_FALSE(parse_remote_provider("x", json{{"base_url", "ftp://h"}}));
  EXPECT_FALSE(parse_remote_provider("x", json{{"custom_headers", json::array({{{"header", 1}}})}}));
}

// Two local API servers (two instances of the program) never share a port: the second is refused
// it, or moves to the next free one when it may fall back.
TEST(PublicServerPortTest, ASecondServerIsRefusedThePortInUse) {
  // mkdtemp overwrites the six X characters in this buffer, so the folder's path is read from it
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "qc-public-port-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path const dir = pattern;
  {
    EventBus bus("test");
    SessionManager sessions(dir, bus);
    PublicServer first(sessions, bus, dir / "first");
    PublicServer second(sessions, bus, dir / "second");
    PublicServerConfig config;
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed one.
    config.port = 0;
    auto bound = first.start(config);
    ASSERT_TRUE(bound) << bound.error().message;

    config.port = *bound;
    auto refused = second.start(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().code, "PORT_IN_USE");
    EXPECT_EQ(refused.error().message, "The local API server could not bind its port.");
    EXPECT_EQ(refused.error().details, "127.0.0.1:" + std::to_string(*bound));

    config.fallback_port = true;
    auto moved = second.start(config);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_NE(*moved, *bound);
    EXPECT_EQ(first.status_json()["port"], *bound);
    second.stop();
    first.stop();
  }
  // The servers and the session manager are gone by the end of the block above, before their
  // folder is deleted.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qc::core_process
