/*
 * Checks the lookups that turn an agent or editor name into candidate paths, and the small parsers
 * and JSON answers around them. Tests on the `Lookup` fixture change variables in a fake
 * environment and compare whole ordered lists, so a changed order fails just as a missing path
 * does. Most of the rest are tables of input and expected result, where SCOPED_TRACE names the
 * failing row. The JetBrains test creates launcher files because that lookup depends on what
 * exists; the other path lists name files the tests do not create.
 */
#include "core/system/agents/agent_lookup.h"

#include "core/system/agents/agent_probe.h"
#include "core/system/agents/cli_companion.h"
#include "core/system/agents/test_support.h"
#include "core/system/agents/zed_zcode.h"

#include <gtest/gtest.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Text makes the comparison exact: path equality works element by element, so it would accept
// `/a//b` for `/a/b`.
std::vector<std::string> texts(std::vector<fs::path> const& paths) {
  std::vector<std::string> out;
  for (auto const& p : paths) out.push_back(p.string());
  return out;
}

struct Lookup : ::testing::Test {
  testing::AgentHome h;
  std::string home() const { return h.home().string(); }
};

// The expected list is the home's `.local/bin`, then at most one uv folder, then the `bin` folder
// of the npm prefix that was passed in. A variable later in the order counts when the earlier ones
// are unset or blank.
TEST_F(Lookup, ToolFolderCandidatesFollowTheFirstSetVariable) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string uv_folder;  // empty: the uv folder is ~/.local/bin itself
  };
  // `/data/../bin` is expected as it stands, so the folder must not be normalised. Blankness is
  // judged on the trimmed value but the raw value is used: two spaces fall through to the next
  // variable, while `/xb ` keeps its trailing space and gives `/xb /codex`.
  Case const cases[] = {
      {"nothing set", {}, ""},
      {"UV_TOOL_BIN_DIR wins", {{"UV_TOOL_BIN_DIR", "/uv"}, {"XDG_BIN_HOME", "/xb"}}, "/uv"},
      {"a blank UV_TOOL_BIN_DIR falls through", {{"UV_TOOL_BIN_DIR", "  "}, {"XDG_BIN_HOME", "/xb"}}, "/xb"},
      {"XDG_DATA_HOME alone", {{"XDG_DATA_HOME", "/data"}}, "/data/../bin"},
      {"the value is used untrimmed", {{"XDG_BIN_HOME", "/xb "}}, "/xb "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fake environment, so a variable left from the row before could win over
    // the one under test.
    for (auto const* v : {"UV_TOOL_BIN_DIR", "XDG_BIN_HOME", "XDG_DATA_HOME"}) h.fake.unset(v);
    for (auto const& [k, v] : c.vars) h.fake.set(k, v);
    std::vector<std::string> expected{home() + "/.local/bin/codex"};
    if (!c.uv_folder.empty()) expected.push_back(c.uv_folder + "/codex");
    expected.push_back("/npm/bin/codex");
    EXPECT_EQ(texts(agent_bin_candidates(*h.env, "codex", fs::path("/npm"))), expected);
  }
  EXPECT_TRUE(agent_bin_candidates(*h.env, "vim", std::nullopt).empty()) << "not a known agent";
  h.fake.unset("HOME");
  EXPECT_TRUE(agent_bin_candidates(*h.env, "codex", std::nullopt).empty()) << "no home folder";
}

// The two roots are the user's `Programs` folder and the system-wide one, and rules combine them
// differently. For `zed` a sub-path is tried under both roots before the next sub-path; for
// `zcode` both product names are tried under one root before the other root.
TEST_F(Lookup, EditorCandidatesKeepTheirRulesOrder) {
  h.fake.set("XDG_DATA_HOME", "/d").set(std::string(kProgramFilesSetting), "/pf");
  EXPECT_EQ(
      texts(find_editor_or_app(*h.env, "zed")),
      (std::vector<std::string>{"/d/Programs/Zed/bin/zed", "/pf/Zed/bin/zed", "/d/Programs/Zed/zed", "/pf/Zed/zed"}));
  EXPECT_EQ(texts(find_editor_or_app(*h.env, "code")),
            (std::vector<std::string>{"/d/Programs/Microsoft VS Code/code", "/pf/Microsoft VS Code/code"}));
  EXPECT_EQ(texts(find_editor_or_app(*h.env, "zcode")),
            (std::vector<std::string>{"/d/Programs/ZCode/ZCode", "/d/Programs/ZCode Preview/ZCode Preview",
                                      "/pf/ZCode/ZCode", "/pf/ZCode Preview/ZCode Preview"}));
  // `xcode` gets an empty list, unlike `claude` further down, which gets the tool folders.
  EXPECT_TRUE(find_editor_or_app(*h.env, "xcode").empty());
  // The two sources are joined without removing duplicates: `.local/bin/openclaw` ends the folder
  // rule's part and also starts the tool folders' part, so it is expected twice.
  h.fake.set("OPENCLAW_PREFIX", "/oc");
  EXPECT_EQ(
      texts(find_editor_or_app(*h.env, "openclaw")),
      (std::vector<std::string>{"/oc/bin/openclaw", home() + "/.openclaw/bin/openclaw", home() + "/.local/bin/openclaw",
                                home() + "/.local/bin/openclaw", "/d/../bin/openclaw"}))
      << "the folder rule, then the tool folders";
  // A blank setting: no system-wide folder; without the setting: /opt.
  h.fake.set(std::string(kProgramFilesSetting), " ");
  EXPECT_EQ(texts(find_editor_or_app(*h.env, "code")), std::vector<std::string>{"/d/Programs/Microsoft VS Code/code"});
  // Without XDG_DATA_HOME the user's root falls back to `~/.local/share` and the extra uv folder
  // disappears, which is why `claude` has a single candidate below.
  h.fake.unset(kProgramFilesSetting).unset("XDG_DATA_HOME");
  EXPECT_EQ(texts(find_editor_or_app(*h.env, "code")),
            (std::vector<std::string>{home() + "/.local/share/Programs/Microsoft VS Code/code",
                                      "/opt/Microsoft VS Code/code"}));
  EXPECT_EQ(texts(find_editor_or_app(*h.env, "claude")), std::vector<std::string>{home() + "/.local/bin/claude"})
      << "any other name: the tool folders";
}

// Asking for `idea` also brings back the launchers of other products of the family, here pycharm
// and goland. The order goes product by product, so a path under `pf` may stand between two under
// `local`.
TEST_F(Lookup, JetBrainsLaunchersAreFoundPerProductInPathOrder) {
  fs::path const local = h.tmp.path() / "local";
  fs::path const pf = h.tmp.path() / "pf";
  h.fake.set("XDG_DATA_HOME", local.string()).set(std::string(kProgramFilesSetting), pf.string());
  write_text(local / "JetBrains/Toolbox/scripts/pycharm", "#!/bin/sh\n", 0755);
  // The 2024 folder is created before the 2023 one but expected after it, so the result must be
  // sorted and not follow the order in which a directory happens to list its entries.
  write_text(pf / "JetBrains/idea-2024/bin/idea", "", 0755);
  write_text(pf / "JetBrains/idea-2023/bin/idea", "", 0755);
  write_text(local / "Programs/goland/bin/goland", "", 0755);
  write_text(local / "Programs/rider/bin/idea.sh", "", 0755);  // not the launcher's name
  fs::create_directories(local / "Programs/clion/bin/clion");  // a folder, not a file
  EXPECT_EQ(find_editor_or_app(*h.env, "idea"),
            (std::vector<fs::path>{local / "JetBrains/Toolbox/scripts/pycharm", pf / "JetBrains/idea-2023/bin/idea",
                                   pf / "JetBrains/idea-2024/bin/idea", local / "Programs/goland/bin/goland"}));
}

// The accepted samples use ASCII letters, digits and `-`, `.`, `+`, `_`. A slash, white space,
// shell punctuation, a non-ASCII letter and the empty name are each refused.
TEST(AgentNames, OnlyPlainNamesAreProbed) {
  for (std::string_view ok : {"claude", "quorix-agent", "node.js", "g++", "a_b", "X9"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(is_acceptable_bin_name(ok));
  }
  for (std::string_view bad : {"", "../bin/sh", "/usr/bin/claude", "a b", "claude;rm", "$(id)", "a\nb", "é"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_acceptable_bin_name(bad));
  }
  EXPECT_TRUE(is_known_agent_bin("quorix-agent"));
  EXPECT_FALSE(is_known_agent_bin("Claude")) << "exact, case-sensitive";
  // Pins the size of the list, so adding or removing a known agent means changing this number too.
  EXPECT_EQ(kKnownAgentBins.size(), 18u);
}

// Following each byte with a zero gives valid UTF-16LE for ASCII input alone. With the mark, `Ab`
// becomes FF FE 41 00 62 00.
std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (char const c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(WslList, TheDefaultDistributionWinsAndDockersAreSkipped) {
  struct Case {
    std::string_view name;
    std::string listing;
    std::optional<std::string> expected;
  };
  std::string const typical =
      "  NAME                   STATE           VERSION\r\n"
      "* Ubuntu-22.04           Running         2\r\n"
      "  Debian                 Stopped         2\r\n";
  // The last two words of a line are the state and the version, and what precedes them is the
  // name, inner spaces included. The version may carry a plus sign and must fit in 0 to 255, so
  // `Big` at 256 is passed over and `Small` at 255 wins, although `Big` has the default mark.
  Case const cases[] = {
      {"UTF-8", typical, "Ubuntu-22.04"},
      {"UTF-16 with a byte-order mark", utf16le(typical, true), "Ubuntu-22.04"},
      {"UTF-16 without one", utf16le(typical, false), "Ubuntu-22.04"},
      {"a default docker-desktop is skipped for the first other",
       "  NAME STATE VERSION\n* docker-desktop Running 2\n  Debian Stopped 2\n  Alpine Stopped 1\n", "Debian"},
      {"docker and our own, any case",
       "  DOCKER-DESKTOP-DATA Stopped 2\n  quorixchat Running 2\n* Docker-Desktop Running 2\n", std::nullopt},
      {"a name with spaces is kept whole", "* My Distro  Stopped   +2\n", "My Distro"},
      {"a version above 255 is no line", "* Big Running 256\n  Small Running 255\n", "Small"},
      {"too few words", "* Solo 2\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"one byte", "x", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_wsl_distribution_list(c.listing), c.expected);
  }
  EXPECT_EQ(decode_wsl_list_output(utf16le("Ab", true)), "Ab") << "the byte-order mark is removed";
  // The bytes are the units 0041 and D800; the second is a high surrogate with nothing after it
  // and becomes U+FFFD, EF BF BD in UTF-8. The explicit length 4 is needed because the literal
  // contains zero bytes.
  EXPECT_EQ(decode_wsl_list_output(std::string("\x41\x00\x00\xD8", 4)), "A\xEF\xBF\xBD")
      << "an unpaired surrogate is replaced";
  EXPECT_FALSE(wsl_has_executable("claude"));
  EXPECT_FALSE(default_wsl_distribution());
}

TEST(DisplayIcon, TheIconIndexAndQuotesAreRemoved) {
  struct Case {
    std::string_view value;
    std::optional<std::string> expected;
  };
  // The text after the last comma is cut off when it reads as a signed 32-bit number: -2147483648
  // is removed, 2147483648 stays part of the path. Quotes are taken from the ends only, so with
  // `,icon` kept the inner quote remains. `"",0` loses its index and then its quotes, which leaves
  // nothing.
  Case const cases[] = {
      {R"("C:\Apps\ZCode\ZCode.exe",0)", R"(C:\Apps\ZCode\ZCode.exe)"},
      {R"(  "C:\Apps\ZCode.exe" , -12 )", R"(C:\Apps\ZCode.exe)"},
      {R"(C:\Apps\ZCode.exe,+3)", R"(C:\Apps\ZCode.exe)"},
      {R"("C:\Apps\ZCode.exe",icon)", R"(C:\Apps\ZCode.exe",icon)"},
      {R"(C:\a,b\ZCode.exe)", R"(C:\a,b\ZCode.exe)"},
      {R"(C:\ZCode.exe,2147483648)", R"(C:\ZCode.exe,2147483648)"},
      {R"(C:\ZCode.exe,-2147483648)", R"(C:\ZCode.exe)"},
      {R"(C:\ZCode.exe,+-1)", R"(C:\ZCode.exe,+-1)"},
      {R"("",0)", std::nullopt},
      {"   ", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(clean_display_icon(c.value), c.expected);
  }
}

TEST(ZedLaunch, ForegroundOnlyForTheCommandLineLauncher) {
  struct Case {
    std::string_view path;
    bool foreground;
  };
  // The file name alone does not decide: `zed` in a `bin` folder, or with no folder, is the
  // launcher, while `zed` directly under `/opt/Zed` or inside an app bundle is the editor itself.
  Case const cases[] = {
      {"zed", true},
      {"/home/u/.local/share/Programs/Zed/bin/zed", true},
      {"/opt/Zed/zed", false},
      {"/opt/Zed/Zed.exe", false},
      {"/x/zed.app/libexec/zed-editor", false},
      {"/Applications/Zed.app/Contents/MacOS/zed", false},
      {"/x/bin/Zed.exe", true},
      {"/usr/bin/zeditor", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(zed_wants_foreground(fs::path(std::string(c.path))), c.foreground);
  }
}

TEST(DetectionJson, KeysInOrder) {
  // Comparing the dumped text pins the key order and the explicit null. `viaWsl` before `path` is
  // not alphabetical, so a JSON type that sorts its keys would fail here.
  EXPECT_EQ(agent_detection_json({true, false, std::nullopt}).dump(),
            R"({"installed":true,"viaWsl":false,"path":null})");
  EXPECT_EQ(agent_detection_json({true, false, "/a"}).dump(), R"({"installed":true,"viaWsl":false,"path":"/a"})");
  EXPECT_EQ(zcode_app_status_json({true, false}).dump(), R"({"installed":true,"launched":false})");
}

}  // namespace
}  // namespace qc::agents
