/*
 * Checks the reseeding at three levels: the merge on a session in memory, the whole load, merge
 * and save on a temporary data folder, and the reader of one JSON message. Short builders make
 * turns and messages, so a test can state a conversation before and after as plain lists. The
 * merge cases also check that the parts of the session outside its turns come through untouched.
 */
#include "core/agent/workspace/reseed.h"

#include "utils/file.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

namespace qc::agent::workspace {
namespace {

namespace fs = std::filesystem;
using runtime::AgentSessionState;
using runtime::AgentSessionTurn;
using Turn = AgentSessionTurn;

Turn user(std::string t) { return {Turn::User{std::move(t)}}; }
Turn reply(std::string t) { return {Turn::AssistantReply{std::move(t)}}; }
Turn call(std::string tool) { return {Turn::AssistantToolCall{std::move(tool), std::nullopt}}; }
Turn result(std::string tool) { return {Turn::ToolResult{std::move(tool), tools::ToolOutcomeStatus::Ok, "done"}}; }
AgentReseedMessage u(std::string t) { return {ReseedRole::User, std::move(t)}; }
AgentReseedMessage a(std::string t) { return {ReseedRole::Assistant, std::move(t)}; }

// The counter, tool and skill are given values of their own, so a merge that reset them would show
// up in the checks.
AgentSessionState session(std::vector<Turn> turns) {
  AgentSessionState s;
  s.session_id = "t1";
  s.turn_count = 3;
  s.loaded_tools = {"os.fs.hash"};
  s.loaded_skills = {{"notes", "1.0.0", "body", 42}};
  s.turns = std::move(turns);
  return s;
}

TEST(ReseedConversationTest, AppendsWhenTheChatOnlyGrewAndReplacesOtherwise) {
  // Two conversation turns with a tool call and its result between them: they match the messages
  // "hi" and "hello" only when the tool turns are skipped in the comparison.
  std::vector<Turn> const stored = {user("hi"), call("os.fs.read"), result("os.fs.read"), reply("hello")};
  struct Case {
    std::string_view name;
    std::vector<Turn> turns;
    std::vector<AgentReseedMessage> messages;
    std::vector<Turn> expected;
  } const cases[] = {
      {"one more message keeps the tool turns",
       stored,
       {u("hi"), a("hello"), u("next")},
       {user("hi"), call("os.fs.read"), result("os.fs.read"), reply("hello"), user("next")}},
      {"the same messages change nothing", stored, {u("hi"), a("hello")}, stored},
      {"an edited first message replaces all", stored, {u("hi!"), a("hello")}, {user("hi!"), reply("hello")}},
      {"a removed message replaces all", stored, {u("hi")}, {user("hi")}},
      {"a role swapped replaces all", stored, {a("hi"), a("hello")}, {reply("hi"), reply("hello")}},
      {"no messages remove every turn", stored, {}, {}},
      {"no messages on tool turns alone keep them", {call("x"), result("x")}, {}, {call("x"), result("x")}},
      {"an empty text is a turn", {}, {u("")}, {user("")}},
  };
  // The two cases without messages differ in what is stored. Two conversation turns are more than
  // zero messages, so everything is replaced by nothing; tool turns alone count as zero, so the
  // chat counts as grown by nothing and they stay.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSessionState s = session(c.turns);
    reseed_conversation(s, c.messages);
    EXPECT_EQ(s.turns, c.expected);
    EXPECT_EQ(s.turn_count, 3u);
    EXPECT_EQ(s.loaded_tools, std::vector<std::string>{"os.fs.hash"});
    EXPECT_EQ(s.loaded_skills.size(), 1u);
  }
}

TEST(ReseedConversationTest, TextsAreCutWithTheMarkAndAtMost96TurnsRemain) {
  // One character over the limit keeps 7,988 characters and adds the 11 of the mark; the next
  // check shows that a text of exactly 8,000 is left whole.
  EXPECT_EQ(reseed_turn(u(std::string(8'001, 'x'))), user(std::string(7'988, 'x') + "[truncated]"));
  EXPECT_EQ(reseed_turn(u(std::string(8'000, 'x'))), user(std::string(8'000, 'x')));
  std::string const accents = [] {
    std::string s;
    // Each round adds one character of two bytes in UTF-8, so the text has 12,001 characters but
    // 24,002 bytes.
    for (int i = 0; i < 12'001; ++i) s += "\xc3\xa9";
    return s;
  }();
  auto const cut = std::get<Turn::AssistantReply>(reseed_turn(a(accents)).value).text;
  EXPECT_TRUE(cut.ends_with("[truncated]"));
  EXPECT_EQ(cut.size(), 11'988u * 2 + 11) << "characters are counted, not bytes";
  std::string exact;
  for (int i = 0; i < 12'000; ++i) exact += "\xc3\xa9";
  // These 12,000 characters take 24,000 bytes and still come back unchanged, which a limit counted
  // in bytes would not allow.
  EXPECT_EQ(std::get<Turn::AssistantReply>(reseed_turn(a(exact)).value).text, exact);

  std::vector<AgentReseedMessage> many;
  // Odd numbers are user messages and even ones replies, so m55 must come back as a user turn and
  // m150 as a reply.
  for (int i = 1; i <= 150; ++i) many.push_back(i % 2 ? u("m" + std::to_string(i)) : a("m" + std::to_string(i)));
  // The stored "other" differs from m1, which forces the replacement; of 150 messages the first 54
  // are dropped.
  AgentSessionState replaced = session({user("other")});
  reseed_conversation(replaced, many);
  ASSERT_EQ(replaced.turns.size(), 96u);
  EXPECT_EQ(replaced.turns.front(), user("m55")) << "messages 55 to 150 stay";
  EXPECT_EQ(replaced.turns.back(), reply("m150"));

  // Appending trims the stored conversation from its oldest end.
  std::vector<Turn> stored;
  // Built by the same odd and even rule as many, so these 95 turns are an exact beginning of the
  // messages and the append path is taken.
  for (int i = 1; i <= 95; ++i)
    stored.push_back(i % 2 ? user("m" + std::to_string(i)) : reply("m" + std::to_string(i)));
  AgentSessionState grown = session(stored);
  // Three messages, m96 to m98, are new. 95 + 3 is two more than 96, so m1 and m2 drop out and m3
  // comes first.
  std::vector<AgentReseedMessage> more(many.begin(), many.begin() + 98);
  reseed_conversation(grown, more);
  ASSERT_EQ(grown.turns.size(), 96u);
  EXPECT_EQ(grown.turns.front(), user("m3"));
  EXPECT_EQ(grown.turns.back(), reply("m98"));
}

TEST(ReseedAgentSessionTest, WritesTheFileOfAnExistingThreadAndPassesStoreErrorsOn) {
  utils::TempDir dir{"qc-reseed"};
  fs::path const data = dir.path() / "data";
  auto const missing = reseed_agent_session(data, "t1", {u("hi")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Agent threads directory does not exist")) << missing.error();
  // The thread's folder without a session file is enough: the load succeeds and gives a session
  // with no turns.
  fs::create_directories(data / "threads" / "t1");
  ASSERT_TRUE(reseed_agent_session(data, "t1", {}));
  auto const fresh = runtime::load_agent_session(data, "t1");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->turns.empty());
  // The stored conversation stops after the tool result, so the reply "there" has to land behind
  // it and not directly behind "hi".
  auto const saved = runtime::save_agent_session(data, session({user("hi"), call("os.fs.read"), result("os.fs.read")}));
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(reseed_agent_session(data, "t1", {u("hi"), a("there")}));
  auto const after = runtime::load_agent_session(data, "t1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->turns, (std::vector<Turn>{user("hi"), call("os.fs.read"), result("os.fs.read"), reply("there")}));
  // The skills have to survive a save, a reseed and a second load.
  EXPECT_EQ(after->loaded_skills, session({}).loaded_skills);
  // A file the loader refuses is left as it is.
  std::string const junk = "{\"version\": 9}";
  ASSERT_TRUE(utils::replace_file(data / "threads" / "t1" / "agent-session.json", junk));
  auto const refused = reseed_agent_session(data, "t1", {u("x")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not parse agent session") ||
              refused.error().find("version") != std::string::npos)
      << refused.error();
  // Comparing the raw text shows that the refused reseed did not rewrite the file.
  EXPECT_EQ(*utils::read_file(data / "threads" / "t1" / "agent-session.json"), junk);
}

TEST(ReseedMessageTest, OnlyUserAndAssistantWithBothFields) {
  using Json = nlohmann::ordered_json;
  // An empty text is a value like another, and the extra key `id` does not disturb the reader.
  EXPECT_TRUE(read_reseed_message(Json{{"role", "assistant"}, {"text", ""}, {"id", 3}}));
  // Two unknown roles, a missing `role`, a missing `text` and a number as `text`, so both the
  // presence and the value checks are reached.
  for (Json bad : {Json{{"role", "system"}, {"text", "x"}}, Json{{"role", "tool"}, {"text", "x"}}, Json{{"text", "x"}},
                   Json{{"role", "user"}}, Json{{"role", "user"}, {"text", 1}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(read_reseed_message(bad));
  }
}

}  // namespace
}  // namespace qc::agent::workspace
