/*
 * Tests how batches of tool calls are classified, judged and trimmed, using a small fixed MCP
 * registry with one read-only tool and one writer. The table test compares the issue kinds and,
 * where a reason is given, the joined text. The trimming tests validate a broken batch first, then
 * trim it and check the kept calls, the dropped names and the exact notice.
 */
#include "core/agent/prompt/batch_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::agent::prompt {
namespace {

using tools::Json;
using tools::ToolCallPayload;
using K = BatchIssueKind;

ToolCallPayload call(std::string tool, Json args = Json::object()) { return {std::move(tool), std::move(args)}; }
// The default text makes a valid reply, so a case that wants a faulty one has to pass its own.
ToolCallPayload reply(std::string text = "done") { return call("reply", Json{{"text", std::move(text)}}); }

// Contexts keep a pointer to this registry, so it is a static that outlives them. The last field
// of each entry is the read-only flag, the one difference that decides the class.
McpToolRegistry const& registry() {
  static McpToolRegistry const r(
      McpCatalog{{McpCatalogEntry{"mcp.files.read_file", "files", "read_file", std::nullopt, Json::object(), true},
                  McpCatalogEntry{"mcp.files.write_file", "files", "write_file", std::nullopt, Json::object(), false}},
                 0},
      0);
  return r;
}

// Keeps the order and the repeats, so the tests also fix how many issues are raised and in which
// sequence.
std::vector<K> kinds(std::vector<BatchIssue> const& issues) {
  std::vector<K> out;
  for (auto const& i : issues) out.push_back(i.kind);
  return out;
}

TEST(BatchRulesTest, IssueTable) {
  struct Case {
    std::string_view name;
    std::vector<ToolCallPayload> calls;
    std::vector<K> kinds;
    // Left empty, the text is not compared and the kinds alone decide.
    std::string_view reason;
  };
  std::vector<ToolCallPayload> eight(8, call("os.fs.read"));
  std::vector<ToolCallPayload> nine(9, call("os.fs.read"));
  // An unknown tool inside an oversized batch shows that the calls are still looked at one by one
  // after the size has failed.
  nine[3] = call("nope");
  // Two replies raise two issues but one line of text, since equal messages are merged. An empty
  // text is accepted for finish because the text rule applies to reply alone. In the case with an
  // unknown tool and a reply, the reply is last and correct, so both issues come from the unknown
  // tool.
  std::vector<Case> const cases = {
      {"empty", {}, {K::Empty}, "Tool-call batch cannot be empty"},
      {"eight free calls", eight, {}, ""},
      {"nine calls still checked per call",
       nine,
       {K::TooMany, K::UnknownTool, K::UnknownTool},
       "Tool-call batch exceeds the limit of 8; Unknown tool in batch: nope; Tool cannot run in a batch: nope"},
      {"reply alone", {reply()}, {}, ""},
      {"blank reply text", {reply("  \n")}, {K::ReplyTextMissing}, "reply.args.text must be a non-empty string"},
      {"reply text not a string", {call("reply", Json{{"text", 3}})}, {K::ReplyTextMissing}, ""},
      {"finish args are not looked at", {call("finish", Json{{"text", ""}})}, {}, ""},
      {"reply then a call", {reply(), call("os.fs.read")}, {K::TerminalMisplaced}, ""},
      {"two replies",
       {reply(), reply()},
       {K::TerminalMisplaced, K::TerminalMisplaced},
       "A terminal tool must be the single final terminal call"},
      {"unknown alone", {call("os.nope")}, {K::UnknownTool}, "Unknown tool in batch: os.nope"},
      {"unknown in two", {call("os.nope"), reply()}, {K::UnknownTool, K::UnknownTool}, ""},
      {"gated alone", {call("os.shell.run")}, {}, ""},
      {"gated with two others",
       {call("os.fs.read"), call("os.shell.run"), reply()},
       {K::MustRunSolo},
       "Tool must run solo: os.shell.run"},
      {"mcp read-only shares", {call("mcp.files.read_file"), call("os.fs.read")}, {}, ""},
      {"mcp writer is gated", {call("mcp.files.write_file"), call("os.fs.read")}, {K::MustRunSolo}, ""},
      {"mcp not registered", {call("mcp.files.gone")}, {K::UnknownTool}, ""},
  };
  ToolClassContext const context{&registry()};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto issues = validate_tool_batch(c.calls, context);
    EXPECT_EQ(kinds(issues), c.kinds);
    if (!c.reason.empty()) {
      EXPECT_EQ(describe_batch_issues(issues), c.reason);
    }
  }
}

TEST(BatchRulesTest, McpToolsAreUnknownWithoutARegistry) {
  EXPECT_EQ(classify_batch_tool("mcp.files.read_file", nullptr), tools::ToolClass::Unknown);
  EXPECT_EQ(classify_batch_tool("mcp.files.read_file", &registry()), tools::ToolClass::McpReadOnly);
  EXPECT_EQ(classify_batch_tool("mcp.files.write_file", &registry()), tools::ToolClass::ApprovalGated);
  std::vector<ToolCallPayload> const calls{call("mcp.files.read_file")};
  // The empty context has a null registry, so even a tool the catalog knows is refused.
  EXPECT_EQ(kinds(validate_tool_batch(calls, {})), std::vector<K>{K::UnknownTool});
  // A timeout of zero is raised to one second, while 45 passes through unchanged.
  EXPECT_EQ(McpToolRegistry(McpCatalog{}, 0).tool_call_timeout_secs(), 1u);
  EXPECT_EQ(McpToolRegistry(McpCatalog{}, 45).tool_call_timeout_secs(), 45u);
}

TEST(BatchRulesTest, SoloTrimmingKeepsTheFirstGatedCall) {
  ToolClassContext const context{&registry()};
  // Two gated calls raise two MustRunSolo issues. The reply is last and has text, so it adds none
  // and the batch qualifies for solo trimming.
  std::vector<ToolCallPayload> const calls{call("os.fs.read"), call("os.shell.run"), call("mcp.files.write_file"),
                                           reply()};
  auto issues = validate_tool_batch(calls, context);
  ASSERT_TRUE(only_solo_issues(issues));
  auto trimmed = trim_to_solo_call(calls, context);
  ASSERT_TRUE(trimmed);
  ASSERT_EQ(trimmed->kept.size(), 1u);
  EXPECT_EQ(trimmed->kept[0].tool, "os.shell.run");
  // The dropped names keep batch order, with os.fs.read first although it stood before the kept
  // call.
  EXPECT_EQ(trimmed->dropped_tools, (std::vector<std::string>{"os.fs.read", "mcp.files.write_file", "reply"}));
  EXPECT_EQ(solo_trim_notice(*trimmed),
            "The previous batch contained a tool that must run alone in a length-1 array. Executed `os.shell.run` "
            "only; re-evaluate before calling the dropped tools: os.fs.read, mcp.files.write_file, reply.");
  // A batch without issues must not be taken for one that needs trimming.
  EXPECT_FALSE(only_solo_issues({}));
}

TEST(BatchRulesTest, SurplusTerminalTrimming) {
  ToolClassContext const context{&registry()};
  // The first terminal is at index 1, so two calls are kept. Both terminals are misplaced, which
  // rules out the solo repair.
  std::vector<ToolCallPayload> const calls{call("os.fs.read"), reply(), call("finish"), call("os.fs.list")};
  ASSERT_FALSE(only_solo_issues(validate_tool_batch(calls, context)));
  auto trimmed = trim_surplus_terminals(calls, context);
  ASSERT_TRUE(trimmed);
  ASSERT_EQ(trimmed->kept.size(), 2u);
  EXPECT_EQ(trimmed->kept[1].tool, "reply");
  EXPECT_EQ(trimmed->kept_tool, "reply");
  // os.fs.list is no terminal, but it follows the first one and goes as well.
  EXPECT_EQ(trimmed->dropped_tools, (std::vector<std::string>{"finish", "os.fs.list"}));
  EXPECT_EQ(terminal_trim_notice(*trimmed),
            "The previous batch named more than one terminal verb. Executed `reply` and dropped the rest: finish, "
            "os.fs.list. A terminal verb may appear only once and only last.");

  // One terminal: nothing to trim. A kept part that still breaks a rule: nothing either.
  std::vector<ToolCallPayload> const one{reply(), call("os.fs.read")};
  EXPECT_FALSE(trim_surplus_terminals(one, context));
  // The part up to reply still contains the unknown tool, so cutting off finish would not help.
  std::vector<ToolCallPayload> const broken{call("os.nope"), reply(), call("finish")};
  EXPECT_FALSE(trim_surplus_terminals(broken, context));
  // The first reply is blank and fails the check of the kept part. The valid second reply is not
  // taken in its place.
  std::vector<ToolCallPayload> const blank{reply(" "), reply()};
  EXPECT_FALSE(trim_surplus_terminals(blank, context));
  EXPECT_TRUE(is_terminal_call(call("finish"), context));
  EXPECT_FALSE(is_terminal_call(call("os.fs.read"), context));
}

}  // namespace
}  // namespace qc::agent::prompt
