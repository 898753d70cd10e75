#include "core/mcp/client/client.h"

#include "utils/os_error.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qc::mcp::client {

namespace {

// the MCP transports document of 2025-03-26, section "stdio" (modelcontextprotocol.io)
// Messages are JSON texts, one per line, with no embedded newline.
class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(utils::Child child)
      : m_child(std::move(child)), m_in(std::move(m_child.stdin_pipe())), m_out(std::move(m_child.stdout_pipe())) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      m_wake_read.reset(fds[0]);
      m_wake_write.reset(fds[1]);
    }
  }

  ~StdioTransport() override {
    close(std::chrono::steady_clock::now());
    // A child that did not end when its input closed is ended with its whole group.
    std::lock_guard const guard(m_child_lock);
    if (!m_reaped) {
      (void)m_child.signal(SIGKILL);
      (void)m_child.wait();
      m_reaped = true;
    }
    // A descendant outside the group may still hold the output open: wake the reader instead.
    if (m_wake_write) (void)!::write(m_wake_write.get(), "x", 1);
    if (m_reader.joinable()) m_reader.join();
  }

  tl::expected<void, std::string> start(TransportHandlers handlers, Deadline, std::stop_token) override {
    if (!m_in || !m_out) return tl::make_unexpected(std::string("the child's standard streams are not piped"));
    m_handlers = std::move(handlers);
    m_reader = std::thread([this] { read_loop(); });
    return {};
  }

  tl::expected<void, std::string> send(Json const& message, Deadline, std::stop_token) override {
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard const guard(m_write_lock);
    if (!m_in) return tl::make_unexpected(std::string("Transport closed"));
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t const n = ::write(m_in.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::make_unexpected(fmt::format("failed to write to the server: {}", utils::last_os_error().message));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  bool close(Deadline deadline) override {
    {
      std::lock_guard const guard(m_write_lock);
      m_in.reset();  // end of input: a well-behaved server exits
    }
    std::lock_guard const guard(m_child_lock);
    if (m_reaped) return true;
    auto const now = std::chrono::steady_clock::now();
    auto const budget = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                       : std::chrono::milliseconds(0);
    auto status = m_child.wait_for(budget);
    if (status && *status) {
      m_reaped = true;
      return true;
    }
    return false;
  }

 private:
  void read_loop() {
    std::string buffer;
    char chunk[65536];
    std::string reason = "Connection closed";
    for (;;) {
      pollfd fds[2] = {{m_out.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
      int const ready = ::poll(fds, m_wake_read ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (m_wake_read && (fds[1].revents & POLLIN)) break;
      ssize_t const n = ::read(m_out.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        reason = fmt::format("failed to read from the server: {}", utils::last_os_error().message);
        break;
      }
      if (n == 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        std::size_t const eol = buffer.find('\n', start);
        if (eol == std::string::npos) break;
        std::string_view line(buffer.data() + start, eol - start);
        start = eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // A line that is no JSON (a server printing its banner to stdout) is skipped.
        Json message = Json::parse(line, nullptr, false);
        if (message.is_discarded()) continue;
        m_handlers.on_message(std::move(message));
      }
      buffer.erase(0, start);
    }
    if (m_handlers.on_closed) m_handlers.on_closed(reason);
  }

  utils::Child m_child;  // guarded by m_child_lock (waits and signals)
  std::mutex m_child_lock;
  bool m_reaped = false;  // guarded by m_child_lock
  std::mutex m_write_lock;
  utils::UniqueFd m_in;   // guarded by m_write_lock
  utils::UniqueFd m_out;  // read by the reader thread only
  utils::UniqueFd m_wake_read;
  utils::UniqueFd m_wake_write;
  TransportHandlers m_handlers;
  std::thread m_reader;
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(utils::Child child) {
  return std::make_unique<StdioTransport>(std::move(child));
}

}  // namespace qc::mcp::client
