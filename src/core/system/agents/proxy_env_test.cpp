#include "core/system/agents/proxy_env.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qc::agents {
namespace {

std::optional<std::string> var(utils::SpawnOptions const& o, std::string_view name) {
  std::optional<std::string> found;
  for (auto const& [k, v] : o.env)
    if (k == name) found = v;
  return found;
}

TEST(ProxyEnvTest, ProxyValueCases) {
  struct Case {
    std::string_view name;
    ProxyEnv proxy;
    std::optional<std::string> expected;
  };
  Case const cases[] = {
      {"blank url", {" \t ", "user", "pw", "example.org"}, std::nullopt},
      {"trimmed url", {"  http://proxy:8080  ", std::nullopt, std::nullopt, std::nullopt}, "http://proxy:8080"},
      {"user without password",
       {"http://proxy:8080", "  alice  ", std::nullopt, std::nullopt},
       "http://alice:@proxy:8080"},
      {"user and password", {"http://proxy:8080", "alice", " pw ", std::nullopt}, "http://alice:%20pw%20@proxy:8080"},
      {"blank user adds nothing", {"http://proxy:8080", "   ", "pw", std::nullopt}, "http://proxy:8080"},
      {"no scheme kept as is", {"proxy:8080", "alice", "pw", std::nullopt}, "proxy:8080"},
      {"user info kept", {"http://bob:x@proxy:8080", "alice", "pw", std::nullopt}, "http://bob:x@proxy:8080"},
      // The credentials used to be inserted raw: "p@ss:/#" moved the host to "ss".
      {"credentials percent-encoded",
       {"https://proxy:3128", "dom\\al ice", "p@ss:/#%", std::nullopt},
       "https://dom%5Cal%20ice:p%40ss%3A%2F%23%25@proxy:3128"},
      {"unreserved kept", {"http://p", "a-b.c_d~e", "Z9", std::nullopt}, "http://a-b.c_d~e:Z9@p"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_value(c.proxy), c.expected);
  }
}

TEST(ProxyEnvTest, BypassListAddsMissingDefaults) {
  EXPECT_EQ(proxy_bypass_list(std::nullopt), "localhost,127.0.0.1,::1");
  EXPECT_EQ(proxy_bypass_list(std::string("  ")), "localhost,127.0.0.1,::1");
  EXPECT_EQ(proxy_bypass_list(std::string(" corp.example , LOCALHOST ")), "corp.example , LOCALHOST,127.0.0.1,::1");
  EXPECT_EQ(proxy_bypass_list(std::string("::1, 127.0.0.1,localhost")), "::1, 127.0.0.1,localhost");
  // "localhost.example" is not "localhost".
  EXPECT_EQ(proxy_bypass_list(std::string("localhost.example")), "localhost.example,localhost,127.0.0.1,::1");
}

TEST(ProxyEnvTest, ApplySetsEightVariablesOrNone) {
  utils::SpawnOptions blank;
  apply_proxy_env(blank, {"   ", "u", "p", std::nullopt});
  EXPECT_TRUE(blank.env.empty()) << "a blank URL sets not even NO_PROXY";

  utils::SpawnOptions o;
  o.env = {{"HTTP_PROXY", "http://old"}};
  apply_proxy_env(o, {"http://proxy:1", std::nullopt, std::nullopt, std::string("a.example")});
  for (char const* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    EXPECT_EQ(var(o, name), "http://proxy:1") << name;
  EXPECT_EQ(var(o, "NO_PROXY"), "a.example,localhost,127.0.0.1,::1");
  EXPECT_EQ(var(o, "no_proxy"), "a.example,localhost,127.0.0.1,::1");
}

TEST(ProxyEnvTest, ParsesTheRecordStrictly) {
  auto full = parse_proxy_env(R"({"url":"http://p","username":"u","password":null,"no_proxy":"x","other":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->url, "http://p");
  EXPECT_EQ(full->username, "u");
  EXPECT_EQ(full->password, std::nullopt);
  EXPECT_EQ(full->no_proxy, "x");

  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error_part;
  };
  Case const bad[] = {
      {"repeated key", R"({"url":"http://a","url":"http://b"})", "duplicate key"},
      {"missing url", R"({"username":"u"})", "missing field `url`"},
      {"url not text", R"({"url":5})", "`url`"},
      {"password not text", R"({"url":"http://a","password":7})", "`password`"},
      {"camelCase key is not no_proxy", R"({"url":"http://a","noProxy":5})", ""},
      {"not an object", R"(["http://a"])", "object"},
  };
  for (Case const& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = parse_proxy_env(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(r) << "other keys are ignored";
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace qc::agents
