#include "platform/headless/headless.h"
#include "platform/headless/server.h"

#include <gtest/gtest.h>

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
