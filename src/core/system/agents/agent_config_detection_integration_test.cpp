// detect_configured_agents through the command dispatcher, over a temporary home whose agents
// were connected by the real configure commands.

#include "core/system/agents/agent_config_detection.h"
#include "core/system/agents/test_support.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using Ids = std::vector<std::string>;

// `cline auth --provider P --apikey K --modelid M --baseurl U` saves its login as Cline does.
constexpr char const* kFakeCline = R"(#!/bin/sh
dir="$HOME/.cline/data/settings"
mkdir -p "$dir"
printf '{"lastUsedProvider":"openai-compatible","providers":{"openai-compatible":{"settings":{"baseUrl":"%s","model":"%s"}}}}\n' "$9" "$7" > "$dir/providers.json"
)";

// Only the commands' success and the final detection are checked, so the expected list never comes
// from this order; it comes from kDetectedAgentOrder.
constexpr char const* kConfigureCommands[] = {
    "configure_codex",        "configure_claude_code", "configure_openclaude",   "configure_kilo",
    "configure_opencode",     "configure_mimo",        "configure_pi",           "configure_goose",
    "configure_cline",        "configure_droid",       "configure_copilot",      "configure_dsh",
    "configure_hermes_agent", "configure_openclaw",    "configure_quorix_agent", "configure_openhands",
    "configure_poolside",     "configure_muse",        "configure_zed",          "configure_zcode"};

// One id for each of the twenty configure commands. Cline is in here because it is connected and
// must be disconnectable too, although detection never reports it, which is why this list is one
// longer than kDetectedAgentOrder.
constexpr char const* kAllIds[] = {"codex",     "claude-code", "openclaude", "kilo",     "opencode",
                                   "mimo",      "pi",          "goose",      "cline",    "droid",
                                   "copilot",   "dsh",         "hermes",     "openclaw", "quorix-agent",
                                   "openhands", "poolside",    "muse",       "zed",      "zcode"};

struct DetectionHost : ::testing::Test, harness::TempHost {
  void SetUp() override {
    // A start that fails returns its message, and the ASSERT then ends the set-up before anything
    // is written to a folder that may not exist.
    ASSERT_EQ(start("qc-agent-detection"), "");
    fs::create_directories(tmp / "bin");
    write_text(tmp / "bin" / "cline", kFakeCline, 0755);
    // The folder with the fake cline comes first so that it wins over an installed one; the system
    // folders stay because the script itself needs sh and mkdir.
    env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
    fs::create_directories(tmp / "home");
  }
  void TearDown() override { stop(); }

  fs::path store_file() const { return tmp / "config/environment.d/60-quorix-chat.conf"; }
  void store(std::string const& text) { write_text(store_file(), text, 0600); }

  // Goes through the dispatcher, so the port travels as JSON and the ids come back as a JSON list.
  // An error answer is reported with its message before the list is read.
  Ids detect(std::uint16_t port) {
    auto const answer = call("detect_configured_agents", {{"port", port}});
    EXPECT_FALSE(answer.is_error()) << answer.error_message();
    return answer.json().get<Ids>();
  }

  // The server runs on `port`; every agent is connected to it, and the variables the agent
  // terminal exports for the variable-based agents are stored for the user.
  void connect_everything(std::uint16_t port) {
    write_text(tmp / "profile/data/local-api-server.json", R"({"running":true,"host":"127.0.0.1","port":)" +
                                                               std::to_string(port) +
                                                               R"(,"prefix":"/v1","requires_api_key":false,"pid":1})");
    std::string const url = "http://127.0.0.1:" + std::to_string(port);
    for (char const* command : kConfigureCommands) {
      // Names the command in a failure message, since all twenty share the same assertion.
      SCOPED_TRACE(command);
      auto const answer = call(command, {{"apiUrl", url + "/v1"}, {"model", "qwen"}, {"contextLength", 32768}});
      // A failed ASSERT leaves only this helper, before the variables below are stored; the
      // calling test goes on.
      ASSERT_FALSE(answer.is_error()) << answer.error_message();
    }
    // Replaces the whole variable file, so what the commands may have stored there no longer
    // counts. OPENAI_HOST takes the bare address while the two base URLs end in /v1, and
    // Poolside's uses localhost to cover the other spelling of the same server.
    store("GOOSE_PROVIDER=openai\nOPENAI_HOST=" + url + "\nLLM_BASE_URL=" + url +
          "/v1\nPOOLSIDE_STANDALONE_BASE_URL=http://localhost:" + std::to_string(port) + "/v1\nMETA_API_KEY=quorix\n");
  }
};

// Walks kDetectedAgentOrder rather than the arguments, so the result is in detection order and can
// be compared directly, in whatever order the ids to leave out are given.
Ids all_but(std::initializer_list<std::string_view> left_out) {
  Ids out;
  for (auto id : kDetectedAgentOrder)
    if (std::find(left_out.begin(), left_out.end(), id) == left_out.end()) out.emplace_back(id);
  return out;
}

TEST_F(DetectionHost, EveryConnectedAgentInTheFixedOrderAndNoneAfterDisconnect) {
  // An empty result before connecting shows that the ids found afterwards come from the configure
  // commands.
  EXPECT_EQ(detect(8123), Ids{});
  connect_everything(8123);
  EXPECT_EQ(detect(8123), Ids(kDetectedAgentOrder.begin(), kDetectedAgentOrder.end()));
  // Another port: the agents tested against the server's address stay, the variable-based ones go.
  EXPECT_EQ(detect(1337), all_but({"openhands", "poolside", "goose"}));

  // With the stored variables gone first, the empty list at the end depends on each disconnect
  // having undone its agent's files.
  fs::remove(store_file());
  for (char const* id : kAllIds) {
    auto const answer = call("disconnect_agent", {{"agentId", id}});
    ASSERT_FALSE(answer.is_error()) << id << ": " << answer.error_message();
  }
  EXPECT_EQ(detect(8123), Ids{});
}

TEST_F(DetectionHost, CopilotByVariableFollowsThePort) {
  store("COPILOT_PROVIDER_BASE_URL=http://127.0.0.1:8123/v1\n");
  // No Copilot file exists in this home, so the variable alone decides, and only for port 8123.
  EXPECT_EQ(detect(8123), Ids{"copilot"});
  EXPECT_EQ(detect(1337), Ids{});
}

TEST_F(DetectionHost, ClaudeSettingsWithAByteOrderMarkAndTrailingCommas) {
  // Strict JSON refuses the trailing commas even once the mark is removed, so this text is only
  // readable through the JSON5 fallback.
  write_text(tmp / "home/.claude/settings.json",
             "\xEF\xBB\xBF{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://localhost:1337\",\n  },\n}\n");
  EXPECT_EQ(detect(1337), Ids{"claude-code"});
}

TEST_F(DetectionHost, CodexProviderTableOnALineOfItsOwn) {
  // Four spaces stand before the header; the line matches because it is trimmed before it is
  // compared.
  write_text(tmp / "home/.codex/config.toml", "model = \"m\"\n\n    [model_providers.quorix]\nname = \"Quorix\"\n");
  EXPECT_EQ(detect(1337), Ids{"codex"});
  // The same characters inside a string value are not a header, because the whole line has to
  // match.
  write_text(tmp / "home/.codex/config.toml", "notes = \"see [model_providers.quorix]\"\n");
  EXPECT_EQ(detect(1337), Ids{});
}

TEST_F(DetectionHost, NoHomeFindsNothing) {
  connect_everything(1337);
  // Proves that everything was found while HOME was set, so the empty list below can only be due
  // to its removal.
  ASSERT_EQ(detect(1337).size(), kDetectedAgentOrder.size());
  env.unset("HOME");
  EXPECT_EQ(detect(1337), Ids{});
}

TEST_F(DetectionHost, DisconnectComparesTheIdExactly) {
  auto const answer = call("disconnect_agent", {{"agentId", "Codex"}});
  ASSERT_TRUE(answer.is_error());
  EXPECT_EQ(answer.error_message(), "Unknown agent: Codex");
  // The id is neither trimmed nor case-folded and is echoed as given, hence the two spaces: one
  // from the message, one from the id.
  EXPECT_EQ(call("disconnect_agent", {{"agentId", " codex"}}).error_message(), "Unknown agent:  codex");
}

}  // namespace
}  // namespace qc::agents
