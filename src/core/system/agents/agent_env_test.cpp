/*
 * Checks how agent environment code expands references, merges search paths, stores user variables
 * and edits the managed block of a .env file. The text functions are called directly, while the
 * AgentEnvTest cases build an AgentEnvironment over a FakeEnvironment and a temporary folder.
 * Steps inside those cases build on each other: a value stored early decides what a later read
 * returns.
 */
#include "core/system/agents/agent_env.h"

#include "core/system/agents/env_block.h"
#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The lambda owns the map, so the lookup stays valid after the argument is gone. The map has no
// transparent comparator, so the name is copied into a std::string for find.
NameLookup lookup_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// expand_stored_value gives column a and expand_percent_vars column b. In %%HOME% both keep the
// first percent sign and expand the rest. In %NOPE%HOME% rule A copies %NOPE% whole and has only
// HOME% left, while rule B copies one percent sign, reads on and still meets %HOME%.
TEST(PercentRulesTest, RulesAAndB) {
  auto const lookup = lookup_of({{"HOME", "/h"}, {"A%B", "x"}});
  struct Case {
    char const* text;
    char const* a;
    char const* b;
  };
  Case const cases[] = {
      {"%HOME%/bin", "/h/bin", "/h/bin"},
      {"%NOPE%/bin", "%NOPE%/bin", "%NOPE%/bin"},
      {"50%", "50%", "50%"},
      {"%%HOME%", "%/h", "%/h"},
      // Rule A skips past an unknown reference; rule B re-reads from the next character.
      {"%NOPE%HOME%", "%NOPE%HOME%", "%NOPE/h"},
      {"%%", "%%", "%%"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_stored_value(c.text, lookup), c.a);
    EXPECT_EQ(expand_percent_vars(c.text, lookup), c.b);
  }
}

// Entries are trimmed, empty ones dropped, and the comparison is case-sensitive: /opt/tools stays
// beside /opt/Tools, but the second /opt/Tools and the second /usr/bin go. When no entry is left
// the result is nothing rather than an empty string.
TEST(SearchPathTest, MergeIsExactAndKeepsFirstSpelling) {
  EXPECT_EQ(merge_search_path({"/usr/bin:/opt/Tools", " /opt/tools : /opt/Tools ", std::nullopt, "::/usr/bin:/x"}),
            std::optional<std::string>("/usr/bin:/opt/Tools:/opt/tools:/x"));
  EXPECT_FALSE(merge_search_path({std::nullopt, "", " : "}));
}

class AgentEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.set("HOME", (m_tmp.path() / "home").string())
        .set("XDG_CONFIG_HOME", (m_tmp.path() / "config").string())
        .set("PATH", "/usr/bin:/bin");
    // m_settings holds a pointer to m_env, so m_env is declared before it and destroyed after it.
    m_settings.environment = &m_env;
  }
  TempDir m_tmp;
  platform::FakeEnvironment m_env;
  app::SettingsContext m_settings;
};

TEST_F(AgentEnvTest, HomeAndTildes) {
  AgentEnvironment env(m_settings, m_tmp.path() / "etc-environment");
  fs::path const home = m_tmp.path() / "home";
  EXPECT_EQ(user_home_dir(env).value(), home);
  EXPECT_EQ(expand_home("~", home), home);
  EXPECT_EQ(expand_home("~/x", home), home / "x");
  EXPECT_EQ(expand_home("~\\x", home), home / "x");
  EXPECT_EQ(expand_home("rel", home), fs::path("rel"));
  EXPECT_EQ(expand_home_absolute(home, " ~/x "), home / "x");
  EXPECT_FALSE(expand_home_absolute(home, "relative/dir"));
  EXPECT_FALSE(expand_home_absolute(home, "  "));
  EXPECT_EQ(expand_home_absolute(home, "/abs"), fs::path("/abs"));
  m_env.unset("HOME");
  EXPECT_EQ(user_home_dir(env).error(), "environment variable not found");
  // The byte FF cannot occur in UTF-8; the message shows it as U+FFFD, which is EF BF BD in UTF-8.
  m_env.set("HOME", "/h\xff");
  EXPECT_EQ(user_home_dir(env).error(), "environment variable was not valid unicode: \"/h\xEF\xBF\xBD\"");
}

TEST_F(AgentEnvTest, UserVariablesComeFromTheStoreThenTheProcess) {
  AgentEnvironment env(m_settings, m_tmp.path() / "etc-environment");
  m_env.set("CLINE_DIR", " /from/process ");
  EXPECT_EQ(read_user_env_var(env, "CLINE_DIR"), std::optional<std::string>("/from/process"));
  ASSERT_TRUE(env.store().set_user("CLINE_DIR", "%HOME%/cline"));
  EXPECT_EQ(read_user_env_var(env, "CLINE_DIR"), (m_tmp.path() / "home/cline").string());
  fs::path const ours = m_tmp.path() / "config/environment.d/60-quorix-chat.conf";
  EXPECT_EQ(mode_of(ours), 0600u);
  // A blank stored value falls back to the process.
  ASSERT_TRUE(env.store().set_user("CLINE_DIR", "  "));
  EXPECT_EQ(read_user_env_var(env, "CLINE_DIR"), std::optional<std::string>("/from/process"));
  // Files are read in name order; ours comes after 50-*.conf.
  write_text(m_tmp.path() / "config/environment.d/50-user.conf", "# mine\nexport A='one two'\nB=\"q\\\"x\"\n");
  // The parser drops the comment, the export word and the quotes around a value, and inside double
  // quotes a backslash keeps the next quote as text.
  EXPECT_EQ(env.store().read(platform::EnvScope::User, "A").value(), std::optional<std::string>("one two"));
  EXPECT_EQ(env.store().read(platform::EnvScope::User, "B").value(), std::optional<std::string>("q\"x"));
  ASSERT_TRUE(env.store().set_user("A", "a b$c"));
  EXPECT_EQ(env.store().read(platform::EnvScope::User, "A").value(), std::optional<std::string>("a b$c"));
  // Removal edits only our file.
  EXPECT_TRUE(env.store().remove_user("A").value());
  EXPECT_EQ(env.store().read(platform::EnvScope::User, "A").value(), std::optional<std::string>("one two"));
  EXPECT_FALSE(env.store().remove_user("A").value());
  EXPECT_FALSE(env.store().set_user("BAD", "line\nbreak"));
}

TEST_F(AgentEnvTest, AgentSearchPathAndChildEnvironment) {
  write_text(m_tmp.path() / "etc-environment", "PATH=\"/usr/local/bin:/usr/bin\"\n");
  AgentEnvironment env(m_settings, m_tmp.path() / "etc-environment");
  ASSERT_TRUE(env.store().set_user("PATH", "/home/bin:/usr/bin"));
  std::string const local = (m_tmp.path() / "home/.local/bin").string();
  // The order is the machine file, the stored user PATH, .local/bin under home, then the process
  // PATH. Each source adds only what is new: /usr/bin is already present, so the process PATH
  // contributes just /bin.
  EXPECT_EQ(agent_search_path(env), "/usr/local/bin:/usr/bin:/home/bin:" + local + ":/bin");
  utils::SpawnOptions options;
  set_agent_path_env(env, options);
  EXPECT_TRUE(options.clear_env);
  EXPECT_EQ(std::count_if(options.env.begin(), options.env.end(), [](auto const& kv) { return kv.first == "PATH"; }),
            1);
  env.process().remove("XDG_CONFIG_HOME");
  utils::SpawnOptions after;
  set_agent_path_env(env, after);
  EXPECT_TRUE(
      std::none_of(after.env.begin(), after.env.end(), [](auto const& kv) { return kv.first == "XDG_CONFIG_HOME"; }));
  EXPECT_FALSE(env.process().get("XDG_CONFIG_HOME"));
  // Without any source the child inherits the program's PATH.
  m_env.unset("HOME");
  platform::FakeEnvironment bare;
  bare.set("PATH", "/only");
  app::SettingsContext s;
  s.environment = &bare;
  AgentEnvironment none(s, m_tmp.path() / "missing");
  EXPECT_FALSE(agent_search_path(none));
  utils::SpawnOptions inherit;
  set_agent_path_env(none, inherit);
  EXPECT_EQ(inherit.env, (std::vector<std::pair<std::string, std::string>>{{"PATH", "/only"}}));
}

TEST(EnvBlockTest, EdgeList) {
  std::pair<std::string, std::string> const entry{"KEY", "v1"};
  std::string const block = "# >>> Quorix Chat (managed) >>>\nKEY=v1\n# <<< Quorix Chat (managed) <<<\n";
  EXPECT_EQ(managed_block_text("", entry), block);
  EXPECT_EQ(managed_block_text("USER=1", entry), "USER=1\n\n" + block);
  EXPECT_EQ(managed_block_text(block, std::nullopt), "");
  // Removal takes the separating blank line and the trailing ones along, so a file that gained a
  // block and lost it again ends with A=1 and a single newline.
  EXPECT_EQ(managed_block_text("A=1\n\n" + block + "\n\n", std::nullopt), "A=1\n");
  EXPECT_EQ(managed_block_text("A=1\n\n" + block, std::pair<std::string, std::string>{"KEY", "v2"}),
            "A=1\n\n# >>> Quorix Chat (managed) >>>\nKEY=v2\n# <<< Quorix Chat (managed) <<<\n");
  std::string const reversed = "# <<< Quorix Chat (managed) <<<\n# >>> Quorix Chat (managed) >>>\n";
  // An end marker ahead of a start marker does not count as a block: both lines stay as user text
  // and a new block is appended after them.
  EXPECT_EQ(managed_block_text(reversed, entry), reversed + "\n" + block);

  TempDir tmp;
  fs::path const env = tmp.path() / "sub" / ".env";
  EXPECT_TRUE(write_env_managed_block(env, std::nullopt));
  EXPECT_FALSE(fs::exists(env));
  ASSERT_TRUE(write_env_managed_block(env, entry));
  EXPECT_EQ(read_text(env), block);
  EXPECT_EQ(mode_of(env), 0600u);
  // The last value is a and b with U+00A0 between them. Its literal is split because b is a hex
  // digit and would otherwise be read as part of the escape.
  for (auto const* bad : {"a b", "a#b", "a\"b", "a'b", "a\nb",
                          "a\xC2\xA0"
                          "b"}) {
    SCOPED_TRACE(bad);
    auto r = write_env_managed_block(env, std::pair<std::string, std::string>{"KEY", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "KEY contains characters that cannot be stored in a .env file");
  }
  EXPECT_EQ(read_text(env), block);
}

}  // namespace
}  // namespace qc::agents
