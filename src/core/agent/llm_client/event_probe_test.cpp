// The readers' SAX pass against the document it stands in for: for every event it reads
// itself, it finds what the document's members give; the events it cannot represent ask for
// the document.

#include "core/agent/llm_client/chat_stream.h"
#include "core/agent/llm_client/event_probe_internal.h"

#include <gtest/gtest.h>

namespace qc::agent::llm_client {
namespace {

using nlohmann::json;

// Follows a path of member names through the parsed document and gives the text at its end. A
// missing member, a step that is not an object and an end that is not a string all give nothing:
// in {"delta":{"content":7}} the path delta, content reaches 7 and yields nothing, just as the
// pass should.
std::optional<std::string> text_at(json const& value, std::initializer_list<char const*> path) {
  json const* at = &value;
  for (auto const* name : path) {
    // The contains check has to come first, because operator[] on a const json does not insert and
    // must not be given a missing key.
    if (!at->is_object() || !at->contains(name)) return std::nullopt;
    at = &(*at)[name];
  }
  return at->is_string() ? std::optional<std::string>(at->get<std::string>()) : std::nullopt;
}

// Each event that the pass reads itself is parsed a second time as a document, and every field is
// compared with what that document holds. Where the document is asked for, only the flag is
// checked.
TEST(ProbeChatEventTest, ReadsWhatTheDocumentSays) {
  struct Case {
    std::string_view data;
    bool needs_document = false;
  };
  // needs_document defaults to false, so only the last six rows expect it. A null usage or a
  // reasoning_details that is a string stays with the pass, while an empty reasoning_details array
  // already asks for the document.
  Case const cases[] = {
      {R"({"choices":[{"delta":{"content":"a"}}]})"},
      {R"({"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":null},"finish_reason":null}]})"},
      {R"({"choices":[{"delta":{"reasoning":"r"},"message":{"reasoning_content":"mr"}}]})"},
      {R"({"choices":[{"delta":{"reasoning_content":""},"message":{"reasoning":"x"}}]})"},
      {R"({"choices":[]})"},
      {R"({"choices":[5]})"},
      {R"({"choices":{"0":{"delta":{"content":"no"}}}})"},
      {R"([{"choices":[{"delta":{"content":"no"}}]}])"},
      {R"("text")"},
      {R"({"model":5,"choices":[{"delta":{"content":7},"finish_reason":3}]})"},
      {R"({"model":{"id":"m"},"choices":[{"delta":{"content":{"x":"y"}}}]})"},
      {R"({"usage":null,"timings":null,"choices":[{"delta":{"content":"a"}}]})"},
      {R"({"choices":[{"delta":{"reasoning_details":"x","content":"c"}}]})"},
      {R"({"choices":[{"finish_reason":"stop","delta":{}}],"model":"later"})"},
      {R"({"x":{"choices":[{"delta":{"content":"no"}}]},"choices":[{"delta":{"content":"yes","y":{"content":"no"}}}]})"},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"},
      {R"({"choices":[[{"delta":{"content":"no"}}]]})"},
      {R"({"choices":[{"delta":[{"content":"no"}],"message":"m"}]})"},
      {R"({"choices":[{"delta":{"content":"caf\u00e9 \"q\" \\n"}}]})"},
      // Members the pass leaves to the document.
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", true},
      {R"({"choices":[],"choices":[{"delta":{"content":"b"}}]})", true},
      {R"({"usage":{"prompt_tokens":1},"choices":[]})", true},
      {R"({"timings":{"prompt_ms":1}})", true},
      {R"({"choices":[{"delta":{"reasoning_details":[{"text":"a"}]}}]})", true},
      {R"({"choices":[{"message":{"reasoning_details":[]}}]})", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.data);
    auto const fields = internal::probe_chat_event(c.data);
    // Every row is valid JSON, so even a bare string or a top-level array must give fields;
    // nothing is reserved for text that does not parse.
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->needs_document, c.needs_document);
    if (c.needs_document) continue;
    auto const doc = json::parse(c.data);
    EXPECT_EQ(fields->model, text_at(doc, {"model"}));
    // The type of the first element plays no part: {"choices":[5]} has a choice, whose members
    // then all read as nothing. An empty array or an object under choices has none.
    bool const has_choice =
        doc.is_object() && doc.contains("choices") && doc["choices"].is_array() && !doc["choices"].empty();
    EXPECT_EQ(fields->saw_choice, has_choice);
    if (!has_choice) continue;
    auto const& choice = doc["choices"][0];
    EXPECT_EQ(fields->finish_reason, text_at(choice, {"finish_reason"}));
    EXPECT_EQ(fields->delta_content, text_at(choice, {"delta", "content"}));
    std::optional<std::string> reasoning;
    // The first place that is present and not empty wins. With delta reasoning_content "" and
    // message reasoning "x", the empty first place is passed over and the result is "x".
    for (auto const& place : fields->reasoning)
      if (place && !place->empty()) {
        reasoning = place;
        break;
      }
    EXPECT_EQ(reasoning, extract_reasoning(choice));
  }
  EXPECT_FALSE(internal::probe_chat_event(R"({"choices":)"));
  EXPECT_FALSE(internal::probe_chat_event(R"({"a":1} trailing)"));
}

TEST(ProbeNativeChunkTest, ReadsWhatTheDocumentSays) {
  struct Case {
    std::string_view data;
    bool needs_document = false;
  };
  Case const cases[] = {
      {R"({"content":"a","stop":false})"},
      {R"({"content":"","stop":true,"stop_type":"eos"})"},
      {R"({"stop":"true","content":5})"},
      {R"({"stop":1,"reasoning_content":"r"})"},
      {R"({"x":{"content":"no","stop":true},"reasoning_content":"r"})"},
      {R"({"content":["no"],"stop":[true]})"},
      {R"([{"content":"no"}])"},
      {R"({"content":"a","content":"b"})", true},
      {R"({"stop":false,"stop":true})", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.data);
    auto const fields = internal::probe_native_chunk(c.data);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->needs_document, c.needs_document);
    if (c.needs_document) continue;
    auto const doc = json::parse(c.data);
    EXPECT_EQ(fields->content, text_at(doc, {"content"}));
    EXPECT_EQ(fields->reasoning_content, text_at(doc, {"reasoning_content"}));
    // Only the JSON value true counts; "true", 1 and [true] have other types and compare unequal.
    EXPECT_EQ(fields->stop, doc.is_object() && doc.contains("stop") && doc["stop"] == true);
  }
  EXPECT_FALSE(internal::probe_native_chunk("{\"content\":\"a\""));
}

// The expected values fix the joining rule: "[1," and "2]" become one text with a line feed
// between them, and the event and id lines add nothing. The returned view may point into joined,
// so that string is declared outside the calls.
TEST(SseDataTextTest, OneLineInPlaceAndSeveralJoined) {
  std::string joined;
  EXPECT_EQ(internal::sse_data_text("data:  {\"a\":1}", joined), "{\"a\":1}");
  EXPECT_EQ(internal::sse_data_text("event: x\ndata: [1,\ndata:2]\nid: 3", joined), "[1,\n2]");
  EXPECT_EQ(internal::sse_data_text("data: [DONE]", joined), std::nullopt);
  EXPECT_EQ(internal::sse_data_text(": comment", joined), std::nullopt);
  EXPECT_EQ(internal::sse_data_text("data:", joined), std::nullopt);
}

}  // namespace
}  // namespace qc::agent::llm_client
