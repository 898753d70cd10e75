// The pure parts of the local HTTP proxy: the UTF-8 carry, the loopback check, the transport
// kinds, the idle floor and the cancel registry's tombstones.

#include "core/http/local_http.h"
#include "core/http/loopback.h"
#include "core/http/utf8_chunks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qc::core_http {
namespace {

using namespace std::chrono_literals;

std::string const kEuro = "\xE2\x82\xAC";       // U+20AC, three bytes
std::string const kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
// U+FFFD, the replacement character that stands in for bytes that are not valid UTF-8.
std::string const kFffd = "\xEF\xBF\xBD";

// push answers the whole characters it has so far and holds an unfinished tail for the next piece;
// finish turns a tail that was never completed into one replacement character.
TEST(Utf8CarryTest, ChunksHoldWholeCharactersOnly) {
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;
    std::vector<std::string> texts;  // what push answers for each piece
    std::string final_text;          // what finish answers
  };
  // In the 1+2 split, "x" goes out while e2 is held, and 82 ac "y" then gives the euro sign and
  // "y". Once a byte is invalid nothing is held: c0 af e2 82 gives one replacement for each of the
  // first two bytes and one for the unfinished pair, three in all. ed a0, e0 80 and f4 90 cannot
  // begin any valid character, so waiting for more bytes would be pointless. The literals are
  // split after \xFF because a following "b" would be read as another hex digit.
  std::vector<Case> const cases = {
      {"ascii passes as it comes", {"ab", "c"}, {"ab", "c"}, ""},
      {"three-byte character split 1+2", {"x" + kEuro.substr(0, 1), kEuro.substr(1) + "y"}, {"x", kEuro + "y"}, ""},
      {"three-byte character split 2+1", {kEuro.substr(0, 2), kEuro.substr(2)}, {"", kEuro}, ""},
      {"four-byte character in four pieces",
       {kEmoji.substr(0, 1), kEmoji.substr(1, 1), kEmoji.substr(2, 1), kEmoji.substr(3)},
       {"", "", "", kEmoji},
       ""},
      {"only the first byte sends nothing", {kEuro.substr(0, 1)}, {""}, kFffd},
      {"body ends inside a character", {"ok" + kEmoji.substr(0, 3)}, {"ok"}, kFffd},
      {"invalid byte flushes the whole buffer",
       {"a\xFF"
        "b"},
       {"a" + kFffd + "b"},
       ""},
      {"invalid sequence with an unfinished tail is flushed too",
       {"\xC0\xAF" + kEuro.substr(0, 2)},
       {kFffd + kFffd + kFffd},
       ""},
      {"a held tail that turns out invalid is flushed", {kEuro.substr(0, 1), "A"}, {"", kFffd + "A"}, ""},
      {"surrogate encoding is invalid, not incomplete", {"\xED\xA0"}, {kFffd + kFffd}, ""},
      {"overlong lead is invalid at once", {"\xE0\x80"}, {kFffd + kFffd}, ""},
      {"above U+10FFFF is invalid", {"\xF4\x90"}, {kFffd + kFffd}, ""},
      {"empty piece", {""}, {""}, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Carry carry;
    std::vector<std::string> got;
    // An empty answer is recorded too, so the lists match only if each piece gave exactly its own
    // text.
    for (auto const& piece : c.pieces) got.push_back(carry.push(piece));
    EXPECT_EQ(got, c.texts);
    EXPECT_EQ(carry.finish(), c.final_text);
    // After finish nothing may be left over, whether or not a tail was held.
    EXPECT_EQ(carry.pending(), 0u);
  }
}

// Incomplete means that more bytes could still finish the character, Invalid that none could. The
// carry depends on this difference to choose between holding and replacing.
TEST(Utf8CarryTest, ScanTellsIncompleteFromInvalid) {
  struct Case {
    std::string_view name;
    std::string bytes;
    Utf8State state;
    // The count of bytes before the first fault or unfinished character, or the full length when
    // all is valid. The mixed case gives 1 + 3 + 4 = 8, and the last one 16 + 3 + 9 + 4 = 32.
    std::size_t valid_up_to;
  };
  std::vector<Case> const cases = {
      {"empty", "", Utf8State::Valid, 0},
      {"valid mixed", "a" + kEuro + kEmoji, Utf8State::Valid, 8},
      {"unfinished at end", "ab" + kEmoji.substr(0, 2), Utf8State::Incomplete, 2},
      {"continuation byte alone", "a\x80", Utf8State::Invalid, 1},
      {"lead followed by ascii",
       "\xE2"
       "a",
       Utf8State::Invalid, 0},
      {"C1 lead never valid", "\xC1\x81", Utf8State::Invalid, 0},
      {"F5 lead never valid", "\xF5", Utf8State::Invalid, 0},
      // Runs of ASCII are passed over a word at a time: faults right after and inside a word.
      {"fault right after a word of ascii", "abcdefgh\x80", Utf8State::Invalid, 8},
      {"fault inside a word of ascii", "abcdefg\xFFhijklmnop", Utf8State::Invalid, 7},
      {"long ascii run then an unfinished character", "abcdefghijklm" + kEmoji.substr(0, 2), Utf8State::Incomplete, 13},
      {"characters between long ascii runs", "abcdefghijklmnop" + kEuro + "qrstuvwxy" + kEmoji, Utf8State::Valid, 32},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Scan const scan = scan_utf8(c.bytes);
    EXPECT_EQ(scan.state, c.state);
    EXPECT_EQ(scan.valid_up_to, c.valid_up_to);
  }
}

// The decision rests on the parsed host and not on a search in the text, so a loopback address in
// the user name, the query or the front of a longer name does not count.
TEST(LoopbackUrlTest, OnlyLoopbackHostsPass) {
  struct Case {
    std::string_view url;
    bool loopback;
  };
  std::vector<Case> const cases = {
      {"http://127.0.0.1:8080/v1/chat/completions", true},
      {"http://localhost:1337/v1/models", true},
      {"http://LOCALHOST:1337/", true},
      {"https://127.0.0.1/", true},
      {"http://127.8.9.10:80/", true},
      {"http://[::1]:8080/health", true},
      {"http://10.0.0.1:8080/", false},
      {"http://example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://user:pw@example.com:8080/?u=http://127.0.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://0.0.0.0:8080/", false},
      {"ftp://127.0.0.1/file", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = check_loopback_url(c.url);
    // A refused host is an ordinary value, not an error. Errors are kept for text that is no URL
    // at all, as in the two checks after the loop.
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked == UrlCheck::Loopback, c.loopback);
  }
  EXPECT_FALSE(check_loopback_url("not a url"));
  EXPECT_FALSE(check_loopback_url(""));
}

TEST(TransportKindTest, ClassifiesTheClientsFailures) {
  struct Case {
    std::string_view name;
    // Holds the kind, the text, the time limit that was hit, the client's own code and the
    // socket's errno, in that order.
    http::Error error;
    TransportKind kind;
  };
  using http::ErrorKind;
  using http::TimeLimit;
  // The errno can decide where the kind does not: ECONNABORTED counts as a reset even under Other.
  // ETIMEDOUT needs both, being a connect time-out under Connect but an idle time-out under
  // Protocol. The engine's total limit is reported as idle_timeout as well, and what fits no case
  // ends as RequestFailed.
  std::vector<Case> const cases = {
      {"refused",
       {ErrorKind::Connect, "Couldn't connect", TimeLimit::None, 7, ECONNREFUSED},
       TransportKind::ConnectRefused},
      {"reset mid-body",
       {ErrorKind::Protocol, "Recv failure", TimeLimit::None, 56, ECONNRESET},
       TransportKind::ConnectionReset},
      {"aborted",
       {ErrorKind::Other, "Send failure", TimeLimit::None, 55, ECONNABORTED},
       TransportKind::ConnectionReset},
      {"connect timed out",
       {ErrorKind::Timeout, "Connection timed out", TimeLimit::Connect, 28, 0},
       TransportKind::ConnectTimeout},
      {"socket timed out while connecting",
       {ErrorKind::Connect, "Failed to connect", TimeLimit::None, 7, ETIMEDOUT},
       TransportKind::ConnectTimeout},
      {"socket timed out later",
       {ErrorKind::Protocol, "Recv failure", TimeLimit::None, 56, ETIMEDOUT},
       TransportKind::IdleTimeout},
      {"short body", {ErrorKind::Protocol, "transfer closed", TimeLimit::None, 18, 0}, TransportKind::BodyEof},
      {"closed before any reply",
       {ErrorKind::Protocol, "Empty reply from server", TimeLimit::None, 52, 0},
       TransportKind::BodyEof},
      {"engine's idle limit",
       {ErrorKind::Timeout, "no data received for 5s", TimeLimit::Idle, 0, 0},
       TransportKind::IdleTimeout},
      {"engine's total limit",
       {ErrorKind::Timeout, "request not finished", TimeLimit::Total, 0, 0},
       TransportKind::IdleTimeout},
      {"host not found",
       {ErrorKind::Connect, "Could not resolve host", TimeLimit::None, 6, 0},
       TransportKind::RequestFailed},
      {"refused before sending",
       {ErrorKind::Other, "header value holds a line break", TimeLimit::None, 0, 0},
       TransportKind::RequestFailed},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_transport(c.error), c.kind);
  }
  EXPECT_EQ(tagged_message(TransportKind::BodyEof, "Stream error: x"), "[transport:body_eof] Stream error: x");
}

TEST(StreamIdleTest, FloorOf1800Seconds) {
  // Zero does not mean "no limit": it is raised to the floor just like 600. Only values above 1800
  // are kept as they are.
  EXPECT_EQ(stream_idle_secs(0), 1800u);
  EXPECT_EQ(stream_idle_secs(600), 1800u);
  EXPECT_EQ(stream_idle_secs(1800), 1800u);
  EXPECT_EQ(stream_idle_secs(3600), 3600u);
}

TEST(HttpStreamChunkTest, DoneIsWrittenOnlyWhenTrue) {
  // `done` is left out rather than written as false, while `data` is written even when it is
  // empty, so a reader can rely on it in each message.
  EXPECT_EQ(to_json(HttpStreamChunk{"hi", false}).dump(), R"({"data":"hi"})");
  EXPECT_EQ(to_json(HttpStreamChunk{"", true}).dump(), R"({"data":"","done":true})");
}

TEST(StreamCancelRegistryTest, TombstonesGoAfterSixtySecondsOnTheNextCancel) {
  utils::FakeClock clock;
  // The engine takes the clock by reference, so the clock is declared first and is destroyed last.
  LocalHttp http(std::make_unique<http::Engine>(clock));
  http.cancel_local_stream("early");
  EXPECT_EQ(http.cancel_entries_for_testing(), 1u);
  clock.advance(59s);
  // "early" is 59 s old at this sweep and stays, so two entries remain.
  http.cancel_local_stream("other");
  EXPECT_EQ(http.cancel_entries_for_testing(), 2u);
  clock.advance(1s);
  // "early" is 60 s old now and goes; "other", 1 s old, stays beside the new "third".
  http.cancel_local_stream("third");
  EXPECT_EQ(http.cancel_entries_for_testing(), 2u);
  // Moving the clock removes nothing by itself; old entries go only inside the next cancel. An age
  // of exactly 60 s is already enough.
  clock.advance(60s);
  http.cancel_local_stream("third");
  // "other" and the 60 s old "third" go; "third" is made anew.
  EXPECT_EQ(http.cancel_entries_for_testing(), 1u);
}

TEST(StreamCancelRegistryTest, CancelBeforeStartAbortsWithoutARequest) {
  utils::FakeClock clock;
  LocalHttp http(std::make_unique<http::Engine>(clock));
  http.cancel_local_stream("r1");
  std::vector<HttpStreamChunk> chunks;
  // Empty until the answer callback runs, which keeps "not answered" apart from "answered with an
  // error".
  std::optional<tl::expected<std::uint16_t, std::string>> answer;
  // Port 9 (discard) is not listened on here; the request must not even be tried.
  http.stream_local_http(
      {"http://127.0.0.1:9/v1/chat/completions", {}, "{}", 0, "r1"},
      [&](HttpStreamChunk const& c) {
        chunks.push_back(c);
        return true;
      },
      [&](auto r) { answer = std::move(r); });
  // No event loop is run here, so the answer must have come before stream_local_http returned.
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Request aborted");
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(http.in_flight(), 0u);
  EXPECT_EQ(http.cancel_entries_for_testing(), 0u);  // the stream took its entry away
  // The abort comes before a client is chosen, so none was made for this stream.
  EXPECT_EQ(http.cached_stream_clients_for_testing(), 0u);
}

TEST(StreamCancelRegistryTest, NonLoopbackUrlIsRefusedBeforeAnything) {
  utils::FakeClock clock;
  LocalHttp http(std::make_unique<http::Engine>(clock));
  std::optional<tl::expected<std::uint16_t, std::string>> stream_answer;
  http.stream_local_http(
      {"http://192.0.2.1:8080/v1/chat/completions", {}, "{}", 0, "r2"}, [](HttpStreamChunk const&) { return true; },
      [&](auto r) { stream_answer = std::move(r); });
  // As with the early cancel, the refusal is answered within the call itself.
  ASSERT_TRUE(stream_answer.has_value());
  ASSERT_FALSE(*stream_answer);
  EXPECT_EQ(stream_answer->error(), kNotLoopbackError);
  EXPECT_EQ(http.in_flight(), 0u);
  // The refused stream had an id, "r2", and must not leave it in the registry.
  EXPECT_EQ(http.cancel_entries_for_testing(), 0u);
  EXPECT_EQ(http.cached_stream_clients_for_testing(), 0u);
}

}  // namespace
}  // namespace qc::core_http
