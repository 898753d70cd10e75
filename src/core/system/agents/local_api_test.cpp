/*
 * These tests pin down how the recorded server state is parsed, how hosts and URLs are reduced to
 * a comparable host and port, and which URLs then count as the local server. The first four feed
 * literal texts and need no setup. The last two share a fixture that builds a temporary folder and
 * a fake environment, write real files there and read them back through the settings lookup. Their
 * order of steps matters, because each read reflects what the environment and the folder hold at
 * that moment.
 */
#include "core/system/agents/local_api.h"

#include "platform/known_folders/environment.h"
#include "utils/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;

TEST(LocalApiTest, StateFileNeedsAllSixWellTypedMembers) {
  // The unknown member "extra" is tolerated, so a state file with more members than the six still
  // parses.
  auto const good = parse_local_api_server_state(
      R"({"running":true,"host":"0.0.0.0","port":8080,"prefix":"/v1","requires_api_key":true,"pid":42,"extra":1})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->port, 8080);
  EXPECT_EQ(good->pid, 42u);
  // Each text departs from a valid one in a single way, so a failure names the rule that broke.
  // Port 70000 is beyond 65535 and must be refused, not cut to 16 bits, which would give 4464.
  char const* const bad[] = {
      R"({"running":true,"host":"h","port":8080,"prefix":"/v1","requires_api_key":true})",                   // no pid
      R"({"running":true,"host":"h","port":70000,"prefix":"/v1","requires_api_key":true,"pid":1})",          // port
      R"({"running":1,"host":"h","port":80,"prefix":"/v1","requires_api_key":true,"pid":1})",                // type
      R"({"running":true,"host":"h","host":"i","port":80,"prefix":"/v1","requires_api_key":true,"pid":1})",  // twice
      R"({"running":true,"host":"h","port":80,"prefix":"/v1","requires_api_key":true,"pid":1} x)",           // after
      R"({"running":true,"host":"h","port":80.0,"prefix":"/v1","requires_api_key":true,"pid":1})",           // float
  };
  for (auto const* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_local_api_server_state(text));
  }
}

// A wildcard is an address to listen on, not one to connect to, so both families and an empty host
// become 127.0.0.1. An explicit ::1 is kept and loses only its blanks and brackets.
TEST(LocalApiTest, NormalisesTheServerAddress) {
  EXPECT_EQ(normalize_server_address("0.0.0.0", 8080), (LocalServerAddress{"127.0.0.1", 8080}));
  EXPECT_EQ(normalize_server_address("[::]", 8080), (LocalServerAddress{"127.0.0.1", 8080}));
  EXPECT_EQ(normalize_server_address("  [::1] ", 1), (LocalServerAddress{"::1", 1}));
  EXPECT_EQ(normalize_server_address("", 2), (LocalServerAddress{"127.0.0.1", 2}));
  EXPECT_EQ(normalize_server_address("LocalHost", 3), (LocalServerAddress{"localhost", 3}));
}

TEST(LocalApiTest, UrlHostAndPort) {
  using P = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(url_host_and_port("http://LOCALHOST.:1337/v1"), (P{"localhost", 1337}));
  // The text before the colon could pass for a scheme; it has to come out as the host.
  EXPECT_EQ(url_host_and_port("localhost:1337"), (P{"localhost", 1337}));
  EXPECT_EQ(url_host_and_port("https://foo.localhost"), (P{"foo.localhost", 443}));
  // In the short IPv4 form the last number fills the remaining bytes: 0x7f is 127 and 1 becomes
  // 0.0.1.
  EXPECT_EQ(url_host_and_port("http://0x7f.1:9"), (P{"127.0.0.1", 9}));
  EXPECT_EQ(url_host_and_port("http://[0:0::1]:9/x"), (P{"::1", 9}));
  EXPECT_EQ(url_host_and_port(" ws://h "), (P{"h", 80}));
  EXPECT_FALSE(url_host_and_port(""));
  EXPECT_FALSE(url_host_and_port("   "));
  EXPECT_FALSE(url_host_and_port("foo://h/"));  // no port and no default
  // A text without a host is read again as http: "mailto:x@y" then has the host y.
  EXPECT_EQ(url_host_and_port("mailto:x@y"), (P{"y", 80}));
}

TEST(LocalApiTest, WhichUrlsAreTheServers) {
  LocalServerAddress const server{"127.0.0.1", 1337};
  struct Case {
    char const* url;
    bool server;
    bool network;  // is_local_network_url with port 1337
  };
  Case const cases[] = {
      {"http://LOCALHOST.:1337/v1", true, true},
      {"localhost:1337", true, true},
      {"http://127.0.0.1:1338/v1", false, false},
      {"http://192.168.1.5:1337", false, true},
      {"https://foo.localhost", false, false},
      {"https://foo.localhost:1337/x", true, true},
      {"http://[::]:1337", true, true},
      {"http://[::1]:1337", true, true},
      {"http://0x7f.1:1337", true, true},
      {"http://127.9.9.9:1337", true, true},
      {"http://0.0.0.0:1337", true, true},
      {"http://[::ffff:10.0.0.1]:1337", false, true},
      {"http://[::ffff:8.8.8.8]:1337", false, false},
      {"http://[2001:db8::1]:1337", false, false},
      {"http://[fe80::1]:1337", false, true},
      {"http://[fd00::1]:1337", false, true},
      {"http://172.16.0.1:1337", false, true},
      {"http://172.32.0.1:1337", false, false},
      {"http://169.254.1.1:1337", false, true},
      {"http://10.1.2.3:1337", false, true},
      {"http://example.com:1337", false, false},
      {"http://localhost.example:1337", false, false},
      {"", false, false},
      {"  ", false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_local_server_url(server, c.url), c.server);
    EXPECT_EQ(is_local_network_url(c.url, 1337), c.network);
  }
  EXPECT_TRUE(is_local_server_url({"127.0.0.1", 443}, "https://foo.localhost"));
  // A host that is not loopback matches by name, whatever its case, and http supplies port 80.
  EXPECT_TRUE(is_local_server_url({"my.host", 80}, "http://MY.host/"));
}

class LocalApiStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/qc-local-api-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    m_tmp = templ;
    // Neither folder is created here, which lets a test see whether reading made one.
    m_env.set("HOME", (m_tmp / "home").string()).set("XDG_CONFIG_HOME", (m_tmp / "config").string());
    // The settings point at the member, so a later m_env.set in a test takes effect on the next
    // read.
    m_settings.environment = &m_env;
  }
  void TearDown() override { fs::remove_all(m_tmp); }

  fs::path m_tmp;
  platform::FakeEnvironment m_env;
  app::SettingsContext m_settings;
};

TEST_F(LocalApiStateFileTest, ReadsTheProfileDataFolderAndCreatesNothing) {
  EXPECT_EQ(read_local_api_server_state(m_settings), LocalApiServerState{});
  EXPECT_FALSE(fs::exists(m_tmp / "config"));  // reading made no folder
  EXPECT_FALSE(fs::exists(m_tmp / "home"));

  fs::create_directories(m_tmp / "profile" / "data");
  m_env.set("QUORIX_CHAT_PROFILE_DIR", (m_tmp / "profile").string());
  ASSERT_TRUE(utils::replace_file(m_tmp / "profile/data/local-api-server.json",
                                  R"({"running":false,"host":"[::]","port":8080,"prefix":"/v1",)"
                                  R"("requires_api_key":false,"pid":0})"));
  // Port 8080 shows that the file was read although it says the server is not running; the
  // recorded wildcard arrives normalised.
  EXPECT_EQ(local_server_address(m_settings), (LocalServerAddress{"127.0.0.1", 8080}));

  // A relative profile folder is not used, silently: the default data folder then holds no file.
  m_env.set("QUORIX_CHAT_PROFILE_DIR", "relative/path");
  // 1337 is the fallback port; 8080 here would mean the earlier profile folder was still in use.
  EXPECT_EQ(local_server_address(m_settings), (LocalServerAddress{"127.0.0.1", 1337}));
}

TEST_F(LocalApiStateFileTest, FollowsTheSettingsDataFolder) {
  auto settings_file = app::resolve_configuration_file_path(m_settings);
  ASSERT_TRUE(settings_file);
  fs::create_directories(settings_file->parent_path());
  fs::path const data = m_tmp / "elsewhere";
  fs::create_directories(data);
  ASSERT_TRUE(utils::replace_file(*settings_file, R"({"data_folder":")" + data.string() + R"("})"));
  ASSERT_TRUE(utils::replace_file(data / "local-api-server.json",
                                  R"({"running":true,"host":"10.0.0.2","port":9,"prefix":"/v1",)"
                                  R"("requires_api_key":false,"pid":7})"));
  auto const state = read_local_api_server_state(m_settings);
  EXPECT_EQ(state.host, "10.0.0.2");
  EXPECT_EQ(state.pid, 7u);
}

}  // namespace
}  // namespace qc::agents
