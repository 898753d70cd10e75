#pragma once

// A loopback HTTP stub for the agent's web tools: a cpp-httplib server on 127.0.0.1 and an
// ephemeral port, whose handlers a test sets per route, and which records every request it
// answers (method, target, headers, body), so that a test can check what reached it and what
// did not. The search API, the hosted MCP endpoint, the results page, the archive service and
// the page server of the tests are all routes of such stubs.
//
//   qc::testing::WebStub pages;
//   pages->Get("/a", [](auto const&, auto& res) { res.set_content("<p>a</p>", "text/html"); });
//   pages.start();
//   ... pages.url("/a") ... pages.seen()

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qc::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
  [[nodiscard]] std::string header(std::string const& name) const;
  [[nodiscard]] bool has(std::string const& name) const;
};

class WebStub {
 public:
  WebStub();
  ~WebStub();
  WebStub(WebStub const&) = delete;
  WebStub& operator=(WebStub const&) = delete;

  httplib::Server* operator->() { return m_server.get(); }
  // Binds and serves; false when no port could be bound.
  [[nodiscard]] bool start();
  [[nodiscard]] std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port><path>", or with `host` in place of the address.
  [[nodiscard]] std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  [[nodiscard]] std::vector<StubRequest> seen() const;

 private:
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  std::uint16_t m_port = 0;
  mutable std::mutex m_mutex;
  std::vector<StubRequest> m_seen;  // guarded by m_mutex
};

}  // namespace qc::testing

namespace qc::testing {

// A one-shot raw HTTP peer for what cpp-httplib refuses to route (a lower-case method): it
// accepts connections on 127.0.0.1, keeps each request's head as received and answers a fixed
// reply.
class RawCaptureServer {
 public:
  explicit RawCaptureServer(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ~RawCaptureServer();
  RawCaptureServer(RawCaptureServer const&) = delete;
  RawCaptureServer& operator=(RawCaptureServer const&) = delete;

  [[nodiscard]] bool start();
  [[nodiscard]] std::uint16_t port() const { return m_port; }
  // The request heads received so far, each up to its blank line.
  [[nodiscard]] std::vector<std::string> heads() const;

 private:
  std::string m_reply;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_heads;  // guarded by m_mutex
};

}  // namespace qc::testing
