/*
 * Checks the native completion client from both ends: the JSON body and headers built for a
 * request, and the answer decoded from an envelope, a stream or a plain body. Bodies are compared
 * as whole strings, so key order, float digits and left-out keys all count. Answer tests build
 * server-sent events with event(), feed them to a CompletionStreamReader or push them through a
 * ChunkQueue, and compare both the deltas a CompletionSink recorded and the final result. The two
 * can differ, because text may reach the sink without entering the result.
 */
#include "core/agent/llm_client/completion.h"

#include <gtest/gtest.h>

#include <limits>

namespace qc::agent::llm_client {
namespace {

using runtime::AgentCompletionReasoning;
using runtime::AgentStopKind;
using runtime::AgentStreamDelta;
using Json = nlohmann::json;

// The prompt holds quotes so that each golden also covers JSON escaping. The last argument is an
// empty JSON object used as the response schema; it is set on each request, which gives the checks
// for absent schema keys something to catch.
AgentCompletionRequest request_with(std::optional<std::string> system, std::optional<std::string> grammar) {
  return AgentCompletionRequest("Hi \"you\"", std::move(system), std::move(grammar),
                                std::make_shared<nlohmann::ordered_json const>(nlohmann::ordered_json::object()));
}

// The first block leaves nearly everything at the request's defaults, the second sets the optional
// fields, and the later checks change that second request step by step.
TEST(CompletionPayloadTest, Goldens) {
  {
    auto request = request_with(std::nullopt, "root ::= \"x\"");
    request.n_predict = 512;
    // Floats must print as 32-bit values: 0.2f widened to double would come out as
    // 0.20000000298023224 and break the match. The default slot 0 appears under both slot_id and
    // id_slot, and the empty stop list leaves no key.
    EXPECT_EQ(CompletionPayload::from_request(request, true).to_json(),
              R"({"prompt":"Hi \"you\"","stream":true,"cache_prompt":true,"temperature":0.2,"top_p":0.95,)"
              R"("top_k":40,"n_predict":512,"repeat_penalty":1.1,"repeat_last_n":256,"grammar":"root ::= \"x\"",)"
              R"("slot_id":0,"id_slot":0})");
  }
  {
    auto request = request_with("Be brief.", std::nullopt);
    request.stop = {"</s>", "\nUser:"};
    // Clearing the slot has to remove both slot keys from the body, not write null or -1.
    request.slot_id = std::nullopt;
    request.min_p = 0.05f;
    request.frequency_penalty = 0.1f;
    request.presence_penalty = 1.5f;
    request.temperature = 0.7f;
    request.reasoning.mode = AgentCompletionReasoning::Mode::Enabled;
    // The effort is set only to show that it leaves no trace in the expected body.
    request.reasoning.effort = "high";
    request.reasoning.start_tag = "<think>";
    request.reasoning.end_tag = "</think>";
    // The system text goes before the prompt with one newline between them. Enabled reasoning
    // without a budget is written as -1 with an empty message, and the two tags are repeated,
    // start first, in preserved_tokens.
    EXPECT_EQ(CompletionPayload::from_request(request, false).to_json(),
              R"({"prompt":"Be brief.\nHi \"you\"","stream":false,"cache_prompt":true,"temperature":0.7,)"
              R"("top_p":0.95,"top_k":40,"n_predict":8192,"repeat_penalty":1.1,"repeat_last_n":256,"min_p":0.05,)"
              R"("frequency_penalty":0.1,"presence_penalty":1.5,"stop":["</s>","\nUser:"],)"
              R"("reasoning_budget_tokens":-1,"reasoning_budget_start_tag":"<think>",)"
              R"("reasoning_budget_end_tag":"</think>","reasoning_budget_message":"",)"
              R"("preserved_tokens":["<think>","</think>"]})");
    // 4294967295 is the largest unsigned 32-bit value and must be capped at 2147483647. A bare
    // cast to a signed 32-bit integer would turn it into -1, which is what the body above carries
    // when no budget is set.
    request.reasoning.budget_tokens = 4294967295u;
    auto const budget = Json::parse(CompletionPayload::from_request(request, false).to_json());
    EXPECT_EQ(budget["reasoning_budget_tokens"], 2147483647);
    // The budget and both tags are still set here, so the mode alone must be enough to drop the
    // reasoning keys.
    request.reasoning.mode = AgentCompletionReasoning::Mode::Disabled;
    auto const disabled = Json::parse(CompletionPayload::from_request(request, false).to_json());
    EXPECT_FALSE(disabled.contains("reasoning_budget_tokens"));
    EXPECT_FALSE(disabled.contains("preserved_tokens"));
    EXPECT_FALSE(disabled.contains("response_format"));
    EXPECT_FALSE(disabled.contains("json_schema"));
  }
}

TEST(CompletionHeadersTest, KeyOnlyWhenNotEmpty) {
  EXPECT_EQ(completion_url(8123), "http://127.0.0.1:8123/completion");
  // The whole vector is compared, so an empty key must leave no Authorization entry at all, not
  // one with an empty value.
  EXPECT_EQ(completion_headers(true, ""), (std::vector<CompletionHeader>{{"Content-Type", "application/json", false},
                                                                         {"Accept", "text/event-stream", false}}));
  auto const keyed = completion_headers(false, "sk-1");
  // Asserted rather than expected, because the lines below index up to element 2.
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_EQ(keyed[1].value, "application/json");
  // The equality covers the sensitive flag too, so the key's header must stay marked to be kept
  // out of logs.
  EXPECT_EQ(keyed[2], (CompletionHeader{"Authorization", "Bearer sk-1", true}));
}

TEST(JsonNumberOrTest, NumbersTextsAndTheRest) {
  struct Case {
    Json value;
    double expected;
  };
  // The fallback is -1, which no accepted row yields, so a refusal can't pass for a parsed number.
  // Text must be a number from its first to its last character: "+4" reads as 4, while " 4" and
  // "4x" are refused. Booleans, null and arrays are refused as well.
  Case const cases[] = {
      {12, 12},   {2.5, 2.5}, {"12", 12},    {"-3.5e2", -350}, {"+4", 4},           {" 4", -1},
      {"4x", -1}, {"", -1},   {nullptr, -1}, {true, -1},       {Json::array(), -1},
  };
  for (auto const& c : cases) EXPECT_EQ(json_number_or(c.value, -1), c.expected) << c.value.dump();
}

// Each row pairs an envelope with its own check, since the rows look at different fields of the
// result.
TEST(CompletionFromEnvelopeTest, Table) {
  struct Case {
    Json envelope;
    std::function<void(AgentCompletionResult const&)> check;
  };
  // Counts come from timings first: prompt_n "12" beats tokens_evaluated 99, which serves only
  // when prompt_n is missing. Slots are cut to 32 bits, so 1e12 becomes 2147483647 and 2.9 becomes
  // 2. A null slot_id lets id_slot decide, and with neither the slot is -1. Stop types match by
  // exact case, so "EOS" gives None.
  Case const cases[] = {
      {{{"timings", {{"prompt_n", "12"}, {"prompt_ms", 3.5}, {"predicted_ms", "7"}}}, {"tokens_evaluated", 99}},
       [](auto const& r) {
         EXPECT_EQ(r.prompt_tokens, 12);
         EXPECT_EQ(r.prompt_ms, 3.5);
         EXPECT_EQ(r.predicted_ms, 7);
         EXPECT_EQ(r.predicted_tokens, 0);
       }},
      {{{"timings", {{"prompt_ms", 1}}}, {"tokens_evaluated", 5}, {"tokens_predicted", "6"}, {"tokens_cached", 2}},
       [](auto const& r) {
         EXPECT_EQ(r.prompt_tokens, 5);
         EXPECT_EQ(r.predicted_tokens, 6);
         EXPECT_EQ(r.cached_tokens, 0) << "tokens_cached is the slot's whole cache, not the prompt's";
       }},
      // A second step as llama-server answers it: 10 new prompt tokens after 11,344 cached ones.
      // Before, the cached part was tokens_cached (prompt plus output), and the prompt read as 22,816.
      {{{"timings", {{"prompt_n", 10}, {"cache_n", 11344}, {"predicted_n", 118}}},
        {"tokens_evaluated", 11354},
        {"tokens_cached", 11472}},
       [](auto const& r) {
         // 10 new tokens plus 11,344 cached ones make 11,354, the same as tokens_evaluated.
         // tokens_cached is 11,472 because it also holds the 118 predicted tokens.
         EXPECT_EQ(r.prompt_tokens + r.cached_tokens, 11354);
         EXPECT_EQ(r.predicted_tokens, 118);
       }},
      {{{"timings", "fast"}, {"tokens_evaluated", 5}, {"tokens_predicted", 4}},
       [](auto const& r) {
         // A timings value that is not an object counts as absent instead of failing the decode,
         // so the counts fall back to the top-level keys.
         EXPECT_EQ(r.prompt_ms, 0);
         EXPECT_EQ(r.prompt_tokens, 5);
         EXPECT_EQ(r.predicted_tokens, 4);
       }},
      {{{"slot_id", 1e12}}, [](auto const& r) { EXPECT_EQ(r.slot_id, 2147483647); }},
      {{{"slot_id", -1e12}}, [](auto const& r) { EXPECT_EQ(r.slot_id, std::numeric_limits<std::int32_t>::min()); }},
      {{{"slot_id", nullptr}, {"id_slot", 3}}, [](auto const& r) { EXPECT_EQ(r.slot_id, 3); }},
      {{{"slot_id", 2.9}, {"id_slot", 3}}, [](auto const& r) { EXPECT_EQ(r.slot_id, 2); }},
      {{{"slot_id", "nan"}}, [](auto const& r) { EXPECT_EQ(r.slot_id, 0); }},
      {Json::object(), [](auto const& r) { EXPECT_EQ(r.slot_id, -1); }},
      {{{"stop", true}, {"stop_type", "eos"}},
       [](auto const& r) {
         EXPECT_TRUE(r.stopped);
         EXPECT_EQ(r.stop_kind, AgentStopKind::Eos);
       }},
      {{{"stop_type", "word"}, {"truncated", true}},
       [](auto const& r) {
         EXPECT_EQ(r.stop_kind, AgentStopKind::Word);
         EXPECT_TRUE(r.truncated);
       }},
      {{{"stop_type", "limit"}}, [](auto const& r) { EXPECT_EQ(r.stop_kind, AgentStopKind::Limit); }},
      {{{"stop_type", "EOS"}}, [](auto const& r) { EXPECT_EQ(r.stop_kind, AgentStopKind::None); }},
      {{{"content", "a"}, {"reasoning_content", "b"}, {"model", "m.gguf"}, {"extra", 1}},
       [](auto const& r) {
         EXPECT_EQ(r.content, "a");
         EXPECT_EQ(r.reasoning, "b");
         EXPECT_EQ(r.model, "m.gguf");
       }},
  };
  for (auto const& c : cases) {
    auto envelope = CompletionEnvelope::decode(c.envelope);
    // The assertion has to come before the dereference below, and it prints the row that failed to
    // decode.
    ASSERT_TRUE(envelope) << c.envelope.dump();
    // The checks run inside lambdas shared by this loop; the trace ties a failure there to its
    // envelope.
    SCOPED_TRACE(c.envelope.dump());
    c.check(completion_from_envelope(*envelope));
  }
  // A known key of the wrong type and a top level that is not an object both fail, whereas the
  // unknown key "extra" in the table was passed over.
  EXPECT_FALSE(CompletionEnvelope::decode({{"stop", "yes"}}));
  EXPECT_FALSE(CompletionEnvelope::decode({{"content", 3}}));
  EXPECT_FALSE(CompletionEnvelope::decode(Json::array()));
}

// The sink captures this, so a copied CompletionSink would go on recording into the object it was
// copied from. Keep each one in place as a local for as long as its reader is fed.
struct CompletionSink {
  std::vector<AgentStreamDelta> deltas;
  AgentStreamSink sink = [this](AgentStreamDelta delta) -> tl::expected<void, std::string> {
    deltas.push_back(std::move(delta));
    return {};
  };
};

// The blank line at the end closes the event; without it the reader holds the text back as
// unfinished.
std::string event(Json const& data) { return "data: " + data.dump() + "\n\n"; }

// The stream mixes content, reasoning, a [DONE] marker, broken JSON, a stop chunk and text after
// it. The marker and the broken event must be skipped without an error or a delta.
TEST(CompletionStreamReaderTest, PiecesAddUpAndTheStopChunkCloses) {
  CompletionSink recording;
  CompletionStreamReader reader(0);
  std::string const stream = event({{"content", "Gr\xC3\xBC"}, {"stop", false}}) +
                             event({{"reasoning_content", "hm"}, {"stop", false}}) + "data: [DONE]\n\ndata: {bad\n\n" +
                             event({{"content", "\xC3\x9F"}, {"stop", false}}) +
                             event({{"content", ""},
                                    {"stop", true},
                                    {"stop_type", "eos"},
                                    {"timings", {{"prompt_n", 4}, {"predicted_n", 3}, {"prompt_ms", 1.5}}},
                                    {"id_slot", 2}}) +
                             event({{"content", "after"}}) + "data: {\"content\":\"unterminated\"}";
  // Slices of five bytes ignore line and event borders: the first one is just "data:". The reader
  // has to put events together across calls.
  for (std::size_t at = 0; at < stream.size(); at += 5)
    ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, 5), recording.sink));
  auto result = reader.finish();
  ASSERT_TRUE(result);
  // The chunk after the stop chunk is still read and streamed; the unterminated rest is dropped.
  ASSERT_EQ(recording.deltas.size(), 5u);
  EXPECT_EQ(recording.deltas[0].text, "Gr\xC3\xBC");
  EXPECT_EQ(recording.deltas[1].reasoning, "hm");
  EXPECT_EQ(recording.deltas[2].text, "\xC3\x9F");
  // The stop chunk has empty content, so its one delta carries only the done mark.
  EXPECT_TRUE(recording.deltas[3].done);
  EXPECT_EQ(recording.deltas[4].text, "after");
  // The stop chunk's empty content keeps the gathered pieces, and "after" went to the sink without
  // joining the result.
  EXPECT_EQ(result->content, "Gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(result->reasoning, "hm");
  EXPECT_EQ(result->stop_kind, AgentStopKind::Eos);
  EXPECT_EQ(result->prompt_tokens, 4);
  // The id_slot of the stop chunk wins over slot 0, which the reader was built with.
  EXPECT_EQ(result->slot_id, 2);
}

TEST(CompletionStreamReaderTest, FinalContentReplacesAndEndingsWithoutStop) {
  {
    CompletionSink recording;
    CompletionStreamReader reader(0);
    ASSERT_TRUE(reader.feed(event({{"content", "a"}}) + event({{"content", "whole"}, {"stop", true}}), recording.sink));
    auto result = reader.finish();
    ASSERT_TRUE(result);
    // A stop chunk with content of its own replaces the pieces: "whole", not "awhole".
    EXPECT_EQ(result->content, "whole");
  }
  {
    CompletionSink recording;
    CompletionStreamReader reader(7);
    ASSERT_TRUE(reader.feed(event({{"content", "a"}}) + event({{"content", "b"}}), recording.sink));
    auto result = reader.finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "ab");
    // With no stop chunk to name a slot, the one given to the constructor is reported.
    EXPECT_EQ(result->slot_id, 7);
    EXPECT_EQ(result->prompt_ms, 0);
    EXPECT_EQ(recording.deltas.size(), 2u);  // no done call without a stop chunk
  }
  {
    CompletionSink recording;
    CompletionStreamReader reader(std::nullopt);
    // E2 82 opens a three-byte code point whose last byte never comes. The feed itself succeeds,
    // since more bytes could follow; only finish() can tell that the character is cut off.
    ASSERT_TRUE(reader.feed(event({{"content", "a"}}) + "\xE2\x82", recording.sink));
    EXPECT_EQ(reader.finish().error(), LlmClientError::invalid_response("stream ended inside a UTF-8 code point"));
  }
  {
    CompletionSink recording;
    CompletionStreamReader reader(std::nullopt);
    // Valid JSON with a wrongly typed known key in a stop chunk is a hard error from feed(),
    // unlike the unparsable event skipped in the test above.
    EXPECT_EQ(reader.feed(event({{"stop", true}, {"truncated", "no"}}), recording.sink).error().kind(),
              LlmClientError::Kind::InvalidResponse);
  }
}

TEST(CompletionReadersTest, OverTheChunkQueue) {
  {
    ChunkQueue body;
    CompletionSink recording;
    body.push(event({{"content", "x"}}));
    body.push(event({{"content", ""}, {"stop", true}, {"stop_type", "limit"}}));
    body.close();
    // The empty braces make a stop token without a stop state, so this read can't be cancelled.
    auto result = read_completion_stream(body, recording.sink, {}, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "x");
    EXPECT_EQ(result->stop_kind, AgentStopKind::Limit);
  }
  {
    ChunkQueue body;
    CompletionSink recording;
    body.fail("connection reset");
    EXPECT_EQ(read_completion_stream(body, recording.sink, {}, 0).error(),
              LlmClientError::transport("connection reset"));
  }
  {
    ChunkQueue body;
    CompletionSink recording;
    std::stop_source stop;
    stop.request_stop();
    body.push(event({{"content", "x"}}));
    // A chunk is already waiting, yet the earlier stop request must win over it.
    EXPECT_EQ(read_completion_stream(body, recording.sink, stop.get_token(), 0).error(), LlmClientError::cancelled());
  }
  {
    ChunkQueue body;
    // The cut falls inside a string value, so the plain reader must join the chunks before
    // parsing.
    body.push(R"({"content":"pl)");
    body.push(R"(ain","tokens_predicted":2})");
    body.close();
    auto result = read_completion_plain(body, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "plain");
    EXPECT_EQ(result->predicted_tokens, 2);
  }
  EXPECT_EQ(parse_completion_body("<html>").error().kind(), LlmClientError::Kind::InvalidResponse);
}

}  // namespace
}  // namespace qc::agent::llm_client
