/*
 * Runs the connect and disconnect calls for OpenClaw and for the maker's agent on real files in a
 * test home, then compares the JSON and file modes left on disk. A typical test writes the file as
 * a user would have it, configures, checks the result, disconnects and checks what comes back. The
 * fixture supplies the paths, the parsing and the arguments. A variable set or unset through
 * h.fake is followed by h.reset() before h.env is used again.
 */
#include "core/system/agents/openclaw_config.h"

#include "core/system/agents/backup.h"
#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

struct OpenclawFiles : ::testing::Test {
  testing::AgentHome h;
  fs::path config() const { return h.home() / ".openclaw/openclaw.json"; }
  fs::path agent_config() const { return h.home() / ".quorix-agent/config.json"; }
  Json read(fs::path const& p) const { return Json::parse(read_text(p)); }
  // The context length is the one argument that varies between the OpenClaw tests; the URL and the
  // model "m" stay fixed and no API key is given, which is why the provider's apiKey is expected
  // to be "quorix".
  static ConfigureArgs args(std::optional<std::uint32_t> c = std::nullopt) {
    return {"http://127.0.0.1:1337/v1", std::string("m"), std::nullopt, c};
  }
};

TEST_F(OpenclawFiles, EmptyFileGetsTheConnectionAndAGatewayToken) {
  write_text(config(), "", 0644);
  ASSERT_TRUE(configure_openclaw(*h.env, args()));
  Json const doc = read(config());
  EXPECT_EQ(doc["models"]["mode"], "merge");
  EXPECT_EQ(doc["models"]["providers"]["quorix"]["apiKey"], "quorix");
  EXPECT_EQ(doc["models"]["providers"]["quorix"]["models"][0], (Json{{"id", "m"}, {"name", "m"}}));
  EXPECT_EQ(doc["gateway"]["mode"], "local");
  EXPECT_EQ(doc["gateway"]["auth"]["mode"], "token");
  std::string const token = doc["gateway"]["auth"]["token"];
  // 64 lowercase hex digits, so 32 bytes' worth of token.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "quorix/m");
  EXPECT_EQ(doc["agents"]["defaults"]["models"]["quorix/m"], Json::object());
  EXPECT_EQ(testing::mode_of(config()), 0600u);  // it holds a login now
  // The backup has to be read while connected, because the disconnect at the end of the test
  // removes it.
  auto const backup = read_json_key_backup(config());
  ASSERT_TRUE(backup);
  std::vector<std::vector<std::string>> paths;
  // The file was blank, so no recorded key may claim an earlier value.
  for (auto const& k : backup->keys) {
    EXPECT_FALSE(k.before);
    paths.push_back(k.path);
  }
  // The comparison is exact, order included. The provider entry under models.providers has no path
  // here although the connection added it, yet the disconnect must take it out too for the file to
  // disappear.
  EXPECT_EQ(paths, (std::vector<std::vector<std::string>>{{"models", "mode"},
                                                          {"gateway", "mode"},
                                                          {"gateway", "auth", "mode"},
                                                          {"gateway", "auth", "token"},
                                                          {"agents", "defaults", "model", "primary"},
                                                          {"agents", "defaults", "models", "quorix/m"}}));
  // A second connection keeps the token.
  ASSERT_TRUE(configure_openclaw(*h.env, args()));
  EXPECT_EQ(read(config())["gateway"]["auth"]["token"], token);
  ASSERT_TRUE(disconnect_openclaw(*h.env));
  // Nothing of the user's was in the file, so it is deleted instead of being left behind as an
  // empty object.
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(backup_file_path(config())));
}

// The token makes the file private; before, a disconnect left the user's 0644 or 0444 file at 0600.
TEST_F(OpenclawFiles, TheFilesModeComesBackWithTheToken) {
  // 0444 also proves that a read-only file can be connected and restored; 0640 that the mode comes
  // from the record and not from a fixed default.
  for (unsigned const mode : {0644u, 0444u, 0640u}) {
    SCOPED_TRACE(mode);
    // One line, the keys in the user's order, a setting of their own.
    write_text(config(),
               R"({"ui": {"theme": "dark"}, "gateway": {"port": 18789}})"
               "\n",
               mode);
    std::string const users = read_text(config());
    ASSERT_TRUE(configure_openclaw(*h.env, args()));
    EXPECT_EQ(testing::mode_of(config()), 0600u);
    // Reconnecting keeps the first mode on record, not the 0600 of our own making.
    ASSERT_TRUE(configure_openclaw(*h.env, args()));
    ASSERT_TRUE(disconnect_openclaw(*h.env));
    EXPECT_EQ(testing::mode_of(config()), mode);
    // Compared as parsed JSON, so this checks the values and not the layout of the text.
    EXPECT_EQ(read(config()), Json::parse(users));
    EXPECT_FALSE(fs::exists(backup_file_path(config())));
  }
}

TEST_F(OpenclawFiles, GatewayAuthOfTheUserIsLeftAlone) {
  struct Case {
    char const* name;
    Json auth;
    bool env;
  };
  // Each case holds one sign that the user has settled authentication: a password, a mode, a token
  // even with a null mode, or the environment variable beside an unrelated setting. The variable
  // stays set until after the loop, so the case that needs it has to stay last.
  Case const cases[] = {{"password", {{"password", "pw"}}, false},
                        {"mode", {{"mode", "none"}}, false},
                        {"token", {{"token", "t"}, {"mode", nullptr}}, false},
                        {"variable", {{"allowTailscale", true}}, true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) h.fake.set("OPENCLAW_GATEWAY_TOKEN", "x");
    h.reset();
    write_text(config(), Json{{"gateway", {{"auth", c.auth}}}}.dump(), 0644);
    ASSERT_TRUE(configure_openclaw(*h.env, args()));
    EXPECT_EQ(read(config())["gateway"]["auth"], c.auth);
    // No token was written, so the file has no reason to become private and keeps 0644.
    EXPECT_EQ(testing::mode_of(config()), 0644u);
    ASSERT_TRUE(disconnect_openclaw(*h.env));
    EXPECT_EQ(read(config()), (Json{{"gateway", {{"auth", c.auth}}}}));
  }
  h.fake.unset("OPENCLAW_GATEWAY_TOKEN");
  h.reset();
  // A string where an object belongs is refused with an error instead of being replaced.
  write_text(config(), R"({"gateway": {"auth": "x"}})");
  EXPECT_EQ(configure_openclaw(*h.env, args()).error(), "gateway.auth is not a JSON object");
}

TEST_F(OpenclawFiles, ContextLengthAndAllowList) {
  struct Case {
    std::optional<std::uint32_t> c;
    Json entry;
  };
  // A context of 0 is treated like none, so both limits are left out. A context of 2 still writes
  // both, with maxTokens at 0, and 65536 gives 8192.
  Case const cases[] = {{std::nullopt, {{"id", "m"}, {"name", "m"}}},
                        {0u, {{"id", "m"}, {"name", "m"}}},
                        {2u, {{"id", "m"}, {"name", "m"}, {"contextWindow", 2}, {"maxTokens", 0}}},
                        {65536u, {{"id", "m"}, {"name", "m"}, {"contextWindow", 65536}, {"maxTokens", 8192}}}};
  // There is no disconnect between rounds: each connection must replace the model entry of the one
  // before, or index 0 would show stale limits.
  for (auto const& c : cases) {
    ASSERT_TRUE(configure_openclaw(*h.env, args(c.c)));
    EXPECT_EQ(read(config())["models"]["providers"]["quorix"]["models"][0], c.entry);
  }
  struct Allow {
    Json list;
    Json after;
  };
  Allow const allows[] = {{{"quorix/*"}, {"quorix/*"}},
                          {{"*"}, {"*"}},
                          {{"openai/*", 3}, {"openai/*", 3, "quorix/*"}},
                          {Json::array(), Json::array()}};
  for (auto const& a : allows) {
    // The theme is a value of the user's, so the file must outlive the disconnect and can be read
    // again below, even with an empty allow list.
    write_text(config(), Json{{"agents", {{"defaults", {{"modelPolicy", {{"allow", a.list}}}}}}}, {"theme", 1}}.dump());
    ASSERT_TRUE(configure_openclaw(*h.env, args()));
    EXPECT_EQ(read(config())["agents"]["defaults"]["modelPolicy"]["allow"], a.after);
    ASSERT_TRUE(disconnect_openclaw(*h.env));
    EXPECT_EQ(read(config())["agents"]["defaults"]["modelPolicy"]["allow"], a.list);
  }
}

TEST_F(OpenclawFiles, TheUsersModelChoiceSurvives) {
  // A comment, unquoted keys, single quotes and trailing commas: this only reads as JSON5. The
  // model is a plain string here, while the connection turns it into an object with a primary.
  write_text(config(), "// mine\n{agents: {defaults: {model: 'other/x', timeoutSeconds: 240}},}\n");
  ASSERT_TRUE(configure_openclaw(*h.env, args()));
  Json doc = read(config());
  EXPECT_FALSE(doc["agents"]["defaults"].contains("timeoutSeconds"));
  // Plays a user who picks another model while connected; the disconnect must not overwrite that
  // choice with the recorded 'other/x'.
  doc["agents"]["defaults"]["model"]["primary"] = "other/y";
  write_text(config(), doc.dump());
  ASSERT_TRUE(disconnect_openclaw(*h.env));
  EXPECT_EQ(read(config()), (Json{{"agents", {{"defaults", {{"model", {{"primary", "other/y"}}}}}}}}));
  // A file that does not parse gives an error, and its text must stay as it was.
  write_text(config(), "{bad");
  EXPECT_TRUE(configure_openclaw(*h.env, args()).error().ends_with(". Fix the reported location and try again."));
  EXPECT_EQ(read_text(config()), "{bad");
}

TEST_F(OpenclawFiles, MakersAgentRoundTrip) {
  // The model and key carry spaces to show that they are trimmed, and the context of 0 must not
  // produce a userModels list.
  ASSERT_TRUE(configure_quorix_agent(*h.env, {"http://h/v1", std::string(" m "), std::string(" k "), 0u}));
  Json const doc = read(agent_config());
  Json const local{{"id", "local-llama"},
                   {"kind", "llama-server"},
                   {"baseUrl", "http://127.0.0.1:8080"},
                   {"url", "http://127.0.0.1:8080"}};
  ASSERT_EQ(doc["llm"]["providers"].size(), 2u);
  EXPECT_EQ(doc["llm"]["providers"][0], local);
  EXPECT_EQ(doc["llm"]["providers"][1]["apiKey"], "k");
  EXPECT_EQ(doc["llm"]["providers"][1]["defaultChatModel"], "m");
  EXPECT_FALSE(doc["llm"]["providers"][1].contains("userModels"));
  // Only text goes to the new provider; embeddings are pointed at the local entry.
  EXPECT_EQ(doc["llm"]["activeTextProvider"], "quorix-chat");
  EXPECT_EQ(doc["llm"]["activeEmbeddingProvider"], "local-llama");
  EXPECT_EQ(doc["llm"]["fallback"], (Json{{"appendLocal", true}}));
  ASSERT_TRUE(disconnect_quorix_agent(*h.env));
  EXPECT_FALSE(fs::exists(agent_config()));

  // The user already has a quorix-chat entry with a setting of its own. The connection must update
  // it in place, so the count stays 2 and requestTimeoutMs survives.
  Json const user{{"llm",
                   {{"providers", {{{"id", "mine"}, {"kind", "x"}}, {{"id", "quorix-chat"}, {"requestTimeoutMs", 5}}}},
                    {"activeTextProvider", "mine"},
                    {"activeEmbeddingProvider", "mine"}}},
                  {"localModels", {{"mode", "managed"}, {"port", 9000}}}};
  write_text(agent_config(), user.dump());
  ASSERT_TRUE(configure_quorix_agent(*h.env, {"http://h/v1", std::string("m"), std::nullopt, 4096u}));
  Json const mine = read(agent_config());
  EXPECT_EQ(mine["llm"]["providers"].size(), 2u);
  EXPECT_EQ(mine["llm"]["providers"][1]["requestTimeoutMs"], 5);
  EXPECT_EQ(mine["llm"]["providers"][1]["userModels"][0]["contextWindow"], 4096);
  EXPECT_EQ(mine["llm"]["activeEmbeddingProvider"], "mine");
  ASSERT_TRUE(disconnect_quorix_agent(*h.env));
  Json expected = user;
  // The disconnect removes the quorix-chat entry whole, even though it was there before the
  // connection; everything else equals the user's document.
  expected["llm"]["providers"].erase(1);
  EXPECT_EQ(read(agent_config()), expected);
  // A model of blanks only counts as no model.
  EXPECT_EQ(configure_quorix_agent(*h.env, {"u", std::string(" "), std::nullopt, std::nullopt}).error(),
            "Quorix Agent needs a model: none is running.");
}

TEST_F(OpenclawFiles, GatewayProbeReadsTheLockFiles) {
  // Points TMPDIR below the test's own directory, so that lock files of a gateway running on this
  // machine do not decide the result.
  h.fake.set("TMPDIR", (h.tmp.path() / "t").string());
  h.reset();
  EXPECT_FALSE(launch_openclaw_app(*h.env).gateway_running);
  EXPECT_EQ(openclaw_app_status_json({}), (Json{{"installed", false}, {"launched", false}, {"gatewayRunning", false}}));
}

}  // namespace
}  // namespace qc::agents
