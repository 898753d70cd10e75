/*
 * Checks how Observation reads request and answer bodies of the chat, responses and messages
 * dialects into one set of fields, and how SseRelay passes a stream on. The table tests parse one
 * JSON body per row into a fresh Observation and compare the fields read from it. The stream tests
 * feed a relay that fills the Observation it was built with, so they check two results: the bytes
 * handed on and the text and token counts gathered on the way. Bytes that do not yet form a whole
 * event stay in the relay until more arrive or rest() takes them.
 */
#include "core-process/request_record.h"

#include <gtest/gtest.h>

namespace qc::core_process {
namespace {

using json = nlohmann::json;

// Bodies as the agents and clients send them.
TEST(RequestRecordTest, ReadsWhatEachDialectAsks) {
  struct Case {
    char const* name;
    char const* body;
    std::optional<std::uint32_t> messages;
    std::string prompt;
    std::optional<std::uint64_t> chars;
    bool non_text;
    std::optional<std::uint64_t> max_tokens;
    bool stream;
  };
  // The character counts cover more than the prompt text. In the chat row "ab" and "hello" give 2
  // + 5 = 7, while the prompt is "hello" alone; in the plain text row "hi there" and the
  // instructions "be brief" give 8 + 8 = 16; in the items row "one" and the tool output "42" give
  // 3 + 2 = 5. A plain text input has no message list, so its count stays unset rather than 0.
  Case const cases[] = {
      {"chat",
       R"({"model":"m","stream":true,"max_tokens":9,"messages":[{"role":"system","content":"ab"},)"
       R"({"role":"user","content":"hello"}]})",
       2, "hello", 7, false, 9, true},
      {"responses text", R"({"model":"m","input":"hi there","instructions":"be brief","max_output_tokens":5})",
       std::nullopt, "hi there", 16, false, 5, false},
      {"responses items",
       R"({"model":"m","input":[{"type":"message","role":"user","content":[)"
       R"({"type":"input_text","text":"one"},{"type":"input_image","image_url":"x"}]},)"
       R"({"type":"function_call_output","call_id":"c","output":"42"}],"stream":true})",
       2, "one", 5, true, std::nullopt, true},
      {"messages",
       R"({"model":"m","max_tokens":64,"system":[{"type":"text","text":"sys"}],"messages":[)"
       R"({"role":"user","content":[{"type":"text","text":"q"},{"type":"tool_result","tool_use_id":"t",)"
       R"("content":"res"}]},{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n"}]}]})",
       2, "q\nres", 8, true, 64, false},
  };
  for (auto const& c : cases) {
    // Puts the row's name into a failure message, because the same expectations serve all rows.
    SCOPED_TRACE(c.name);
    Observation obs;
    obs.read_request(json::parse(c.body));
    EXPECT_EQ(obs.model_id, "m");
    EXPECT_EQ(obs.message_count, c.messages);
    EXPECT_EQ(obs.prompt_text, c.prompt);
    EXPECT_EQ(obs.prompt_chars, c.chars);
    EXPECT_EQ(obs.has_non_text_parts, c.non_text);
    EXPECT_EQ(obs.client_max_tokens, c.max_tokens);
    EXPECT_EQ(obs.stream, c.stream);
  }
}

TEST(RequestRecordTest, ReadsWholeAnswersOfEachDialect) {
  struct Case {
    char const* name;
    char const* endpoint;
    char const* answer;
    std::string reply;
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
    std::optional<std::string> reason;
  };
  // The finish reason comes from "finish_reason", "status" or "stop_reason", depending on the
  // dialect. The count row has a bare top-level "input_tokens": it fills the prompt tokens and
  // leaves completion tokens and reason unset, not zero.
  Case const cases[] = {
      {"chat", "chat/completions",
       R"({"choices":[{"message":{"content":"hey"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,)"
       R"("completion_tokens":1,"total_tokens":4}})",
       "hey", 3, 1, "stop"},
      {"responses", "responses",
       R"({"object":"response","status":"completed","output":[{"type":"message","content":[{"type":"output_text",)"
       R"("text":"ok"}]}],"usage":{"input_tokens":7,"output_tokens":2,"total_tokens":9}})",
       "ok", 7, 2, "completed"},
      {"messages", "messages",
       R"({"type":"message","content":[{"type":"text","text":"yo"}],"stop_reason":"max_tokens",)"
       R"("usage":{"input_tokens":5,"output_tokens":8}})",
       "yo", 5, 8, "max_tokens"},
      {"count", "messages/count_tokens", R"({"input_tokens":45})", "", 45, std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Observation obs;
    obs.endpoint = c.endpoint;
    obs.read_answer(json::parse(c.answer));
    EXPECT_EQ(obs.reply, c.reply);
    EXPECT_EQ(obs.prompt_tokens, c.prompt);
    EXPECT_EQ(obs.completion_tokens, c.completion);
    EXPECT_EQ(obs.finish_reason, c.reason);
  }
}

TEST(RequestRecordTest, AnAnthropicRequestCountsAsAnthropic) {
  Observation obs;
  obs.endpoint = "messages";
  obs.anthropic = true;
  obs.status = 200;
  // The event takes this flag from obs.anthropic; an Observation left at its defaults reports
  // false, not a missing member.
  EXPECT_EQ(obs.finished_event()["observation"]["is_anthropic_fallback"], true);
  Observation chat;
  EXPECT_EQ(chat.finished_event()["observation"]["is_anthropic_fallback"], false);
}

// A stream from llama-server names the model file; the client asked for "tiny".
TEST(SseRelayTest, PassesEventsWholeWithTheRequestedModel) {
  // The relay writes into obs while it is fed, so obs is declared first and outlives it.
  Observation obs;
  SseRelay relay(obs, "tiny");
  std::string const start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"/home/u/m.gguf\","
      "\"usage\":{\"input_tokens\":4,\"output_tokens\":0}}}\n\n";
  std::string const delta =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"h\xC3\xA9\"}}\n\n";
  std::string const stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  std::string const all = start + delta + stop;
  // Cut inside an event and inside a two-byte character.
  std::size_t const cut1 = start.size() - 7;
  // One past the byte C3 puts the cut between C3 and A9, the two halves of one character.
  std::size_t const cut2 = start.size() + delta.find("\xC3") + 1;
  std::string out = relay.feed(all.substr(0, cut1));
  EXPECT_EQ(out, "");
  out += relay.feed(all.substr(cut1, cut2 - cut1));
  out += relay.feed(all.substr(cut2));
  // The stream ends exactly on an event boundary, so nothing may be left over.
  EXPECT_EQ(relay.rest(), "");
  std::string const renamed =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"tiny\","
      "\"usage\":{\"input_tokens\":4,\"output_tokens\":0}}}\n\n";
  // Only the model value differs from the input; the other two events come out byte for byte, in
  // order.
  EXPECT_EQ(out, renamed + delta + stop);
  EXPECT_EQ(obs.reply, "h\xC3\xA9");
  EXPECT_EQ(obs.prompt_tokens, 4u);
}

TEST(SseRelayTest, KeepsLineEndsAndPassesOtherEventsUnchanged) {
  Observation obs;
  SseRelay relay(obs, "m");
  // A blank line made of CRLF ends an event too, and the rewritten event must keep its CRLF ends.
  std::string const crlf = "data: {\"model\":\"x\",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n";
  EXPECT_EQ(relay.feed(crlf), "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n");
  // None of these has a model to replace: an end marker, a comment, data that is not JSON, and a
  // model that already has the requested name.
  for (std::string const& same : {std::string("data: [DONE]\n\n"), std::string(": keep-alive\n\n"),
                                  std::string("data: not json\n\n"), std::string("data: {\"model\":\"m\"}\n\n")}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(relay.feed(same), same);
  }
  // Without a blank line the event is not complete, so feed holds it back and rest() returns it as
  // it came.
  EXPECT_EQ(relay.feed("data: {\"unfinished"), "");
  EXPECT_EQ(relay.rest(), "data: {\"unfinished");
}

}  // namespace
}  // namespace qc::core_process
