/*
 * Runs parse_tool_calls over tables of answers, malformed and well formed, and compares the exact
 * reasons, names and argument texts. For failures, reason_of reduces a result to one string, with
 * a fixed word for success, so a table row needs only the expected text. Later tests cover nesting
 * limits, call order and the two kinds of reasoning prelude. The last one calls the splitting and
 * locating steps directly, where the intermediate answer text can be seen.
 */
#include "core/agent/prompt/tool_call_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::agent::prompt {
namespace {

// Besides returning the text, this checks the error kind, so the failures that pass through here
// are confirmed as InvalidToolCall as well.
std::string reason_of(std::string_view answer, bool channel_mode = false) {
  auto parsed = parse_tool_calls(answer, channel_mode);
  if (parsed) return "<parsed>";
  EXPECT_EQ(parsed.error().kind(), runtime::LlmClientError::Kind::InvalidToolCall);
  return parsed.error().text();
}

TEST(ToolCallParseTest, FailureReasons) {
  struct Case {
    std::string_view answer;
    bool channel_mode;
    std::string_view reason;
  };
  // Rows run roughly in the order of the parser's stages. In the row with "a ] b", the bracket
  // inside the string is not counted, so one bracket and one brace remain open and the value is
  // incomplete. The two unclosed preludes leave an empty answer, and so report an empty body
  // although text was present.
  Case const cases[] = {
      {"   \n ", false, "tool-call body is empty"},
      {"I will now answer.", false, "tool-call JSON value not found"},
      {"[{\"tool\":\"reply\",\"args\":{\"text\":\"hi\"}}", false, "tool-call JSON value is incomplete"},
      {"[{\"tool\":\"reply\",\"args\":{\"text\":\"a ] b\"}", false, "tool-call JSON value is incomplete"},
      {"{\"tool\":\"reply\",\"args\":{\"text\":\"hi\"}}", false, "tool-call root must be a JSON array"},
      {"[]", false, "tool-call array must contain at least one call"},
      {"[1, {\"tool\":\"reply\",\"args\":{}}]", false, "tool-call array entry 0 must be a JSON object"},
      {"[{\"tool\":\"reply\",\"args\":{\"text\":\"x\"}}, \"finish\"]", false,
       "tool-call array entry 1 must be a JSON object"},
      {"[{\"tool\":\"  \",\"args\":{}}]", false, "tool-call must include a non-empty tool name"},
      {"[{\"tool\":7,\"name\":null,\"args\":{}}]", false, "tool-call must include a non-empty tool name"},
      {"[{\"tool\":\"reply\"}]", false, "tool-call must include args"},
      {"[{\"tool\":\"reply\",\"args\":null}]", false, "tool-call args must be a JSON object"},
      {"[{\"tool\":\"reply\",\"args\":[1]}]", false, "tool-call args must be a JSON object"},
      {"[{\"tool\":\"reply\",\"args\":\"[1]\"}]", false, "tool-call args must be a JSON object"},
      {"[{\"tool\":\"reply\",\"arguments\":3}]", false, "tool-call args must be a JSON object"},
      {"<think>still thinking, no array", false, "tool-call body is empty"},
      {"<|channel>thought\nnever closed [{\"tool\":\"reply\",\"args\":{}}]", true, "tool-call body is empty"},
  };
  for (auto const& c : cases) {
    // Adds the answer to a failure message; without it a failing row could not be told from its
    // neighbours.
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(reason_of(c.answer, c.channel_mode), c.reason);
  }
}

TEST(ToolCallParseTest, ParserMessagesAreReasonsAndDeepNestingIsRefusedNotACrash) {
  // The brackets balance, so the scan accepts the text, and the misspelt literal is found by the
  // JSON reader, whose message carries a position.
  std::string const bad = reason_of("[{\"tool\":\"reply\",\"args\":{\"text\":tru}}]");
  EXPECT_NE(bad.find("line 1 column"), std::string::npos) << bad;

  // The lone brace sits inside a JSON string, so the outer value is complete. Only the second
  // parse, of the arguments text, fails, and the prefix tells the two cases apart.
  std::string const bad_args = reason_of("[{\"tool\":\"reply\",\"args\":\"{oops\"}]");
  EXPECT_TRUE(bad_args.starts_with("tool-call arguments must be valid JSON: ")) << bad_args;

  // The scan merely counts brackets in a loop, so 100,000 levels cost it no stack; the refusal
  // comes from the reader's depth limit.
  std::string deep =
      "[{\"tool\":\"reply\",\"args\":{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}}]";
  std::string const too_deep = reason_of(deep);
  EXPECT_NE(too_deep.find("nest"), std::string::npos) << too_deep;

  // Just inside the bound: the array, the call, the args and 125 more arrays.
  std::string within = "[{\"tool\":\"reply\",\"args\":{\"x\":" + std::string(125, '[') + std::string(125, ']') + "}}]";
  // 1 + 1 + 1 + 125 is 128, exactly kToolCallJsonMaxDepth. One more array in the next case makes
  // 129 and is refused.
  EXPECT_EQ(reason_of(within), "<parsed>");
  std::string beyond = "[{\"tool\":\"reply\",\"args\":{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}}]";
  EXPECT_NE(reason_of(beyond), "<parsed>");

  // Arguments given as a JSON text are bounded too.
  std::string deep_text = "[{\"tool\":\"reply\",\"args\":\"" + std::string(10'000, '[') + "\"}]";
  // The brackets are string content to the outer parse, so they reach the second parse and fail
  // there, as the prefix shows.
  EXPECT_TRUE(reason_of(deep_text).starts_with("tool-call arguments must be valid JSON: "));
}

TEST(ToolCallParseTest, SurroundingTextIsSkippedAndSpellingsInsideACallAreAccepted) {
  struct Case {
    std::string_view answer;
    std::string_view tool;
    std::string_view args;
  };
  // Prose, code fences and a second array around the first one are ignored. Where a name and loose
  // members are mixed, "action" is left out of the arguments even though "tool" supplied the name.
  // A blank "tool" falls through to "name", and "args" beats "arguments" when both are given.
  Case const cases[] = {
      {"[{\"tool\":\"reply\",\"args\":{\"text\":\"done\"}}] and some trailing words", "reply", R"({"text":"done"})"},
      {"Here it is:\n```json\n[{\"tool\":\"finish\",\"args\":{}}]\n```", "finish", "{}"},
      {"[{\"tool\":\"reply\",\"args\":{\"text\":\"a ] } b \\\" ] c\"}}]", "reply", R"({"text":"a ] } b \" ] c"})"},
      {"[{\"name\":\"  os.fs.read \",\"arguments\":\"{\\\"path\\\":\\\"a.txt\\\"}\"}]", "os.fs.read",
       R"({"path":"a.txt"})"},
      {"[{\"tool\":\"os.fs.list\",\"path\":\".\"}]", "os.fs.list", R"({"path":"."})"},
      {"[{\"tool\":\"os.fs.list\",\"z\":1,\"action\":\"x\",\"a\":2}]", "os.fs.list", R"({"a":2,"z":1})"},
      {"[{\"tool\":\" \",\"name\":\"reply\",\"args\":{\"text\":\"t\"}}]", "reply", R"({"text":"t"})"},
      {"[{\"action\":\"finish\",\"args\":{},\"arguments\":5}]", "finish", "{}"},
      {"[{\"tool\":\"reply\",\"args\":{\"text\":\"x\"}}] [{\"tool\":\"finish\",\"args\":{}}]", "reply",
       R"({"text":"x"})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.answer);
    auto parsed = parse_tool_calls(c.answer, false);
    // ASSERT rather than EXPECT, because the lines below read the parsed value and must not run on
    // an error.
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ(parsed->calls.size(), 1u);
    EXPECT_EQ(parsed->calls[0].tool, c.tool);
    // The dump shows key order too, which is how the sorting of loose members is checked.
    EXPECT_EQ(parsed->calls[0].args.dump(), c.args);
    EXPECT_FALSE(parsed->reasoning.has_value());
  }
}

TEST(ToolCallParseTest, CallsKeepArrayOrder) {
  auto parsed = parse_tool_calls(
      R"([{"tool":"os.fs.read","args":{"path":"a"}},{"tool":"os.fs.read","args":{"path":"b"}},{"tool":"reply","args":{"text":"t"}}])",
      false);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->calls.size(), 3u);
  // The same tool called twice stays two calls with their own arguments; nothing is merged.
  EXPECT_EQ(parsed->calls[0].args["path"], "a");
  EXPECT_EQ(parsed->calls[1].args["path"], "b");
  EXPECT_EQ(parsed->calls[2].tool, "reply");
}

TEST(ToolCallParseTest, ReasoningPreludes) {
  struct Case {
    std::string_view answer;
    bool channel_mode;
    // Empty here means that reasoning must be absent, which differs from present but blank.
    std::optional<std::string_view> reasoning;
  };
  // Two blocks are trimmed and joined with a blank line, and a block of spaces counts as none. In
  // the unclosed block, the text before the array becomes the reasoning, and the word after the
  // array is dropped.
  Case const cases[] = {
      {"<think>\nplan it\n</think>\n[{\"tool\":\"finish\",\"args\":{}}]", false, "plan it"},
      {"<think>one</think><think> two </think>[{\"tool\":\"finish\",\"args\":{}}]", false, "one\n\ntwo"},
      {"<think>   </think>[{\"tool\":\"finish\",\"args\":{}}]", false, std::nullopt},
      {"<think>I should finish now [{\"tool\":\"finish\",\"args\":{}}] stray", false, "I should finish now"},
      {"<|channel>thought\nweigh it<channel|>[{\"tool\":\"finish\",\"args\":{}}]", true, "weigh it"},
      {"  [{\"tool\":\"finish\",\"args\":{}}]", true, std::nullopt},
      // Without channel mode the marker is just prose before the array.
      {"<|channel>thought\nweigh it<channel|>[{\"tool\":\"finish\",\"args\":{}}]", false, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.answer);
    auto parsed = parse_tool_calls(c.answer, c.channel_mode);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ(parsed->calls.size(), 1u);
    EXPECT_EQ(parsed->calls[0].tool, "finish");
    EXPECT_EQ(parsed->reasoning, c.reasoning);
  }
}

TEST(ToolCallParseTest, PreludeSplitKeepsAnswerAndReasoningApart) {
  // Text on both sides of a closed block is kept and joined, giving "ab". The second block is
  // unclosed, so its JSON moves to the answer, and " tail" belongs to neither result.
  auto split = strip_reasoning_prelude("a<think>r1</think>b<think>r2 {\"x\":1} tail", false);
  EXPECT_EQ(split.reasoning, "r1\n\nr2");
  EXPECT_EQ(split.answer, "ab{\"x\":1}");

  auto unclosed = strip_reasoning_prelude("<|channel>thought\n  musing  ", true);
  EXPECT_EQ(unclosed.reasoning, "musing");
  EXPECT_EQ(unclosed.answer, "");

  // The brace inside the string does not close the object, and the scan stops at the first
  // complete value, leaving [1] unread.
  EXPECT_EQ(*locate_tool_call_json("x {\"a\":\"}\"} [1]"), "{\"a\":\"}\"}");
}

}  // namespace
}  // namespace qc::agent::prompt
