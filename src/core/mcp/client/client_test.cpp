/*
 * Checks the event-stream reader and the URL helpers on fixed strings, without a server or a
 * session.
 */
#include "core/mcp/client/client.h"

#include <gtest/gtest.h>

namespace qc::mcp::client {
namespace {

TEST(SseReaderTest, FramesEventsAcrossChunks) {
  SseReader reader;
  EXPECT_TRUE(reader.feed("event: endpoint\r\ndata: /messages?s").empty());
  // The first event is split inside its data line and uses CRLF. The comment block between the two
  // yields no event, and the two data lines of the last one are joined by a newline.
  auto events = reader.feed("=1\r\n\r\n: comment\n\ndata: {\"a\":\ndata: 1}\nid: 7\n\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "endpoint");
  EXPECT_EQ(events[0].data, "/messages?s=1");
  EXPECT_EQ(events[1].event, "");
  EXPECT_EQ(events[1].data, "{\"a\":\n1}");
  EXPECT_EQ(events[1].id, "7");
}

TEST(UrlTest, OriginsAndResolution) {
  struct Case {
    std::string_view base, reference;
    std::optional<std::string> resolved;
  };
  Case const cases[] = {
      {"http://127.0.0.1:5/sse", "/message?sessionId=x", "http://127.0.0.1:5/message?sessionId=x"},
      {"http://h:5/a/sse?q=1", "msg", "http://h:5/a/msg"},
      {"http://h:5/sse", "http://other:5/m", "http://other:5/m"},
      {"http://h:5/sse", "//other/m", std::nullopt},
      {"ftp://h/sse", "/m", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolve_url(c.base, c.reference), c.resolved);
  }
  EXPECT_EQ(url_origin("HTTPS://Example.COM:443/x"), "https://example.com");
  // User info and the default port drop out, so u:p@h:80 and h are the same origin.
  EXPECT_EQ(url_origin("http://u:p@h:80/x"), "http://h");
  EXPECT_NE(url_origin("http://h:81/"), url_origin("http://h/"));
  EXPECT_EQ(url_origin("mailto:x"), std::nullopt);
}

}  // namespace
}  // namespace qc::mcp::client
