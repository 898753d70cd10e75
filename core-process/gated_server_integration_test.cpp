// The gated server under the loads that silenced a fixed pool of workers: many requests that
// take long, idle connections and connections that send half a head. Each test waits for the
// state it asserts; time bounds are failure guards only.

#include "core-process/gated_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qc::core_process {
namespace {

using namespace std::chrono_literals;

// Opens a silent TCP connection to loopback; the caller closes the returned descriptor, and -1
// means the connection failed. A raw socket lets a test stay idle or stop in the middle of a head,
// which httplib::Client would not do.
int connect_to(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Shared by the /slow handlers on server threads and the test's own thread. waiting only grows: it
// counts the /slow requests that have reached their handler, not those still held.
struct Held {
  std::mutex mutex;
  std::condition_variable cv;
  int waiting = 0;        // guarded by mutex
  bool released = false;  // guarded by mutex
};

class GatedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server.http().Get("/slow", [this](httplib::Request const&, httplib::Response& res) {
      std::unique_lock lock(m_held.mutex);
      ++m_held.waiting;
      m_held.cv.notify_all();
      // The wait gives up the mutex while it blocks, so many handlers can be held here at once.
      // stopping() is looked at only when cv wakes the handler.
      m_held.cv.wait(lock, [&] { return m_held.released || m_server.stopping(); });
      res.set_content("slow", "text/plain");
    });
    m_server.http().Get("/fast",
                        [](httplib::Request const&, httplib::Response& res) { res.set_content("fast", "text/plain"); });
    m_port = m_server.bind_any("127.0.0.1");
    ASSERT_NE(m_port, 0);
    m_server.start();
  }
  // The order matters: stop() waits for running handlers and knows nothing of m_held.cv, so they
  // are released and notified first. They must also have ended before the fixture is destroyed,
  // because m_held goes before m_server.
  void TearDown() override {
    {
      std::lock_guard lock(m_held.mutex);
      m_held.released = true;
    }
    m_held.cv.notify_all();
    m_server.stop();
  }

  GatedServer m_server;
  std::uint16_t m_port = 0;
  Held m_held;
};

TEST_F(GatedServerTest, AnswersWhileManyRequestsWaitAndSocketsIdle) {
  constexpr int kSlow = 64;
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.emplace_back([this] {
      httplib::Client c("127.0.0.1", m_port);
      c.set_read_timeout(120s);
      auto r = c.Get("/slow");
      EXPECT_TRUE(r && r->status == 200);
    });
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connect_to(m_port));
  // Half a head each, never finished.
  std::vector<int> slowloris;
  for (int i = 0; i < 16; ++i) {
    // The 29 bytes are the request line (20 with its line end) and one header (9). The blank line
    // that ends a head is missing, so the request stays incomplete.
    int const fd = connect_to(m_port);
    (void)::send(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n", 29, MSG_NOSIGNAL);
    slowloris.push_back(fd);
  }
  {
    std::unique_lock lock(m_held.mutex);
    // Reaching 64 proves that every slow request is inside its handler at the same moment, since
    // none can leave before released is set.
    ASSERT_TRUE(m_held.cv.wait_for(lock, 60s, [&] { return m_held.waiting == kSlow; }));
  }
  EXPECT_GE(m_server.workers_for_testing(), static_cast<std::size_t>(kSlow));
  httplib::Client c("127.0.0.1", m_port);
  c.set_read_timeout(30s);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/fast");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
  {
    std::lock_guard lock(m_held.mutex);
    m_held.released = true;
  }
  m_held.cv.notify_all();
  for (auto& t : slow) t.join();
  for (int fd : idle) ::close(fd);
  for (int fd : slowloris) ::close(fd);
}

TEST_F(GatedServerTest, AKeptAliveConnectionServesRequestAfterRequest) {
  httplib::Client c("127.0.0.1", m_port);
  c.set_keep_alive(true);
  for (int i = 0; i < 50; ++i) {
    auto r = c.Get("/fast");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "fast");
  }
}

TEST_F(GatedServerTest, AnOversizedHeadIsRefusedWithAJsonError) {
  int const fd = connect_to(m_port);
  // The header value alone is 70 * 1024 = 71680 bytes, above the default max_head of 65536. The
  // head has no end either, so the refusal has to come from its size.
  std::string head = "GET /fast HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a');
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // Collects the answer until recv returns 0 or an error, so the loop relies on the server closing
  // the connection after it refuses.
  std::string got;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got;
  EXPECT_NE(got.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(got.find(R"("message":"The request head is too large.")"), std::string::npos);
}

}  // namespace
}  // namespace qc::core_process
