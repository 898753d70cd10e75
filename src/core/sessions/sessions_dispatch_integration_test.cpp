// list_local_sessions and resolve_local_session through the real dispatcher of a headless host,
// over the application's own session mirror filled through its public operations.

#include "core/sessions/mirror.h"
#include "platform/headless/headless.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

namespace qc::sessions {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// Boots a headless host, fills the application's own session mirror with a snapshot of eight
// sessions, and checks what the two session commands answer from it. The host has to be up before
// the mirror can be fetched from its application state. The tests send commands through the
// dispatcher with call(), while the fixture's pointer to the same mirror lets a test change what
// the next command sees.
class SessionsHost : public ::testing::Test, public harness::TempHost {
 protected:
  void SetUp() override {
    ASSERT_EQ(start("qc-sessions-host"), "");

    // What the core's snapshot would bring: sessions of every kind of provider.
    Json sessions = Json::array();
    auto add = [&](std::string model_id, std::optional<std::string> provider, int port) {
      // The pid follows from the port: 8102 gives 4000 + 2 = 4002, which the listing test expects
      // in its dump.
      Json s = {{"pid", 4000 + port % 100}, {"port", port},
                {"model_id", model_id},     {"model_path", "/models/" + model_id + ".gguf"},
                {"is_embedding", false},    {"api_key", "key-" + model_id},
                {"mmproj_path", nullptr}};
      // Without a provider the member is left out altogether, since a session object may lack
      // "provider" but may not hold null there.
      if (provider) s["provider"] = *provider;
      sessions.push_back(std::move(s));
    };
    // "b" goes in before "a", so a listing in insertion order would fail the test.
    add("b", "llamacpp", 8101);
    add("a", "llamacpp", 8102);
    add("qwen2_5.7b", "llamacpp", 8103);
    add("upstream-default", std::nullopt, 8104);  // no provider: llamacpp-upstream
    add("gpt-cloud", "remote", 8105);
    add("mlx-model", "mlx", 8106);
    add("a.b_c", "mlx", 8107);
    add("a_b.c", "llamacpp", 8108);
    Json snapshot = {{"instance_id", "I"}, {"cursor", "I:7"}, {"sessions", sessions}};
    m_registry = sessions_registry(*host->app_state());
    ASSERT_TRUE(m_registry->replace_from_snapshot(1, "I", to_sorted(snapshot)));
  }
  // Runs even when SetUp failed, so host may be null here.
  void TearDown() override {
    if (host) host->shutdown();
    host.reset();
    stop();
  }

  // Converts through text between two JSON types. The result is ordered by key, so the member
  // order checked in the listing cannot come from the input.
  static sessions::Json to_sorted(Json const& j) { return sessions::Json::parse(j.dump()); }

  std::shared_ptr<CoreSessionRegistry> m_registry;
};

TEST_F(SessionsHost, ListsLocalSessionsProviderByProviderWithoutRemoteOnes) {
  shell::Answer const list = call("list_local_sessions");
  ASSERT_FALSE(list.is_error()) << list.error_message();
  ASSERT_TRUE(list.json().is_array());
  std::vector<std::string> got;
  for (auto const& s : list.json())
    got.push_back(s["model_id"].get<std::string>() + "@" + s["provider"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"a@llamacpp", "a_b.c@llamacpp", "b@llamacpp", "qwen2_5.7b@llamacpp",
                                           "upstream-default@llamacpp-upstream", "a.b_c@mlx", "mlx-model@mlx"}));
  // Each entry in the front end's member order.
  EXPECT_EQ(list.json()[0].dump(),
            R"({"pid":4002,"port":8102,"model_id":"a","model_path":"/models/a.gguf","is_embedding":false,)"
            R"("api_key":"key-a","mmproj_path":null,"provider":"llamacpp"})");

  // Takes the same number the snapshot was applied with; afterwards the listing is an empty array,
  // not null or an error.
  ASSERT_TRUE(m_registry->clear_on_detach(1));
  EXPECT_EQ(call("list_local_sessions").json(), Json::array());
}

TEST_F(SessionsHost, ResolveTable) {
  struct Case {
    std::string_view name;
    std::string provider;
    std::string model_id;
    std::optional<int> port;  // of the answer; none: null
  };
  // "a.b.c" fits both "a.b_c" and "a_b.c" once separators count alike. '.' sorts before '_', so
  // mlx's "a.b_c" is the first match, and only its provider is compared: mlx gets 8107, llamacpp
  // gets null.
  std::vector<Case> const cases = {
      {"exact", "llamacpp", "a", 8102},
      {"separators count as one character", "llamacpp", "qwen2.5_7b", 8103},
      {"default provider", "llamacpp-upstream", "upstream-default", 8104},
      {"right id, other provider", "llamacpp-upstream", "a", std::nullopt},
      {"unknown model", "llamacpp", "missing", std::nullopt},
      {"ambiguous: the first match by id is mlx's", "mlx", "a.b.c", 8107},
      {"ambiguous: a later match of the right provider does not count", "llamacpp", "a.b.c", std::nullopt},
      {"remote sessions are mirrored and resolve", "remote", "gpt-cloud", 8105},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    shell::Answer const found = call("resolve_local_session", {{"provider", c.provider}, {"modelId", c.model_id}});
    ASSERT_FALSE(found.is_error()) << found.error_message();
    // No match is a successful answer holding null, so there are no members to check.
    if (!c.port) {
      EXPECT_TRUE(found.json().is_null()) << found.json().dump();
      continue;
    }
    ASSERT_TRUE(found.json().is_object()) << found.json().dump();
    EXPECT_EQ(found.json()["port"], *c.port);
    EXPECT_EQ(found.json()["provider"], c.provider);
  }
  // Arguments are the dispatcher's to refuse.
  shell::Answer const missing = call("resolve_local_session", {{"provider", "llamacpp"}});
  ASSERT_TRUE(missing.is_error());
  EXPECT_NE(missing.error_message().find("modelId"), std::string::npos) << missing.error_message();
}

}  // namespace
}  // namespace qc::sessions
