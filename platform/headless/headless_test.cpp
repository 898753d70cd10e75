#include "platform/headless/headless.h"
#include "platform/headless/server.h"

#include "utils/clock.h"
#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qc::headless {
namespace {

TEST(BearerTest, OnlyTheExactTokenPasses) {
  std::string const token = "abcDEF0123456789abcDEF0123456789";
  struct Case {
    std::string header;
    bool ok;
  };
  for (Case const& c : {Case{"Bearer " + token, true}, Case{"Bearer " + token + "x", false},
                        Case{"Bearer " + token.substr(1), false}, Case{"bearer " + token, false},
                        Case{"Bearer  " + token, false}, Case{token, false}, Case{"", false}, Case{"Bearer ", false}}) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(bearer_matches(c.header, token), c.ok);
  }
  EXPECT_FALSE(bearer_matches("Bearer ", "")) << "an empty token admits nobody";
}

TEST(WindowStreamsTest, BacklogWaitsForTheFirstStreamThenEveryStreamGetsEachMessage) {
  WindowStreams streams;
  streams.deliver("main", shell::Json{{"n", 1}});
  streams.deliver("main", shell::Json{{"n", 2}});
  EXPECT_EQ(streams.backlog("main"), 2u);
  auto a = streams.subscribe("main");
  EXPECT_EQ(streams.backlog("main"), 0u);
  auto b = streams.subscribe("main");
  streams.deliver("main", shell::Json{{"n", 3}});
  streams.deliver("other", shell::Json{{"n", 4}});
  auto got_a = a->wait(std::chrono::milliseconds(0));
  auto got_b = b->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(*got_a, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(*got_b, (std::vector<std::string>{R"({"n":3})"}));
  streams.close_all();
  EXPECT_FALSE(a->wait(std::chrono::milliseconds(0)));
}

TEST(WindowStreamsTest, InvalidUtf8IsReplacedNotThrown) {
  WindowStreams streams;
  auto s = streams.subscribe("main");
  streams.deliver("main", shell::Json("\xff"));
  auto got = s->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0), "\"\xEF\xBF\xBD\"");
}

// Messages dropped for a window that nobody reads are counted and reported at most once per
// interval: a report never becomes a flood of its own.
TEST(WindowStreamsTest, DropsAreCountedAndReportedOncePerInterval) {
  auto& capture = log::testing::LogCapture::get();
  capture.clear();
  utils::FakeClock clock;
  WindowStreams streams(clock);
  std::size_t const extra = 500;
  for (std::size_t i = 0; i < WindowStreams::kBacklogLimit + extra; ++i) streams.deliver("main", shell::Json(i));
  EXPECT_EQ(streams.backlog("main"), WindowStreams::kBacklogLimit);
  EXPECT_EQ(capture.count("for the window `main`: no event stream reads it"), 1u);
  EXPECT_EQ(capture.count("dropped 1 message for the window `main`"), 1u);
  clock.advance(WindowStreams::kDropReportInterval);
  streams.deliver("main", shell::Json("one more"));
  EXPECT_EQ(capture.count("for the window `main`: no event stream reads it"), 2u);
  EXPECT_EQ(capture.count("dropped " + std::to_string(extra) + " messages for the window `main`"), 1u);
}

// The report of a drop goes to the log, whose lines come back as messages for the windows: the
// report is made after the streams' lock is let go, so it may come straight back in.
TEST(WindowStreamsTest, AReportThatComesBackAsAMessageDoesNotDeadlock) {
  auto& capture = log::testing::LogCapture::get();
  auto streams = std::make_shared<WindowStreams>();
  for (std::size_t i = 0; i < WindowStreams::kBacklogLimit; ++i) streams->deliver("main", shell::Json(i));
  log::set_event_sink([streams](std::string line, int) { streams->deliver("main", shell::Json(line)); });
  auto delivered = std::make_shared<std::promise<void>>();
  auto done = delivered->get_future();
  // Detached: a deadlocked delivery must fail the test, not hang it.
  std::thread([streams, delivered] {
    streams->deliver("main", shell::Json("overflow"));
    delivered->set_value();
  }).detach();
  bool const finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  capture.reinstall_sink();
  ASSERT_TRUE(finished) << "deliver deadlocked on its own report";
}

std::vector<std::string> lines_of(std::shared_ptr<Subscriber> const& s) {
  auto got = s->wait(std::chrono::milliseconds(0));
  return got ? *got : std::vector<std::string>{};
}

// A page load's channel messages reach that load only. Before, a reloaded page's stream got the
// old load's chunks from the window's backlog, and a channel of a gone page never refused.
TEST(WindowStreamsTest, APageLoadsMessagesReachOnlyThatLoadAndStopWhenItIsGone) {
  utils::FakeClock clock;
  WindowStreams streams(clock);
  auto old_page = streams.subscribe("main", "load-1");
  EXPECT_TRUE(streams.deliver_to_page("main", "load-1", shell::Json(1)));
  EXPECT_EQ(lines_of(old_page), std::vector<std::string>{"1"});

  // The reload: the old stream ends, the new load opens its own.
  streams.unsubscribe("main", old_page);
  auto new_page = streams.subscribe("main", "load-2");
  EXPECT_TRUE(streams.deliver_to_page("main", "load-1", shell::Json(2))) << "it may still come back";
  EXPECT_TRUE(lines_of(new_page).empty()) << "the old load's chunk reached the new page";
  EXPECT_EQ(streams.backlog("main"), 0u);
  clock.advance(WindowStreams::kPageResumeGrace);
  EXPECT_FALSE(streams.deliver_to_page("main", "load-1", shell::Json(3)));
  EXPECT_FALSE(streams.deliver_to_page("main", "load-1", shell::Json(4)));
  EXPECT_TRUE(lines_of(new_page).empty());
  // Window messages (events) still reach every stream of the window.
  streams.deliver("main", shell::Json("event"));
  EXPECT_EQ(lines_of(new_page), std::vector<std::string>{"\"event\""});
  EXPECT_TRUE(streams.deliver_to_page("main", "load-2", shell::Json(5)));
  EXPECT_EQ(lines_of(new_page), std::vector<std::string>{"5"});
}

TEST(WindowStreamsTest, ADroppedStreamThatComesBackInTimeGetsWhatWaited) {
  utils::FakeClock clock;
  WindowStreams streams(clock);
  // A call may name its load before the load's stream is open.
  EXPECT_TRUE(streams.deliver_to_page("main", "p", shell::Json(1)));
  auto first = streams.subscribe("main", "p");
  EXPECT_EQ(lines_of(first), std::vector<std::string>{"1"});
  streams.unsubscribe("main", first);
  clock.advance(WindowStreams::kPageResumeGrace - std::chrono::seconds(1));
  EXPECT_TRUE(streams.deliver_to_page("main", "p", shell::Json(2)));
  auto again = streams.subscribe("main", "p");
  EXPECT_EQ(lines_of(again), std::vector<std::string>{"2"});
  // A load with a stream open is never given up, however long it lasts.
  clock.advance(10 * WindowStreams::kPageResumeGrace);
  EXPECT_TRUE(streams.deliver_to_page("main", "p", shell::Json(3)));
  EXPECT_EQ(lines_of(again), std::vector<std::string>{"3"});
}

TEST(WindowStreamsTest, AClosedWindowsLoadsAreGoneAtOnce) {
  WindowStreams streams;
  auto s = streams.subscribe("logs-app-window", "p");
  streams.window_gone("logs-app-window");
  EXPECT_FALSE(streams.deliver_to_page("logs-app-window", "p", shell::Json(1)));
  EXPECT_TRUE(lines_of(s).empty());
}

// The channel of a gone load refuses from then on, and numbers only what it delivered; the same
// channel id of the next load is another channel, counting from 0.
TEST(WindowStreamsTest, AChannelOfAGoneLoadRefusesAndTheNextLoadsIdStartsAfresh) {
  utils::FakeClock clock;
  WindowStreams streams(clock);
  shell::Channels channels(streams);
  auto old_stream = streams.subscribe("main", "a");
  shell::Channel const old_channel = channels.open("main", 1, "a");
  EXPECT_TRUE(old_channel.send("x"));
  streams.unsubscribe("main", old_stream);
  auto new_stream = streams.subscribe("main", "b");
  shell::Channel const new_channel = channels.open("main", 1, "b");
  clock.advance(WindowStreams::kPageResumeGrace);
  EXPECT_FALSE(old_channel.send("y"));
  EXPECT_EQ(old_channel.sent(), 1u);
  EXPECT_TRUE(new_channel.send("z"));
  auto const got = lines_of(new_stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(shell::Json::parse(got[0]), (shell::Json{{"kind", "channel"}, {"id", 1}, {"index", 0}, {"message", "z"}}));
  // A channel without a load is the window's, as before.
  EXPECT_TRUE(channels.open("main", 7).send("w"));
}

TEST(HeadlessFacilitiesTest, DialogsRefuseAndNotificationsAreRecorded) {
  HeadlessDialogs dialogs;
  auto open = dialogs.open({});
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("not available without a window"), std::string::npos);
  EXPECT_FALSE(dialogs.save({}));
  RecordingNotifier n;
  EXPECT_TRUE(n.notify("Title", "Body"));
  ASSERT_EQ(n.notices().size(), 1u);
  EXPECT_EQ(n.notices()[0].body, "Body");
  HeadlessTray tray;
  EXPECT_FALSE(tray.create("tray"));
  EXPECT_EQ(tray.get("tray"), nullptr);
}

}  // namespace
}  // namespace qc::headless
