/*
 * Pins the exact JSON text that front ends receive for agent events, through
 * serialize_agent_event, serialize_tool_outcome and send_agent_event. Expected values are whole
 * strings, so a changed key order, number format or omitted field breaks a test just as a wrong
 * value does. The send test goes through an in-memory channel that keeps each delivered message as
 * text and can be switched to refuse.
 */
#include "core/agent/runtime/events.h"

#include <gtest/gtest.h>

#include <limits>

namespace qc::agent::runtime {
namespace {

class RecordingChannel final : public AgentEventChannel {
 public:
  // A refused message is not recorded, so `messages` holds just the deliveries that succeeded, in
  // call order.
  tl::expected<void, std::string> deliver(Json message) override {
    if (fail) return tl::make_unexpected(std::string("window gone"));
    // Stored as compact text rather than as Json, so that key order takes part in the comparison.
    messages.push_back(message.dump());
    return {};
  }
  bool fail = false;
  std::vector<std::string> messages;
};

// Covers all fourteen kinds; ToolCallExecuted and TurnFinished come several times to show their
// optional fields both present and left out. In the usage rows 12 becomes 12.0 and 1e21 becomes
// 1e+21. An absent `tps` has no key at all, while one holding NaN or infinity is written as null.
TEST(AgentEventTest, GoldenJsonPerKind) {
  // "path" stands before "limit" on purpose: Json keeps insertion order, and a sorting type would
  // swap the two and fail the rows that use this call.
  ToolCallPayload const call{"os.fs.read", Json::parse(R"({"path":"a.txt","limit":10})")};
  struct Case {
    AgentEvent event;
    std::string_view json;
  };
  Case const cases[] = {
      {TurnStarted{"r1", "s1"}, R"({"type":"turn_started","run_id":"r1","session_id":"s1"})"},
      {StepStarted{3}, R"({"type":"step_started","step_index":3})"},
      {ReasoningDelta{0, "hm"}, R"({"type":"reasoning_delta","step_index":0,"text":"hm"})"},
      {AssistantDelta{""}, R"({"type":"assistant_delta","text":""})"},
      {ToolCallParsed{call, 1, 2},
       R"({"type":"tool_call_parsed","call":{"tool":"os.fs.read","args":{"path":"a.txt","limit":10}},"batch_index":1,"batch_size":2})"},
      {ToolCallExecuted{{call, {ToolOutcomeStatus::Denied, "no", std::nullopt}, 0, 1}},
       R"({"type":"tool_call_executed","result":{"call":{"tool":"os.fs.read","args":{"path":"a.txt","limit":10}},"outcome":{"status":"denied","summary":"no"},"batch_index":0,"batch_size":1}})"},
      {ToolCallExecuted{{{"reply", Json::object()}, {ToolOutcomeStatus::Ok, "done", Json::parse(R"({"n":1})")}, 0, 1}},
       R"({"type":"tool_call_executed","result":{"call":{"tool":"reply","args":{}},"outcome":{"status":"ok","summary":"done","details":{"n":1}},"batch_index":0,"batch_size":1}})"},
      {ApprovalRequested{"r1", "a1", "os.shell.run", "runs a command", nullptr, {{"command", "ls", "execute"}}, true},
       R"({"type":"approval_requested","run_id":"r1","approval_id":"a1","tool":"os.shell.run","reason":"runs a command","preview":null,"affected_resources":[{"kind":"command","value":"ls","operation":"execute"}],"can_remember":true})"},
      {FolderAccessRequested{"r1", "f1", "os.fs.read", "/x", "x", "root-1", "outside"},
       R"({"type":"folder_access_requested","run_id":"r1","access_id":"f1","tool":"os.fs.read","path":"/x","display_name":"x","root_id":"root-1","reason":"outside"})"},
      {LoopDetected{LoopLevel::Breaker, LoopDetector::NoProgress, "stop"},
       R"({"type":"loop_detected","level":"breaker","detector":"no_progress","message":"stop"})"},
      {ParseRetry{2, "bad"}, R"({"type":"parse_retry","step_index":2,"reason":"bad"})"},
      {BatchTrimmed{1, "alone", "os.shell.run", {}},
       R"({"type":"batch_trimmed","step_index":1,"reason":"alone","kept_tool":"os.shell.run","dropped_tools":[]})"},
      {AssistantReply{"fine"}, R"({"type":"assistant_reply","text":"fine"})"},
      {StepError{"oops", "llm"}, R"({"type":"step_error","message":"oops","category":"llm"})"},
      {TurnFinished{"completed", 4, std::nullopt}, R"({"type":"turn_finished","reason":"completed","step_count":4})"},
      {TurnFinished{"completed", 4, AgentTurnUsage{12, 3.5, std::nullopt, std::nullopt}},
       R"({"type":"turn_finished","reason":"completed","step_count":4,"usage":{"tokens_in":12.0,"tokens_out":3.5}})"},
      {TurnFinished{"failed", 0,
                    AgentTurnUsage{0.1, 1e21, std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity()}},
       R"({"type":"turn_finished","reason":"failed","step_count":0,"usage":{"tokens_in":0.1,"tokens_out":1e+21,"tps":null,"ttft_ms":null}})"},
  };
  for (Case const& c : cases) {
    // Names the failing row by its expected JSON, since all rows share one assertion.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(serialize_agent_event(c.event), c.json);
  }
}

// Mixes a quote, a backslash, a newline, a tab, multi-byte UTF-8 and a control character, then
// checks the round trip instead of one particular escaped spelling.
TEST(AgentEventTest, TextWithEscapesReadsBackUnchanged) {
  std::string const text = "quote \" backslash \\ line\nbreak tab\t \xc3\xa9\xe2\x82\xac \x01";
  auto const out = serialize_agent_event(AssistantReply{text});
  auto back = Json::parse(out);
  EXPECT_EQ(back["text"], text);
  // The line break must leave as an escape, so the message stays on one line.
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(AgentEventTest, SendHandsOneMessageAndReportsTheChannelError) {
  RecordingChannel channel;
  ASSERT_TRUE(send_agent_event(channel, StepStarted{1}));
  ASSERT_TRUE(send_agent_event(channel, StepStarted{2}));
  EXPECT_EQ(channel.messages, (std::vector<std::string>{R"({"type":"step_started","step_index":1})",
                                                        R"({"type":"step_started","step_index":2})"}));
  // Flipped after two good sends, so the same channel shows both results and the error text
  // arrives unchanged.
  channel.fail = true;
  auto failed = send_agent_event(channel, StepStarted{3});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "window gone");
}

// With no details the "details" key is missing rather than null, the same shape as inside a
// tool_call_executed event.
TEST(AgentEventTest, ToolOutcomeOnItsOwn) {
  EXPECT_EQ(serialize_tool_outcome({ToolOutcomeStatus::Cancelled, "Tool call cancelled", std::nullopt}),
            R"({"status":"cancelled","summary":"Tool call cancelled"})");
}

}  // namespace
}  // namespace qc::agent::runtime
