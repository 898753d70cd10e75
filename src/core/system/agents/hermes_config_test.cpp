/*
 * Tests the Hermes edits at two levels. The HermesText tests run the pure text functions: they
 * configure, compare with the exact expected text, then undo and expect the user's text back. The
 * HermesFiles tests run the same round trip on a temporary home, with links, file modes, profile
 * folders and damaged records. The expected texts are put together from three shared blocks, which
 * match the fixed connection values built by values().
 */
#include "core/system/agents/hermes_config.h"

#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

HermesValues values(std::string model = "m") {
  return HermesValues{"http://127.0.0.1:1337/v1", std::move(model), "quorix", 65536};
}

// The model section expected for model "m". The key is quoted while the other values are plain,
// and the comparisons are exact, so quotes and indentation count.
std::string const kOurs =
    "model:\n  default: m\n  provider: custom\n  base_url: http://127.0.0.1:1337/v1\n  api_key: \"quorix\"\n"
    "  context_length: 65536\n";
// The provider entry, including its list heading. A case with a list of its own cuts off that
// first line.
std::string const kEntry =
    "custom_providers:\n- name: quorix-chat\n  base_url: http://127.0.0.1:1337/v1\n  api_key: \"quorix\"\n"
    "  model: m\n  models:\n    m:\n      context_length: 65536\n";
std::string const kTimeout = "providers:\n  custom:\n    request_timeout_seconds: 180\n";

TEST(HermesText, GoldenBeforeAfterUndo) {
  struct Case {
    char const* name;
    std::string before;
    std::string after;
    std::vector<std::string> created;
  };
  // "created" names only what was missing before, and that decides what the undo may delete. An
  // existing "custom_providers: []" is not listed, so it comes back as an empty list. "providers:
  // {}" was there but had to be opened up, and the mark "providers:{}" lets the undo restore the
  // inline form. In "commented default" the user's four-space indentation is kept. In "foreign
  // entries" only the double-quoted "quorix-chat" entry is taken as ours and replaced; the
  // single-quoted one stays.
  Case const cases[] = {
      {"empty",
       "",
       kOurs + kEntry + kTimeout,
       {"custom_providers", "providers", "providers.custom", "providers.custom.request_timeout_seconds"}},
      {"empty list",
       "custom_providers: []\n",
       kEntry + kOurs + kTimeout,
       {"providers", "providers.custom", "providers.custom.request_timeout_seconds"}},
      {"inline model",
       "model: llama3  # mine\n# note\nproviders: {}\n",
       "model:\n  default: m\n  provider: custom\n  base_url: http://127.0.0.1:1337/v1\n  api_key: \"quorix\"\n"
       "  context_length: 65536\n# note\nproviders:\n  custom:\n    request_timeout_seconds: 180\n" +
           kEntry,
       {"custom_providers", "providers.custom", "providers.custom.request_timeout_seconds", "providers:{}"}},
      {"commented default",
       "model:\n    default: foo  # pick\n    provider: openrouter\n    extra:\n      - a\n# end\ntail: 1\n",
       "model:\n    base_url: http://127.0.0.1:1337/v1\n    api_key: \"quorix\"\n    context_length: 65536\n"
       "    default: m\n    provider: custom\n    extra:\n      - a\n# end\ntail: 1\n" +
           kEntry + kTimeout,
       {"custom_providers", "providers", "providers.custom", "providers.custom.request_timeout_seconds"}},
      {"foreign entries",
       "custom_providers:\n- name: mine\n  base_url: http://x\n- name: 'quorix-chat'\n  base_url: http://y\n"
       "- name: \"quorix-chat\"\n  base_url: old\n\nproviders:\n  custom:\n    other: 1\n  openai:\n    x: 2\n",
       "custom_providers:\n- name: mine\n  base_url: http://x\n- name: 'quorix-chat'\n  base_url: http://y\n" +
           kEntry.substr(kEntry.find('\n') + 1) +
           "\nproviders:\n  custom:\n    request_timeout_seconds: 180\n    other: 1\n  openai:\n    x: 2\n" + kOurs,
       {"providers.custom.request_timeout_seconds"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    HermesEdit const edit = hermes_configure_text(c.before, values(), std::nullopt);
    EXPECT_EQ(edit.text, c.after);
    EXPECT_EQ(edit.backup.created, c.created);
    std::string const undone = hermes_undo_text(edit.text, edit.backup);
    // The only case without an exact round trip, as the old entry with base_url "old" was replaced
    // and is not restored.
    if (std::string(c.name) == "foreign entries") {
      // The entry that was ours before goes; everything else comes back.
      EXPECT_EQ(undone,
                "custom_providers:\n- name: mine\n  base_url: http://x\n- name: 'quorix-chat'\n  base_url: http://y\n"
                "\nproviders:\n  custom:\n    other: 1\n  openai:\n    x: 2\n");
    } else {
      EXPECT_EQ(undone, c.before);
    }
    // A second connection keeps the first record's lines and header.
    HermesEdit const again = hermes_configure_text(edit.text, values("n"), edit.backup);
    EXPECT_EQ(again.backup.header, edit.backup.header);
    // The second connection starts from text that already holds our values. Had it recorded those
    // as "before", a later undo would bring back our lines instead of the user's.
    for (auto const& [key, rec] : edit.backup.keys) EXPECT_EQ(again.backup.keys.at(key).before, rec.before) << key;
  }
}

TEST(HermesText, ValuesThatWouldBreakTheYamlAreQuoted) {
  // Names that plain YAML could misread: ": " starts a mapping, " #" a comment, "- " a list item,
  // and a line feed would split the line.
  for (std::string const model : {"a: b #c", "two\nlines", "x # y", "- dash", "123", "true", "plain-model_1.5"}) {
    SCOPED_TRACE(model);
    HermesValues v = values(model);
    v.api_url = "http://h:1/v1?q=a: b";
    HermesEdit const edit = hermes_configure_text("other: 1\n", v, std::nullopt);
    YAML::Node const doc = YAML::Load(edit.text);
    EXPECT_EQ(doc["model"]["default"].as<std::string>(), model);
    EXPECT_EQ(doc["model"]["base_url"].as<std::string>(), v.api_url);
    // Exactly our five keys: a badly quoted value could have spilled over into an extra one.
    EXPECT_EQ(doc["model"].size(), 5u);
    EXPECT_EQ(doc["custom_providers"][0]["model"].as<std::string>(), model);
    EXPECT_EQ(doc["custom_providers"][0]["models"][model]["context_length"].as<int>(), 65536);
    EXPECT_EQ(doc["other"].as<int>(), 1);
    EXPECT_EQ(hermes_undo_text(edit.text, edit.backup), "other: 1\n");
  }
  // A colon with no space after it is harmless in YAML, so common model names and URLs stay
  // unquoted.
  EXPECT_EQ(hermes_scalar("qwen3:8b"), "qwen3:8b");
  EXPECT_EQ(hermes_scalar("http://127.0.0.1:1337/v1"), "http://127.0.0.1:1337/v1");
}

TEST(HermesText, UserChangesWin) {
  HermesEdit const edit = hermes_configure_text("model:\n  default: foo\n", values(), std::nullopt);
  std::string changed = edit.text;
  // The length 10 covers "default: m" and the 28 below covers "request_timeout_seconds: 180", so
  // each value is swapped in place.
  changed.replace(changed.find("default: m"), 10, "default: mine");
  changed.replace(changed.find("request_timeout_seconds: 180"), 28, "request_timeout_seconds: 300");
  std::string const undone = hermes_undo_text(changed, edit.backup);
  // The edited default stays and the recorded "foo" is not put back. The changed timeout keeps its
  // parent keys alive, although we created them. Our untouched lines all go.
  EXPECT_EQ(undone, "model:\n  default: mine\nproviders:\n  custom:\n    request_timeout_seconds: 300\n");
}

TEST(HermesText, EnvLinesAndTheUsersLineFeed) {
  struct Case {
    std::string before;
    std::string after;
  };
  // "A=1" with and without its line feed gives the same new text, so the undo can tell them apart
  // only by what is in "created".
  Case const cases[] = {
      {"A=1\n", "A=1\nNO_PROXY=localhost,127.0.0.1,0.0.0.0\nexport no_proxy=localhost,127.0.0.1,0.0.0.0"},
      {"A=1", "A=1\nNO_PROXY=localhost,127.0.0.1,0.0.0.0\nexport no_proxy=localhost,127.0.0.1,0.0.0.0"},
      {"", "\nNO_PROXY=localhost,127.0.0.1,0.0.0.0\nexport no_proxy=localhost,127.0.0.1,0.0.0.0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.before);
    auto edit = hermes_env_add(c.before);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->text, c.after);
    EXPECT_EQ(hermes_env_undo(edit->text, edit->created), c.before);
    // A line feed added at the end later, as an editor might do, must not change the result.
    EXPECT_EQ(hermes_env_undo(edit->text + "\n", edit->created), c.before);
  }
  // A no_proxy line of the user's own means no edit at all.
  EXPECT_FALSE(hermes_env_add("x=1\nno_proxy=a\n"));
  // Lines moved elsewhere are removed one by one; the user's lines stay.
  EXPECT_EQ(
      hermes_env_undo("NO_PROXY=localhost,127.0.0.1,0.0.0.0\nB=2\nexport no_proxy=localhost,127.0.0.1,0.0.0.0\r\n",
                      {"env.no_proxy"}),
      "B=2\n");
}

TEST(HermesText, WithoutARecordOnlyOurBlockGoes) {
  // The provider "custom:quorix-chat" marks the section as ours even without a record. The api_key
  // line stays here, while default, provider and base_url go.
  std::string const text =
      "model:\n  default: m\n  provider: custom:quorix-chat\n  base_url: u\n  api_key: \"k\"\n" + kEntry;
  // Without a record the emptied list stays, as the key was there.
  EXPECT_EQ(hermes_undo_text(text, std::nullopt), "model:\n  api_key: \"k\"\ncustom_providers: []\n");
  // Another provider means that the section is not ours, so the text must come back unchanged.
  std::string const foreign = "model:\n  default: m\n  provider: openrouter\n";
  EXPECT_EQ(hermes_undo_text(foreign, std::nullopt), foreign);
}

struct HermesFiles : ::testing::Test {
  testing::AgentHome h;
  fs::path dir() const { return h.home() / ".hermes"; }
  // The last value is 0, yet the test below expects 65536 in the file.
  ConfigureArgs args() const { return {"http://127.0.0.1:1337/v1", std::string("m"), std::string("sk-1"), 0u}; }
};

TEST_F(HermesFiles, ConfigureAndUndoKeepModesAndLinks) {
  fs::create_directories(dir());
  // config.yaml is a link to a file with mode 0640, while .env is a plain file with 0600. Writing
  // must keep the link and both modes.
  write_text(h.tmp.path() / "dotfiles/config.yaml", "theme: dark\n", 0640);
  fs::create_symlink(h.tmp.path() / "dotfiles/config.yaml", dir() / "config.yaml");
  write_text(dir() / ".env", "A=1\n", 0600);
  ASSERT_TRUE(configure_hermes_agent(*h.env, args()));
  EXPECT_TRUE(fs::is_symlink(dir() / "config.yaml"));
  EXPECT_EQ(testing::mode_of(h.tmp.path() / "dotfiles/config.yaml"), 0640u);
  EXPECT_NE(read_text(dir() / "config.yaml").find("api_key: \"sk-1\""), std::string::npos);
  EXPECT_NE(read_text(dir() / "config.yaml").find("context_length: 65536"), std::string::npos);
  EXPECT_EQ(testing::mode_of(dir() / ".env"), 0600u);
  // The record holds the API key as well, so only the owner may read it.
  EXPECT_EQ(testing::mode_of(dir() / "config.yaml.quorix-chat-backup.json"), 0600u);
  auto const backup = read_hermes_backup(dir() / "config.yaml");
  ASSERT_TRUE(backup);
  // Recorded just as it stands in the file, quotes included.
  EXPECT_EQ(backup->keys.at("api_key").ours, "\"sk-1\"");
  ASSERT_TRUE(clear_hermes_agent_config(*h.env));
  EXPECT_EQ(read_text(dir() / "config.yaml"), "theme: dark\n");
  EXPECT_EQ(read_text(dir() / ".env"), "A=1\n");
  EXPECT_FALSE(fs::exists(dir() / "config.yaml.quorix-chat-backup.json"));
}

TEST_F(HermesFiles, ProfileFolders) {
  EXPECT_EQ(hermes_config_dir(*h.env).value(), dir());
  fs::create_directories(dir() / "profiles" / "work");
  // The byte order mark and the spaces around the name must be dropped, or no folder would match.
  write_text(dir() / "active_profile", "\xEF\xBB\xBF work \n");
  EXPECT_EQ(hermes_config_dir(*h.env).value(), dir() / "profiles" / "work");
  write_text(dir() / "active_profile", "default");
  EXPECT_EQ(hermes_config_dir(*h.env).value(), dir());

  h.fake.set("HERMES_HOME", "%USERPROFILE%/h").set("USERPROFILE", h.home().string());
  h.reset();
  EXPECT_EQ(hermes_config_dir(*h.env).value(), h.home() / "h");
  // An unknown reference stays in the path as text. Its parent folder is called "profiles", so the
  // path is returned as it is, without having to exist.
  h.fake.set("HERMES_HOME", "${NOPE}/x/profiles/p");
  h.reset();
  EXPECT_EQ(hermes_config_dir(*h.env).value(), fs::path("${NOPE}/x/profiles/p"));
  // Covers all three forms in one string. The "$" before the space has no name and "%%" has an
  // empty one, so both stay.
  EXPECT_EQ(expand_hermes_home("$A-${B}%C%$ %%",
                               [](std::string_view n) -> std::optional<std::string> {
                                 if (n == "A" || n == "B" || n == "C") return std::string("<") + std::string(n) + ">";
                                 return std::nullopt;
                               }),
            "<A>-<B><C>$ %%");
}

TEST_F(HermesFiles, AnUnreadableRecordIsNone) {
  // "created" must be a list, and in the second record "ours" must be a string. Either mistake
  // rejects the whole record.
  write_text(dir() / "config.yaml.quorix-chat-backup.json", R"({"created": "x", "model": {}})");
  EXPECT_FALSE(read_hermes_backup(dir() / "config.yaml"));
  write_text(dir() / "config.yaml.quorix-chat-backup.json",
             R"({"created": [], "model": {"keys": {"default": {"ours": 1}}}})");
  EXPECT_FALSE(read_hermes_backup(dir() / "config.yaml"));
}

}  // namespace
}  // namespace qc::agents
