#pragma once

// An HTTP server whose connections cost a thread only while one of their requests is served.
//
// Accepted connections wait in one gate, a single thread that polls all of them, until a request
// head is complete: idle, slow or half-sent connections (and kept-alive ones between requests)
// hold nothing but their socket, under short deadlines. A complete request is then served by a
// worker; workers are made as requests need them and end when they have been idle a while, so a
// request that takes long (a streamed answer) never makes another wait for a free one. Requests
// are served by cpp-httplib's own request processing, with the routes and options set on
// `http()`. Every accepted socket gets TCP_NODELAY: answers are written in pieces (head, then
// body), and a delayed acknowledgement of the first would hold back the second.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace httplib {
class Server;
}  // namespace httplib

namespace qc::core_process {

struct GateLimits {
  // A new connection's wait for its first byte.
  std::chrono::milliseconds first_byte{10'000};
  // From the first byte of a head to its end.
  std::chrono::milliseconds head{5'000};
  // A kept-alive connection's wait for its next request.
  std::chrono::milliseconds keep_alive{30'000};
  // Connections waiting in the gate at once; the oldest makes room for a new one.
  std::size_t max_waiting = 4096;
  // Largest request head (request line and headers); a larger one is answered 431.
  std::size_t max_head = 64 * 1024;
};

class GatedServer {
 public:
  explicit GatedServer(GateLimits limits = {});
  ~GatedServer();
  GatedServer(GatedServer const&) = delete;
  GatedServer& operator=(GatedServer const&) = delete;

  // Routes, handlers and options go here before start().
  [[nodiscard]] httplib::Server& http();

  // Binds the listening socket; false when the port is taken.
  [[nodiscard]] bool bind(std::string const& host, std::uint16_t port);
  // Binds any free port; the port, or 0.
  [[nodiscard]] std::uint16_t bind_any(std::string const& host);

  // Serves on threads of its own once bound; returns once it accepts connections.
  void start();
  // Stops accepting, closes the waiting connections and waits for the requests being served
  // (each handler sees stopping() and ends). Idempotent.
  void stop();
  [[nodiscard]] bool stopping() const;

  // Workers alive now (serving or idle), for tests.
  [[nodiscard]] std::size_t workers_for_testing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qc::core_process
