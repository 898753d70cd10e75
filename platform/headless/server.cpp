#include "platform/headless/server.h"

#include "platform/bridge/bridge.h"
#include "platform/shell/payload.h"
#include "utils/file.h"
#include "utils/listen_options.h"
#include "utils/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace qc::headless {

namespace {

constexpr std::string_view kServerTarget = "platform::headless";
constexpr std::string_view kIpcPrefix = "/__ipc/";
constexpr std::string_view kEventsPath = "/__events";
constexpr std::string_view kWindowHeader = "X-Quorix-Window";
// The page load that sent a call (the bridge's name for it); the event stream names it as `page`.
constexpr std::string_view kPageHeader = "X-Quorix-Page";
constexpr std::size_t kMaxPageName = 64;

// A page load's name: letters, digits, '-' and '_', at most kMaxPageName; empty means none given.
bool is_page_name(std::string_view name) {
  return name.size() <= kMaxPageName && std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
// Longest IPC path accepted; command names are short, and the route below matches only
// admitted paths of at most this length.
constexpr std::size_t kMaxCommandPath = 512;

void json_error(httplib::Response& res, int status, std::string const& message) {
  res.status = status;
  res.set_content(dump_json(shell::Json(message)), "application/json");
}

// One call waiting for its answer on an HTTP thread.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<shell::Answer> answer;  // guarded by mutex
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// --- Connection handling ----------------------------------------------------------------------
//
// A connection takes a serving thread only once its request head is complete: until then (and
// between the requests of a kept-alive connection) it waits in the gate, one thread polling all
// of them. The head must come quickly; the gate holds a bounded number of waiting connections
// and lets the oldest go when more arrive. Every local process shares the loopback address, so
// the bound is one for all of them. A complete head that carries the application token is served
// by threads of its own, so callers without it (idle, slow or many) never delay the front end.

using Clock = std::chrono::steady_clock;
// From the first byte of a head to its end.
constexpr auto kHeadTimeout = std::chrono::seconds(2);
// A new connection's wait for its first byte.
constexpr auto kFirstByteTimeout = std::chrono::seconds(10);
// A kept-alive connection's wait for its next request.
constexpr auto kKeepAliveTimeout = std::chrono::seconds(30);
// Largest request head (request line and headers).
constexpr std::size_t kMaxHead = 64 * 1024;
// Connections waiting for a complete head, all clients together.
constexpr std::size_t kMaxWaiting = 128;
// Threads that serve callers without the token (the page's files, refusals).
constexpr std::size_t kOpenThreads = 4;
constexpr int kSocketTimeoutSecs = 5;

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
  if (rc != 0 || address.ss_family != AF_INET) return;
  auto const* in = reinterpret_cast<sockaddr_in const*>(&address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
}

// A connection's socket with the bytes the gate already read in front.
class BufferedStream final : public httplib::Stream {
 public:
  BufferedStream(int fd, std::string buffered) : m_fd(fd), m_buffer(std::move(buffered)) {}

  bool is_readable() const override {
    return m_pos < m_buffer.size() || wait_for(m_fd, POLLIN, kSocketTimeoutSecs * 1000);
  }
  bool is_writable() const override { return wait_for(m_fd, POLLOUT, kSocketTimeoutSecs * 1000); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (m_pos == m_buffer.size()) {
      m_buffer.clear();
      m_pos = 0;
      if (!wait_for(m_fd, POLLIN, kSocketTimeoutSecs * 1000)) return -1;
      char chunk[16 * 1024];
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

  // What was read past the request just served (the start of a next one).
  std::string rest() const { return m_buffer.substr(m_pos); }

 private:
  int m_fd;
  std::string m_buffer;
  std::size_t m_pos = 0;
};

// The end of the head in `bytes`, if it is there.
std::optional<std::size_t> head_end(std::string_view bytes) {
  std::size_t const at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

// The Authorization header's value in a complete head.
std::string_view authorization_of(std::string_view head) {
  constexpr std::string_view kName = "authorization:";
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::string_view const line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    if (starts_with_nocase(line, kName)) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    at = head.find("\r\n", at + 2);
  }
  return {};
}

class Gate {
 public:
  // `serve` gets a connection whose head is complete, and whether it carries the token.
  using Serve = std::function<void(int fd, std::string bytes, bool trusted)>;

  Gate(std::string token, Serve serve) : m_token(std::move(token)), m_serve(std::move(serve)) {
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { run(); });
  }
  ~Gate() { stop(); }
  Gate(Gate const&) = delete;
  Gate& operator=(Gate const&) = delete;

  // A connection that waits for its (next) request; `bytes` were read already.
  void adopt(int fd, std::string bytes, bool kept_alive) {
    auto const now = Clock::now();
    Waiting w{fd, std::move(bytes), kept_alive ? now + kKeepAliveTimeout : now + kFirstByteTimeout};
    if (!w.bytes.empty()) w.deadline = std::min(w.deadline, now + kHeadTimeout);
    if (head_end(w.bytes)) {
      hand_over(std::move(w));
      return;
    }
    {
      std::lock_guard const lock(m_mutex);
      if (m_stopping) {
        close_connection(fd);
        return;
      }
      if (m_waiting.size() >= kMaxWaiting) {
        // The oldest waiting connection makes room: a caller that sends its request at once is
        // never the oldest for long.
        close_connection(m_waiting.front().fd);
        m_waiting.pop_front();
      }
      m_waiting.push_back(std::move(w));
    }
    wake();
  }

  void stop() {
    {
      std::lock_guard const lock(m_mutex);
      if (m_stopping) return;
      m_stopping = true;
    }
    wake();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard const lock(m_mutex);
    for (Waiting const& w : m_waiting) close_connection(w.fd);
    m_waiting.clear();
    if (m_wake[0] >= 0) ::close(m_wake[0]);
    if (m_wake[1] >= 0) ::close(m_wake[1]);
    m_wake[0] = m_wake[1] = -1;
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

  void hand_over(Waiting w) {
    auto const end = head_end(w.bytes);
    bool const trusted = end && bearer_matches(authorization_of(std::string_view(w.bytes).substr(0, *end)), m_token);
    m_serve(w.fd, std::move(w.bytes), trusted);
  }

  void run() {
    std::vector<pollfd> polls;
    for (;;) {
      polls.clear();
      polls.push_back(pollfd{m_wake[0], POLLIN, 0});
      auto next = Clock::now() + std::chrono::hours(1);
      {
        std::lock_guard const lock(m_mutex);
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
      std::vector<Waiting> complete;
      {
        std::lock_guard const lock(m_mutex);
        if (m_stopping) return;
        auto const now = Clock::now();
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
          bool const is_ready = std::find(ready.begin(), ready.end(), it->fd) != ready.end();
          bool drop = false;
          if (is_ready) {
            char chunk[16 * 1024];
            ssize_t const got = ::recv(it->fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
              if (it->bytes.empty()) it->deadline = std::min(it->deadline, now + kHeadTimeout);
              it->bytes.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
              drop = true;
            }
          }
          if (!drop && head_end(it->bytes)) {
            complete.push_back(std::move(*it));
            it = m_waiting.erase(it);
            continue;
          }
          if (!drop && it->bytes.size() > kMaxHead) {
            static constexpr std::string_view kTooLarge =
                "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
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
      for (Waiting& w : complete) hand_over(std::move(w));
    }
  }

  std::string m_token;
  Serve m_serve;
  int m_wake[2] = {-1, -1};
  std::mutex m_mutex;  // guards m_waiting and m_stopping
  std::list<Waiting> m_waiting;
  bool m_stopping = false;
  std::thread m_thread;
};

// Set on a serving thread when its request was answered without its body being read.
thread_local bool t_close_after_refusal = false;

// The body of a refused call stays unread: the connection closes after the answer.
void close_after_refusal(httplib::Response& res) {
  t_close_after_refusal = true;
  res.set_header("Connection", "close");
}

// Accepted connections go to the gate instead of a serving thread; a complete request is served
// through the HTTP server's own request processing.
class GatedServer final : public httplib::Server {
 public:
  std::function<void(int fd)> on_accept;

  // Lets many connections wait to be accepted (the library listens with a backlog of 5): a burst
  // of connections, idle ones included, must not make a caller's connect wait for a retry.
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
// The port a former start remembered: a decimal number from 1 to 65535 on the file's first line.
std::optional<std::uint16_t> remembered_port(std::filesystem::path const& file) {
  auto text = utils::read_file(file);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  if (auto const end = line.find_first_of("\r\n"); end != std::string_view::npos) line = line.substr(0, end);
  unsigned value = 0;
  auto const [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || rest != line.data() + line.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string with_bridge_element(std::string_view html) {
  std::string const element = "<script src=\"" + std::string(kBridgePath) + "\"></script>";
  // The first "<head" that is the head element itself (not "<header"), then the end of its tag.
  for (std::size_t at = 0; at + 5 <= html.size(); ++at) {
    if (html[at] != '<' || !starts_with_nocase(html.substr(at), "<head")) continue;
    char const next = at + 5 < html.size() ? html[at + 5] : '\0';
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) continue;
    std::size_t const close = html.find('>', at);
    if (close == std::string_view::npos) break;
    std::string out;
    out.reserve(html.size() + element.size());
    out.append(html.substr(0, close + 1)).append(element).append(html.substr(close + 1));
    return out;
  }
  return element + std::string(html);
}

bool bearer_matches(std::string_view header, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  if (token.empty() || !header.starts_with(kBearer)) return false;
  std::string_view const given = header.substr(kBearer.size());
  // Constant time in the token's length: no early exit on the first differing character.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i) {
    unsigned char const g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

struct Server::Impl {
  shell::App& app;
  WindowStreams& streams;
  ServerOptions options;
  GatedServer http;
  std::unique_ptr<Gate> gate;
  std::unique_ptr<httplib::ThreadPool> trusted_pool;  // callers with the token
  std::unique_ptr<httplib::ThreadPool> open_pool;     // everyone else
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::mutex pending_mutex;  // guards pending
  std::set<std::shared_ptr<Pending>> pending;

  Impl(shell::App& a, WindowStreams& s, ServerOptions o) : app(a), streams(s), options(std::move(o)) {}

  // Serves the request whose head `bytes` begin with, then gives the connection back to the gate
  // to wait for its next one.
  //
  // A connection stays open only when its request was read whole: a call refused before its body
  // was read (see close_after_refusal), or bytes past the request (a pipelined one), would be read
  // as the start of the next request.
  void serve(int fd, std::string bytes) {
    BufferedStream stream(fd, std::move(bytes));
    t_close_after_refusal = false;
    bool const keep = !stopping.load() && http.serve_one(stream);
    if (!keep || stopping.load() || t_close_after_refusal || !stream.rest().empty()) {
      close_connection(fd);
      return;
    }
    gate->adopt(fd, std::string(), true);
  }

  // The bridge script for this origin; set by start() before the first request is served.
  std::string bridge_script;

  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port.load()); }

  // Host, token and origin; false when the request was refused (the response is set). Only the
  // server's own loopback address is a valid Host: a page of another site whose name was rebound
  // to 127.0.0.1 sends its own name.
  bool admit(httplib::Request const& req, httplib::Response& res) const {
    if (req.get_header_value("Host") != "127.0.0.1:" + std::to_string(port.load())) {
      json_error(res, 403, "requests for another host are refused");
      return false;
    }
    if (!bearer_matches(req.get_header_value("Authorization"), options.token)) {
      json_error(res, 401, "missing or wrong application token");
      return false;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) {
      json_error(res, 403, "requests from another origin are refused");
      return false;
    }
    return true;
  }

  // The calling window's label: the header, else "main"; it must name an existing window.
  std::optional<std::string> window_of(std::string label, httplib::Response& res) const {
    if (label.empty()) label = "main";
    if (!app.windows().get(label)) {
      json_error(res, 400, "unknown window `" + label + "`");
      return std::nullopt;
    }
    return label;
  }

  // Checks an IPC request before its body is read; false when it was refused (response set).
  bool precheck_ipc(httplib::Request const& req, httplib::Response& res) const {
    if (req.method != "POST") {
      json_error(res, 405, "IPC calls use POST");
      return false;
    }
    if (req.path.size() > kMaxCommandPath) {
      json_error(res, 414, "command name too long");
      return false;
    }
    if (!admit(req, res)) return false;
    return window_of(req.get_header_value(std::string(kWindowHeader).c_str()), res).has_value();
  }

  void handle_ipc(httplib::Request const& req, httplib::Response& res) {
    if (!precheck_ipc(req, res)) return;
    std::string label = req.get_header_value(std::string(kWindowHeader).c_str());
    if (label.empty()) label = "main";

    auto const eq = shell::kErrorsInBodyFlag.find('=');
    bool const errors_in_body = req.get_param_value(std::string(shell::kErrorsInBodyFlag.substr(0, eq)).c_str()) ==
                                shell::kErrorsInBodyFlag.substr(eq + 1);

    shell::CommandCall call;
    call.name = req.path.substr(kIpcPrefix.size());
    call.caller = shell::CallerInfo{label, req.get_header_value("Origin")};
    call.caller.page = req.get_header_value(std::string(kPageHeader).c_str());
    if (!is_page_name(call.caller.page)) {
      json_error(res, 400, "invalid page name");
      return;
    }
    if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
      call.payload = shell::Bytes(req.body.begin(), req.body.end());
    } else if (req.body.empty()) {
      call.payload = shell::Json::object();
    } else {
      auto args = shell::parse_call_arguments(call.name, req.body);
      if (!args) {
        json_error(res, 400, args.error());
        return;
      }
      call.payload = std::move(*args);
    }

    auto wait = std::make_shared<Pending>();
    call.reply = shell::Reply([wait](shell::Answer a) {
      {
        std::lock_guard const lock(wait->mutex);
        wait->answer = std::move(a);
      }
      wait->cv.notify_all();
    });
    {
      std::lock_guard const lock(pending_mutex);
      if (stopping.load()) {
        json_error(res, 503, "the application is shutting down");
        return;
      }
      pending.insert(wait);
    }
    app.main_loop().post([this, call = std::move(call)]() mutable { app.invoke(std::move(call)); });

    std::optional<shell::Answer> answer;
    {
      std::unique_lock lock(wait->mutex);
      wait->cv.wait(lock, [&] { return wait->answer.has_value() || stopping.load(); });
      answer = std::move(wait->answer);
    }
    {
      std::lock_guard const lock(pending_mutex);
      pending.erase(wait);
    }
    if (!answer) {
      json_error(res, 503, "the application is shutting down");
      return;
    }
    switch (answer->kind()) {
      case shell::Answer::Kind::Value:
        res.status = 200;
        res.set_content(dump_json(answer->json()), "application/json");
        break;
      case shell::Answer::Kind::Bytes:
        res.status = 200;
        res.set_content(std::string(answer->bytes().begin(), answer->bytes().end()), "application/octet-stream");
        break;
      case shell::Answer::Kind::Error:
        if (errors_in_body) {
          res.status = 200;
          res.set_content(dump_json(answer->json()), std::string(shell::kErrorAnswerContentType));
        } else {
          res.status = 400;
          res.set_content(dump_json(answer->json()), "application/json");
        }
        break;
    }
  }

  void handle_events(httplib::Request const& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    auto label = window_of(req.get_param_value("window"), res);
    if (!label) return;
    std::string const page = req.get_param_value("page");
    if (!is_page_name(page)) {
      json_error(res, 400, "invalid page name");
      return;
    }
    auto sub = streams.subscribe(*label, page);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](std::size_t, httplib::DataSink& sink) {
          if (stopping.load()) return false;
          auto lines = sub->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveComment));
          if (!lines) return false;
          std::string chunk;
          if (lines->empty()) chunk = ": keep-alive\n\n";
          for (std::string const& l : *lines) {
            chunk += "data: ";
            chunk += l;
            chunk += "\n\n";
          }
          return sink.write(chunk.data(), chunk.size());
        },
        [this, label = *label, sub](bool) { streams.unsubscribe(label, sub); });
  }

  // GET /__asset/<token>/<absolute path>: the token is the path's first segment.
  void handle_asset(httplib::Request const& req, httplib::Response& res) const {
    if (req.get_header_value("Host") != "127.0.0.1:" + std::to_string(port.load())) {
      json_error(res, 403, "requests for another host are refused");
      return;
    }
    std::string_view const rest = std::string_view(req.path).substr(kAssetPrefix.size());
    std::size_t const slash = rest.find('/');
    if (slash == std::string_view::npos ||
        !bearer_matches("Bearer " + std::string(rest.substr(0, slash)), options.token)) {
      json_error(res, 401, "missing or wrong application token");
      return;
    }
    if (!options.asset) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    FrontendAnswer answer = options.asset(rest.substr(slash));
    std::string content_type = "application/octet-stream";
    res.status = answer.status;
    for (auto const& [name, value] : answer.headers) {
      if (name.size() == 12 && starts_with_nocase(name, "Content-Type"))
        content_type = value;
      else
        res.set_header(name, value);
    }
    res.set_content(std::move(answer.body), content_type);
  }

  void handle_static(httplib::Request const& req, httplib::Response& res) const {
    if (req.method != "GET" && req.method != "HEAD") {
      json_error(res, 405, "only GET is served here");
      return;
    }
    if (req.path.starts_with(kAssetPrefix)) {
      handle_asset(req, res);
      return;
    }
    if (!options.frontend) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (req.path == kBridgePath) {
      res.status = 200;
      // The script names this server's origin, which changes with every start.
      res.set_header("Cache-Control", "no-store");
      res.set_content(bridge_script, "text/javascript; charset=utf-8");
      return;
    }
    FrontendAnswer answer = options.frontend(req.path);
    std::string content_type = "application/octet-stream";
    res.status = answer.status;
    for (auto const& [name, value] : answer.headers) {
      if (name.size() == 12 && starts_with_nocase(name, "Content-Type"))
        content_type = value;
      else
        res.set_header(name, value);
    }
    if (answer.status == 200 && content_type.starts_with("text/html")) {
      // The bridge goes in before the page's own scripts, as a file of this origin.
      std::string_view const html =
          answer.static_body
              ? std::string_view(reinterpret_cast<char const*>(answer.static_body->data()), answer.static_body->size())
              : std::string_view(answer.body);
      res.set_content(with_bridge_element(html), content_type);
      return;
    }
    if (answer.static_body) {
      std::span<unsigned char const> const data = *answer.static_body;
      res.set_content_provider(data.size(), content_type,
                               [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::size_t const n = std::min(length, data.size() - offset);
                                 return sink.write(reinterpret_cast<char const*>(data.data()) + offset, n);
                               });
      return;
    }
    res.set_content(std::move(answer.body), content_type);
  }
};

Server::Server(shell::App& app, WindowStreams& streams, ServerOptions options)
    : m_impl(std::make_unique<Impl>(app, streams, std::move(options))) {
  Impl* impl = m_impl.get();
  impl->http.new_task_queue = [] { return new InlineQueue(); };
  impl->http.on_accept = [impl](int fd) { impl->gate->adopt(fd, std::string(), false); };
  impl->http.set_keep_alive_max_count(100'000);
  // Answers are small; waiting to coalesce them only adds delayed-ACK latency.
  impl->http.set_tcp_nodelay(true);
  impl->http.set_keep_alive_timeout(30);
  impl->http.set_payload_max_length(256u * 1024u * 1024u);
  impl->http.set_socket_options(utils::set_exclusive_listen_options);
  impl->http.set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (std::exception const& e) {
      QC_LOG_ERROR(kServerTarget, "IPC request failed: {}", e.what());
    } catch (...) {
      QC_LOG_ERROR(kServerTarget, "IPC request failed");
    }
    json_error(res, 500, "internal error");
  });
  // Routing happens here, on the decoded path. An IPC call is checked here (token, origin, window,
  // length) before its body is read; only an admitted call goes on to the one pattern route,
  // which needs the body.
  impl->http.set_pre_routing_handler([impl](httplib::Request const& req, httplib::Response& res) {
    if (req.path.starts_with(kIpcPrefix) && req.path.size() > kIpcPrefix.size()) {
      if (impl->precheck_ipc(req, res)) return httplib::Server::HandlerResponse::Unhandled;
      close_after_refusal(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == kEventsPath)
      impl->handle_events(req, res);
    else
      impl->handle_static(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  impl->http.Post("/__ipc/.+",
                  [impl](httplib::Request const& req, httplib::Response& res) { impl->handle_ipc(req, res); });
}

Server::~Server() { stop(); }

tl::expected<void, std::string> Server::start() {
  Impl* impl = m_impl.get();
  if (impl->options.token.empty()) return tl::make_unexpected(std::string("no application token"));
  if (impl->options.port == 0) {
    int p = -1;
    std::optional<std::uint16_t> const kept =
        impl->options.port_file.empty() ? std::nullopt : remembered_port(impl->options.port_file);
    if (kept && impl->http.bind_to_port("127.0.0.1", *kept)) p = *kept;
    if (p <= 0) p = impl->http.bind_to_any_port("127.0.0.1");
    if (p <= 0) return tl::make_unexpected(std::string("cannot listen on 127.0.0.1"));
    impl->port = p;
    if (!impl->options.port_file.empty() && kept != p) {
      if (auto saved = utils::replace_file(impl->options.port_file, std::to_string(p) + "\n"); !saved)
        QC_LOG_WARN(kServerTarget, "cannot remember the port in {}: {}", impl->options.port_file.string(),
                    saved.error().message);
    }
  } else {
    if (!impl->http.bind_to_port("127.0.0.1", impl->options.port))
      return tl::make_unexpected("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port));
    impl->port = impl->options.port;
  }
  impl->http.widen_backlog();
  impl->bridge_script = bridge::http_bridge_script(impl->origin());
  std::size_t const threads = impl->options.threads ? impl->options.threads : 32;
  impl->trusted_pool = std::make_unique<httplib::ThreadPool>(threads);
  impl->open_pool = std::make_unique<httplib::ThreadPool>(kOpenThreads);
  impl->gate = std::make_unique<Gate>(impl->options.token, [impl](int fd, std::string bytes, bool trusted) {
    if (impl->stopping.load()) {
      close_connection(fd);
      return;
    }
    auto& pool = trusted ? *impl->trusted_pool : *impl->open_pool;
    pool.enqueue([impl, fd, bytes = std::move(bytes)]() mutable { impl->serve(fd, std::move(bytes)); });
  });
  impl->thread = std::thread([impl] { impl->http.listen_after_bind(); });
  // stop() only reaches a server that is running: wait until it is, so that a stop right after
  // the start cannot be lost.
  for (int i = 0; i < 10'000 && !impl->http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!impl->http.is_running()) return tl::make_unexpected(std::string("the IPC server did not start"));
  return {};
}

void Server::stop() {
  Impl* impl = m_impl.get();
  if (impl->stopping.exchange(true)) {
    if (impl->thread.joinable()) impl->thread.join();
    return;
  }
  impl->streams.close_all();
  {
    std::lock_guard const lock(impl->pending_mutex);
    for (auto const& p : impl->pending) {
      std::lock_guard const l(p->mutex);
      p->cv.notify_all();
    }
  }
  impl->http.stop();
  if (impl->thread.joinable()) impl->thread.join();
  // No new connection arrives now: the waiting ones close, then the serving threads finish
  // what they hold (calls answer 503, streams have ended).
  if (impl->gate) impl->gate->stop();
  if (impl->trusted_pool) impl->trusted_pool->shutdown();
  if (impl->open_pool) impl->open_pool->shutdown();
}

std::uint16_t Server::port() const { return static_cast<std::uint16_t>(m_impl->port.load()); }
std::string Server::origin() const { return m_impl->origin(); }
std::string Server::address() const { return origin() + "/#token=" + m_impl->options.token; }

}  // namespace qc::headless
