// A response body read by a consumer slower than the network: what waits for it in memory stays
// within the queue's bound, the server is held back meanwhile, and the body still comes whole.

#include "core/downloads/request.h"
#include "core/downloads/test_support.h"
#include "utils/digest.h"

#include <gtest/gtest.h>

namespace qc::downloads {
namespace {

using qc::testing::Content;
using qc::testing::generated_sha256;

class BodyStreamTest : public testing::DownloadFixture {};

TEST_F(BodyStreamTest, ASlowReaderFindsAtMostTheQueueBoundWaitingAndGetsTheBodyWhole) {
  constexpr std::uint64_t SIZE = 16 * 1024 * 1024;
  server.add_file("/body.bin", {Content::generated(SIZE, 5)});
  http::ClientOptions options;
  options.proxy.mode = http::ProxyMode::Direct;
  auto client = http::Client::create(engine, options);
  ASSERT_TRUE(client);
  http::Request request;
  request.url = server.url("/body.bin");
  auto stream = BodyStream::start(*client, request, {}, clock);
  ASSERT_TRUE(stream->wait_head({}));

  std::string body;
  std::size_t reads = 0;
  DeadlineWait waiter(clock);
  for (;;) {
    // The reader comes only once the transfer waits for it (or the server has sent everything):
    // a consumer that falls behind.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stream->paused_for_testing() && server.body_bytes_sent() < SIZE &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto chunk = stream->read({}, std::nullopt, waiter);
    if (chunk.kind == ChunkSource::Chunk::Kind::End) break;
    ASSERT_EQ(chunk.kind, ChunkSource::Chunk::Kind::Data) << chunk.error;
    ASSERT_LE(chunk.data.size(), kBodyQueueBound) << "after " << body.size() << " bytes";
    body += chunk.data;
    ++reads;
  }
  EXPECT_EQ(body.size(), SIZE);
  EXPECT_EQ(utils::sha256_hex(body), generated_sha256(5, SIZE));
  EXPECT_GE(reads, SIZE / kBodyQueueBound);
}

}  // namespace
}  // namespace qc::downloads
