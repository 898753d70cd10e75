// The relay's framing of the event stream, its cursor and the cursor's query form.

#include "core/quorix_core/relay.h"

#include <gtest/gtest.h>

namespace qc::quorix_core {
namespace {

// Checks the parts of the relay that need neither a core nor a network: cutting the byte stream
// into events, escaping a cursor for a query, remembering it for one attachment and turning event
// data into a payload. The framer keeps unfinished bytes between calls, so its table cases feed
// their chunks in order to one framer and then compare both the events and the bytes left over.
// This helper builds the expected events, where an empty optional means that the field was absent.
CoreStreamEvent ev(std::string data, std::optional<std::string> id, std::optional<std::string> name) {
  return CoreStreamEvent{std::move(data), std::move(id), std::move(name)};
}

TEST(SseFramerTest, BlocksFieldsAndSeparators) {
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    std::vector<CoreStreamEvent> expected;
    // In the split case the separator is formed by the end of the third chunk and the start of the
    // fourth. What follows it, "event: f" and a line feed, is 9 bytes with no separator yet.
    std::size_t left = 0;  // bytes still waiting for a separator
  };
  std::vector<Case> const cases = {
      {"LF block", {"id: a:1\nevent: x\ndata: {\"k\":1}\n\n"}, {ev("{\"k\":1}", "a:1", "x")}},
      {"CRLF block", {"event: x\r\ndata: y\r\n\r\n"}, {ev("y", std::nullopt, "x")}},
      {"every trailing CR goes", {"event: x\r\r\ndata: y\r\r\n\r\n"}, {ev("y", std::nullopt, "x")}},
      {"one leading space goes",
       {"data: x\n\n", "data:x\n\n", "data:  x\n\n"},
       {ev("x", {}, {}), ev("x", {}, {}), ev(" x", {}, {})}},
      {"data lines are joined", {"event: m\ndata: line1\ndata: line2\n\n"}, {ev("line1\nline2", std::nullopt, "m")}},
      {"comments only yield nothing", {": keep-alive\n\n:x\n\n"}, {}},
      {"id without a name", {"id: a:7\ndata: {}\n\n"}, {ev("{}", "a:7", std::nullopt)}},
      {"a line without a colon is an empty field", {"data\nevent: e\n\n"}, {ev("", std::nullopt, "e")}},
      {"unknown fields are ignored", {"retry: 10\nevent: e\nfoo: bar\n\n"}, {ev("", std::nullopt, "e")}},
      {"later id and name win", {"id: 1\nid: 2\nevent: a\nevent: b\n\n"}, {ev("", "2", "b")}},
      {"a block split over chunks", {"event: e\nda", "ta: 1", "\n", "\nevent: f\n"}, {ev("1", std::nullopt, "e")}, 9},
      {"the earlier separator ends the block",
       {"event: a\n\nevent: b\r\n\r\n"},
       {ev("", std::nullopt, "a"), ev("", std::nullopt, "b")}},
      {"CRLF before LF LF", {"event: a\r\n\r\ndata: z\n\n"}, {ev("", std::nullopt, "a"), ev("z", {}, {})}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    SseFramer framer;
    std::vector<CoreStreamEvent> got;
    for (auto const& chunk : c.chunks) {
      auto r = framer.feed(chunk);
      EXPECT_FALSE(r.utf8_error);
      // Events are collected over all chunks, so a case does not say which chunk completed a
      // block, only what came out and in which order.
      got.insert(got.end(), r.events.begin(), r.events.end());
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(framer.buffered(), c.left);
  }
}

TEST(SseFramerTest, ABlockThatIsNotUtf8DropsTheChunksEvents) {
  SseFramer framer;
  // Block "b" holds bytes that never occur in UTF-8. Block "a" before it and block "c" after it
  // are both valid, yet the result has no events at all, so the caller cannot go on from a partly
  // read chunk.
  auto r = framer.feed("event: a\ndata: 1\n\nevent: b\ndata: \xff\xfe\n\nevent: c\n\n");
  EXPECT_TRUE(r.events.empty());
  ASSERT_TRUE(r.utf8_error);
  EXPECT_FALSE(r.utf8_error->empty());
  // A character split between chunks is not an error: blocks are decoded whole.
  SseFramer split;
  // The three bytes of one character arrive as two and one. The first call finds no separator and
  // only stores its bytes, so nothing is decoded until the character is complete.
  auto first = split.feed("event: e\ndata: \xe2\x82");
  EXPECT_FALSE(first.utf8_error);
  auto second = split.feed("\xac\n\n");
  EXPECT_FALSE(second.utf8_error);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].data, "\xe2\x82\xac");
}

TEST(EncodeCursorTest, KeepsUnreservedCharactersAndColons) {
  struct Case {
    std::string_view cursor;
    std::string_view query;
  };
  std::vector<Case> const cases = {
      {"abc:12", "abc:12"},       {"a b/c", "a%20b%2Fc"},
      {"A-z.0_~:9", "A-z.0_~:9"}, {"a+b&c=d?#%", "a%2Bb%26c%3Dd%3F%23%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  // Escaping works byte by byte, so the two-byte character becomes two escapes. A "%" in the input
  // becomes "%25", which means that a cursor must not be encoded twice.
  for (Case const& c : cases) EXPECT_EQ(encode_cursor(c.cursor), c.query) << c.cursor;
}

TEST(RelayCursorTest, BelongsToOneInstanceAndGeneration) {
  RelayCursor cursor;
  // A new object has an empty instance id and generation 0, so this pair does match, but no cursor
  // has been stored and the answer is still empty.
  EXPECT_FALSE(cursor.lookup("", 0));
  cursor.store("i1", 1, "i1:5");
  EXPECT_EQ(cursor.lookup("i1", 1), "i1:5");
  EXPECT_FALSE(cursor.lookup("i1", 2));
  EXPECT_FALSE(cursor.lookup("i2", 1));
  // An event without an id keeps the cursor.
  cursor.store("i1", 1, std::nullopt);
  EXPECT_EQ(cursor.lookup("i1", 1), "i1:5");
  // Another pair drops it, even without a new one.
  cursor.store("i1", 2, std::nullopt);
  EXPECT_FALSE(cursor.lookup("i1", 2));
  // Going back to the earlier pair does not bring its cursor back: the store for generation 2
  // discarded "i1:5" for good.
  EXPECT_FALSE(cursor.lookup("i1", 1));
  cursor.store("i2", 2, "i2:1");
  EXPECT_EQ(cursor.lookup("i2", 2), "i2:1");
}

TEST(EventPayloadTest, JsonOrRaw) {
  EXPECT_EQ(event_payload(R"({"a":1})"), Json({{"a", 1}}));
  // JSON that is not an object passes through unchanged, so a payload is not guaranteed to have
  // keys.
  EXPECT_EQ(event_payload("[1,2]"), Json::array({1, 2}));
  EXPECT_EQ(event_payload("hello"), Json({{"raw", "hello"}}));
  // Empty data is not valid JSON, so it takes the raw form as well and does not become null or an
  // empty object.
  EXPECT_EQ(event_payload(""), Json({{"raw", ""}}));
}

}  // namespace
}  // namespace qc::quorix_core
