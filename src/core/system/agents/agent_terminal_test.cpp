/*
 * Checks the pure text builders behind the terminal launch, without starting a process. An agent
 * record is filtered into a window title and a banner; these go either into one escaped Windows
 * argument text or into a Linux argument vector with environment variables. The expected strings
 * are written out in full, so a change in spacing, escaping or order shows up as a failure.
 */
#include "core/system/agents/agent_terminal.h"

#include <gtest/gtest.h>

namespace qc::agents {
namespace {

// Id and endpoint are fixed, so the cases differ just in the name and model under test.
AgentTerminalInfo agent(std::string name, std::optional<std::string> model) {
  return {"codex", std::move(name), "http://127.0.0.1:1337/v1", std::move(model)};
}

TEST(AgentTerminalTest, WindowsArgumentGoldens) {
  struct Case {
    std::string_view name;
    std::string_view command;
    std::optional<AgentTerminalInfo> agent;
    std::string_view expected;
  };
  // The "&" between the echo and the command gets no caret, because the wrapping quote is still
  // open there. A model of spaces counts as none, but " m " is passed on untrimmed, which gives "
  // -  m & codex".
  Case const cases[] = {
      {"no agent", "codex --profile quorix-chat", std::nullopt, R"(/C start "" cmd /K "codex --profile quorix-chat")"},
      {"agent with model", "codex", agent("Codex", "qwen3:8b"),
       "/C start \"Quorix Chat \u2013 Codex\" cmd /K \"echo Quorix Chat - Codex - http://127.0.0.1:1337/v1 - "
       "qwen3:8b& codex\""},
      {"agent without model", "codex", agent("Codex", std::nullopt),
       "/C start \"Quorix Chat \u2013 Codex\" cmd /K \"echo Quorix Chat - Codex - http://127.0.0.1:1337/v1& codex\""},
      {"blank model adds nothing", "codex", agent("Codex", "   "),
       "/C start \"Quorix Chat \u2013 Codex\" cmd /K \"echo Quorix Chat - Codex - http://127.0.0.1:1337/v1& codex\""},
      {"model kept with its spaces", "codex", agent("Codex", " m "),
       "/C start \"Quorix Chat \u2013 Codex\" cmd /K \"echo Quorix Chat - Codex - http://127.0.0.1:1337/v1 -  m & "
       "codex\""},
      // The command's own quotes flip the state: the "&" inside them is escaped, the one after
      // them is not (the wrapping quote is still open there).
      {"own quoted part", R"("C:\Tools\my agent.exe" "a&b" & echo)", std::nullopt,
       R"(/C start "" cmd /K ""C:\Tools\my agent.exe" "a^&b" & echo")"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_terminal_command_line(c.command, c.agent), c.expected);
  }
}

TEST(AgentTerminalTest, EscaperCaretsOnlyOutsideQuotes) {
  EXPECT_EQ(escape_for_command_interpreter("a&b"), "\"a&b\"");
  // The wrapping quote opens, the quote after x closes it, so the seven special characters lie
  // outside and each gets a caret. The last inner quote opens again and the wrapping one closes
  // it.
  EXPECT_EQ(escape_for_command_interpreter(R"(x" & ( ) < > ^ | ")"), R"("x" ^& ^( ^) ^< ^> ^^ ^| "")");
}

TEST(AgentTerminalTest, TitleAndBannerFilters) {
  AgentTerminalInfo a = agent("  Ag\"en%t\x01\xC3\xA9\u0085 ", "m\"%\xC3\xA9");
  // Controls become spaces and are trimmed; the quote goes; "%" stays until the title text.
  EXPECT_EQ(terminal_window_title(a), "Quorix Chat \u2013 Agen%t \xC3\xA9");
  // "%" is dropped at this second stage; the two-byte letter outside ASCII stays.
  EXPECT_EQ(terminal_title_text(terminal_window_title(a)), "Quorix Chat \u2013 Agent \xC3\xA9");
  // The banner keeps ASCII letters, digits and its sixteen characters only.
  EXPECT_EQ(terminal_banner(a), "Quorix Chat -   Agent  - http://127.0.0.1:1337/v1 - m");
  AgentTerminalInfo kept = agent("a.b,c:d/e_f+g=h@i-j[k]l{m}n~o#p", std::nullopt);
  EXPECT_EQ(terminal_banner(kept), "Quorix Chat - a.b,c:d/e_f+g=h@i-j[k]l{m}n~o#p - http://127.0.0.1:1337/v1");
  // What the shells treat as special is dropped, not escaped: the Windows line puts the banner
  // unquoted after echo.
  EXPECT_EQ(terminal_banner(agent("a<b>|&;$`!'x", std::nullopt)), "Quorix Chat - abx - http://127.0.0.1:1337/v1");

  // Removal comes before the cut: cutting to 120 first would leave 60 quotes and 60 x, hence a
  // title of just 60.
  std::string const long_title = std::string(60, '"') + std::string(130, 'x') + std::string(5, '%');
  EXPECT_EQ(terminal_title_text(long_title), std::string(120, 'x'));
  EXPECT_EQ(terminal_title_text("\xC3\xA9\xC3\xA9"), "\xC3\xA9\xC3\xA9") << "characters, not bytes";
}

TEST(AgentTerminalTest, LinuxLaunchKeepsTheCommandOutOfArgv) {
  TerminalLaunch const with = build_terminal_launch("codex --key 'sk-secret'", agent("Codex", "m"));
  ASSERT_EQ(with.argv.size(), 7u);
  EXPECT_EQ(with.argv[0], "x-terminal-emulator");
  EXPECT_EQ(with.argv[1], "-T");
  EXPECT_EQ(with.argv[2], "Quorix Chat \u2013 Codex");
  EXPECT_EQ(with.argv[3], "-e");
  EXPECT_EQ(with.argv[4], "bash");
  EXPECT_EQ(with.argv[5], "-c");
  for (auto const& arg : with.argv) EXPECT_EQ(arg.find("sk-secret"), std::string::npos) << arg;
  // The comparison is ordered: banner first, then command.
  std::vector<std::pair<std::string, std::string>> const env = {
      {kTerminalBannerVariable, "Quorix Chat - Codex - http://127.0.0.1:1337/v1 - m"},
      {kTerminalCommandVariable, "codex --key 'sk-secret'"}};
  EXPECT_EQ(with.env, env);

  TerminalLaunch const without = build_terminal_launch("codex", std::nullopt);
  // The script (index 6) is the same with and without an agent, so it must itself cope with an
  // unset banner variable.
  std::vector<std::string> const argv = {"x-terminal-emulator", "-e", "bash", "-c", with.argv[6]};
  EXPECT_EQ(without.argv, argv) << "no title, same script";
  ASSERT_EQ(without.env.size(), 1u);
  EXPECT_EQ(without.env[0].first, kTerminalCommandVariable);
}

TEST(AgentTerminalTest, AgentRecordNeedsItsThreeTexts) {
  using Json = nlohmann::ordered_json;
  // A null model reads as no model, and an unknown key is ignored.
  auto ok = agent_terminal_info_from_json(
      Json{{"agentId", "x"}, {"agentName", "X"}, {"endpoint", "e"}, {"model", nullptr}, {"extra", 1}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->model, std::nullopt);
  for (char const* missing : {"agentId", "agentName", "endpoint"}) {
    Json j{{"agentId", "x"}, {"agentName", "X"}, {"endpoint", "e"}};
    j.erase(missing);
    auto r = agent_terminal_info_from_json(j);
    ASSERT_FALSE(r) << missing;
    EXPECT_NE(r.error().find(missing), std::string::npos);
  }
  // A number where a text belongs is refused, not converted to a string.
  EXPECT_FALSE(agent_terminal_info_from_json(Json{{"agentId", "x"}, {"agentName", 1}, {"endpoint", "e"}}));
}

}  // namespace
}  // namespace qc::agents
