#include "core-process/gated_server.h"

#include "utils/listen_options.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace qc::core_process {
namespace {

using Clock = std::chrono::steady_clock;

// How long one read or write of a request being served may wait for the socket.
constexpr int kSocketWaitMs = 30'000;
// How long a worker waits for a kept-alive connection's next request before the gate takes it.
constexpr int kLingerMs = 2;
// A worker with nothing to do for this long ends.
constexpr auto kWorkerIdle = std::chrono::seconds(30);

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int const n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int const rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    auto const* in = reinterpret_cast<sockaddr_in const*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto const* in = reinterpret_cast<sockaddr_in6 const*>(&address);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  } else {
    return;
  }
  ip = text;
}

// A connection's socket with the bytes the gate already read in front.
class BufferedStream final : public httplib::Stream {
 public:
  BufferedStream(int fd, std::string buffered) : m_fd(fd), m_buffer(std::move(buffered)) {}

  bool is_readable() const override { return m_pos < m_buffer.size() || wait_for(m_fd, POLLIN, kSocketWaitMs); }
  bool is_writable() const override { return wait_for(m_fd, POLLOUT, kSocketWaitMs); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (m_pos == m_buffer.size()) {
      m_buffer.clear();
      m_pos = 0;
      // Large reads go straight to the caller's buffer (a body of many megabytes).
      if (size >= kChunk) {
        if (!wait_for(m_fd, POLLIN, kSocketWaitMs)) return -1;
        ssize_t n = 0;
        do {
          n = ::recv(m_fd, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
      }
      if (!wait_for(m_fd, POLLIN, kSocketWaitMs)) return -1;
      char chunk[kChunk];
      ssize_t n = 0;
      do {
        n = ::recv(m_fd, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      m_buffer.assign(chunk, static_cast<std::size_t>(n));
    }
    std::size_t const k = std::min(size, m_buffer.size() - m_pos);
    std::memcpy(ptr, m_buffer.data() + m_pos, k);
    m_pos += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(char const* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(m_fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(m_fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(m_fd, false, ip, port); }
  socket_t socket() const override { return m_fd; }

  // What was read past the request just served (the start of the next one).
  [[nodiscard]] std::string rest() const { return m_buffer.substr(m_pos); }

 private:
  static constexpr std::size_t kChunk = 16 * 1024;
  int m_fd;
  std::string m_buffer;
  std::size_t m_pos = 0;
};

bool head_complete(std::string_view bytes) { return bytes.find("\r\n\r\n") != std::string_view::npos; }

// The answer to a head over the limit, with a JSON error body like every other error.
std::string too_large_answer() {
  std::string const body =
      R"({"error":{"message":"The request head is too large.","type":"invalid_request_error","code":"head_too_large"}})";
  return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Threads made as tasks need them; one that stays idle long enough ends.
class Workers {
 public:
  ~Workers() { shutdown(); }

  void post(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_tasks.push_back(std::move(task));
    if (m_idle > m_waking) {
      ++m_waking;
      m_cv.notify_one();
      return;
    }
    ++m_alive;
    std::thread([this] { run(); }).detach();
  }

  void shutdown() {
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_tasks.clear();
    m_cv.notify_all();
    m_done.wait(lock, [&] { return m_alive == 0; });
  }

  [[nodiscard]] std::size_t alive() const {
    std::lock_guard lock(m_mutex);
    return m_alive;
  }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (!m_tasks.empty()) {
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
        continue;
      }
      if (m_stopping) break;
      ++m_idle;
      bool const woken = m_cv.wait_for(lock, kWorkerIdle, [&] { return !m_tasks.empty() || m_stopping; });
      --m_idle;
      if (m_waking > 0) --m_waking;
      if (!woken) break;
    }
    --m_alive;
    // The count reaches the waiting shutdown only once this thread no longer touches anything.
    std::notify_all_at_thread_exit(m_done, std::move(lock));
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::condition_variable m_done;
  std::deque<std::function<void()>> m_tasks;  // guarded by m_mutex
  std::size_t m_idle = 0;                     // guarded by m_mutex
  std::size_t m_waking = 0;                   // guarded by m_mutex: idle workers already told of a task
  std::size_t m_alive = 0;                    // guarded by m_mutex
  bool m_stopping = false;                    // guarded by m_mutex
};

// Connections waiting for a complete request head, polled by one thread.
class Gate {
 public:
  using Ready = std::function<void(int fd, std::string bytes)>;

  Gate(GateLimits limits, Ready ready) : m_limits(limits), m_ready(std::move(ready)) {
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { run(); });
  }
  ~Gate() { stop(); }
  Gate(Gate const&) = delete;
  Gate& operator=(Gate const&) = delete;

  // A connection that waits for its (next) request; `bytes` were read already.
  void adopt(int fd, std::string bytes, bool kept_alive) {
    auto const now = Clock::now();
    Waiting w{fd, std::move(bytes), now + (kept_alive ? m_limits.keep_alive : m_limits.first_byte)};
    if (!w.bytes.empty()) w.deadline = std::min(w.deadline, now + m_limits.head);
    if (head_complete(w.bytes)) {
      m_ready(w.fd, std::move(w.bytes));
      return;
    }
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) {
        close_connection(fd);
        return;
      }
      if (m_waiting.size() >= m_limits.max_waiting) {
        // The oldest makes room: a client that sends its request at once is never the oldest long.
        close_connection(m_waiting.front().fd);
        m_waiting.pop_front();
      }
      m_waiting.push_back(std::move(w));
    }
    wake();
  }

  void stop() {
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
      m_stopping = true;
    }
    wake();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard lock(m_mutex);
    for (Waiting const& w : m_waiting) close_connection(w.fd);
    m_waiting.clear();
    for (int& fd : m_wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  struct Waiting {
    int fd;
    std::string bytes;
    Clock::time_point deadline;
  };

  void wake() {
    if (m_wake[1] >= 0) (void)!::write(m_wake[1], "w", 1);
  }

  void run() {
    std::vector<pollfd> polls;
    for (;;) {
      polls.clear();
      polls.push_back(pollfd{m_wake[0], POLLIN, 0});
      auto next = Clock::now() + std::chrono::hours(1);
      {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        for (Waiting const& w : m_waiting) {
          polls.push_back(pollfd{w.fd, POLLIN, 0});
          next = std::min(next, w.deadline);
        }
      }
      auto const wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      int const timeout_ms = static_cast<int>(std::clamp<long long>(static_cast<long long>(wait_ms) + 1, 0, 3'600'000));
      int const n = ::poll(polls.data(), polls.size(), timeout_ms);
      if (n < 0 && errno != EINTR) return;
      if (polls[0].revents != 0) {
        char drain[64];
        while (::read(m_wake[0], drain, sizeof drain) > 0) {}
      }
      std::vector<int> ready;
      for (std::size_t i = 1; i < polls.size(); ++i)
        if (polls[i].revents != 0) ready.push_back(polls[i].fd);
      std::sort(ready.begin(), ready.end());
      std::vector<Waiting> complete;
      {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        auto const now = Clock::now();
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
          bool drop = false;
          if (std::binary_search(ready.begin(), ready.end(), it->fd)) {
            char chunk[16 * 1024];
            ssize_t const got = ::recv(it->fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
              if (it->bytes.empty()) it->deadline = std::min(it->deadline, now + m_limits.head);
              it->bytes.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
              drop = true;
            }
          }
          if (!drop && head_complete(it->bytes)) {
            complete.push_back(std::move(*it));
            it = m_waiting.erase(it);
            continue;
          }
          if (!drop && it->bytes.size() > m_limits.max_head) {
            static std::string const kTooLarge = too_large_answer();
            (void)::send(it->fd, kTooLarge.data(), kTooLarge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            drop = true;
          }
          if (drop || now >= it->deadline) {
            close_connection(it->fd);
            it = m_waiting.erase(it);
            continue;
          }
          ++it;
        }
      }
      for (Waiting& w : complete) m_ready(w.fd, std::move(w.bytes));
    }
  }

  GateLimits const m_limits;
  Ready m_ready;
  int m_wake[2] = {-1, -1};
  std::mutex m_mutex;            // guards m_waiting and m_stopping
  std::list<Waiting> m_waiting;  // guarded by m_mutex
  bool m_stopping = false;       // guarded by m_mutex
  std::thread m_thread;
};

// The library's server with its connection handling replaced: accepted sockets go to the gate,
// and a complete request is served through the library's own request processing.
class Http final : public httplib::Server {
 public:
  std::function<void(int fd)> on_accept;

  // The library listens with a backlog of 5: a burst of connections, idle ones among them, must
  // not make a client's connect wait for a retry.
  void widen_backlog() { (void)::listen(svr_sock_, SOMAXCONN); }

  // Serves one request from the stream; false when the connection must close.
  bool serve_one(httplib::Stream& stream) {
    bool closed = false;
    bool const ok = process_request(stream, false, closed, nullptr);
    return ok && !closed;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    on_accept(sock);
    return true;
  }
};

// The accept loop hands each connection to the gate at once, on its own thread.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

struct GatedServer::Impl {
  GateLimits limits;
  Http http;
  Workers workers;
  std::unique_ptr<Gate> gate;
  std::thread listener;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listen_ended{false};
  bool started = false;

  // Serves the request whose head `bytes` begin with, then hands the connection back to the gate
  // to wait for its next one. Bytes past the request (a pipelined one) would be read as the start
  // of the next request, so such a connection closes instead.
  //
  // A client that sends its next request at once (one after another on a kept-alive connection)
  // is served again here without the round trip through the gate, but only when the whole head
  // of that request is there within a moment.
  void serve(int fd, std::string bytes) {
    for (;;) {
      BufferedStream stream(fd, std::move(bytes));
      bool const keep = !stopping.load() && http.serve_one(stream);
      if (!keep || stopping.load() || !stream.rest().empty()) {
        close_connection(fd);
        return;
      }
      if (!next_head_ready(fd)) break;
      bytes.clear();
    }
    gate->adopt(fd, std::string(), true);
  }

  // Whether a complete request head arrives on the connection within the linger time (peeked,
  // not read, so the gate still finds the bytes when it does not).
  static bool next_head_ready(int fd) {
    if (!wait_for(fd, POLLIN, kLingerMs)) return false;
    char peek[4096];
    ssize_t const n = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && head_complete(std::string_view(peek, static_cast<std::size_t>(n)));
  }
};

GatedServer::GatedServer(GateLimits limits) : m_impl(std::make_unique<Impl>()) {
  Impl* impl = m_impl.get();
  impl->limits = limits;
  impl->http.new_task_queue = [] { return new InlineQueue(); };
  impl->http.on_accept = [impl](int fd) {
    int const on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    impl->gate->adopt(fd, std::string(), false);
  };
  impl->http.set_tcp_nodelay(true);
  impl->http.set_keep_alive_max_count(1'000'000);
  impl->http.set_socket_options(utils::set_exclusive_listen_options);
  impl->gate = std::make_unique<Gate>(limits, [impl](int fd, std::string bytes) {
    impl->workers.post([impl, fd, bytes = std::move(bytes)]() mutable { impl->serve(fd, std::move(bytes)); });
  });
}

GatedServer::~GatedServer() { stop(); }

httplib::Server& GatedServer::http() { return m_impl->http; }

bool GatedServer::bind(std::string const& host, std::uint16_t port) { return m_impl->http.bind_to_port(host, port); }

std::uint16_t GatedServer::bind_any(std::string const& host) {
  int const port = m_impl->http.bind_to_any_port(host);
  return port > 0 ? static_cast<std::uint16_t>(port) : 0;
}

void GatedServer::start() {
  Impl* impl = m_impl.get();
  if (impl->started) return;
  impl->started = true;
  impl->http.widen_backlog();
  impl->listener = std::thread([impl] {
    impl->http.listen_after_bind();
    impl->listen_ended = true;
  });
  // The library's stop() ends only a listening loop that has begun: one called before would
  // leave the loop to start afterwards and never end.
  while (!impl->http.is_running() && !impl->listen_ended.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void GatedServer::stop() {
  Impl* impl = m_impl.get();
  if (impl->stopping.exchange(true)) return;
  if (impl->started) impl->http.stop();
  if (impl->listener.joinable()) impl->listener.join();
  // No new connection arrives now: the waiting ones close, then the requests being served end.
  impl->gate->stop();
  impl->workers.shutdown();
}

bool GatedServer::stopping() const { return m_impl->stopping.load(); }

std::size_t GatedServer::workers_for_testing() const { return m_impl->workers.alive(); }

}  // namespace qc::core_process
