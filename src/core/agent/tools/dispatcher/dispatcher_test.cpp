/*
 * Drives the real dispatcher, admission included, against scripted gates, and checks the catalogue
 * and its views directly. The fixture registers the built-in families and then puts a recording
 * body over some names, so a test can tell whether a call got past the checks without touching
 * files or processes. Tests set the context, dispatch a name with JSON text, and compare the
 * outcome with what the gates and the recorder saw. Most expectations are exact strings or counts,
 * so a change of wording or of the catalogue's rows shows up here.
 */
#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/dispatcher/catalogue_tools.h"
#include "core/agent/tools/dispatcher/scripted_gates.h"

#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/prompt/tool_call_grammar.h"
#include "core/agent/runtime/tool_catalogue.h"
#include "core/agent/tools/tool_args.h"
#include "platform/known_folders/environment.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace qc::agent::tools {
namespace {

using testing::ScriptedApprovalGate;
using testing::ScriptedFolderGate;

// A turn in a temporary working folder with scripted gates and a fake family that records the
// calls it receives.
class DispatcherTest : public ::testing::Test {
 protected:
  // The order matters: the recorder is added after the built-in bodies so that it serves the names
  // they share, and the finished table is then moved into the dispatcher, which offers no way to
  // add to it.
  DispatcherTest() {
    // HOME lies inside the temporary folder, which keeps paths resolved through this environment
    // away from the real home.
    env.set("HOME", (dir.path() / "home").string());
    context.cancel = stop.get_token();
    context.gate = &approvals;
    context.folder_gate = &folders;
    context.working_folder = dir.path();
    context.connected_roots = std::make_shared<ConnectedRoots>(std::vector<ConnectedRoot>{{dir.path(), true}});
    context.environment = &env;
    ToolBodies bodies;
    register_builtin_tool_bodies(bodies);
    // The lock lets a test dispatch from several threads; the "ran" prefix shows that the
    // recorder, not a built-in body, answered.
    auto recorder = [this](ToolCallPayload const& call, ToolContext&) {
      std::lock_guard const lock(mutex);
      received.push_back(call);
      return ok_outcome("ran " + call.tool);
    };
    for (char const* name : {"os.fs.read", "os.fs.write", "os.fs.trash", "os.proc.kill", "os.clipboard.write"})
      bodies.add(name, recorder);
    // The closing dot is part of the prefix: os.git.anything matches, os.gitx does not.
    bodies.add_prefix("os.git.", recorder);
    bodies.add_prefix("mcp.", recorder);
    dispatcher = std::make_unique<ToolDispatcher>(std::move(bodies));
  }

  // The text is parsed before the dispatcher is entered, so malformed JSON throws in the test
  // instead of becoming an outcome.
  ToolOutcome dispatch(std::string tool, char const* args = "{}") {
    return dispatcher->dispatch_agent_tool({std::move(tool), Json::parse(args)}, context);
  }

  utils::TempDir dir;
  platform::FakeEnvironment env;
  std::stop_source stop;
  ScriptedApprovalGate approvals;
  ScriptedFolderGate folders;
  // Holds plain pointers to the environment and the gates, which are declared above it and
  // therefore outlive it.
  ToolContext context;
  std::unique_ptr<ToolDispatcher> dispatcher;
  std::mutex mutex;
  // The calls as admission passed them on, guarded by `mutex`; empty means that no recording body
  // ran.
  std::vector<ToolCallPayload> received;
};

TEST_F(DispatcherTest, EntryChecksAndRouting) {
  // One built-in and one MCP name, since the disabled check stands before the branch for MCP tools
  // and must cover both.
  context.disabled_tools = ToolNameSet{"os.fs.write", "mcp.srv.tool"};
  struct Case {
    std::string_view name;
    std::string tool;
    char const* args;
    ToolOutcome outcome;
  };
  // Names match exactly, so a change of case or a trailing blank makes a tool unknown. The
  // recorder does serve mcp.other.tool, so that row fails for want of a registry, not of a body.
  Case const cases[] = {
      {"disabled", "os.fs.write", R"({"path":"a","content":""})",
       error_outcome("Tool disabled for this turn: os.fs.write")},
      {"disabled MCP tool", "mcp.srv.tool", "{}", error_outcome("Tool disabled for this turn: mcp.srv.tool")},
      {"a git name reaches the git family", "os.git.anything", "{}", ok_outcome("ran os.git.anything")},
      {"os.gitx is unknown", "os.gitx", "{}", error_outcome("Unknown tool: os.gitx")},
      {"names are case-sensitive", "OS.FS.READ", R"({"path":"a"})", error_outcome("Unknown tool: OS.FS.READ")},
      {"a trailing blank", "os.fs.read ", R"({"path":"a"})", error_outcome("Unknown tool: os.fs.read ")},
      {"reply with blanks", "reply", R"({"text":"   "})", ok_outcome("   ")},
      {"reply without text", "reply", R"({"text":""})", error_outcome("Missing non-empty string argument `text`")},
      {"reply with a number", "reply", R"({"text":5})", error_outcome("Missing non-empty string argument `text`")},
      {"finish", "finish", R"({"summary":"done"})", ok_outcome("done")},
      {"finish without summary", "finish", R"({"text":"x"})",
       error_outcome("Missing non-empty string argument `summary`")},
      {"MCP without a registry", "mcp.other.tool", "{}", error_outcome("MCP tools are not available this turn")},
      {"arguments must be an object", "os.fs.read", "[]", error_outcome("Tool arguments must be a JSON object")},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch(c.tool, c.args), c.outcome);
  }
  // No row may cost the user a question: a disabled or unknown name is answered before admission,
  // and a bad argument before the gate.
  EXPECT_TRUE(approvals.requests.empty());
}

// Each name would answer differently in a live run: disabled, run, replied, unknown. The same
// answer for all four shows that cancellation is checked first.
TEST_F(DispatcherTest, ACancelledRunAnswersEveryCallCancelled) {
  context.disabled_tools = ToolNameSet{"os.fs.write"};
  // The token taken in the fixture shares this source's state, so the context sees the stop; a
  // stop cannot be withdrawn.
  stop.request_stop();
  for (std::string tool : {"os.fs.write", "os.fs.read", "reply", "nonsense"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(dispatch(tool, R"({"text":"x"})"),
              (ToolOutcome{ToolOutcomeStatus::Cancelled, "Tool call cancelled", std::nullopt}));
  }
  EXPECT_TRUE(received.empty());
}

TEST_F(DispatcherTest, KillArgumentsAreCheckedBeforeAnyApproval) {
  // Zero and -5 lie below the range and 2147483648 is one above it; 3.0 is a JSON float despite
  // its whole value, and "12" is a string.
  for (char const* args :
       {R"({"pid":0})", R"({"pid":-5})", R"({"pid":2147483648})", R"({"pid":3.0})", R"({"pid":"12"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(dispatch("os.proc.kill", args), error_outcome("`pid` must be an integer between 1 and 2147483647"));
  }
  // The dispatcher parses kill arguments ahead of admission, so neither kind of question may have
  // been recorded.
  EXPECT_TRUE(approvals.requests.empty());
  EXPECT_TRUE(approvals.remembered_asks.empty());
  // From here the gate approves, and the largest pid in range passes, which shows that the upper
  // bound is inclusive.
  approvals.fallback = true;
  EXPECT_EQ(dispatch("os.proc.kill", R"({"pid":2147483647})"), ok_outcome("ran os.proc.kill"));
  ASSERT_EQ(approvals.requests.size(), 1u);
  EXPECT_EQ(approvals.requests[0].affected_resources,
            (std::vector<policy::ApprovalResource>{{"process", "2147483647", "terminate"}}));
}

// The registry knows the tool and the gate would approve it, so the missing body is the only
// reason for the first call to fail.
TEST_F(DispatcherTest, WithoutTheMcpFamilyNothingIsAsked) {
  prompt::McpCatalog catalog;
  catalog.entries.push_back({"mcp.srv.write", "srv", "write", std::nullopt, Json::object(), false});
  prompt::McpToolRegistry registry(std::move(catalog), 30);
  context.mcp_registry = &registry;
  approvals.fallback = true;
  ToolBodies without_mcp;
  register_fs_tools(without_mcp);
  ToolDispatcher bare(std::move(without_mcp));
  EXPECT_EQ(bare.dispatch_agent_tool({"mcp.srv.write", Json::object()}, context),
            error_outcome("MCP tools are not available this turn"));
  EXPECT_TRUE(approvals.requests.empty());
  // The same context through the fixture's dispatcher, which has an "mcp." body: this call does
  // ask once, so the empty list above is no accident of the setup.
  EXPECT_EQ(dispatch("mcp.srv.write").status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(approvals.requests.size(), 1u);
}

TEST_F(DispatcherTest, ABodyThatThrowsStillAnswersAnOutcome) {
  ToolBodies bodies;
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void.
  bodies.add("os.fs.read", [](ToolCallPayload const&, ToolContext&) -> ToolOutcome { throw std::runtime_error("x"); });
  ToolDispatcher throwing(std::move(bodies));
  EXPECT_EQ(throwing.dispatch_agent_tool({"os.fs.read", Json::parse(R"({"path":"a"})")}, context),
            error_outcome("os.fs.read failed: x"));
}

// A set hides duplicate names, so 48 here proves them unique only together with the row counts in
// ContractAndViews, 16 + 32 = 48.
TEST(ToolCatalogueTest, FortyEightClassesAndSixteenRareRows) {
  std::set<std::string_view> names;
  std::set<std::string_view> rare;
  for (runtime::ToolSpec const& spec : runtime::kToolCatalogue) {
    SCOPED_TRACE(spec.name);
    names.insert(spec.name);
    if (spec.loadable) rare.insert(spec.name);
    EXPECT_NE(classify_tool(spec.name), ToolClass::Unknown);
    EXPECT_FALSE(spec.description.empty());
    EXPECT_TRUE(spec.signature.starts_with("{")) << spec.signature;
  }
  EXPECT_EQ(names.size(), 48u);
  EXPECT_EQ(rare, (std::set<std::string_view>{"os.fs.archive.list", "os.fs.archive.read_entry", "os.fs.archive.extract",
                                              "os.fs.hash", "os.fs.diff", "os.fs.patch", "os.git.show", "os.git.blame",
                                              "os.git.branch", "os.proc.spawn", "os.proc.read", "os.proc.write",
                                              "os.proc.stop", "os.clipboard.read", "os.clipboard.write", "os.notify"}));
  // Indexed by the numeric value of ToolClass, so reordering its enumerators shifts these slots
  // and a value of 10 or more would run past the array. The checked counts add up to 48 (30 + 3 +
  // 2 + 1 + 10 + 2), which leaves zero for the other slots.
  std::size_t counts[10] = {};
  for (std::string_view const name : names) ++counts[static_cast<int>(classify_tool(name))];
  EXPECT_EQ(counts[0], 30u);
  EXPECT_EQ(counts[1], 3u);
  EXPECT_EQ(counts[3], 2u);
  EXPECT_EQ(counts[5], 1u);
  EXPECT_EQ(counts[6], 10u);
  EXPECT_EQ(counts[7], 2u);
  EXPECT_EQ(classify_tool("os.fs.write"), ToolClass::FileWrite);
  EXPECT_EQ(classify_tool("os.fs.patch"), ToolClass::ApprovalGated);
  EXPECT_EQ(classify_tool("finish"), ToolClass::Terminal);
  EXPECT_EQ(classify_tool("mcp.x.y"), ToolClass::Unknown);
  // A known family is not enough: os.git.show has a class, but a git name outside the catalogue
  // has none.
  EXPECT_EQ(classify_tool("os.git.stash"), ToolClass::Unknown);
  EXPECT_EQ(prompt::gbnf_json_name_literal("os.fs.read"), R"("\"os.fs.read\"")");
  // Ten characters of name, two for each of the two escaped inner quotes, and the two outer
  // quotes: 10 + 4 + 2 = 16.
  EXPECT_EQ(prompt::gbnf_json_name_literal("os.fs.read").size(), 16u);
}

TEST_F(DispatcherTest, ToolViewKeepsTheEightMostRecentRareTools) {
  EXPECT_EQ(dispatch("tool.view", R"({"name":"os.fs.read"})"),
            ok_outcome("Tool `os.fs.read` already has its full schema in the stable tool catalog"));
  // A common tool answers ok yet takes no place in the list.
  EXPECT_TRUE(context.loaded_tools->names.empty());
  ToolOutcome const first = dispatch("tool.view", R"({"name":"os.git.blame"})");
  EXPECT_EQ(first.status, ToolOutcomeStatus::Ok);
  EXPECT_TRUE(first.summary.starts_with("loaded: os.git.blame { cwd?: string, path: string }\n")) << first.summary;
  ToolOutcome const again = dispatch("tool.view", R"({"name":"os.git.blame"})");
  // substr(6) drops the word "loaded" and keeps the rest from the colon on, so the two answers may
  // differ in their status alone.
  EXPECT_EQ(again.summary, "already loaded; refreshed LRU position" + first.summary.substr(6));
  EXPECT_EQ(context.loaded_tools->names, std::vector<std::string>{"os.git.blame"});
  // Nine rare names other than os.git.blame, which is already loaded; the catalogue has 15 to
  // choose from.
  std::vector<std::string> nine;
  for (runtime::ToolSpec const* spec : flagged_entries())
    if (nine.size() < 9 && spec->name != "os.git.blame") nine.emplace_back(spec->name);
  for (std::string const& name : nine)
    EXPECT_EQ(dispatch("tool.view", Json{{"name", name}}.dump().c_str()).status, ToolOutcomeStatus::Ok);
  // Ten distinct names have been viewed by now. With room for eight, the two oldest are gone:
  // os.git.blame and the first of the nine, hence begin() + 1.
  EXPECT_EQ(context.loaded_tools->names, std::vector<std::string>(nine.begin() + 1, nine.end()));
  // This context has no registry, so a well-formed MCP name is as unknown as a made-up built-in
  // one.
  EXPECT_EQ(dispatch("tool.view", R"({"name":"mcp.fs.read"})"), error_outcome("Unknown tool: mcp.fs.read"));
  EXPECT_EQ(dispatch("tool.view", R"({"name":"os.nope"})"), error_outcome("Unknown tool: os.nope"));
  EXPECT_EQ(dispatch("tool.view", R"({})"), error_outcome("Missing non-empty string argument `name`"));
}

// Four rounds over 16 names make 64 threads, so views of the same name and evictions can overlap.
// The final order depends on timing; only the size and the absence of duplicates are fixed.
TEST_F(DispatcherTest, ConcurrentViewsKeepTheListWhole) {
  std::vector<std::string> names;
  for (runtime::ToolSpec const* spec : flagged_entries()) names.emplace_back(spec->name);
  std::vector<std::thread> threads;
  for (int round = 0; round < 4; ++round)
    for (std::string const& name : names)
      threads.emplace_back([this, name] { (void)dispatch("tool.view", Json{{"name", name}}.dump().c_str()); });
  for (std::thread& t : threads) t.join();
  // Read without the list's mutex, which is fine only because every thread has been joined.
  std::vector<std::string> loaded = context.loaded_tools->names;
  EXPECT_EQ(loaded.size(), 8u);
  // adjacent_find compares neighbours only, so equal names must first be brought together.
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(std::adjacent_find(loaded.begin(), loaded.end()), loaded.end()) << "no name twice";
}

TEST_F(DispatcherTest, ToolViewOfAnMcpTool) {
  prompt::McpCatalog catalog;
  catalog.entries.push_back({"mcp.fs.read", "fs", "read", "Read a file", Json::parse(R"({"type":"object"})"), true});
  prompt::McpToolRegistry registry(std::move(catalog), 30);
  context.mcp_registry = &registry;
  EXPECT_EQ(dispatch("tool.view", R"({"name":"mcp.fs.read"})"),
            ok_outcome("loaded: mcp.fs.read {\"type\":\"object\"}\nRead a file"));
  // The list stores names, not descriptors, so the same entry resolves with this registry and
  // disappears without one.
  EXPECT_EQ(loaded_tool_names(context.loaded_tools->names, &registry), std::vector<std::string>{"mcp.fs.read"});
  EXPECT_TRUE(loaded_tool_names(context.loaded_tools->names, nullptr).empty());
}

TEST_F(DispatcherTest, SkillViewGoesToTheRuntime) {
  EXPECT_EQ(dispatch("skill.view", R"({"name":"pdf"})"),
            error_outcome("Skill `pdf` is missing, disabled, incompatible, or unavailable"));
  // The handler would accept any name, so the error for the empty name below must come from the
  // check in front of it.
  context.apply_skill_view = [](std::string const& name) { return ok_outcome("loaded: # skill: " + name); };
  EXPECT_EQ(dispatch("skill.view", R"({"name":"pdf"})"), ok_outcome("loaded: # skill: pdf"));
  EXPECT_EQ(dispatch("skill.view", R"({"name":""})"), error_outcome("Missing non-empty string argument `name`"));
}

TEST(CatalogueViewsTest, ContractAndViews) {
  // Pins the fixed text by its length; rewording it means updating this number.
  EXPECT_EQ(skill_runtime_contract({}).size(), 264u);
  std::vector<std::string> const scripts{"run.sh", "x.py"};
  EXPECT_EQ(skill_runtime_contract(scripts),
            "## Runtime execution contract\n`skill.run_script.script` must be exactly one of these bundled filenames: "
            "run.sh, x.py. Put command-line arguments in the separate `args` array; never put a command line in "
            "`script`.");
  EXPECT_EQ(flagged_entries().size(), 16u);
  EXPECT_EQ(unflagged_entries().size(), 32u);
  // 48 rows less `reply`; "nope" matches no row and changes nothing.
  EXPECT_EQ(enabled_tool_entries(ToolNameSet{"reply", "nope"}).size(), 47u);
  std::vector<std::string> const first{"a", "b"};
  std::vector<std::string> const second{"b", "c"};
  // The "b" of `first` is removed as disabled, while the "b" of `second` stays.
  EXPECT_EQ(enabled_tool_names(first, ToolNameSet{"b"}, second), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> const with_skills{"skill.view", "x", "skill.run_script"};
  EXPECT_EQ(tools_without_skill_tools(with_skills, false), std::vector<std::string>{"x"});
  EXPECT_EQ(tools_without_skill_tools(with_skills, true), with_skills);
  auto const literals = grammar_tool_literals(ToolNameSet{"os.notify"}, second);
  // 16 rare rows less os.notify, then both names of `second`, unfiltered.
  EXPECT_EQ(literals.size(), 15u + 2u);
  EXPECT_EQ(literals.back(), R"("\"c\"")");
}

TEST(CatalogueViewsTest, ActiveSkillsCarryTheirContract) {
  runtime::SkillsCatalogue skills;
  // Leaves `compatible` at its default, which must be true for alpha and delta to count as active
  // below.
  auto add = [&skills](std::string name, bool enabled, std::vector<std::string> reasons,
                       std::vector<std::string> scripts) {
    runtime::SkillEntry entry;
    entry.manifest.name = name;
    entry.manifest.version = "1.2.0";
    entry.manifest.requires_scripts = std::move(scripts);
    entry.body = "Body of " + name;
    entry.enabled = enabled;
    entry.unavailable_reasons = std::move(reasons);
    skills.skills.emplace(name, std::move(entry));
  };
  // beta fails by its switch and gamma by its reason, so each condition is tested by a skill that
  // meets the others.
  add("alpha", true, {}, {"go.sh"});
  add("beta", false, {}, {});
  add("gamma", true, {"Required tool `os.fs.read` is unavailable"}, {});
  add("delta", true, {}, {});
  std::vector<std::string> names;
  for (runtime::SkillEntry const* entry : active_skills(skills)) names.push_back(entry->manifest.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "delta"}));
  // Deliberately not in name order: the result has to follow the selection and pass over "nope"
  // without leaving a gap.
  std::vector<std::string> const selected{"delta", "nope", "alpha"};
  auto const loaded = skills_with_contract(skills, selected);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].name, "delta");
  EXPECT_EQ(loaded[0].version, "1.2.0");
  EXPECT_EQ(loaded[0].body, skill_runtime_contract({}) + "\n\nBody of delta");
  EXPECT_TRUE(
      loaded[1].body.starts_with("## Runtime execution contract\n`skill.run_script.script` must be exactly "
                                 "one of these bundled filenames: go.sh."));
  // The contract (264), the blank line (2) and this body make 20266 characters, so the text must
  // be cut. The 15988 kept include the contract, which leaves 15722 of the body; with the marker
  // the result is 15999 long.
  skills.skills["delta"].body = std::string(20000, 'b');
  auto const cut = skills_with_contract(skills, selected);
  EXPECT_EQ(cut[0].body.size(), 15988u + 11u);  // 15988 characters and "[truncated]"
  EXPECT_TRUE(cut[0].body.ends_with("[truncated]"));
}

}  // namespace
}  // namespace qc::agent::tools
