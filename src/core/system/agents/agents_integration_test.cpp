// Each agent's configure and disconnect through the command dispatcher, over a temporary home:
// a disconnect gives back the tree the user had.

#include "core/system/agents/test_support.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::mode_of;
using testing::read_text;
using testing::write_text;

// Records argv (one argument a line) and, like a login, writes providers.json. With
// CLINE_FAKE_FAIL set it prints bytes that are not UTF-8 and fails.
constexpr char const* kFakeClineScript = R"(#!/bin/sh
printf '%s\n' "$@" > "$CLINE_FAKE_LOG"
if [ -n "$CLINE_FAKE_FAIL" ]; then printf 'bad \377 key\n' >&2; exit 3; fi
exec /usr/bin/python3 - "$@" <<'PY'
import json, os, sys
args = sys.argv[1:]
opt = dict(zip(args[1::2], args[2::2]))
path = os.path.join(os.environ["HOME"], ".cline", "data", "settings", "providers.json")
os.makedirs(os.path.dirname(path), exist_ok=True)
doc = {}
if os.path.exists(path):
    with open(path) as f:
        doc = json.load(f)
doc["lastUsedProvider"] = "openai-compatible"
doc.setdefault("providers", {})["openai-compatible"] = {
    "settings": {"baseUrl": opt["--baseurl"], "model": opt["--modelid"], "apiKey": opt["--apikey"]}}
with open(path, "w") as f:
    json.dump(doc, f, indent=2, sort_keys=True)
    f.write("\n")
PY
)";

// Json keeps object keys sorted, so parsing and dumping gives sorted keys, two-space indent and a
// final newline. A fixture in this form can be compared byte for byte after the agent writers have
// rewritten it.
std::string pretty(char const* json) { return Json::parse(json).dump(2) + "\n"; }

// A file laid out before connecting. The JSON ones go through pretty(); TOML, YAML, shell and
// variable files are literal text, so their comments and line order have to survive too.
struct Fixture {
  std::string relative;  // under the temporary folder
  std::string text;      // in the pretty, sorted form
};

// One agent's row in the round-trip tests. The id is what disconnect_agent takes; the command is
// the separate name used to connect, and the two need not match (hermes has
// configure_hermes_agent).
struct AgentCase {
  std::string id;
  std::string command;
  std::vector<Fixture> user_files;  // what a user had before
  // Must equal the `relative` of one of user_files: the linked variant finds the file to link by
  // comparing the two, and later reads the link's target under the same file name.
  std::string settings_file;        // the main file (linked in the linked variant)
  bool writes = true;               // false: connecting only clears what earlier releases left
  // Left out of the comparison just when the file was not there before connecting. A listed file
  // that the user already had must still come back unchanged.
  std::vector<std::string> kept{};  // files a disconnect leaves on purpose
};

// Rows with writes=false (goose, openhands, poolside, muse) hold values of the user's own under
// variable names a connection could have used, so both connecting and disconnecting must leave
// them alone. zcode lists its settings file as kept because one created by connecting may stay
// behind. The hermes .env has no final newline on purpose: adding one would count as a change.
std::vector<AgentCase> agent_cases() {
  return {
      {"claude-code",
       "configure_claude_code",
       {{"home/.claude/settings.json",
         pretty(R"({"env":{"FOO":"bar"},"model":"user-model","permissions":{"allow":[]}})")}},
       "home/.claude/settings.json"},
      {"openclaude",
       "configure_openclaude",
       {{"home/.openclaude.json", pretty(R"({"providerProfiles":[{"id":"mine"}],"theme":"dark"})")},
        {"home/.openclaude/.openclaude-profile.json", pretty(R"({"env":{"OPENAI_MODEL":"x"},"profile":"mine"})")}},
       "home/.openclaude.json"},
      {"kilo",
       "configure_kilo",
       {{"config/kilo/kilo.jsonc", pretty(R"({"$schema":"https://user/schema.json","model":"anthropic/x"})")}},
       "config/kilo/kilo.jsonc"},
      {"opencode",
       "configure_opencode",
       {{"config/opencode/opencode.json", pretty(R"({"model":"other/y","provider":{"quorix":{"name":"by hand"}}})")}},
       "config/opencode/opencode.json"},
      {"mimo",
       "configure_mimo",
       {{"config/mimocode/mimocode.json", pretty(R"({"theme":1})")}},
       "config/mimocode/mimocode.json"},
      {"pi",
       "configure_pi",
       {{"home/.pi/agent/models.json", pretty(R"({"providers":{"other":{"api":"x"}}})")},
        {"home/.pi/agent/settings.json",
         pretty(
             R"({"compaction":{"modelOverrides":{"other/m":{"reserveTokens":1}}},"defaultModel":"m","defaultProvider":"other"})")}},
       "home/.pi/agent/settings.json"},
      {"cline",
       "configure_cline",
       {{"home/.cline/data/settings/providers.json",
         pretty(R"({"lastUsedProvider":"anthropic","providers":{"anthropic":{"settings":{"model":"c"}}}})")}},
       "home/.cline/data/settings/providers.json"},
      {"droid",
       "configure_droid",
       {{"home/.factory/settings.json",
         pretty(
             R"({"customModels":[{"displayName":"Mine","id":"custom:Mine-0"}],"sessionDefaultSettings":{"model":"custom:Mine-0"}})")}},
       "home/.factory/settings.json"},
      {"copilot",
       "configure_copilot",
       {{"home/.copilot/providers.json",
         pretty(R"({"models":[{"id":"a","provider":"other"}],"providers":[{"name":"other","type":"openai"}]})")}},
       "home/.copilot/providers.json"},
      {"codex",
       "configure_codex",
       {{"home/.codex/config.toml", "model = \"gpt-5\"\n\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n"}},
       "home/.codex/config.toml"},
      {"goose",
       "configure_goose",
       {{"home/.bashrc", "alias ll='ls -l'\nexport OPENAI_API_KEY=sk-user\n"},
        {"config/environment.d/60-quorix-chat.conf", "OPENAI_API_KEY=sk-user\nGOOSE_PROVIDER=openai\n"}},
       "home/.bashrc",
       false},
      {"dsh",
       "configure_dsh",
       {{"home/.dsh/profiles/web/cordis.patch.yml", "# my patches\n- id: theme\n  config:\n    dark: true\n"},
        {"home/.dsh/settings.yaml", "llm-pi-ai:\n  providers:\n    other:\n      api: x\nui: 1\n"},
        {"home/.dsh/.env", "OTHER=1\n"}},
       "home/.dsh/profiles/web/cordis.patch.yml",
       true,
       {"home/.dsh/settings.yaml.quorix-backup"}},
      {"hermes",
       "configure_hermes_agent",
       {{"home/.hermes/config.yaml",
         "# Hermes\ntheme: dark\nmodel:\n  default: big  # mine\n  provider: openrouter\ncustom_providers:\n"
         "- name: mine\n  base_url: http://x\nproviders:\n  openai:\n    request_timeout_seconds: 30\n"},
        {"home/.hermes/.env", "A=1"}},
       "home/.hermes/config.yaml"},
      {"openclaw",
       "configure_openclaw",
       {{"home/.openclaw/openclaw.json",
         pretty(R"({"agents":{"defaults":{"model":{"primary":"other/x"},"modelPolicy":{"allow":["other/*"]}}},)"
                R"("gateway":{"auth":{"mode":"password","password":"pw"}},"theme":"dark"})")}},
       "home/.openclaw/openclaw.json"},
      {"quorix-agent",
       "configure_quorix_agent",
       {{"home/.quorix-agent/config.json",
         pretty(
             R"({"llm":{"activeEmbeddingProvider":"mine","activeTextProvider":"mine","providers":[{"id":"mine"}]},"ui":1})")}},
       "home/.quorix-agent/config.json"},
      {"zed",
       "configure_zed",
       {{"config/zed/settings.json",
         pretty(R"({"agent":{"default_model":{"model":"gpt","provider":"openai"}},"theme":"One"})")}},
       "config/zed/settings.json"},
      {"zcode",
       "configure_zcode",
       {{"home/.zcode/v2/provider_config.json",
         pretty(R"({"config":{"modelConfigRules":{"manualProviderModelRules":[],"providerModelRules":[]},)"
                R"("providerConfigRules":{"providerRules":[{"providerId":"openai"}]}},"schemaVersion":1})")}},
       "home/.zcode/v2/provider_config.json",
       true,
       {"home/.zcode/v2/provider_config.json", "home/.zcode/v2/provider_config.json.quorix-backup"}},
      {"openhands",
       "configure_openhands",
       {{"config/environment.d/60-quorix-chat.conf", "LLM_API_KEY=sk-user\nLLM_MODEL=gpt\n"}},
       "config/environment.d/60-quorix-chat.conf",
       false},
      {"poolside",
       "configure_poolside",
       {{"config/environment.d/60-quorix-chat.conf", "POOLSIDE_API_KEY=sk-user\n"}},
       "config/environment.d/60-quorix-chat.conf",
       false},
      {"muse",
       "configure_muse",
       {{"config/environment.d/60-quorix-chat.conf", "META_API_KEY=sk-user\n"}},
       "config/environment.d/60-quorix-chat.conf",
       false},
  };
}

// Every file and link under the folders the agents see: bytes, mode bits, link targets.
// Folders are left out (created folders may stay).
std::map<std::string, std::string> snapshot(fs::path const& root) {
  std::map<std::string, std::string> out;
  for (auto const* top : {"home", "config", "dotfiles"}) {
    // dotfiles exists in the linked variant alone, and the directory iterator throws on a folder
    // that is not there.
    if (!fs::exists(root / top)) continue;
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      std::string const rel = fs::relative(it->path(), root).string();
      if (rel.find("cline-argv") != std::string::npos) continue;
      // Asked before is_regular_file(), which follows links: a linked settings file would
      // otherwise be recorded as a plain file, and replacing the link by a copy would go
      // unnoticed.
      if (it->is_symlink()) {
        out[rel] = "link -> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        // With the mode in front of the bytes, a change of permissions alone makes two snapshots
        // differ.
        out[rel] = std::to_string(mode_of(it->path())) + "\n" + read_text(it->path());
      }
    }
  }
  return out;
}

// Runs the commands against a host whose home and config folders lie under a temporary folder. The
// helpers send the same command names and JSON arguments a client would, and answer with the
// result or the error text.
struct AgentsHost : ::testing::Test, harness::TempHost {
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, so stop() is also called
    // after a start that failed.
    ASSERT_EQ(start("qc-agents"), "");
    fs::create_directories(tmp / "bin");
    write_text(tmp / "bin" / "cline", kFakeClineScript, 0755);
    // The test's bin folder comes first, so `cline` resolves to the fake script even on a machine
    // that has the real one. The log lies outside home and config, which keeps it out of the
    // snapshots.
    env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin").set("CLINE_FAKE_LOG", (tmp / "cline-argv").string());
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "config");
  }
  void TearDown() override { stop(); }

  shell::Answer configure(std::string const& command, Json args) { return call(command, args); }
  shell::Answer disconnect(std::string const& id) { return call("disconnect_agent", Json{{"agentId", id}}); }

  // Json::parse refuses comments and trailing commas, so reading a .jsonc file through this also
  // shows that it was written as plain JSON.
  Json read_json(std::string const& rel) { return Json::parse(read_text(tmp / rel)); }
};

// Missing starts with empty folders, so a disconnect has to delete the files that connecting
// created. UserFiles starts from the row's files, and LinkedUserFiles turns the main one into a
// symbolic link into dotfiles.
enum class Variant { Missing, UserFiles, LinkedUserFiles };

TEST_F(AgentsHost, ConfigureThenDisconnectGivesBackTheTree) {
  // The counter runs on through all rows instead of restarting. An agent uses nine values (three
  // variants, one and then two connects), and 9 % 5 = 4, so the next agent starts one step earlier
  // in the list: the first at 0, the second at 131072. This mixes the lengths with the variants
  // without a further loop.
  std::uint32_t const contexts[] = {0, 6000, 16384, 32000, 131072};
  std::size_t round = 0;
  for (auto const& agent : agent_cases()) {
    for (auto variant : {Variant::Missing, Variant::UserFiles, Variant::LinkedUserFiles}) {
      // With two connects, the second one finds the first one's values in the file. It must not
      // save those as the user's settings, or the disconnect would bring them back.
      for (int connects : {1, 2}) {
        SCOPED_TRACE(agent.id + " variant " + std::to_string(static_cast<int>(variant)) + " connects " +
                     std::to_string(connects));
        // Each round starts from nothing, since a backup or link left by the round before would
        // change what a connect finds.
        fs::remove_all(tmp / "home");
        fs::remove_all(tmp / "config");
        fs::remove_all(tmp / "dotfiles");
        fs::create_directories(tmp / "home");
        fs::create_directories(tmp / "config");
        if (variant != Variant::Missing) {
          for (auto const& f : agent.user_files) {
            if (variant == Variant::LinkedUserFiles && f.relative == agent.settings_file) {
              fs::path const target = tmp / "dotfiles" / fs::path(f.relative).filename();
              // 0640 here against 0600 for the plain files: if the target were created anew with
              // some default mode, the check at the end of the round would show it.
              write_text(target, f.text, 0640);
              fs::create_directories((tmp / f.relative).parent_path());
              fs::create_symlink(target, tmp / f.relative);
            } else {
              write_text(tmp / f.relative, f.text, 0600);
            }
          }
        }
        // Taken after the fixtures and before the first connect; this is the state the disconnect
        // is measured against.
        auto const before = snapshot(tmp);
        auto const dotfiles_before =
            fs::exists(tmp / "dotfiles") ? read_text(tmp / "dotfiles" / fs::path(agent.settings_file).filename()) : "";
        for (int i = 0; i < connects; ++i) {
          std::uint32_t const c = contexts[round++ % std::size(contexts)];
          Json args{{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "model-" + std::to_string(i)}};
          // A length of 0 is left out on the first connect but sent as 0 on the second, so both
          // ways of saying "unknown" are tried. The key goes along with the first connect alone,
          // and the model changes from model-0 to model-1, so a reconnect meets older values that
          // differ from its own.
          if (c != 0 || i == 1) args["contextLength"] = c;
          if (i == 0) args["apiKey"] = "sk-test";
          auto const answer = configure(agent.command, args);
          ASSERT_FALSE(answer.is_error()) << answer.error_message();
        }
        // Rows with writes=false are not checked here, as connecting may rightly change nothing.
        // For the others this guards against a round that passes because the connect did nothing.
        if (agent.writes) {
          EXPECT_NE(snapshot(tmp), before);
        }
        auto const answer = disconnect(agent.id);
        ASSERT_FALSE(answer.is_error()) << answer.error_message();
        // Files left on purpose are dropped from the new snapshot, not added to the old one, so a
        // row still passes when such a file was not created in this variant.
        auto after = snapshot(tmp);
        for (auto const& rel : agent.kept)
          if (!before.contains(rel)) after.erase(rel);
        EXPECT_EQ(after, before);
        if (variant == Variant::LinkedUserFiles) {
          EXPECT_EQ(read_text(tmp / "dotfiles" / fs::path(agent.settings_file).filename()), dotfiles_before);
          EXPECT_EQ(mode_of(tmp / "dotfiles" / fs::path(agent.settings_file).filename()), 0640u);
        }
      }
    }
  }
}

// Equal bytes would not be enough here. Replacing a file by a renamed copy changes its inode, and
// rewriting it in place changes its modification time, so the pair of both catches a needless
// write of the same content.
TEST_F(AgentsHost, DisconnectWithNothingOfOursTouchesNoFile) {
  for (auto const& agent : agent_cases()) {
    SCOPED_TRACE(agent.id);
    fs::remove_all(tmp / "home");
    fs::remove_all(tmp / "config");
    std::map<std::string, std::pair<ino_t, std::int64_t>> stamps;
    for (auto const& f : agent.user_files) {
      write_text(tmp / f.relative, f.text, 0600);
      struct stat st {};
      ::stat((tmp / f.relative).c_str(), &st);
      // Seconds and nanoseconds are joined into one number, because a rewrite within the same
      // second would not show in the seconds alone.
      stamps[f.relative] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    auto const answer = disconnect(agent.id);
    ASSERT_FALSE(answer.is_error()) << answer.error_message();
    for (auto const& [rel, stamp] : stamps) {
      struct stat st {};
      ASSERT_EQ(::stat((tmp / rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_ino, stamp.first) << rel;
      EXPECT_EQ(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, stamp.second) << rel;
    }
  }
}

TEST_F(AgentsHost, ComesBackAsTheSameValueWhenTheUserFileHadAnotherForm) {
  // Comment, unquoted keys, single quotes and a trailing comma: more than plain JSON allows. The
  // values come back but the form does not: the comment is gone, the keys are sorted and the text
  // is strict JSON.
  write_text(tmp / "config/opencode/opencode.jsonc", "{\n  // mine\n  model: 'other/y', theme: {b: 1, a: 2,},\n}\n");
  // Keys out of order and uneven line breaks, but valid JSON; after the round trip env reads A, Z
  // and comes before model.
  write_text(tmp / "home/.claude/settings.json", "{\"model\": \"m\",\n\"env\": {\"Z\": \"1\", \"A\": \"2\"}}");
  ASSERT_FALSE(configure("configure_opencode", {{"apiUrl", "http://localhost:1337/v1"}, {"model", "q"}}).is_error());
  ASSERT_FALSE(configure("configure_claude_code", {{"apiUrl", "http://localhost:1337"}}).is_error());
  // The .json beside a .jsonc is not given the provider.
  EXPECT_FALSE(fs::exists(tmp / "config/opencode/opencode.json"));
  ASSERT_FALSE(disconnect("opencode").is_error());
  ASSERT_FALSE(disconnect("claude-code").is_error());
  EXPECT_EQ(read_text(tmp / "config/opencode/opencode.jsonc"), pretty(R"({"model":"other/y","theme":{"a":2,"b":1}})"));
  EXPECT_EQ(read_text(tmp / "home/.claude/settings.json"), pretty(R"({"env":{"A":"2","Z":"1"},"model":"m"})"));
}

// The invariant above compares bytes of files already in the form the writers use. Users' files
// are one line, in their own key order, often without the lists a connection adds: these come
// back as the same settings (sorted, two-space JSON; Droid and Copilot keep an empty list), and
// a hard-linked settings file comes back under its own name while its other name is not touched.
TEST_F(AgentsHost, UserFilesInTheirOwnFormComeBackAsTheSameSettings) {
  struct Case {
    std::string id;
    std::string command;
    std::string relative;
    std::string text;  // as a user leaves it
    // Merged into the parsed user text to build the expected value, so an empty object means that
    // nothing may be added.
    Json left;         // what a disconnect adds (empty lists)
  };
  // The first text uses the delimiter j because its "Bash(rm:*)" contains a parenthesis followed
  // by a quote, which would end an ordinary raw string.
  std::vector<Case> const cases{
      {"claude-code", "configure_claude_code", "home/.claude/settings.json",
       R"j({"model":"opus","permissions":{"deny":["Bash(rm:*)"],"allow":["Read"]},"env":{"ZED":"1","AB":"2"}})j",
       Json::object()},
      {"openclaw", "configure_openclaw", "home/.openclaw/openclaw.json",
       R"({"theme":"dark","gateway":{"port":18789},"agents":{"defaults":{"model":{"primary":"other/x"}}}})",
       Json::object()},
      {"zed", "configure_zed", "config/zed/settings.json",
       R"({"theme":"One","agent":{"enabled":true},"vim_mode":true})", Json::object()},
      {"cline", "configure_cline", "home/.cline/data/settings/providers.json",
       R"({"providers":{"anthropic":{"settings":{"model":"c"}}},"lastUsedProvider":"anthropic"})", Json::object()},
      {"droid", "configure_droid", "home/.factory/settings.json", R"({"theme":"dark","enableHooks":false})",
       Json{{"customModels", Json::array()}}},
      {"copilot", "configure_copilot", "home/.copilot/providers.json", R"({"telemetry":false})",
       Json{{"models", Json::array()}, {"providers", Json::array()}}},
  };
  for (bool const linked : {false, true}) {
    for (Case const& c : cases) {
      // Cline's own command line writes its file (in place, as the program does).
      if (linked && c.id == "cline") continue;
      SCOPED_TRACE(c.id + (linked ? ", hard-linked" : ""));
      fs::remove_all(tmp / "home");
      fs::remove_all(tmp / "config");
      fs::create_directories(tmp / "home");
      fs::create_directories(tmp / "config");
      fs::path const file = tmp / c.relative;
      fs::path const other = tmp / "home" / "other-name.json";
      write_text(file, c.text, 0640);
      // Two names for one inode. A write in place would change the user's other name as well;
      // writing a new file and renaming it over this name leaves the other with the old bytes.
      if (linked) fs::create_hard_link(file, other);
      ASSERT_FALSE(configure(c.command, {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m"}, {"apiKey", "sk-test"}})
                       .is_error());
      ASSERT_FALSE(disconnect(c.id).is_error());
      // Values are compared here, not text: the user's key order and single-line form are not
      // restored. For droid the expected value is the two user keys plus an empty customModels
      // list.
      Json expected = Json::parse(c.text);
      expected.update(c.left);
      EXPECT_EQ(read_json(c.relative), expected);
      // The mode the user set must carry over to the file that takes the old one's place.
      EXPECT_EQ(mode_of(file), 0640u);
      if (linked) {
        EXPECT_EQ(read_text(other), c.text) << "the other name of the file is the user's, untouched";
        EXPECT_EQ(fs::hard_link_count(file), 1u) << "the link is split";
      }
    }
  }
}

TEST_F(AgentsHost, WrittenValuesFollowTheContextLength) {
  struct Case {
    std::uint32_t c;
    char const* claude_output;  // nullptr: no limits written
    std::uint32_t output;
    std::uint32_t pi_keep;
  };
  // Output is a quarter of the context, capped at 8192: 6000 gives 1500, 32000 gives 8000, and
  // 131072 gives 32768, cut to 8192. pi_keep is the same quarter with a cap of 20000, so the two
  // columns part in the last row alone. A context of 0 means unknown, and then no limits are
  // written.
  Case const cases[] = {{0, nullptr, 0, 0},
                        {6000, "1500", 1500, 1500},
                        {16384, "4096", 4096, 4096},
                        {32000, "8000", 8000, 8000},
                        {131072, "8192", 8192, 20000}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.c);
    Json args{{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m"}, {"contextLength", c.c}};
    // No disconnect between the cases, so each one overwrites the values of the one before; the
    // case without limits comes first, while no file exists yet. The message after << is evaluated
    // on failure alone, so the second configure call in it does not run otherwise.
    for (auto const* command : {"configure_claude_code", "configure_opencode", "configure_pi", "configure_droid",
                                "configure_copilot", "configure_cline", "configure_openclaude"})
      ASSERT_FALSE(configure(command, args).is_error()) << command << ": " << configure(command, args).error_message();
    Json const claude = read_json("home/.claude/settings.json");
    Json const opencode = read_json("config/opencode/opencode.json");
    Json const pi = read_json("home/.pi/agent/settings.json");
    Json const droid = read_json("home/.factory/settings.json");
    Json const copilot = read_json("home/.copilot/providers.json");
    Json const cline = read_json("home/.cline/data/settings/providers.json");
    Json const openclaude = read_json("home/.openclaude.json");
    if (c.claude_output == nullptr) {
      EXPECT_FALSE(claude["env"].contains("CLAUDE_CODE_MAX_OUTPUT_TOKENS"));
      EXPECT_FALSE(opencode["provider"]["quorix"]["models"]["m"].contains("limit"));
      EXPECT_FALSE(pi.contains("compaction"));
      EXPECT_FALSE(droid["customModels"][0].contains("maxOutputTokens"));
      EXPECT_FALSE(copilot["models"][0].contains("maxOutputTokens"));
      EXPECT_FALSE(cline["providers"]["openai-compatible"]["settings"].contains("maxTokens"));
      EXPECT_FALSE(openclaude["env"].contains("CLAUDE_CODE_OPENAI_MAX_OUTPUT_TOKENS"));
    } else {
      // Environment values are strings, hence the quoted numbers here, while the other agents'
      // files hold plain numbers.
      EXPECT_EQ(claude["env"]["CLAUDE_CODE_MAX_OUTPUT_TOKENS"], c.claude_output);
      EXPECT_EQ(claude["env"]["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], std::to_string(c.c));
      EXPECT_EQ(opencode["provider"]["quorix"]["models"]["m"]["limit"], (Json{{"context", c.c}, {"output", c.output}}));
      // The reserve is the uncapped quarter: for 131072 it is 32768, though 20000 recent tokens
      // are kept and other agents get an output of 8192.
      EXPECT_EQ(pi["compaction"]["modelOverrides"]["quorix/m"],
                (Json{{"reserveTokens", c.c / 4}, {"keepRecentTokens", c.pi_keep}}));
      EXPECT_EQ(droid["customModels"][0]["maxOutputTokens"], c.output);
      // What is left for input once the output is set aside: 131072 - 8192 = 122880. The prompt
      // limit for copilot is worked out the same way.
      EXPECT_EQ(droid["customModels"][0]["maxContextLimit"], c.c - c.output);
      EXPECT_EQ(copilot["models"][0]["maxPromptTokens"], c.c - c.output);
      EXPECT_EQ(cline["providers"]["openai-compatible"]["settings"]["maxTokens"], c.output);
      // The variable's value is itself JSON text keyed by model, such as {"m":8192}, so it is
      // compared as a string.
      EXPECT_EQ(openclaude["env"]["CLAUDE_CODE_OPENAI_MAX_OUTPUT_TOKENS"], "{\"m\":" + std::to_string(c.output) + "}");
    }
  }
}

TEST_F(AgentsHost, UserEditsSurviveDisconnect) {
  ASSERT_FALSE(configure("configure_claude_code", {{"apiUrl", "http://127.0.0.1:1337"}, {"model", "m"}}).is_error());
  Json claude = read_json("home/.claude/settings.json");
  // The user points the agent elsewhere after connecting. A disconnect removes values that are
  // still as they were written, so this changed address has to stay while the rest of env goes.
  claude["env"]["ANTHROPIC_BASE_URL"] = "https://api.example.com";
  write_text(tmp / "home/.claude/settings.json", claude.dump(2) + "\n");
  ASSERT_FALSE(disconnect("claude-code").is_error());
  EXPECT_EQ(read_json("home/.claude/settings.json")["env"], (Json{{"ANTHROPIC_BASE_URL", "https://api.example.com"}}));
  // The backup goes although part of the settings stayed; a later connect would otherwise find a
  // record of a connection that has ended.
  EXPECT_FALSE(fs::exists(tmp / "home/.claude/settings.json.quorix-chat-backup.json"));

  ASSERT_FALSE(configure("configure_kilo", {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m"}}).is_error());
  Json kilo = read_json("config/kilo/kilo.jsonc");
  // One changed field makes the provider entry the user's, so the entry stays. The top-level model
  // was not edited and is removed: the decision is taken per value, not for the file as a whole.
  kilo["provider"]["quorix"]["name"] = "Renamed";
  write_text(tmp / "config/kilo/kilo.jsonc", kilo.dump(2));
  ASSERT_FALSE(disconnect("kilo").is_error());
  Json const after = read_json("config/kilo/kilo.jsonc");
  EXPECT_EQ(after["provider"]["quorix"]["name"], "Renamed");
  EXPECT_FALSE(after.contains("model"));
}

TEST_F(AgentsHost, CopilotDuplicatesAndAStringProviders) {
  // Two entries of ours in each list, with the user's entries between and around them, to show
  // which position is reused and that the surplus goes.
  write_text(
      tmp / "home/.copilot/providers.json",
      pretty(R"({"models":[{"id":"a","provider":"x"},{"id":"b","provider":"x"},{"id":"old","provider":"quorix-chat"},)"
             R"({"id":"c","provider":"x"},{"id":"old2","provider":"quorix-chat"}],)"
             R"("providers":[{"name":"quorix-chat","n":1},{"name":"x"},{"name":"quorix-chat","n":2}]})"));
  ASSERT_FALSE(configure("configure_copilot", {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m"}}).is_error());
  Json const doc = read_json("home/.copilot/providers.json");
  ASSERT_EQ(doc["providers"].size(), 2u);
  EXPECT_EQ(doc["providers"][0]["name"], "quorix-chat");
  EXPECT_FALSE(doc["providers"][0].contains("apiKey"));  // no default key
  EXPECT_EQ(doc["providers"][1]["name"], "x");
  // Five models become four: the new one takes the place of the first old entry, the second old
  // one is dropped, and the user's a, b and c keep their order, giving a, b, m, c.
  ASSERT_EQ(doc["models"].size(), 4u);
  EXPECT_EQ(doc["models"][2]["id"], "m");

  // Valid JSON of the wrong type. The command has to refuse before it writes, since putting a list
  // there would destroy the user's value.
  std::string const text = pretty(R"({"providers":"a string"})");
  write_text(tmp / "home/.copilot/providers.json", text);
  auto const answer = configure("configure_copilot", {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m"}});
  ASSERT_TRUE(answer.is_error());
  EXPECT_EQ(answer.error_message(), "`providers` in " + (tmp / "home/.copilot/providers.json").string() +
                                        " is not a list. Fix or remove it and try again.");
  EXPECT_EQ(read_text(tmp / "home/.copilot/providers.json"), text);
}

TEST_F(AgentsHost, ClineLoginGetsAnArgvAndAFailedLoginKeepsNoBackup) {
  // The model name contains a space and must still arrive as one argument, on one line of the log.
  // The empty key is sent as "local", so --apikey has a value to go with it.
  ASSERT_FALSE(configure("configure_cline", {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m x"}, {"apiKey", ""}})
                   .is_error());
  EXPECT_EQ(
      read_text(tmp / "cline-argv"),
      "auth\n--provider\nopenai-compatible\n--apikey\nlocal\n--modelid\nm x\n--baseurl\nhttp://127.0.0.1:1337/v1\n");
  ASSERT_FALSE(disconnect("cline").is_error());
  // No such file existed before connecting, so giving back the earlier state means deleting the
  // one the login wrote.
  EXPECT_FALSE(fs::exists(tmp / "home/.cline/data/settings/providers.json"));

  // The fake now prints the byte \377, which is not valid UTF-8, and exits with 3. The message has
  // to carry U+FFFD in its place and lose the final newline.
  env.set("CLINE_FAKE_FAIL", "1");
  auto const answer = configure("configure_cline", {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m"}});
  ASSERT_TRUE(answer.is_error());
  EXPECT_EQ(answer.error_message(), "`cline auth` failed: bad \xEF\xBF\xBD key");
  // A failed login changed nothing that would need undoing, so no backup may stay behind.
  EXPECT_FALSE(fs::exists(tmp / "home/.cline/data/settings/providers.json.quorix-chat-backup.json"));

  // With no `cline` to be found the process cannot start at all, which has its own message, apart
  // from that of a login that ran and failed.
  env.set("PATH", "/nonexistent");
  auto const missing = configure("configure_cline", {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m"}});
  ASSERT_TRUE(missing.is_error());
  EXPECT_TRUE(missing.error_message().starts_with("Failed to spawn 'cline': ")) << missing.error_message();
}

TEST_F(AgentsHost, LegacyShellBlocksAreRemoved) {
  std::string const marker = "# Velmo Local API Server - Claude Code Config\n";
  // A complete block: the same marker line opens and closes it. Both markers and the lines between
  // go, and the file is reached through a link that must remain a link.
  write_text(tmp / "dotfiles/bashrc", "alias a=b\n" + marker + "export ANTHROPIC_BASE_URL=x\n" + marker + "tail\n");
  fs::create_symlink(tmp / "dotfiles/bashrc", tmp / "home/.bashrc");
  // One marker without its partner. Where the block ends is unknown, so removing anything could
  // take the user's y=2 with it; the file stays as it is.
  std::string const half = "x=1\n" + marker + "y=2\n";
  write_text(tmp / "home/.zshrc", half);
  std::string const copilot = "# Quorix Chat - Copilot CLI Config\n";
  // Line endings are mixed and a blank line sits inside the block; it is still recognised, and the
  // lines outside keep their \r\n.
  write_text(
      tmp / "home/.bash_profile",
      "before\r\n" + copilot + "export COPILOT_MODEL=m\r\n\nexport COPILOT_OFFLINE=true\n" + copilot + "after\r\n");
  // Both markers are there, but the line between them is not an export, so the whole block is
  // taken as the user's and stays.
  std::string const foreign = "a\n" + copilot + "echo hi\n" + copilot;
  write_text(tmp / "home/.zshenv", foreign);
  ASSERT_FALSE(configure("configure_claude_code", {{"apiUrl", "http://127.0.0.1:1337"}}).is_error());
  ASSERT_FALSE(configure("configure_copilot", {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m"}}).is_error());
  EXPECT_TRUE(fs::is_symlink(tmp / "home/.bashrc"));
  EXPECT_EQ(read_text(tmp / "dotfiles/bashrc"), "alias a=b\ntail\n");
  EXPECT_EQ(read_text(tmp / "home/.zshrc"), half);
  EXPECT_EQ(read_text(tmp / "home/.bash_profile"), "before\r\nafter\r\n");
  EXPECT_EQ(read_text(tmp / "home/.zshenv"), foreign);
}

TEST_F(AgentsHost, LegacyUserVariablesOfOursAreRemoved) {
  fs::path const conf = tmp / "config/environment.d/60-quorix-chat.conf";
  // Here the lines are judged by their values. The two ANTHROPIC ones hold a local address and the
  // token "quorix", so they go; KEEP shows that other lines stay in place.
  write_text(conf,
             "ANTHROPIC_BASE_URL=http://localhost:1337\nANTHROPIC_AUTH_TOKEN=quorix\nKEEP=1\n"
             "COPILOT_PROVIDER_BASE_URL=http://192.168.1.4:1337/v1\nCOPILOT_PROVIDER_TYPE=openai\n"
             "COPILOT_OFFLINE=TRUE\n");
  ASSERT_FALSE(configure("configure_claude_code", {{"apiUrl", "http://127.0.0.1:1337"}}).is_error());
  ASSERT_FALSE(configure("configure_copilot", {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "m"}}).is_error());
  // COPILOT_OFFLINE in capitals: the Copilot variables are not ours.
  EXPECT_EQ(read_text(conf),
            "KEEP=1\nCOPILOT_PROVIDER_BASE_URL=http://192.168.1.4:1337/"
            "v1\nCOPILOT_PROVIDER_TYPE=openai\nCOPILOT_OFFLINE=TRUE\n");
  // The same lines with "true" in small letters now match as a group, and all three go, even
  // though the address is one on the local network and not the loopback one.
  write_text(
      conf,
      "COPILOT_PROVIDER_BASE_URL=http://192.168.1.4:1337/v1\nCOPILOT_PROVIDER_TYPE=openai\nCOPILOT_OFFLINE=true\n");
  env.set("COPILOT_OFFLINE", "true");
  ASSERT_FALSE(disconnect("copilot").is_error());
  EXPECT_EQ(read_text(conf), "");
}

TEST_F(AgentsHost, BadInputGetsTheTextsAndLosesNothing) {
  // Cut off in the middle and holding a key: the error may say where parsing stopped but must not
  // quote the text, or the key would end up in a message.
  std::string const broken = "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"sk-secret\"";
  write_text(tmp / "home/.claude/settings.json", broken);
  auto const answer = configure("configure_claude_code", {{"apiUrl", "http://127.0.0.1:1337"}});
  ASSERT_TRUE(answer.is_error());
  EXPECT_TRUE(answer.error_message().ends_with(". Fix or remove the file and try again.")) << answer.error_message();
  EXPECT_EQ(answer.error_message().find("sk-secret"), std::string::npos);
  EXPECT_EQ(read_text(tmp / "home/.claude/settings.json"), broken);
  // Exactly one entry in the folder: neither a backup nor a temporary file was left by the refused
  // connect.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "home/.claude"), fs::directory_iterator()), 1);

  // This parses without error but is a list, so it gets a different text from that of a broken
  // file.
  write_text(tmp / "home/.factory/settings.json", "[1]");
  EXPECT_EQ(
      configure("configure_droid", {{"apiUrl", "u"}, {"model", "m"}}).error_message(),
      (tmp / "home/.factory/settings.json").string() + " is not a JSON object. Fix or remove the file and try again.");
  // Unquoted keys are accepted, so the error is the missing value: counting from 1, the closing
  // brace is the sixth character.
  write_text(tmp / "config/mimocode/mimocode.json", "{ a: }");
  EXPECT_EQ(configure("configure_mimo", {{"apiUrl", "u"}, {"model", "m"}}).error_message(),
            "Could not parse " + (tmp / "config/mimocode/mimocode.json").string() +
                ": unexpected character at line 1 column 6. Fix the reported location and try again.");
  // Agent ids are matched with case, so a near miss is reported as unknown and not mapped to
  // claude-code.
  EXPECT_EQ(disconnect("Claude-Code").error_message(), "Unknown agent: Claude-Code");
}

TEST_F(AgentsHost, TheServersAddressComesFromItsStateFile) {
  // Settings of a connection made without a backup are recognised by the server's address.
  std::string const settings = pretty(
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"quorix","ANTHROPIC_BASE_URL":"http://LOCALHOST.:8123","ANTHROPIC_MODEL":"m","KEEP":"1"},"model":"m"})");
  // Written directly, not by a connect, so there is no backup and the values themselves have to
  // show whose they are.
  write_text(tmp / "home/.claude/settings.json", settings);
  ASSERT_FALSE(disconnect("claude-code").is_error());
  EXPECT_EQ(read_text(tmp / "home/.claude/settings.json"), settings);  // port 1337 is assumed: not ours

  write_text(tmp / "profile/data/local-api-server.json",
             R"({"running":true,"host":"0.0.0.0","port":8123,"prefix":"/v1","requires_api_key":false,"pid":1})");
  ASSERT_FALSE(disconnect("claude-code").is_error());
  // The three ANTHROPIC variables and the top-level model go together; KEEP stays, and env with
  // it.
  EXPECT_EQ(read_json("home/.claude/settings.json"), Json::parse(R"({"env":{"KEEP":"1"}})"));
}

}  // namespace
}  // namespace qc::agents
