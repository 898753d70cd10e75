/*
 * Checks the grammar text that steers a model towards valid tool calls, and the JSON schema that
 * describes the same calls. The helpers split a grammar into lines and return one rule's body by
 * name, so a test can compare single rules. Golden files cover whole outputs, while the other
 * tests switch options and look at which rules appear, vanish or change order. The last test
 * compares the tool tables with the runtime catalogue, since the three have to name the same
 * tools.
 */
#include "core/agent/prompt/tool_call_grammar.h"

#include "core/agent/prompt/golden.h"
#include "core/agent/runtime/tool_catalogue.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace qc::agent::prompt {
namespace {

// A final newline adds no empty entry: "a\nb\n" gives two lines. The other helpers depend on a
// grammar rule taking exactly one line.
std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string rule(std::string const& grammar, std::string_view name) {
  // The separator is part of the prefix, so asking for "tool-call" does not match the line of
  // "tool-call-array".
  std::string const head = std::string(name) + " ::= ";
  for (auto const& l : lines_of(grammar))
    if (l.starts_with(head)) return l.substr(head.size());
  // A sentinel instead of an empty string keeps a missing rule apart from a rule whose body is
  // empty.
  return "<absent>";
}

std::size_t count_rules_ending(std::string const& grammar, std::string_view suffix) {
  std::size_t n = 0;
  for (auto const& l : lines_of(grammar)) {
    auto at = l.find(" ::= ");
    // Only the text left of the separator is tested, so a rule that merely refers to
    // "fs-read-call" in its body is not counted.
    if (at != std::string::npos && std::string_view(l).substr(0, at).ends_with(suffix)) ++n;
  }
  return n;
}

// Built from the catalogue, so a tool that becomes loadable later is disabled here without editing
// the tests.
DisabledTools every_loadable_tool() {
  DisabledTools out;
  for (auto const& spec : runtime::kToolCatalogue)
    if (spec.loadable) out.emplace(spec.name);
  return out;
}

TEST(ToolCallGrammarTest, Goldens) {
  testing::expect_golden("grammar-plain.gbnf", build_tool_call_grammar({}));
  // The quote in the skill name and the quote, backslash and newline in the MCP name put escaping
  // on record in the golden file too.
  testing::expect_golden("grammar-think-skill-mcp.gbnf",
                         build_tool_call_grammar({.active_skills = {"pdf-tools", "web\"scraper"},
                                                  .think = true,
                                                  .mcp_tool_names = {"mcp.files.read_file", "mcp.odd.say\"hi\\\n"},
                                                  .disabled_tools = {"os.fs.trash", "os.web.fetch"}}));
  testing::expect_golden(
      "grammar-channel-no-terminals.gbnf",
      build_tool_call_grammar({.channel_mode = true, .think = true, .disabled_tools = {"reply", "finish"}}));
  testing::expect_golden(
      "grammar-nothing-to-load.gbnf",
      build_tool_call_grammar({.active_skills = {"notes"}, .disabled_tools = every_loadable_tool()}));
}

TEST(ToolCallGrammarTest, PlainGrammarShape) {
  std::string const g = build_tool_call_grammar({});
  EXPECT_TRUE(g.starts_with("root ::= tool-call-array\n"));
  // Up to seven step calls and one closing call make at most eight, the same limit as maxItems in
  // the schema. A terminal call fits only in the last place, but the last place may also hold a
  // step call.
  EXPECT_EQ(rule(g, "tool-call-array"), R"("[" ws ( step-call ws "," ws ){0,7} ( step-call | terminal-call ) ws "]")");
  EXPECT_EQ(rule(g, "terminal-call"), "reply-call | finish-call");
  EXPECT_TRUE(rule(g, "step-call").starts_with("tool-view-call | shell-run-call | fs-archive-read-entry-call"));
  EXPECT_EQ(count_rules_ending(g, "-call"), 46u + 2u);  // the rows, step-call and terminal-call
  // Two fewer than the "-call" rules, because step-call and terminal-call are choices between
  // tools and take no arguments themselves.
  EXPECT_EQ(count_rules_ending(g, "-args"), 46u);
  for (std::string_view absent : {"mcp-call", "skill-view-call", "think-prelude", "channel-prelude", "tool-call"})
    EXPECT_EQ(rule(g, absent), "<absent>") << absent;
  std::string const rare = rule(g, "rare-tool-name");
  // Fifteen bars separate sixteen alternatives, so this number moves when a tool joins or leaves
  // the list.
  EXPECT_EQ(std::count(rare.begin(), rare.end(), '|'), 15);
  EXPECT_TRUE(rare.starts_with(R"("\"os.fs.archive.list\"")")) << rare;
  EXPECT_EQ(rule(g, "fs-read-call"), R"(call-prefix "\"os.fs.read\"" args-prefix fs-read-args call-suffix)");
  EXPECT_TRUE(g.ends_with("ws ::= [ \\t\\n\\r]*\n"));
  EXPECT_LT(g.size(), 16'000u);
}

TEST(ToolCallGrammarTest, FlagsSkillsMcpAndDisabledTools) {
  std::string const skill = build_tool_call_grammar({.active_skills = {"notes"}});
  // The two skill calls come straight after tool-view-call and are present only when a skill is
  // active; the plain grammar has neither.
  EXPECT_TRUE(rule(skill, "step-call")
                  .starts_with("tool-view-call | skill-view-call | skill-run-script-call | shell-run-call"));
  EXPECT_EQ(rule(skill, "skill-name"), R"("\"notes\"")");

  std::string const none = build_tool_call_grammar({.disabled_tools = {"reply", "finish"}});
  // With both terminals disabled there is nothing special about the last place, so the array
  // becomes one call plus up to seven more, still eight in all.
  EXPECT_EQ(rule(none, "tool-call-array"), R"("[" ws tool-call ( ws "," ws tool-call ){0,7} ws "]")");
  EXPECT_EQ(rule(none, "terminal-call"), "<absent>");

  std::string const channel = build_tool_call_grammar({.channel_mode = true, .think = true});
  // Both flags are set here, and the channel prelude is the one that ends up in the root rule.
  EXPECT_TRUE(channel.starts_with("root ::= channel-prelude tool-call-array\n"));
  EXPECT_EQ(rule(channel, "channel-prelude"), R"("<|channel>thought\n" channel-body "<channel|>" prelude-trail-ws)");

  std::string const think = build_tool_call_grammar({.think = true});
  // Successive alternatives follow "</think>" one character further and then require a character
  // that departs from it. So "</t" followed by "x" still counts as reasoning, while "</think" must
  // be followed by something other than ">".
  EXPECT_EQ(
      rule(think, "think-fragment"),
      R"([^<]+ | "<" [^/] | "</" [^t] | "</t" [^h] | "</th" [^i] | "</thi" [^n] | "</thin" [^k] | "</think" [^>])");
  EXPECT_EQ(rule(think, "prelude-trail-ws"), R"(( [ \t\n\r] ){0,8})");

  std::string const off = build_tool_call_grammar({.mcp_tool_names = {"mcp.a.b"}, .disabled_tools = {"os.fs.hash"}});
  // Disabling a tool has to remove its two rules and also the references to them, or the grammar
  // would name a rule that has no definition.
  EXPECT_EQ(rule(off, "fs-hash-call"), "<absent>");
  EXPECT_EQ(rule(off, "fs-hash-args"), "<absent>");
  EXPECT_EQ(rule(off, "step-call").find("fs-hash-call"), std::string::npos);
  EXPECT_EQ(rule(off, "rare-tool-name").find("os.fs.hash"), std::string::npos);
  // MCP names are appended after the built-in ones, and mcp-call is likewise the last step
  // alternative.
  EXPECT_TRUE(rule(off, "rare-tool-name").ends_with(R"( | "\"mcp.a.b\"")"));
  EXPECT_TRUE(rule(off, "step-call").ends_with(" | mcp-call"));
}

TEST(ToolCallGrammarTest, NothingToLoadLeavesToolViewOut) {
  std::string const g = build_tool_call_grammar({.disabled_tools = every_loadable_tool()});
  // With no name left to load, this rule would have no alternatives, so it is dropped together
  // with the tool.view rules.
  EXPECT_EQ(rule(g, "rare-tool-name"), "<absent>");
  EXPECT_EQ(rule(g, "tool-view-call"), "<absent>");
  EXPECT_EQ(rule(g, "tool-view-args"), "<absent>");
  EXPECT_TRUE(rule(g, "step-call").starts_with("shell-run-call | "));
  // Every rule has a body.
  for (auto const& l : lines_of(g)) EXPECT_FALSE(l.ends_with("::= ")) << l;
  // One MCP tool is enough to load: tool.view is back.
  std::string const mcp =
      build_tool_call_grammar({.mcp_tool_names = {"mcp.a.b"}, .disabled_tools = every_loadable_tool()});
  EXPECT_EQ(rule(mcp, "rare-tool-name"), R"("\"mcp.a.b\"")");
  EXPECT_NE(rule(mcp, "tool-view-call"), "<absent>");
}

TEST(ToolCallGrammarTest, LiteralHelpers) {
  struct Case {
    std::string_view name;
    std::string_view literal;
  };
  // Names are escaped twice, first as JSON and then as a grammar literal. The name a"b becomes the
  // JSON text "a\"b"; its quotes and its backslash then get a backslash of their own, which gives
  // "\"a\\\"b\"".
  Case const json_names[] = {
      {"os.fs.read", R"("\"os.fs.read\"")"},
      {"a\"b", R"("\"a\\\"b\"")"},
      {"a\\b", R"("\"a\\\\b\"")"},
      {"a\nb", R"("\"a\\nb\"")"},
      {std::string_view("a\x01", 2), R"("\"a\\u0001\"")"},
  };
  for (auto const& c : json_names) EXPECT_EQ(gbnf_json_name_literal(c.name), c.literal) << c.name;
  // Plain text gets the grammar layer only, so there are no inner JSON quotes around it.
  EXPECT_EQ(gbnf_text_literal("<|channel>thought\n"), R"("<|channel>thought\n")");
  EXPECT_EQ(gbnf_text_literal("a\"b\\c\r"), R"("a\"b\\c\r")");
  // Inside a bracketed class a dash, a closing bracket, a caret and a backslash have a meaning of
  // their own and need escaping; "<" does not.
  EXPECT_EQ(gbnf_class_char('-'), "\\-");
  EXPECT_EQ(gbnf_class_char(']'), "\\]");
  EXPECT_EQ(gbnf_class_char('^'), "\\^");
  EXPECT_EQ(gbnf_class_char('\\'), "\\\\");
  EXPECT_EQ(gbnf_class_char('<'), "<");
}

TEST(ToolCallGrammarTest, SchemaEnum) {
  std::vector<std::string> const none;
  std::vector<std::string> const skills{"notes"};
  std::vector<std::string> const mcp{"mcp.a.b", "mcp.c.d"};
  auto const schema = build_tool_call_schema(none, {"os.fs.read"}, mcp);
  EXPECT_EQ(schema["type"], "json_schema");
  auto const& inner = schema["json_schema"];
  EXPECT_EQ(inner["name"], "quorix_agent_tool_calls");
  EXPECT_EQ(inner["strict"], true);
  EXPECT_EQ(inner["schema"]["minItems"], 1);
  EXPECT_EQ(inner["schema"]["maxItems"], 8);
  auto const& items = inner["schema"]["items"];
  EXPECT_EQ(items["required"].dump(), R"(["tool","args"])");
  EXPECT_EQ(items["additionalProperties"], false);
  // Comparing the dump also fixes the key order: sorted keys would put "additionalProperties"
  // before "type".
  EXPECT_EQ(items["properties"]["args"].dump(), R"({"type":"object","additionalProperties":true})");
  auto const& names = items["properties"]["tool"]["enum"];
  // No active skill removes skill.view and skill.run_script, and os.fs.read is disabled, which
  // makes three fewer; the two MCP names are then added, giving 47.
  ASSERT_EQ(names.size(), 48u - 3u + 2u);
  EXPECT_EQ(names[0], "tool.view");
  EXPECT_EQ(names[1], "os.shell.run");
  EXPECT_EQ(names[names.size() - 3], "finish");
  EXPECT_EQ(names[names.size() - 2], "mcp.a.b");
  EXPECT_EQ(names.back(), "mcp.c.d");
  for (auto const& n : names) EXPECT_NE(n, "os.fs.read");

  auto const with_skills = build_tool_call_schema(skills, {}, none);
  auto const& all = with_skills["json_schema"]["schema"]["items"]["properties"]["tool"]["enum"];
  ASSERT_EQ(all.size(), 48u);
  EXPECT_EQ(all[1], "skill.view");
  EXPECT_EQ(all[2], "skill.run_script");
}

TEST(ToolCallGrammarTest, TablesAgreeWithTheToolCatalogue) {
  std::set<std::string_view> schema(kSchemaToolNames.begin(), kSchemaToolNames.end());
  EXPECT_EQ(schema.size(), 48u);
  // This runs one way only: a catalogue tool must be in the schema, but a schema name need not be
  // in the catalogue.
  for (auto const& spec : runtime::kToolCatalogue) EXPECT_TRUE(schema.contains(spec.name)) << spec.name;
  std::set<std::string_view> stems;
  for (auto const& row : kGrammarToolTable) {
    EXPECT_TRUE(schema.contains(row.tool)) << row.tool;
    // insert reports false for a stem seen before, so two rows sharing a stem fail here.
    EXPECT_TRUE(stems.insert(row.stem).second) << row.stem;
    EXPECT_TRUE(row.argument_rule.starts_with(R"("{")")) << row.tool;
  }
  EXPECT_FALSE(schema.contains("skill.view") && stems.contains("skill-view"));
}

}  // namespace
}  // namespace qc::agent::prompt
