/*
 * Checks the path from raw bytes of a streamed chat answer to a finished result. The first tests
 * call the free functions with tables of cases: cutting events out of a buffer, parsing their data
 * lines, finding the reasoning and reading a plain answer. The later ones feed events built by sse
 * and delta_event to ChatStreamReader, and then to read_chat_stream through a ChunkQueue. A
 * RecordingSink keeps the deltas, so that what the consumer saw can be compared with the returned
 * result. Waits run on a FakeClock, so the two minutes of silence cost no real time.
 */
#include "core/agent/llm_client/chat_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qc::agent::llm_client {
namespace {

using runtime::AgentStopKind;
using runtime::AgentStreamDelta;
using Json = nlohmann::json;

// The lambda in `sink` captures this object's address. A copied or moved recorder would still
// write to the old object, so tests keep it as a local and leave it in place.
struct RecordingSink {
  std::vector<AgentStreamDelta> deltas;
  std::optional<std::string> fail_with;
  AgentStreamSink sink = [this](AgentStreamDelta delta) -> tl::expected<void, std::string> {
    // A refused delta is not recorded, so `deltas` holds just what the consumer accepted.
    if (fail_with) return tl::make_unexpected(*fail_with);
    deltas.push_back(std::move(delta));
    return {};
  };
};

std::string sse(Json const& data) { return "data: " + data.dump() + "\n\n"; }

Json delta_event(std::string content, Json extra = Json::object()) {
  Json choice = {{"delta", {{"content", std::move(content)}}}};
  // update replaces whole top-level members and does not merge them. An `extra` with its own
  // "delta" therefore throws away the content given as the first argument, while {"finish_reason",
  // "stop"} is added beside it.
  choice.update(extra);
  return {{"model", "m"}, {"choices", Json::array({choice})}};
}

TEST(SplitSseEventsTest, CutsCompleteEventsAndKeepsTheRest) {
  struct Case {
    std::string buffer;
    std::vector<std::string> events;
    std::string rest;
  };
  // A separator is a blank line in either line-ending style. Line ends inside an event come out as
  // a plain line feed, a single line feed at the end does not close an event, and separators with
  // nothing between them give empty events instead of being skipped.
  Case const cases[] = {
      {"data: a\n\ndata: b\n\ndata: c", {"data: a", "data: b"}, "data: c"},
      {"data: a\r\n\r\ndata: b\r\n\r\n", {"data: a", "data: b"}, ""},
      {"event: x\r\ndata: a\r\n\r\npart", {"event: x\ndata: a"}, "part"},
      {"no end yet\n", {}, "no end yet\n"},
      {"\n\n\n\ndata: z\n\n", {"", "", "data: z"}, ""},
  };
  for (auto const& c : cases) {
    // The call takes the finished events out of its argument, so it works on a copy and c.buffer
    // stays whole for the failure message.
    std::string buffer = c.buffer;
    EXPECT_EQ(split_sse_events(buffer), c.events) << c.buffer;
    EXPECT_EQ(buffer, c.rest) << c.buffer;
  }
}

TEST(SplitSseEventsTest, SeparatorsAndPairsStraddlingChunksAreFound) {
  // Every way of cutting the stream into two appends gives the same events.
  std::string const stream = "data: 1\r\n\r\ndata: 2\n\ndata: 3\r\n\r\n";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string buffer;
    // Carried from the first call to the second together with the buffer. At cut 9 the first
    // append ends in "\r\n" and the second starts with "\r\n": the separator must be found
    // although neither append holds it whole.
    std::size_t scanned = 0;
    buffer += stream.substr(0, cut);
    auto events = split_sse_events(buffer, scanned);
    buffer += stream.substr(cut);
    auto more = split_sse_events(buffer, scanned);
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_EQ(events, (std::vector<std::string>{"data: 1", "data: 2", "data: 3"})) << "cut at " << cut;
    EXPECT_EQ(buffer, "") << "cut at " << cut;
  }
}

TEST(ParseSseDataTest, DataLinesJoinedAndSkips) {
  struct Case {
    std::string_view event;
    std::optional<Json> value;
  };
  // The last four cases all give nullopt: the end mark, an event without data, empty data and
  // broken JSON look the same to the caller, and none of them is an error here.
  Case const cases[] = {
      {"data: {\"a\":1}", Json{{"a", 1}}},
      {"data:{\"a\":\ndata:  2}", Json{{"a", 2}}},  // joined with a line feed, white space after the prefix dropped
      {"event: message\nid: 7\n: comment\ndata: [1]", Json::array({1})},
      {"data: [DONE]", std::nullopt},
      {"event: ping", std::nullopt},
      {"data:", std::nullopt},
      {"data: {not json", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_sse_data(c.event), c.value) << c.event;
}

TEST(ExtractReasoningTest, PlacesInOrder) {
  struct Case {
    Json choice;
    std::optional<std::string> reasoning;
  };
  // The delta is searched before the message, and reasoning_content before reasoning. An empty
  // string or a value that is not a string counts as absent, so the search goes on. Entries of
  // reasoning_details without a text are passed over and the others are joined, which gives "one
  // two".
  Case const cases[] = {
      {{{"delta", {{"reasoning_content", "a"}, {"reasoning", "b"}}}}, "a"},
      {{{"delta", {{"reasoning_content", ""}}}, {"message", {{"reasoning_content", "m"}}}}, "m"},
      {{{"delta", {{"reasoning", "r"}}}}, "r"},
      {{{"message", {{"reasoning", "mr"}}}}, "mr"},
      {{{"delta", {{"reasoning_details", Json::array({{{"text", "one "}}, {{"type", "x"}}, {{"text", "two"}}})}}}},
       "one two"},
      {{{"delta", {{"reasoning_details", Json::array({{{"text", ""}}})}}},
        {"message", {{"reasoning_details", Json::array({{{"text", "late"}}})}}}},
       "late"},
      {{{"delta", {{"reasoning_content", 5}}}}, std::nullopt},
      {{{"delta", {{"content", "only content"}}}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(extract_reasoning(c.choice), c.reasoning) << c.choice.dump();
}

TEST(ParseChatCompletionTest, FinishReasonsUsageAndErrors) {
  struct Case {
    std::optional<std::string> finish;
    bool stopped;
    AgentStopKind kind;
  };
  // `stopped` is true only for "stop". Running into the length limit shows in the kind alone, and
  // a tool call looks like an answer without a finish reason.
  Case const cases[] = {
      {"stop", true, AgentStopKind::Eos},
      {"length", false, AgentStopKind::Limit},
      {"tool_calls", false, AgentStopKind::None},
      {std::nullopt, false, AgentStopKind::None},
  };
  for (auto const& c : cases) {
    Json choice = {{"message", {{"content", "hi"}}}};
    if (c.finish) choice["finish_reason"] = *c.finish;
    auto result = parse_chat_completion({{"choices", Json::array({choice})}});
    ASSERT_TRUE(result) << c.finish.value_or("none");
    EXPECT_EQ(result->stopped, c.stopped);
    EXPECT_EQ(result->stop_kind, c.kind);
    EXPECT_FALSE(result->truncated);
    EXPECT_EQ(result->slot_id, -1);
  }

  auto full = parse_chat_completion({
      {"model", "qwen"},
      {"choices", Json::array({{{"message", {{"content", "answer"}, {"reasoning_content", "why"}}}}})},
      {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 12}}}}},
  });
  ASSERT_TRUE(full);
  EXPECT_EQ(full->content, "answer");
  EXPECT_EQ(full->reasoning, "why");
  EXPECT_EQ(full->model, "qwen");
  // Cached tokens are taken off the prompt count: 30 - 12 = 18.
  EXPECT_EQ(full->prompt_tokens, 18);
  EXPECT_EQ(full->predicted_tokens, 7);
  EXPECT_EQ(full->cached_tokens, 12);
  EXPECT_EQ(full->prompt_ms, 0);

  auto over_cached = parse_chat_completion({
      {"choices", Json::array({{{"message", {{"content", Json(nullptr)}}}}})},
      {"usage", {{"prompt_tokens", 5}, {"prompt_tokens_details", {{"cached_tokens", 9}}}}},
  });
  ASSERT_TRUE(over_cached);
  // With more cached than prompt tokens, 5 - 9 is held at 0 and the cached figure is kept as
  // reported.
  EXPECT_EQ(over_cached->prompt_tokens, 0);
  EXPECT_EQ(over_cached->cached_tokens, 9);
  EXPECT_EQ(over_cached->content, "");
  EXPECT_FALSE(over_cached->model);

  for (Json const& bad :
       {Json::object(), Json{{"choices", Json::array()}}, Json{{"choices", Json::array({{{"x", 1}}})}}}) {
    auto refused = parse_chat_completion(bad);
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_EQ(refused.error(), LlmClientError::invalid_response("response did not contain choices[0].message"));
  }
}

TEST(Utf8AssemblerTest, SplitCharactersWaitAndInvalidBytesFail) {
  // The characters take 1, 2, 3, 4 and 1 bytes, 11 in all, so the 12 cuts fall between characters
  // as well as at each place inside them.
  std::string const text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8Assembler utf8;
    std::string out;
    ASSERT_TRUE(utf8.feed(text.substr(0, cut), out));
    ASSERT_TRUE(utf8.feed(text.substr(cut), out));
    EXPECT_EQ(out, text) << "cut at " << cut;
    EXPECT_FALSE(utf8.pending());
  }
  // In order: a byte that UTF-8 does not use, an overlong form, a surrogate, a value above
  // U+10FFFF, a lead byte followed by a wrong byte, and a continuation byte with no lead.
  for (std::string_view bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x28\xA1", "\x80"}) {
    Utf8Assembler utf8;
    std::string out = "kept";
    EXPECT_FALSE(utf8.feed(bad, out)) << testing::PrintToString(bad);
    EXPECT_EQ(out, "kept");
  }
  Utf8Assembler unfinished;
  std::string out;
  // The last two bytes begin a four-byte character. That is no error yet: "x" is handed on and the
  // rest is reported as pending.
  ASSERT_TRUE(unfinished.feed("x\xF0\x9F", out));
  EXPECT_EQ(out, "x");
  EXPECT_TRUE(unfinished.pending());
}

TEST(ChatStreamReaderTest, StreamsPiecesAndBuildsTheResult) {
  RecordingSink recording;
  ChatStreamReader reader;
  // The second event's own delta replaces the one with the empty content, so it carries reasoning
  // only.
  std::string stream = sse(delta_event("Hel")) + sse(delta_event("", {{"delta", {{"reasoning", "think"}}}})) +
                       sse(delta_event("lo \xE2\x82\xAC", {{"finish_reason", "stop"}})) +
                       sse({{"choices", Json::array()},
                            {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 3}}},
                            {"timings", {{"prompt_ms", 4.5}, {"predicted_n", 3}, {"predicted_per_second", 60}}}}) +
                       "data: [DONE]\n\n";
  // Fed in pieces of 3 bytes: the euro sign and the separators are split across chunks.
  for (std::size_t at = 0; at < stream.size(); at += 3)
    ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, 3), recording.sink));
  auto result = reader.finish(recording.sink);
  ASSERT_TRUE(result) << runtime::describe_llm_error(result.error());
  EXPECT_EQ(result->content, "Hello \xE2\x82\xAC");
  EXPECT_EQ(result->reasoning, "think");
  EXPECT_EQ(result->model, "m");
  EXPECT_TRUE(result->stopped);
  EXPECT_EQ(result->prompt_tokens, 10);
  EXPECT_EQ(result->predicted_tokens, 3);
  EXPECT_EQ(result->prompt_ms, 4.5);
  // No predicted_ms was sent, so it is worked out from the rate: 3 tokens at 60 per second take 50
  // ms.
  EXPECT_DOUBLE_EQ(result->predicted_ms, 50.0);
  // The usage-only event gives no call; the final call is done with nothing in it.
  ASSERT_EQ(recording.deltas.size(), 4u);
  EXPECT_EQ(recording.deltas[0].text, "Hel");
  EXPECT_EQ(recording.deltas[1].reasoning, "think");
  EXPECT_EQ(recording.deltas[2].text, "lo \xE2\x82\xAC");
  EXPECT_TRUE(recording.deltas[3].done);
  EXPECT_EQ(recording.deltas[3].text, "");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(recording.deltas[i].done);
}

TEST(ChatStreamReaderTest, EndingsThatFail) {
  {
    RecordingSink recording;
    ChatStreamReader reader;
    // Half a euro sign is accepted while more bytes may come. Only finish can tell that they did
    // not.
    ASSERT_TRUE(reader.feed(sse(delta_event("a")) + "data: \xE2\x82", recording.sink));
    EXPECT_EQ(reader.finish(recording.sink).error(),
              LlmClientError::invalid_response("stream ended inside a UTF-8 code point"));
  }
  {
    RecordingSink recording;
    ChatStreamReader reader;
    // Usage and model alone do not make an answer: feed takes both events, and finish then misses
    // the choices.
    ASSERT_TRUE(reader.feed(sse({{"usage", {{"prompt_tokens", 1}}}}) + sse({{"model", "m"}}), recording.sink));
    EXPECT_EQ(reader.finish(recording.sink).error(),
              LlmClientError::invalid_response("stream ended without any choices"));
    EXPECT_TRUE(recording.deltas.empty());
  }
  {
    RecordingSink recording;
    ChatStreamReader reader;
    // A byte that cannot be completed later fails in feed itself, without waiting for finish.
    EXPECT_EQ(reader.feed("data: \xFF\n\n", recording.sink).error().kind(), LlmClientError::Kind::InvalidResponse);
  }
  {
    RecordingSink recording;
    recording.fail_with = "window closed";
    ChatStreamReader reader;
    // The consumer's refusal ends the feed and comes back with its own text.
    EXPECT_EQ(reader.feed(sse(delta_event("a")), recording.sink).error(),
              LlmClientError::stream_consumer("window closed"));
  }
}

TEST(ChatStreamReaderTest, PredictedMsPrefersTheReportedFigure) {
  RecordingSink recording;
  ChatStreamReader reader;
  ASSERT_TRUE(
      reader.feed(sse(delta_event("x")) +
                      sse({{"timings", {{"predicted_ms", 12.0}, {"predicted_n", 3}, {"predicted_per_second", 0}}}}),
                  recording.sink));
  auto result = reader.finish(recording.sink);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->predicted_ms, 12.0);
  EXPECT_EQ(result->prompt_ms, 0);
}

TEST(ReadChatStreamTest, ReadsUntilTheEnd) {
  utils::FakeClock clock;
  ChunkQueue body;
  RecordingSink recording;
  body.push(sse(delta_event("one ")));
  body.push(sse(delta_event("two", {{"finish_reason", "length"}})));
  // No [DONE] was pushed: closing the queue is enough to end the stream, and the chunks queued
  // before it are still read.
  body.close();
  auto result = read_chat_stream(body, recording.sink, {}, clock);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->content, "one two");
  EXPECT_EQ(result->stop_kind, AgentStopKind::Limit);
  EXPECT_EQ(recording.deltas.size(), 3u);
}

TEST(ReadChatStreamTest, FailuresOfTheWait) {
  {
    utils::FakeClock clock;
    ChunkQueue body;
    RecordingSink recording;
    body.push(sse(delta_event("a")));
    // The chunk queued before the failure is still delivered, hence the one delta below.
    body.fail("connection reset by peer");
    EXPECT_EQ(read_chat_stream(body, recording.sink, {}, clock).error(),
              LlmClientError::transport("connection reset by peer"));
    EXPECT_EQ(recording.deltas.size(), 1u);
  }
  {
    utils::FakeClock clock;
    ChunkQueue body;
    RecordingSink recording;
    std::stop_source stop;
    auto reading =
        std::async(std::launch::async, [&] { return read_chat_stream(body, recording.sink, stop.get_token(), clock); });
    // Stopping only once the reader waits on the clock makes sure that the stop interrupts a wait.
    // Nothing is pushed and the clock stands still, so nothing else could end the call.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    stop.request_stop();
    EXPECT_EQ(reading.get().error(), LlmClientError::cancelled());
  }
}

TEST(ReadChatStreamTest, SilenceOf120SecondsAfterTheLastChunk) {
  utils::FakeClock clock;
  ChunkQueue body;
  RecordingSink recording;
  auto reading = std::async(std::launch::async, [&] { return read_chat_stream(body, recording.sink, {}, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(100));
  body.push(sse(delta_event("late")));
  // The chunk restarts the idle clock: the next wait ends 120 s after it, not after the first.
  while (recording.deltas.empty() || clock.waiter_count() == 0) std::this_thread::yield();
  // Now 119 s after the chunk but 219 s after the start: an alarm still counting from the first
  // wait would have fired long ago.
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(clock.waiter_count(), 1u);  // the idle alarm has not fired
  // The 120th second after the chunk.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(reading.get().error(), LlmClientError::deadline_exceeded());
  EXPECT_EQ(recording.deltas.size(), 1u);
}

}  // namespace
}  // namespace qc::agent::llm_client
