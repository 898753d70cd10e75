/*
 * Checks the parts of the installer that give an answer from plain values: the install table,
 * settings read from a fake environment, version parsing with the rules built on it,
 * network-failure markers and the event sink. None of the tests calls install_agent or
 * run_installer, so no installer is started from here. Most tests walk a small table of inputs, so
 * a new agent id or version rule is covered by adding a row.
 */
#include "core/system/agents/agent_install.h"

#include "platform/known_folders/environment.h"

#include <gtest/gtest.h>

namespace qc::agents {
namespace {

// The order of kinds matters as well as their number, because installers are tried in list order.
// For claude-code the vendor script must come first and npm second, so swapping the two fails at
// index 0 even though both are present.
TEST(InstallTableTest, IdsAndShapes) {
  InstallSettings const s = default_install_settings();
  struct Case {
    std::string_view id;
    std::vector<InstallerKind> kinds;
    std::string_view package;  // of the npm installer, when there is one
  };
  Case const cases[] = {
      {"claude-code", {InstallerKind::Script, InstallerKind::Npm}, "@anthropic-ai/claude-code"},
      {"codex", {InstallerKind::Npm}, "@openai/codex"},
      {"openclaw", {InstallerKind::Npm}, "openclaw"},
      {"pi", {InstallerKind::Npm}, "@earendil-works/pi-coding-agent"},
      {"openclaude", {InstallerKind::Npm}, "@gitlawb/openclaude"},
      {"openhands", {InstallerKind::Uv}, ""},
      {"goose", {InstallerKind::Script}, ""},
      {"zed", {InstallerKind::Script}, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.id);
    auto list = installers_for_agent(c.id, s);
    // The ASSERT forms stop the test here, since the lines below dereference the list and index it
    // up to the expected size. An EXPECT would carry on into an error value or past the end.
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), c.kinds.size());
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      AgentInstaller const& inst = (*list)[i];
      EXPECT_EQ(inst.kind, c.kinds[i]);
      EXPECT_FALSE(inst.docs.empty());
      if (inst.kind == InstallerKind::Npm) {
        EXPECT_EQ(inst.package, c.package);
        // The whole argument list is compared, so the table must hold only the bare command. Even
        // claude-code, whose package passes package_scripts_allowed, has no "--allow-scripts"
        // argument at this stage.
        EXPECT_EQ(inst.args, (std::vector<std::string>{"install", "-g", std::string(c.package)}));
        EXPECT_EQ(inst.tool, "npm");
      }
    }
  }
  auto uv = installers_for_agent("openhands", s);
  EXPECT_EQ((*uv)[0].args, (std::vector<std::string>{"tool", "install", "openhands", "--python", "3.12"}));
  auto goose = installers_for_agent("goose", s);
  EXPECT_EQ((*goose)[0].script_env, (std::vector<std::pair<std::string, std::string>>{{"CONFIGURE", "false"}}));
  EXPECT_EQ((*goose)[0].tool, "sh");
}

TEST(InstallTableTest, RefusedIds) {
  InstallSettings s = default_install_settings();
  // Both muse addresses are replaced so that the expected message proves they come from the
  // settings passed in and not from built-in values.
  s.muse_install_script_url = "https://muse.example/install.sh";
  s.muse_product_url = "https://muse.example";
  EXPECT_EQ(installers_for_agent("Codex", s).error(), "Unknown or non-installable agent id: Codex");
  EXPECT_EQ(installers_for_agent("", s).error(), "Unknown or non-installable agent id: ");
  EXPECT_EQ(installers_for_agent("muse", s).error(),
            "Muse Code has no native Windows installer. Install it inside WSL with 'curl -fsSL "
            "https://muse.example/install.sh | bash' and run it from your WSL shell: https://muse.example");
}

TEST(InstallTableTest, SettingsComeFromTheEnvironment) {
  platform::FakeEnvironment env;
  // CLAUDE_CODE must land on the key "claude-code" and QUORIX_AGENT on "quorix-agent". The script
  // address loses its outer spaces, while the digest "ABCD" is stored in the case it was given.
  env.set("QC_AGENT_SCRIPT_URL_CLAUDE_CODE", " http://127.0.0.1:9/install.sh ")
      .set("QC_AGENT_SCRIPT_SHA256_CLAUDE_CODE", "ABCD")
      .set("QC_AGENT_DOCS_URL_QUORIX_AGENT", "https://docs.example/agent")
      .set("QC_NODE_DOWNLOAD_URL", "   ");
  InstallSettings const s = install_settings_from_env(env);
  EXPECT_EQ(s.scripts.at("claude-code").url, "http://127.0.0.1:9/install.sh");
  EXPECT_EQ(s.scripts.at("claude-code").sha256, "ABCD");
  EXPECT_EQ(s.docs.at("quorix-agent"), "https://docs.example/agent");
  EXPECT_EQ(s.node_download_url, default_install_settings().node_download_url) << "a blank setting keeps the default";
  EXPECT_TRUE(default_install_settings().scripts.at("goose").sha256.empty()) << "no digest is built in";
}

TEST(ToolVersionTest, Parses) {
  struct Case {
    std::string_view text;
    std::optional<ToolVersion> expected;
  };
  // A missing part counts as 0, but an empty one is an error: "10" gives 10.0.0 while "22." gives
  // nothing. The last row is 2^64, one more than a 64-bit part can hold, and must be refused
  // instead of wrapping to 0.
  Case const cases[] = {
      {"v22.22.3\n", ToolVersion{22, 22, 3}},
      {"  vv11.16.0-pre+build \r\n", ToolVersion{11, 16, 0}},
      {"10", ToolVersion{10, 0, 0}},
      {"10.2", ToolVersion{10, 2, 0}},
      {"1.2.3.4", ToolVersion{1, 2, 3}},
      {"1.2.3 extra words", ToolVersion{1, 2, 3}},
      {"", std::nullopt},
      {"x1.2", std::nullopt},
      {"1.x.3", std::nullopt},
      {"22.", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tool_version(c.text), c.expected);
  }
}

// The values sit on both sides of each limit. 24.14.9 fails because the minor number decides
// before the patch, and 22.23.0 passes although its patch is below 3, since that patch limit
// counts only for 22.22.
TEST(ToolVersionTest, OpenClawNodeRule) {
  for (ToolVersion v : {ToolVersion{22, 22, 2}, ToolVersion{23, 11, 0}, ToolVersion{24, 14, 9}, ToolVersion{25, 8, 0},
                        ToolVersion{20, 99, 99}, ToolVersion{22, 21, 9}})
    EXPECT_FALSE(openclaw_accepts_node(v)) << v.major << "." << v.minor << "." << v.patch;
  for (ToolVersion v : {ToolVersion{22, 22, 3}, ToolVersion{22, 23, 0}, ToolVersion{24, 15, 0}, ToolVersion{25, 9, 0},
                        ToolVersion{26, 0, 0}})
    EXPECT_TRUE(openclaw_accepts_node(v)) << v.major << "." << v.minor << "." << v.patch;
}

TEST(ToolVersionTest, NpmAllowScriptsRule) {
  EXPECT_FALSE(npm_takes_allow_scripts({11, 15, 9}));
  EXPECT_FALSE(npm_takes_allow_scripts({10, 99, 0}));
  EXPECT_TRUE(npm_takes_allow_scripts({11, 16, 0}));
  EXPECT_TRUE(npm_takes_allow_scripts({12, 0, 0}));
  for (std::string_view p :
       {"@anthropic-ai/claude-code", "opencode-ai", "@kilocode/cli", "cline", "droid", "@mimo-ai/cli", "openclaw"})
    EXPECT_TRUE(package_scripts_allowed(p)) << p;
  for (std::string_view p : {"@openai/codex", "Cline", "@github/copilot", ""})
    EXPECT_FALSE(package_scripts_allowed(p)) << p;
}

TEST(InstallClassificationTest, NetworkMarkers) {
  // The mixed-case text shows that case is ignored. E403 below is a reply from a server that was
  // reached, so it must not be taken for a network failure.
  EXPECT_TRUE(has_network_failure_marker("npm ERR! GetAddrInfo ENOTFOUND"));
  EXPECT_TRUE(has_network_failure_marker("curl: (6) Could not resolve host: x"));
  EXPECT_TRUE(has_network_failure_marker("connect ECONNREFUSED 1.2.3.4:443"));
  EXPECT_FALSE(has_network_failure_marker("npm ERR! code E403"));
  EXPECT_FALSE(has_network_failure_marker(""));
}

TEST(InstallClassificationTest, EmitIsBestEffort) {
  std::vector<std::string> seen;
  // The sink records the line before it throws, so the single entry checked at the end proves it
  // was called once and not retried. The nullptr call turns into an empty std::function, which
  // would throw if it were invoked.
  InstallEventSink const throwing = [&](std::string_view event, std::string const& text) {
    seen.push_back(std::string(event) + "|" + text);
    throw std::runtime_error("window gone");
  };
  EXPECT_NO_THROW(emit_install_log(throwing, "agent_install_log:codex", "line"));
  EXPECT_NO_THROW(emit_install_log(nullptr, "agent_install_log:codex", "line"));
  EXPECT_EQ(seen, (std::vector<std::string>{"agent_install_log:codex|line"}));
}

}  // namespace
}  // namespace qc::agents
