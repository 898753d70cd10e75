/*
 * Checks cursor parsing, resuming, waiting and the exact bytes of the stream format. The bus is
 * driven through its public methods in the order a stream needs them: publish, find the starting
 * point, then wait for what follows. The waiting test publishes from a second thread after a short
 * delay, so that the reader has to be woken.
 */
#include "core-process/event_bus.h"

#include <gtest/gtest.h>

#include <thread>

namespace qc::core_process {
namespace {

TEST(CursorTest, ParsesInstanceAndNumber) {
  struct Case {
    std::string text;
    bool ok;
    std::string instance;
    std::uint64_t seq;
  };
  // The two long numbers are the largest 64-bit value and one more: the first still parses, the
  // second overflows and is no cursor.
  std::vector<Case> const cases{
      {"abc:42", true, "abc", 42},
      {"abc:+7", true, "abc", 7},
      {"abc:0", true, "abc", 0},
      {"abc:18446744073709551615", true, "abc", 18446744073709551615ull},
      {"abc:18446744073709551616", false, "", 0},
      {"abc:", false, "", 0},
      {"abc:-1", false, "", 0},
      {"abc:4x", false, "", 0},
      {"abc:1:2", false, "", 0},
      {"abc", false, "", 0},
      {"abc:+", false, "", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_cursor(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->instance_id, c.instance);
      EXPECT_EQ(parsed->seq, c.seq);
    }
  }
  EXPECT_EQ(format_cursor("abc", 12), "abc:12");
}

TEST(EventBusTest, ResumesInsideTheRingAndResyncsOtherwise) {
  EventBus bus("inst", 3);
  // Events are numbered 1 to 5 while i runs from 0 to 4, so event 5 carries i = 4.
  for (int i = 0; i < 5; ++i) bus.publish("e", nlohmann::ordered_json{{"i", i}});
  // The ring holds events 3, 4, 5; resuming after 2 is the oldest that can be replayed.
  struct Case {
    std::optional<std::string> cursor;
    ResumePoint::Kind kind;
    std::uint64_t after;
  };
  std::vector<Case> const cases{
      {std::nullopt, ResumePoint::Kind::Live, 5},
      {std::string(""), ResumePoint::Kind::Live, 5},
      {std::string("inst:5"), ResumePoint::Kind::Replay, 5},
      {std::string("inst:2"), ResumePoint::Kind::Replay, 2},
      {std::string("inst:1"), ResumePoint::Kind::Resync, 5},
      {std::string("inst:6"), ResumePoint::Kind::Resync, 5},
      {std::string("other:4"), ResumePoint::Kind::Resync, 5},
      {std::string("garbage"), ResumePoint::Kind::Resync, 5},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("<none>"));
    auto const r = bus.resume_from(c.cursor);
    EXPECT_EQ(r.kind, c.kind);
    // Live and Resync both answer the last number, 5, so the stream goes on with new events; only
    // Replay keeps the cursor's own number.
    EXPECT_EQ(r.after, c.after);
  }
  // A zero timeout is enough, since events 3 to 5 are already in the ring.
  auto const replay = bus.wait_after(2, std::chrono::milliseconds(0));
  ASSERT_EQ(replay.size(), 3u);
  EXPECT_EQ(replay[0].seq, 3u);
  EXPECT_EQ(replay[2].data, R"({"i":4})");
  EXPECT_EQ(bus.cursor(), "inst:5");
}

TEST(EventBusTest, WaitingWakesOnPublishAndOnClose) {
  EventBus bus("inst");
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bus.publish("late", nlohmann::ordered_json::object());
  });
  // The 30 seconds are only an upper bound; the publish ends the wait much sooner.
  auto const events = bus.wait_after(0, std::chrono::seconds(30));
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  publisher.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "late");
  bus.close();
  // Event 1 is still in the ring, so the empty result shows that closing wins over stored events.
  EXPECT_TRUE(bus.wait_after(0, std::chrono::seconds(30)).empty());
}

TEST(SseFormatTest, BlocksCarryIdNameAndData) {
  CoreEvent const e{7, "session:started", R"({"a":1})"};
  EXPECT_EQ(format_sse_block(e, "inst"), "id: inst:7\nevent: session:started\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(format_sse_block(e, "inst", SseStyle{.crlf = true, .multiline_data = false}),
            "id: inst:7\r\nevent: session:started\r\ndata: {\"a\":1}\r\n\r\n");
  // Several data lines join back into the same JSON value.
  std::string const multi = format_sse_block(e, "inst", SseStyle{.crlf = false, .multiline_data = true});
  // One space after each "data:" belongs to the framing; the other two before "a" are the JSON's
  // own indent.
  EXPECT_EQ(multi, "id: inst:7\nevent: session:started\ndata: {\ndata:   \"a\": 1\ndata: }\n\n");
  EXPECT_EQ(format_sse_comment("ping"), ": ping\n\n");
}

}  // namespace
}  // namespace qc::core_process
