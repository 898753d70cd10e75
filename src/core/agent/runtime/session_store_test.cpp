/*
 * Checks the stored form of an agent session from four sides: writing, strict reading, validation
 * and the rendering of single turns. A state built by sample() goes through
 * serialize_agent_session(), is compared with an independent dump by nlohmann, and comes back
 * through parse_agent_session(). The reader and the validator are driven by tables in which an
 * empty error text means success. The validation cases start from the same sample and change one
 * thing, so a change to sample() reaches most of the tests here.
 */
#include "core/agent/runtime/session_store.h"

#include <gtest/gtest.h>

namespace qc::agent::runtime {
namespace {

using Turn = AgentSessionTurn;
using tools::ToolOutcomeStatus;

// The id "t1" is the one the validation table passes as the expected id. The sample is expected to
// validate with turn_count 3 beside five turns, so the two numbers are not tied to each other.
AgentSessionState sample() {
  AgentSessionState s;
  s.session_id = "t1";
  s.turn_count = 3;
  // The user text mixes quotes, a newline, a tab, a backslash, multi-byte characters and a control
  // character, so the comparison with nlohmann covers escaping. The call arguments are given with
  // "path" before "limit", which the rendering test relies on to show sorting.
  s.turns = {
      {Turn::User{"read \"a.txt\"\n\ttab \\ caf\xc3\xa9 \xe2\x82\xac \x01"}},
      {Turn::AssistantToolCall{"os.fs.read", nlohmann::ordered_json::parse(R"({"path":"a.txt","limit":5})")}},
      {Turn::ToolResult{"os.fs.read", ToolOutcomeStatus::Denied, "no"}},
      {Turn::ToolResult{"mcp.files.read", ToolOutcomeStatus::Ok, ""}},
      {Turn::AssistantReply{"done"}},
  };
  s.loaded_tools = {"os.git.show", "mcp.x.y"};
  s.loaded_skills = {{"pdf", "1.0.0", "Body \xe2\x9c\x93", 1735689600}};
  return s;
}

// The same document through nlohmann, the reference for the writer.
std::string reference_dump(AgentSessionState const& s) {
  // ordered_json keeps insertion order, so the order of the assignments below is the member order
  // the writer must produce. A plain nlohmann::json would sort the keys.
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["session_id"] = s.session_id;
  j["turn_count"] = s.turn_count;
  j["turns"] = nlohmann::ordered_json::array();
  for (auto const& t : s.turns) {
    nlohmann::ordered_json o;
    if (auto const* u = std::get_if<Turn::User>(&t.value)) {
      o["type"] = "user";
      o["text"] = u->text;
    } else if (auto const* c = std::get_if<Turn::AssistantToolCall>(&t.value)) {
      // The arguments of a call are left out on purpose: the stored form holds only the type and
      // the tool name.
      o["type"] = "assistant_tool_call";
      o["tool"] = c->tool;
    } else if (auto const* r = std::get_if<Turn::ToolResult>(&t.value)) {
      o["type"] = "tool_result";
      o["tool"] = r->tool;
      o["status"] = tools::tool_status_name(r->status);
      o["summary"] = r->summary;
    } else if (auto const* a = std::get_if<Turn::AssistantReply>(&t.value)) {
      o["type"] = "assistant_reply";
      o["text"] = a->text;
    }
    j["turns"].push_back(o);
  }
  j["loaded_tools"] = s.loaded_tools;
  j["loaded_skills"] = nlohmann::ordered_json::array();
  for (auto const& k : s.loaded_skills)
    j["loaded_skills"].push_back(
        {{"name", k.name}, {"version", k.version}, {"body", k.body}, {"loaded_at", k.loaded_at}});
  // dump() throws on text that is not valid UTF-8, so this helper fits only states the writer
  // accepts.
  return j.dump(2);
}

TEST(AgentSessionFormatTest, WriterMatchesTwoSpacePrettyJsonAndReadsBack) {
  AgentSessionState const s = sample();
  auto text = serialize_agent_session(s);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, reference_dump(s));
  EXPECT_NE(text->back(), '\n');

  auto back = parse_agent_session(*text);
  ASSERT_TRUE(back) << back.error();
  AgentSessionState expected = s;
  std::get<Turn::AssistantToolCall>(expected.turns[1].value).args.reset();  // never stored
  EXPECT_EQ(*back, expected);

  // A state with no turns, tools or skills pins how empty arrays are printed.
  AgentSessionState empty;
  empty.session_id = "e";
  EXPECT_EQ(serialize_agent_session(empty).value(), reference_dump(empty));
}

TEST(AgentSessionFormatTest, WriterRefusesTextThatIsNotUtf8) {
  AgentSessionState s = sample();
  // The byte 0xFF never occurs in UTF-8. One such turn after five good ones must fail the whole
  // write instead of being replaced or skipped.
  s.turns.push_back({Turn::User{"bad \xff"}});
  EXPECT_FALSE(serialize_agent_session(s));
}

TEST(AgentSessionFormatTest, StrictReaderTable) {
  // "loaded_skills" is absent here and the minimal case still reads, so that member is optional,
  // while a missing "loaded_tools" is an error.
  constexpr std::string_view kHead = R"("version":2,"session_id":"s","turn_count":0,"loaded_tools":[])";
  // Puts `turns` inside the array and `extra` after it, so `extra` must bring its own leading
  // comma. For example, doc("", R"(,"x":1)") ends in "turns":[],"x":1}.
  auto doc = [&](std::string_view turns, std::string_view extra = "") {
    return "{" + std::string(kHead) + R"(,"turns":[)" + std::string(turns) + "]" + std::string(extra) + "}";
  };
  // `text` owns its string because doc() returns a temporary; the two views point at literals.
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: reads
  };
  // The cases with a bad version or turn_count omit the other members, yet expect the error of the
  // value, so a wrong value is reported before missing members are. The invalid byte stands in an
  // ordinary literal between two raw ones because raw strings do not process escapes.
  Case const cases[] = {
      {"minimal", doc(""), ""},
      {"type last and unknown members",
       doc(R"({"text":"x","extra":[{"a":1}],"type":"user"})", R"(,"future":{"x":[1,2]})"), ""},
      {"duplicate root member", doc("", R"(,"version":2)"), "duplicate field `version`"},
      {"duplicate turn member", doc(R"({"type":"user","text":"a","text":"b"})"), "duplicate field `text`"},
      {"duplicate unknown member", doc("", R"(,"x":1,"x":2)"), "duplicate field `x`"},
      {"unknown type", doc(R"({"type":"system","text":"a"})"), "unknown variant `system`"},
      {"unknown status", doc(R"({"type":"tool_result","tool":"os.fs.read","status":"fine","summary":""})"),
       "unknown variant `fine`"},
      {"missing type", doc(R"({"text":"a"})"), "missing field `type`"},
      {"missing variant member", doc(R"({"type":"tool_result","tool":"os.fs.read","status":"ok"})"),
       "missing field `summary`"},
      {"missing loaded_tools", R"({"version":2,"session_id":"s","turn_count":0,"turns":[]})",
       "missing field `loaded_tools`"},
      {"trailing text", doc("") + " x", "syntax error"},
      {"trailing white space", doc("") + " \n\t", ""},
      {"version negative", R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {"version too large", R"({"version":4294967296})", "expected u32"},
      {"turn_count string", R"({"turn_count":"1"})", "invalid type: string \"1\", expected u64"},
      {"root array", "[]", "invalid type: sequence, expected struct AgentSessionState"},
      {"skill missing loaded_at", doc("", R"(,"loaded_skills":[{"name":"a","version":"1","body":""}])"),
       "missing field `loaded_at`"},
      {"byte order mark", "\xEF\xBB\xBF" + doc(""), "expected value"},
      {"invalid UTF-8",
       doc(R"({"type":"user","text":")"
           "\xff"
           R"("})"),
       "syntax error"},
      {"deep unknown value", doc("", R"(,"x":)" + std::string(200, '[') + std::string(200, ']')),
       "recursion limit exceeded"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_agent_session(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // ASSERT leaves the whole test at the first document that is wrongly accepted, as there is
      // no error() to look at then.
      ASSERT_FALSE(r);
      // Only a part of the message is compared, so the reader may add a position or other context
      // around it.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// Members may come in any order and the unknown "x" is ignored, but a repeated or missing member
// refuses the list.
TEST(AgentSessionFormatTest, LoadedSkillsOnTheirOwn) {
  auto ok = read_loaded_skills(R"([{"loaded_at":5,"body":"b","version":"1","name":"n","x":0}])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<LoadedSkillState>{{"n", "1", "b", 5}}));
  EXPECT_FALSE(read_loaded_skills(R"([{"name":"n","name":"m","version":"1","body":"b","loaded_at":1}])"));
  EXPECT_FALSE(read_loaded_skills(R"([{"name":"n"}])"));
}

TEST(ValidateAgentSessionTest, Table) {
  // Returns a changed copy of the sample, so a refusal can be traced to the one change made.
  auto with = [](auto change) {
    AgentSessionState s = sample();
    change(s);
    return s;
  };
  struct Case {
    std::string_view name;
    AgentSessionState state;
    std::string_view error;  // empty: valid
  };
  // Limits are probed from both sides where it matters: 96 turns pass and 97 fail, 8,000 user
  // characters pass and 8,001 fail. "mcp.anything" has no catalogue row and is still accepted,
  // whereas "os.nothing" is refused.
  Case const cases[] = {
      {"sample", sample(), ""},
      {"version 3", with([](auto& s) { s.version = 3; }), "Unsupported agent session version 3"},
      {"other id", with([](auto& s) { s.session_id = "t2"; }), "Agent session id does not match its thread directory"},
      {"96 turns", with([](auto& s) { s.turns.assign(96, {Turn::User{"x"}}); }), ""},
      {"97 turns", with([](auto& s) { s.turns.assign(97, {Turn::User{"x"}}); }),
       "Agent session contains too many turns"},
      {"9 loaded tools", with([](auto& s) { s.loaded_tools.assign(9, "mcp.a.b"); }),
       "Agent session contains invalid loaded tools"},
      {"always-offered tool loaded", with([](auto& s) { s.loaded_tools = {"os.fs.read"}; }),
       "Agent session contains invalid loaded tools"},
      {"unknown tool loaded", with([](auto& s) { s.loaded_tools = {"os.nothing"}; }),
       "Agent session contains invalid loaded tools"},
      {"7 skills", with([](auto& s) {
         s.loaded_skills.assign(7, {"a", "1", "", 0});
       }),
       "Agent session contains invalid loaded skills"},
      {"skill without version", with([](auto& s) {
         s.loaded_skills = {{"a", "", "", 0}};
       }),
       "Agent session contains invalid loaded skills"},
      {"skill body 16,001", with([](auto& s) {
         s.loaded_skills = {{"a", "1", std::string(16'001, 'b'), 0}};
       }),
       "Agent session contains invalid loaded skills"},
      {"user 8,000", with([](auto& s) { s.turns = {{Turn::User{std::string(8'000, 'u')}}}; }), ""},
      {"user 8,001", with([](auto& s) { s.turns = {{Turn::User{std::string(8'001, 'u')}}}; }),
       "Agent session contains an oversized user turn"},
      {"user 8,000 two-byte characters", with([](auto& s) {
         std::string t;
         // 8,000 characters of two bytes make 16,000 bytes and must still pass, so the limit
         // counts characters, not bytes.
         for (int i = 0; i < 8'000; ++i) t += "\xc3\xa9";
         s.turns = {{Turn::User{t}}};
       }),
       ""},
      {"unknown call tool", with([](auto& s) {
         s.turns = {{Turn::AssistantToolCall{"rm", std::nullopt}}};
       }),
       "Agent session contains an unknown tool"},
      {"result 4,801", with([](auto& s) {
         s.turns = {{Turn::ToolResult{"os.fs.write", {}, std::string(4'801, 'r')}}};
       }),
       "Agent session contains an oversized tool result"},
      {"read result 16,000", with([](auto& s) {
         s.turns = {{Turn::ToolResult{"os.fs.read", {}, std::string(16'000, 'r')}}};
       }),
       ""},
      {"oversized before unknown", with([](auto& s) {
         // Breaks two rules at once, an unknown tool and 4,801 characters, to pin that the size is
         // checked first.
         s.turns = {{Turn::ToolResult{"nope", {}, std::string(4'801, 'r')}}};
       }),
       "Agent session contains an oversized tool result"},
      {"unknown result tool", with([](auto& s) {
         s.turns = {{Turn::ToolResult{"nope", {}, ""}}};
       }),
       "Agent session contains an unknown tool"},
      {"reply 12,001", with([](auto& s) { s.turns = {{Turn::AssistantReply{std::string(12'001, 'a')}}}; }),
       "Agent session contains an oversized assistant reply"},
      {"loadable and mcp tools", with([](auto& s) {
         s.loaded_tools = {"os.proc.spawn", "mcp.anything"};
       }),
       ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_agent_session(c.state, "t1");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // The whole message is compared here, unlike in the reader table.
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(RenderSessionTurnTest, Lines) {
  auto const s = sample();
  EXPECT_EQ(render_session_turn({Turn::User{"hi"}}), "USER: hi");
  // The arguments were inserted as path, limit but are rendered as limit, path: rendering sorts
  // keys, while the stored form keeps a fixed order.
  EXPECT_EQ(render_session_turn(s.turns[1]),
            R"(ASSISTANT_TOOL_CALL: {"args":{"limit":5,"path":"a.txt"},"tool":"os.fs.read"})");
  // Without arguments the "args" key disappears instead of being rendered as null.
  EXPECT_EQ(render_session_turn({Turn::AssistantToolCall{"os.fs.read", std::nullopt}}),
            R"(ASSISTANT_TOOL_CALL: {"tool":"os.fs.read"})");
  EXPECT_EQ(render_session_turn(s.turns[2]), "TOOL_RESULT: status=Denied; no");
  EXPECT_EQ(render_session_turn({Turn::ToolResult{"x", ToolOutcomeStatus::Cancelled, "c"}}),
            "TOOL_RESULT: status=Cancelled; c");
  EXPECT_EQ(render_session_turn({Turn::AssistantReply{"ok"}}), "ASSISTANT: ok");
}

}  // namespace
}  // namespace qc::agent::runtime
