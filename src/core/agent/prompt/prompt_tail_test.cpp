/*
 * Checks the text that follows the system prompt, working upwards from token estimates and
 * character cuts to whole sections and the assembled tail. Small builders at the top make
 * conversation turns, which the window renderer turns into lines and trims to a token budget; the
 * rendered pieces then go into render_prompt_tail. The cases set inputs just on or just past a
 * cap, so a changed limit, separator or marker shows up as an exact mismatch. Longer outputs are
 * compared with golden files, and no case depends on state left by another.
 */
#include "core/agent/prompt/prompt_tail.h"

#include "core/agent/prompt/golden.h"
#include "core/agent/runtime/tool_catalogue.h"
#include "utils/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::agent::prompt {
namespace {

using runtime::AgentSessionTurn;
using runtime::LoadedSkillState;

AgentSessionTurn user(std::string text) { return {AgentSessionTurn::User{std::move(text)}}; }
AgentSessionTurn tool_call(std::string tool) { return {AgentSessionTurn::AssistantToolCall{std::move(tool), {}}}; }
// Every result carries the tool name os.fs.read and status Ok, whatever call precedes it; the
// full-tail case pairs one with an os.fs.hash call. Only the summary varies between uses.
AgentSessionTurn result(std::string summary) {
  return {AgentSessionTurn::ToolResult{"os.fs.read", tools::ToolOutcomeStatus::Ok, std::move(summary)}};
}
AgentSessionTurn answer(std::string text) { return {AgentSessionTurn::AssistantReply{std::move(text)}}; }

// The expected value is the larger of two estimates, each rounded up: characters / 3.6 and words *
// 1.4. For "a b c d e" that is ceil(9 / 3.6) = 3 against 5 * 1.4 = 7, so words win; the exact 7
// must not be rounded up to 8.
TEST(PromptTailTest, EstimateTable) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  };
  Case const cases[] = {
      {"", 0},
      {" ", 2},                    // white space only counts as one word
      {std::string(36, 'a'), 10},  // 36 / 3.6
      {std::string(37, 'a'), 11},
      {"a b c d e", 7},                 // 5 words * 1.4
      {"\u00e9\u00e9\u00e9\u00e9", 2},  // characters, not bytes: ceil(4 / 3.6) vs 1.4
      {"a\u3000b", 3},                  // an ideographic space separates words
  };
  for (auto const& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

TEST(PromptTailTest, CharacterCuts) {
  EXPECT_EQ(truncate_chars_marked("short", 12), "short");
  // A cut keeps limit - 12 characters and appends the 11-character marker. With a limit of 12
  // nothing of the text is left, so the 13-character input becomes the bare marker.
  EXPECT_EQ(truncate_chars_marked("abcdefghijklm", 12), "[truncated]");
  std::string text;
  // The two-byte character makes the limit observable in characters: 16,001 of them take 32,002
  // bytes. One over the limit leaves 16,000 - 12 = 15,988 characters plus the marker, while
  // exactly 16,000 come back unchanged.
  for (int i = 0; i < 16'001; ++i) text += "\u00e9";
  std::string const cut = truncate_chars_16000(text);
  EXPECT_EQ(utils::count_code_points(cut), 15'988u + 11u);
  EXPECT_TRUE(cut.ends_with("\u00e9[truncated]"));
  std::string exact;
  for (int i = 0; i < 16'000; ++i) exact += "\u00e9";
  EXPECT_EQ(truncate_chars_16000(exact), exact);

  std::vector<AgentSessionTurn> conversation;
  // Pushing keeps at most 96 turns and drops from the front: of turns 0 to 99, the four oldest go,
  // so the first one left is "4".
  for (int i = 0; i < 100; ++i) push_conversation_turn(conversation, user(std::to_string(i)));
  ASSERT_EQ(conversation.size(), 96u);
  EXPECT_EQ(std::get<AgentSessionTurn::User>(conversation.front().value).text, "4");
  EXPECT_EQ(std::get<AgentSessionTurn::User>(conversation.back().value).text, "99");
}

TEST(PromptTailTest, EmptyAndChannelTails) {
  auto const empty = render_prompt_tail({.system_text = "SYS"});
  EXPECT_EQ(empty.system_text, "SYS");
  // The conversation heading stays even without turns. Its own newline, an empty body and the
  // blank line between sections give the three newlines in a row; the optional sections add
  // nothing.
  EXPECT_EQ(empty.tail, "### conversation\n\n\n### respond\nRespond now.");
  EXPECT_EQ(measuring_prompt(empty), "SYS\n### conversation\n\n\n### respond\nRespond now.");

  // An empty notice counts as no notice. Channel mode leaves the sections alone and only appends
  // the markers that close the current turn and open the model's.
  auto const channel = render_prompt_tail({.system_text = "SYS", .notice = "", .channel_mode = true});
  EXPECT_EQ(channel.tail, "### conversation\n\n\n### respond\nRespond now.\n\n<turn|>\n<|turn>model\n");
}

TEST(PromptTailTest, FullTailGolden) {
  McpToolRegistry const registry(
      McpCatalog{
          {McpCatalogEntry{"mcp.files.read_file", "files", "read_file", "Read a file.",
                           nlohmann::ordered_json{{"type", "object"}}, true},
           McpCatalogEntry{"mcp.files.stat", "files", "stat", std::nullopt, nlohmann::ordered_json::object(), true}},
          0},
      30);
  // The list mixes loadable catalogue tools and registered MCP tools with an unknown name, an MCP
  // name the registry lacks and the non-loadable os.fs.read, so the golden file also fixes what is
  // left out.
  std::vector<std::string> const tools{"os.fs.hash",     "mcp.files.read_file", "os.fs.read",  "nope",
                                       "mcp.files.stat", "mcp.files.gone",      "os.git.blame"};
  std::vector<LoadedSkillState> const skills{{"notes", "1.2.0", "Write notes.", 1}, {"pdf", "0.1", "Read PDFs.", 2}};
  // The repeated granted folder and the folder present in both lists put duplicate handling into
  // the golden text.
  std::vector<std::filesystem::path> const granted{"/home/u/proj", "/home/u/other", "/home/u/proj"};
  std::vector<std::filesystem::path> const view{"/home/u/other", "/srv/docs"};
  std::string const workspace = render_workspace_text("/ignored", granted, view);
  std::vector<AgentSessionTurn> const turns{user("Hash the file."), tool_call("os.fs.hash"), result("abc"),
                                            answer("Done.")};
  std::string const conversation = render_conversation_window(turns, 32'000);
  auto const parts = render_prompt_tail({.system_text = "SYS",
                                         .loaded_tools = tools,
                                         .loaded_skills = skills,
                                         .workspace_text = workspace,
                                         .documents_text = "2 documents indexed",
                                         .conversation_text = conversation,
                                         .notice = "Loop warning.",
                                         .mcp_registry = &registry});
  testing::expect_golden("tail-full.txt", parts.tail);

  // With no granted folders the first argument becomes the primary one, and an empty view list
  // reads as "external: none".
  EXPECT_EQ(render_workspace_text("/work", {}, {}),
            "primary: /work\nRelative paths resolve against primary.\nexternal: none\nFor an unknown folder, issue the "
            "real filesystem call so access can be requested; never claim access before it is granted.");
  // Without a registry MCP names are skipped; unknown and non-loadable names leave no trace.
  EXPECT_EQ(render_loaded_tools(std::vector<std::string>{"mcp.files.stat", "os.fs.read", "nope"}, nullptr), "");
}

TEST(PromptTailTest, LoadedToolsByteCapStopsAtTheFirstOverflow) {
  nlohmann::ordered_json big = nlohmann::ordered_json::object();
  // Serialised, this object exceeds the 2,500-character schema cut, so all the entries made from
  // it have an equally long, shortened schema.
  big["d"] = std::string(2'600, 'x');
  std::vector<McpCatalogEntry> entries;
  for (int i = 0; i < 5; ++i)
    entries.push_back({"mcp.s.t" + std::to_string(i), "s", "t" + std::to_string(i), "\u00e9", big, false});
  McpToolRegistry const registry(McpCatalog{entries, 0}, 1);
  std::vector<std::string> const names{"mcp.s.t0", "mcp.s.t1", "mcp.s.t2", "mcp.s.t3", "os.fs.hash"};
  std::string const body = render_loaded_tools(names, &registry);
  // Each entry is a bit over 2,500 bytes: three fit in 8,000 bytes, the fourth does not, and the
  // short catalogue entry after it is not looked at.
  EXPECT_TRUE(body.ends_with("\u2026\n[truncated]")) << body.substr(body.size() - 40);
  EXPECT_EQ(body.find("mcp.s.t3"), std::string::npos);
  EXPECT_EQ(body.find("os.fs.hash"), std::string::npos);
  EXPECT_NE(body.find("mcp.s.t2"), std::string::npos);
  // The cap covers the entries alone; the newline and the 11-byte marker come on top, hence the 12
  // extra bytes.
  EXPECT_LE(body.size(), 8'000u + 12u);

  // The schema cut: 2,500 characters and an ellipsis.
  std::string const one = render_loaded_tools(std::vector<std::string>{"mcp.s.t0"}, &registry);
  auto const at = one.find("args schema: ");
  ASSERT_NE(at, std::string::npos);
  // The label "args schema: " is 13 bytes long. Taking everything after it works because a single
  // tool was requested and the schema is the last thing in its entry.
  std::string const schema = one.substr(at + 13);
  EXPECT_EQ(utils::count_code_points(schema), 2'501u);
  EXPECT_TRUE(schema.ends_with("\u2026"));

  // An entry too large for an empty body is dropped without a marker.
  nlohmann::ordered_json huge = nlohmann::ordered_json::object();
  huge["d"] = std::string(2'400, 'y');
  McpToolRegistry const long_description(
      McpCatalog{{McpCatalogEntry{"mcp.s.big", "s", "big", std::string(9'000, 'z'), huge, false}}, 0}, 1);
  // The 9,000-character description alone exceeds 8,000 bytes. Rendering stops there as well:
  // os.fs.hash would fit, yet the result is empty.
  EXPECT_EQ(render_loaded_tools(std::vector<std::string>{"mcp.s.big", "os.fs.hash"}, &long_description), "");
}

TEST(PromptTailTest, LoadedSkillsCapAndSkillCount) {
  std::vector<LoadedSkillState> seven;
  // Six skills are the most that are shown. The seventh is dropped silently, unlike a skill that
  // overflows the character cap, which leaves a marker.
  for (int i = 0; i < 7; ++i) seven.push_back({"s" + std::to_string(i), "1", "body", 0});
  std::string const shown = render_loaded_skills(seven);
  EXPECT_NE(shown.find("# skill: s5 (v1)\nbody"), std::string::npos);
  EXPECT_EQ(shown.find("s6"), std::string::npos);
  EXPECT_EQ(shown.find("[truncated]"), std::string::npos);

  std::string const long_body(16'001, 'b');
  std::vector<LoadedSkillState> const big{{"a", "1", long_body, 0}, {"b", "1", long_body, 0}, {"c", "1", "x", 0}};
  std::string const capped = render_loaded_skills(big);
  // The second entry overflows 32,000 characters: the marker ends the body and the short third
  // skill, which would fit, is not looked at.
  EXPECT_EQ(capped, "# skill: a (v1)\n" + std::string(15'988, 'b') + "[truncated]\n\n[truncated]");
}

// The budget is the first argument minus the second, the third and a further 512, held between 512
// and 32,000. An absent or zero first argument gives the upper bound.
TEST(PromptTailTest, ConversationBudget) {
  EXPECT_EQ(conversation_budget(std::nullopt, 100, 8'192), 32'000u);
  EXPECT_EQ(conversation_budget(0, 100, 8'192), 32'000u);
  // The subtraction would go below zero here; with unsigned values it must not wrap round to a
  // huge budget, so the lower bound is returned.
  EXPECT_EQ(conversation_budget(4'096, 9'000, 8'192), 512u);  // smaller than the fixed cost
  EXPECT_EQ(conversation_budget(16'384, 2'000, 8'192), 16'384u - 2'000u - 8'192u - 512u);
  EXPECT_EQ(conversation_budget(10'729, 1'000, 8'192), 1'025u);
  // 10,216 - 1,000 - 8,192 - 512 lands exactly on the lower bound of 512, while the case before it
  // is still above at 1,025.
  EXPECT_EQ(conversation_budget(10'216, 1'000, 8'192), 512u);
  EXPECT_EQ(conversation_budget(1'000'000, 1'000, 8'192), 32'000u);
}

TEST(PromptTailTest, ConversationWindowKeepsTheNewestAndTheLastDroppedUserTurn) {
  std::vector<AgentSessionTurn> turns;
  turns.push_back(user("first question"));
  turns.push_back(answer("first answer"));
  turns.push_back(user("second question"));
  turns.push_back(tool_call("os.fs.read"));
  // This long line costs more than the whole budget of the cuts below, so it marks the point
  // beyond which no older turn is kept.
  turns.push_back(result(std::string(400, 'r')));
  turns.push_back(tool_call("os.fs.list"));
  turns.push_back(result("two files"));
  turns.push_back(answer("final answer"));

  std::string const whole = render_conversation_window(turns, 32'000);
  EXPECT_TRUE(whole.starts_with("USER: first question\nASSISTANT: first answer\nUSER: second question\n"));
  EXPECT_EQ(whole.find("summary:"), std::string::npos);

  // The newest three lines cost 13 + 11 + 8 = 32 (estimate + 1); with the 80-token reserve a
  // budget of 112 keeps exactly them, and 111 only two.
  std::string const cut = render_conversation_window(turns, 112);
  testing::expect_golden("conversation-cut.txt", cut);
  // The five dropped turns include one tool result, which counts towards the total but has no
  // figure of its own, so 2 + 1 + 1 is one short. The question that led to the kept turns is
  // repeated ahead of the summary.
  EXPECT_TRUE(
      cut.starts_with("USER: second question\nsummary: 5 older turns dropped (2 user, 1 tool calls, 1 replies)\n"))
      << cut;
  EXPECT_TRUE(cut.ends_with("ASSISTANT: final answer"));
  EXPECT_NE(render_conversation_window(turns, 111).find("summary: 6 older turns dropped"), std::string::npos);

  // A budget below the reserve keeps nothing but the summary.
  std::string const none = render_conversation_window(turns, 50);
  // With no kept line after it, the summary ends without a newline.
  EXPECT_EQ(none, "USER: second question\nsummary: 8 older turns dropped (2 user, 2 tool calls, 2 replies)");
}

}  // namespace
}  // namespace qc::agent::prompt
