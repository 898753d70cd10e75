/*
 * Provides two loopback servers for tests: one built on httplib that records parsed requests, and
 * one on plain sockets that keeps each request head as received and sends a fixed reply. Both bind
 * to a free port, serve from a thread of their own and stop in their destructor. Records are
 * written by server threads and copied out under a mutex, and each is stored before its response
 * goes out.
 */
#include "testing/web-stubs/web_stub.h"

#include "utils/listen_options.h"

#include <fmt/format.h>

#include <fcntl.h>

#include <chrono>

namespace qc::testing {

// A missing header and an empty one both give ""; has() tells them apart.
std::string StubRequest::header(std::string const& name) const {
  auto const it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool StubRequest::has(std::string const& name) const { return headers.find(name) != headers.end(); }

WebStub::WebStub() : m_server(std::make_unique<httplib::Server>()) {
  m_server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // One request per connection, so that stop() never waits for a kept-alive connection.
  m_server->set_keep_alive_max_count(1);
  // Recorded once the body is read and before the response goes out, so a test that has its
  // answer sees the request.
  m_server->set_post_routing_handler([this](httplib::Request const& req, httplib::Response&) {
    std::lock_guard const lock(m_mutex);
    m_seen.push_back({req.method, req.target, req.body, req.headers});
  });
  m_server->set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr const&) {
    res.status = 500;
    res.set_content("handler failed", "text/plain");
  });
}

// The join comes before the members are destroyed, because the server's threads still use the
// mutex and the records.
WebStub::~WebStub() {
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

bool WebStub::start() {
  // Set before binding, since the options are applied when the socket is created.
  m_server->set_socket_options(utils::set_exclusive_listen_options);
  int const port = m_server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  m_port = static_cast<std::uint16_t>(port);
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() before the loop runs would be lost, and the destructor would wait for ever.
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::string WebStub::url(std::string_view path, std::string_view host) const {
  return fmt::format("http://{}:{}{}", host, m_port, path);
}

std::vector<StubRequest> WebStub::seen() const {
  std::lock_guard const lock(m_mutex);
  return m_seen;
}

}  // namespace qc::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qc::testing {

RawCaptureServer::RawCaptureServer(std::string reply) : m_reply(std::move(reply)) {}

RawCaptureServer::~RawCaptureServer() {
  // The byte makes the wake pipe readable, which ends the poll. Descriptors are closed only after
  // the join, as the loop still uses them.
  if (m_wake[1] >= 0) {
    char const byte = 'x';
    [[maybe_unused]] auto const written = ::write(m_wake[1], &byte, 1);
  }
  if (m_thread.joinable()) m_thread.join();
  for (int fd : {m_listener, m_wake[0], m_wake[1]})
    if (fd >= 0) ::close(fd);
}

// A failure part way leaves the descriptors opened so far to the destructor.
bool RawCaptureServer::start() {
  if (::pipe2(m_wake, O_CLOEXEC) != 0) return false;
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return false;
  // The port stays zero, so the kernel picks a free one; getsockname() reads it back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  if (::listen(m_listener, 16) != 0) return false;
  socklen_t length = sizeof address;
  ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
      // Checked before the listener, so shutting down wins over a connection that is waiting.
      if ((fds[1].revents & POLLIN) != 0) return;
      int const peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string head;
      char buffer[4096];
      // The head may arrive in pieces, and searching all of it finds a terminator split between
      // two reads. A peer that closes early leaves a partial head, which is recorded too.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t const got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      // Drops the blank line and any body bytes that came with the head.
      if (auto const end = head.find("\r\n\r\n"); end != std::string::npos) head.resize(end);
      {
        std::lock_guard const lock(m_mutex);
        m_heads.push_back(head);
      }
      // MSG_NOSIGNAL turns a peer that has already closed into an error instead of a SIGPIPE that
      // would end the test.
      [[maybe_unused]] auto const sent = ::send(peer, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
      ::shutdown(peer, SHUT_WR);
      // Reads on until the peer closes: closing a socket with unread data can reset the connection
      // and lose the reply.
      while (::recv(peer, buffer, sizeof buffer, 0) > 0) {}
      ::close(peer);
    }
  });
  return true;
}

std::vector<std::string> RawCaptureServer::heads() const {
  std::lock_guard const lock(m_mutex);
  return m_heads;
}

}  // namespace qc::testing
