/*
 * Tests the reading rules one at a time, then detect_configured_agents as a whole, with real files
 * in a temporary home. The DetectionReaders tests call the readers directly with tables of texts.
 * The Detection tests write agents' files, replace the stored variables through store() and
 * compare the complete list that detect() returns, so an agent found by mistake fails a comparison
 * with an expected list. Files stay in place between the steps of one test, so later steps build
 * on earlier ones and their order matters; each test gets a fresh fixture and home.
 */
#include "core/system/agents/agent_config_detection.h"

#include "core/system/agents/test_support.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <mutex>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using Ids = std::vector<std::string>;

// Covers both parsers and each way to end with nothing. A case without bytes writes no file, and
// its expected value is nothing, the same as for a blank or unparsable text: callers cannot tell
// these apart.
TEST(DetectionReaders, JsonFilesTable) {
  testing::TempDir tmp;
  struct Case {
    char const* name;
    std::optional<std::string> bytes;  // nothing: no file
    std::optional<Json> expected;
  };
  Case const cases[] = {
      {"strict", R"({"a":{"b":1}})", Json::parse(R"({"a":{"b":1}})")},
      {"byte-order mark and trailing commas", "\xEF\xBB\xBF{\"env\": {\"X\": \"1\",},}",
       Json::parse(R"({"env":{"X":"1"}})")},
      {"comments", "{ // mine\n a: 'x' }", Json::parse(R"({"a":"x"})")},
      {"missing", std::nullopt, std::nullopt},
      {"blank", " \n\t ", std::nullopt},
      {"not UTF-8", "{\"a\": \"\xFF\"}", std::nullopt},
      {"neither JSON nor JSON5", "{ a: }", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so the cases do not overwrite each other and "missing"
    // really has no file. A name must therefore be unique and free of slashes.
    fs::path const path = tmp.path() / (std::string(c.name) + ".json");
    if (c.bytes) write_text(path, *c.bytes);
    EXPECT_EQ(read_detection_json(path), c.expected);
  }
  EXPECT_EQ(read_detection_json(tmp.path()), std::nullopt);  // a folder cannot be read
}

// The line must equal the header after trimming, letter case included.
// "\t[model_providers.quorix]\r" passes, since tab and carriage return are trimmed away; a comment
// after the header fails, although TOML allows it, because the rule compares text and does not
// parse TOML.
TEST(DetectionReaders, CodexProviderLine) {
  struct Case {
    char const* text;
    bool found;
  };
  Case const cases[] = {
      {"[model_providers.quorix]\nname = \"x\"\n", true},
      {"model = \"m\"\n    [model_providers.quorix]  \n", true},
      {"a = 1\r\n\t[model_providers.quorix]\r\n", true},
      {"[model_providers.quorix]", true},
      {"x = \"[model_providers.quorix]\"\n", false},
      {"[model_providers.quorix] # ours\n", false},
      {"[model_providers.quorix-other]\n", false},
      {"[model_providers.Quorix]\n", false},
      {"", false},
  };
  // The text itself is printed on failure because the cases have no names.
  for (auto const& c : cases) EXPECT_EQ(codex_toml_has_our_provider(c.text), c.found) << c.text;
}

TEST(DetectionReaders, DebugList) {
  EXPECT_EQ(debug_id_list({}), "[]");
  EXPECT_EQ(debug_id_list({"kilo", "codex"}), R"(["kilo", "codex"])");
}

// Calls the detector directly, without the command dispatcher. The home and config folders are
// siblings in one temporary folder, so files for agents that keep theirs under the config folder,
// such as Zed and Kilo, are written next to the variable file and not below home().
struct Detection : ::testing::Test {
  testing::AgentHome h;
  fs::path home() const { return h.home(); }
  fs::path config() const { return h.tmp.path() / "config"; }
  // Replaces the whole file: each call states the complete set of stored variables, and those of
  // an earlier call are gone.
  void store(std::string const& text) { write_text(config() / "environment.d/60-quorix-chat.conf", text, 0600); }
  Ids detect(std::uint16_t port = 1337) const { return detect_configured_agents(*h.env, port); }
};

TEST_F(Detection, UserVariablesAreReadAsStoredOnly) {
  // The program's own environment does not count, nor an expansion of a stored reference.
  h.fake.set("LLM_BASE_URL", "http://127.0.0.1:1337/v1").set("HOST", "http://127.0.0.1:1337");
  store("POOLSIDE_STANDALONE_BASE_URL=%HOST%\nMETA_API_KEY=\"  \"\n");
  EXPECT_EQ(detect(), Ids{});
  EXPECT_EQ(stored_user_var(*h.env, "POOLSIDE_STANDALONE_BASE_URL"), "%HOST%");
  // Two quoted spaces are a stored value, but a blank one, so it reads as nothing.
  EXPECT_EQ(stored_user_var(*h.env, "META_API_KEY"), std::nullopt);
  EXPECT_EQ(stored_user_var(*h.env, "LLM_BASE_URL"), std::nullopt);

  // A private network address on the right port is enough for openhands, and the blanks around
  // "quorix" do not matter for muse.
  store("LLM_BASE_URL=http://192.168.1.20:1337/v1\nMETA_API_KEY=\" quorix \"\n");
  // The extra parentheses keep the comma between the ids from splitting the macro's arguments.
  EXPECT_EQ(detect(), (Ids{"openhands", "muse"}));
  // Differs from the accepted value only in its capital letter, which is enough to be refused.
  store("META_API_KEY=Quorix\n");
  EXPECT_EQ(detect(), Ids{});
}

TEST_F(Detection, GooseNeedsTheExactProviderAndAHostOnThePort) {
  struct Case {
    char const* stored;
    bool found;
  };
  // Both variables are needed. The provider is compared without surrounding blanks but with its
  // letter case, so " openai " passes and "OpenAI" does not; the host may be any of the addresses
  // shown as long as its port is 1337, so 1338 and a public address without a port fail.
  Case const cases[] = {
      {"GOOSE_PROVIDER=openai\nOPENAI_HOST=http://localhost:1337\n", true},
      {"GOOSE_PROVIDER=\" openai \"\nOPENAI_HOST=http://10.0.0.5:1337\n", true},
      {"GOOSE_PROVIDER=OpenAI\nOPENAI_HOST=http://localhost:1337\n", false},
      {"GOOSE_PROVIDER=openai\nOPENAI_HOST=http://localhost:1338\n", false},
      {"GOOSE_PROVIDER=openai\nOPENAI_HOST=https://api.openai.com\n", false},
      {"OPENAI_HOST=http://localhost:1337\n", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.stored);
    store(c.stored);
    // True only when goose is the sole id in the list.
    EXPECT_EQ(detect() == Ids{"goose"}, c.found);
  }
}

TEST_F(Detection, ClaudeCodeFileFirstThenTheStoredVariable) {
  fs::path const settings = home() / ".claude/settings.json";
  struct Case {
    char const* name;
    std::string file;
    std::string stored;
    bool found;
  };
  Case const cases[] = {
      {"file", R"({"env":{"ANTHROPIC_BASE_URL":"http://[::1]:1337"}})", "", true},
      {"file elsewhere, variable here", R"({"env":{"ANTHROPIC_BASE_URL":"https://api.anthropic.com"}})",
       "ANTHROPIC_BASE_URL=http://127.0.0.1:1337\n", true},
      {"a number in the file", R"({"env":{"ANTHROPIC_BASE_URL":1337}})", "", false},
      {"env is a list", R"({"env":[{"ANTHROPIC_BASE_URL":"http://127.0.0.1:1337"}]})", "", false},
      {"another port", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:1338"}})", "", false},
      {"a private address is not the server", R"({"env":{"ANTHROPIC_BASE_URL":"http://192.168.1.2:1337"}})", "", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(settings, c.file);
    // An empty text clears the variable of the case before; otherwise the one from the second case
    // would make the cases after it match.
    store(c.stored);
    EXPECT_EQ(detect() == Ids{"claude-code"}, c.found);
  }
}

TEST_F(Detection, CodexProfileThenConfigToml) {
  fs::path const codex = home() / ".codex";
  // The marker stands on the first line and may have more text after it.
  write_text(codex / "quorix-chat.config.toml", "# Managed by Quorix Chat: yes\nmodel = \"m\"\n");
  EXPECT_EQ(detect(), Ids{"codex"});
  // The same marker on the second line does not count, so the profile no longer reports Codex, and
  // there is no config.toml yet to do so.
  write_text(codex / "quorix-chat.config.toml", "model = \"m\"\n# Managed by Quorix Chat\n");
  EXPECT_EQ(detect(), Ids{});
  // The unmarked profile is still there; it does not keep config.toml from being checked.
  write_text(codex / "config.toml", "  [model_providers.quorix]\nbase_url = \"x\"\n");
  EXPECT_EQ(detect(), Ids{"codex"});
  // A profile that cannot be read is as good as missing.
  fs::remove(codex / "quorix-chat.config.toml");
  // A folder under the profile's name exists but cannot be read as text, which makes the check go
  // on to config.toml.
  fs::create_directories(codex / "quorix-chat.config.toml");
  EXPECT_EQ(detect(), Ids{"codex"});
  // CODEX_HOME moves the folder.
  store("CODEX_HOME=" + (h.tmp.path() / "codex-home").string() + "\n");
  // The config.toml that matched a moment ago lies in ~/.codex, which is no longer looked at, and
  // the new folder does not exist.
  EXPECT_EQ(detect(), Ids{});
}

TEST_F(Detection, OpenClaudeProfileListOrProfileFile) {
  fs::path const main = home() / ".openclaude.json";
  fs::path const profile = home() / ".openclaude/.openclaude-profile.json";
  // Our entry comes second, so the search has to go past entries that are not ours.
  write_text(main, R"({"providerProfiles":[{"id":"mine"},{"id":"provider_quorix_chat"}]})");
  EXPECT_EQ(detect(), Ids{"openclaude"});
  // The right id inside an object is ignored: providerProfiles has to be a list.
  write_text(main, R"({"providerProfiles":{"provider_quorix_chat":{"id":"provider_quorix_chat"}}})");
  EXPECT_EQ(detect(), Ids{});
  // The main file still holds the object that does not match, so this result comes from the
  // profile file alone.
  write_text(profile, R"({"profile":"quorix-chat","env":{"OPENAI_BASE_URL":"http://localhost:1337/v1"}})");
  EXPECT_EQ(detect(), Ids{"openclaude"});
  // The profile name is not enough; its address must be on the server's port, and here the port is
  // 9.
  write_text(profile, R"({"profile":"quorix-chat","env":{"OPENAI_BASE_URL":"http://localhost:9/v1"}})");
  EXPECT_EQ(detect(), Ids{});
}

TEST_F(Detection, DeepSeekHarnessLastMatchingPatchDecides) {
  fs::path const patches = home() / ".dsh/profiles/web/cordis.patch.yml";
  fs::path const settings = home() / ".dsh/settings.yaml";
  std::string const ours =
      "- id: llm-pi-ai\n  name: \"@deepseek-ai/dsh-llm-pi-ai\"\n  config:\n    providers:\n"
      "      quorix:\n        baseURL: http://127.0.0.1:1337/v1\n";
  struct Case {
    char const* name;
    std::string patch_text;
    bool found;
  };
  // The last patch that has the id, is no removal and names no other package decides alone;
  // patches are not merged. In the third case the second patch lists only "other", so the quorix
  // entry of the first one no longer counts. The removal and the patch named "other" are passed
  // over, which leaves the first patch in force. An empty mapping under quorix is enough, a plain
  // value is not.
  Case const cases[] = {
      {"ours", ours, true},
      {"without a name", "- id: llm-pi-ai\n  config:\n    providers:\n      quorix: {}\n", true},
      {"a later patch replaces it", ours + "- id: llm-pi-ai\n  config:\n    providers:\n      other: {}\n", false},
      {"a later removal is skipped", ours + "- id: llm-pi-ai\n  remove: true\n", true},
      {"a later patch of another package is skipped", ours + "- id: llm-pi-ai\n  name: other\n  config: {}\n", true},
      {"quorix is not a mapping", "- id: llm-pi-ai\n  config:\n    providers:\n      quorix: yes\n", false},
      {"not a list", "id: llm-pi-ai\n", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(patches, c.patch_text);
    EXPECT_EQ(detect() == Ids{"dsh"}, c.found);
  }
  // Otherwise settings.yaml, looking through tags.
  write_text(patches, "- id: theme\n");
  // The patch file now holds only an unrelated id, so the search falls through to this file. Tags
  // on the outer and inner mapping must not hide them.
  write_text(settings, "llm-pi-ai: !custom\n  providers:\n    quorix: !!map\n      api: x\n");
  EXPECT_EQ(detect(), Ids{"dsh"});
  // Here quorix is an item of a list and not a key, so it does not count.
  write_text(settings, "llm-pi-ai:\n  providers:\n    - quorix\n");
  EXPECT_EQ(detect(), Ids{});
  // A text the parser must not be given is not configured, and does not stop the search.
  write_text(settings, std::string(300, '[') + "\n");
  // Muse comes after dsh in the fixed order, so finding it shows that the 300 nested brackets
  // stopped only the dsh check.
  store("META_API_KEY=quorix\n");
  EXPECT_EQ(detect(), Ids{"muse"});
}

TEST_F(Detection, ArraysOfOurEntries) {
  // Each of the four files marks our entry by a different field: displayName, name, providerId and
  // id.
  write_text(home() / ".factory/settings.json", R"({"customModels":[{"displayName":"Quorix Chat"}]})");
  write_text(home() / ".copilot/providers.json", R"({"providers":[{"name":"quorix-chat"}]})");
  write_text(home() / ".zcode/v2/provider_config.json",
             R"({"config":{"providerConfigRules":{"providerRules":[{"providerId":"quorix-chat"}]}}})");
  write_text(home() / ".quorix-agent/config.json", R"({"llm":{"providers":[{"id":"quorix-chat"}]}})");
  // The files were written in another order than the one reported here.
  EXPECT_EQ(detect(), (Ids{"zcode", "droid", "copilot", "quorix-agent"}));

  // Other letters, other fields or another container are not ours.
  write_text(home() / ".factory/settings.json", R"({"customModels":[{"displayName":"quorix chat"}]})");
  // The entry carries the right name, but providers is an object instead of a list.
  write_text(home() / ".copilot/providers.json", R"({"providers":{"quorix-chat":{"name":"quorix-chat"}}})");
  write_text(home() / ".zcode/v2/provider_config.json",
             R"({"config":{"providerConfigRules":{"providerRules":[{"id":"quorix-chat"}]}}})");
  // The list holds the id as bare text, while an entry has to be an object with an id.
  write_text(home() / ".quorix-agent/config.json", R"({"llm":{"providers":["quorix-chat"]}})");
  EXPECT_EQ(detect(), Ids{});
}

TEST_F(Detection, CopilotByVariableOnlyOnThePort) {
  // The host is a private address and still counts for Copilot; only the port separates the two
  // results.
  store("COPILOT_PROVIDER_BASE_URL=http://172.16.0.9:4000/v1\n");
  EXPECT_EQ(detect(4000), Ids{"copilot"});
  EXPECT_EQ(detect(1337), Ids{});
}

TEST_F(Detection, SeveralAgentsComeInTheFixedOrder) {
  // Unquoted keys and trailing commas make this readable as JSON5 only. The steps below mix in
  // YAML, comments and strict JSON, so one run passes through the different readers.
  write_text(home() / ".openclaw/openclaw.json", "{ models: { providers: { quorix: {}, }, }, }");
  write_text(home() / ".hermes/config.yaml", "custom_providers:\n- name: quorix-chat\n  base_url: http://x\n");
  write_text(config() / "zed/settings.json",
             "// Zed\n{\"language_models\": {\"openai_compatible\": {\"Quorix Chat\": {}}}}");
  write_text(config() / "kilo/kilo.jsonc", "{ provider: { quorix: { name: 'Quorix Chat' } } }");
  write_text(home() / ".pi/agent/models.json", R"({"providers":{"quorix":{}}})");
  store("META_API_KEY=quorix\n");
  EXPECT_EQ(detect(), (Ids{"kilo", "pi", "zed", "muse", "hermes", "openclaw"}));
  // Pi's models.json is strict JSON.
  write_text(home() / ".pi/agent/models.json", "{providers: {quorix: {}}}");
  // Only pi drops out; the others are still found from the files and the variable above.
  EXPECT_EQ(detect(), (Ids{"kilo", "zed", "muse", "hermes", "openclaw"}));
}

TEST_F(Detection, NoHomeFindsNothing) {
  store("META_API_KEY=quorix\nLLM_BASE_URL=http://127.0.0.1:1337\n");
  // Shows that these two need nothing but stored variables, so their absence below is caused by
  // the missing HOME and not by a missing file.
  EXPECT_EQ(detect(), (Ids{"openhands", "muse"}));
  h.fake.unset("HOME");
  EXPECT_EQ(detect(), Ids{});
}

TEST_F(Detection, LogsTheResultAtDebugLevel) {
  // Starts from a clean logger, so that settings left by another test cannot change which lines
  // arrive.
  log::reset_for_testing();
  log::LoggerConfig config;
  config.folder = h.tmp.path() / "logs";
  config.stdout_output = false;
  config.file_output = false;
  log::install(std::move(config));
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink refers to the local mutex and lines, so it must not be called after the test has
  // returned. The lock covers calls from another thread.
  log::set_event_sink([&](std::string line, int) {
    std::lock_guard const lock(mutex);
    lines.push_back(std::move(line));
  });
  store("META_API_KEY=quorix\nLLM_BASE_URL=http://127.0.0.1:1337\n");
  (void)detect();
  log::reset_for_testing();
  std::string const expected =
      "[app_lib::core::system::agent_config_detection][DEBUG] Agents already configured for Quorix Chat: "
      "[\"openhands\", \"muse\"]";
  // One call logs exactly one line; stopping here also keeps front() from being used on an empty
  // list.
  ASSERT_EQ(lines.size(), 1u);
  // Searches inside the line, so text that the logger puts around the message does not matter.
  EXPECT_NE(lines.front().find(expected), std::string::npos) << lines.front();
}

}  // namespace
}  // namespace qc::agents
