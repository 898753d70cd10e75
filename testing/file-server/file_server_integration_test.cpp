/*
 * Runs the file server and the project's HTTP client against each other over a real loopback
 * connection. Each test gets a fresh server with one path in two versions that differ in size and
 * seed, adds faults, sends requests one after another and compares the answers with bytes computed
 * from the seed. The server's own log and stall count are used where the client can't see enough.
 */
#include "testing/file-server/file_server.h"

#include "utils/http_client.h"

#include <gtest/gtest.h>

namespace qc::testing {
namespace {

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Version 0 is served first. The different sizes let a test tell the versions apart by the
    // total in Content-Range.
    server.add_file("/f.bin", {Content::generated(100'000, 3), Content::generated(50'000, 4)});
    ASSERT_TRUE(server.start());
    auto made = http::Client::create(engine, {.proxy = {.mode = http::ProxyMode::Direct}});
    ASSERT_TRUE(made);
    client.emplace(std::move(*made));
  }
  http::Result get(std::optional<http::ByteRange> range = std::nullopt, http::Method method = http::Method::Get) {
    return client->perform(http::Request{.method = method, .url = server.url("/f.bin"), .range = range});
  }

  // Members are destroyed in reverse order: the server stops and joins its threads first, then the
  // client goes, and the engine it was created with goes last.
  http::Engine engine;
  std::optional<http::Client> client;
  FileServer server;
};

TEST_F(FileServerTest, ServesRangesOfTheGeneratedContent) {
  struct Case {
    std::string_view name;
    std::optional<http::ByteRange> range;
    int status;
    std::uint64_t first;
    std::uint64_t length;
    std::string_view content_range;
  };
  Case const cases[] = {
      {"whole file", std::nullopt, 200, 0, 100'000, ""},
      {"closed range", http::ByteRange{10, 19}, 206, 10, 10, "bytes 10-19/100000"},
      {"open range", http::ByteRange{99'990, std::nullopt}, 206, 99'990, 10, "bytes 99990-99999/100000"},
      {"range past the end is clamped", http::ByteRange{5, 200'000}, 206, 5, 99'995, "bytes 5-99999/100000"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = get(c.range);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    // Byte 0 of the body must be byte `first` of the file, so an answer with the right length but
    // a wrong offset fails here.
    EXPECT_EQ(answer->body, generated_bytes(3, c.first, c.length));
    if (!c.content_range.empty()) {
      EXPECT_EQ(answer->header("content-range").value_or(""), c.content_range);
    }
  }
}

TEST_F(FileServerTest, RangeBeyondTheEndIsRefusedWith416) {
  // The last byte is 99,999, so this is the smallest start that is refused.
  auto answer = get(http::ByteRange{100'000, std::nullopt});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 416);
  EXPECT_EQ(answer->header("content-range").value_or(""), "bytes */100000");
}

TEST_F(FileServerTest, FaultsApplyToMatchingRequestsOnly) {
  // The HEAD request passes over this rule without using up its single application, so the fault
  // is still there for the resumed GET.
  server.add_fault("/f.bin", Fault{.match = Fault::Match::Resumed, .times = 1, .ignore_range = true});
  server.add_fault("/f.bin", Fault{.match = Fault::Match::Head, .status = 503});
  auto head = get(std::nullopt, http::Method::Head);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 503);
  auto from_zero = get(http::ByteRange{0, 9});
  ASSERT_TRUE(from_zero);
  EXPECT_EQ(from_zero->status, 206) << "a range from byte 0 is not a resumed request";
  auto resumed = get(http::ByteRange{10, std::nullopt});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 200);
  EXPECT_EQ(resumed->body.size(), 100'000u);
  auto again = get(http::ByteRange{10, std::nullopt});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 206) << "the fault was limited to one request";
}

// A fault for a path that serves no file is not taken, and the path stays unknown.
TEST_F(FileServerTest, AFaultForAPathWithoutAFileIsRefused) {
  server.add_fault("/nothing.bin", Fault{.status = 503});
  auto answer = client->perform(http::Request{.url = server.url("/nothing.bin")});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 404);
  // The refused fault must not have ended up on the file that does exist.
  auto still = get();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

TEST_F(FileServerTest, DroppedConnectionEndsTheBodyEarly) {
  server.add_fault("/f.bin", Fault{.drop_after = 4096});
  auto answer = get();
  // The headers announce 100,000 bytes but the connection closes after 4096, which the client has
  // to report as an error and not as a short body.
  ASSERT_FALSE(answer);
  // The server counts the bytes before it closes the connection, so the number is final once the
  // client has seen the end.
  EXPECT_EQ(server.requests().at(0).body_bytes, 4096u);
}

TEST_F(FileServerTest, StalledResponseGoesOnWhenReleased) {
  server.add_fault("/f.bin", Fault{.stall_after = 1000});
  // get() blocks until the whole body is there, so the release has to come from another thread. It
  // waits for the stall first, because a release made before it would have no effect and the
  // response would hang.
  std::thread release([&] {
    ASSERT_TRUE(server.wait_for_stalled(1));
    server.release_stalls();
  });
  auto answer = get();
  release.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, generated_bytes(3, 0, 100'000));
}

TEST_F(FileServerTest, SwitchesToAnotherVersion) {
  server.add_fault("/f.bin", Fault{.match = Fault::Match::Resumed, .switch_to_version = 1});
  // A range from byte 0 does not match Resumed, so this answer still comes from version 0. The
  // second request triggers the switch and is itself served from version 1.
  auto first = get(http::ByteRange{0, 9});
  auto second = get(http::ByteRange{10, 19});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->header("content-range").value_or(""), "bytes 0-9/100000");
  EXPECT_EQ(second->header("content-range").value_or(""), "bytes 10-19/50000");
  EXPECT_EQ(second->body, generated_bytes(4, 10, 10));
}

}  // namespace
}  // namespace qc::testing
