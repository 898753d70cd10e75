// The HTTP client against real loopback servers (cpp-httplib on port 0), real sockets and a
// real TLS handshake. Time-outs are kept short through the request options, or passed at once
// with a FakeClock.

#include "utils/http_client.h"
#include "utils/listen_options.h"

#include "utils/clock.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qc::http {
namespace {

using namespace std::chrono_literals;

// A flag that server handlers wait on; every gate opens when the test ends, so no handler is
// left hanging. A handler never waits longer than `limit`, so a client that fails to give up
// shows as a wrong result rather than a hung test.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  bool wait(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
  std::string header(std::string const& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(std::string const& name) const { return headers.find(name) != headers.end(); }
};

class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : m_server(std::move(server)) {
    m_server->set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("handler failed", "text/plain");
    });
    m_server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // One request per connection: a connection kept alive would hold stop() for its whole
    // keep-alive time.
    m_server->set_keep_alive_max_count(1);
  }
  ~LoopbackServer() {
    m_gate.open();
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
  }

  httplib::Server* operator->() { return m_server.get(); }
  Gate& gate() { return m_gate; }

  void start(std::string_view scheme = "http") {
    m_scheme = scheme;
    m_server->set_socket_options(qc::utils::set_exclusive_listen_options);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(m_port, 0);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    for (int i = 0; i < 60'000 && !m_server->is_running(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(m_server->is_running());
  }
  int port() const { return m_port; }
  std::string url(std::string_view path) const { return fmt::format("{}://127.0.0.1:{}{}", m_scheme, m_port, path); }

  void record(httplib::Request const& req) {
    std::lock_guard lock(m_mutex);
    m_seen.push_back({req.method, req.target, req.body, req.headers});
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  std::string m_scheme = "http";
  int m_port = 0;
  Gate m_gate;
  std::mutex m_mutex;
  std::vector<SeenRequest> m_seen;
};

// A listening socket that never accepts: the kernel completes the handshake and keeps the
// request, and no answer ever comes.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 16) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(m_fd); }
  int port() const { return m_port; }
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// Accepts one connection, keeps the request head byte for byte and answers 200 with no body.
class RawRecorder {
 public:
  RawRecorder() {
    m_thread = std::thread([this] {
      int const fd = ::accept(m_listener.fd(), nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buffer[65536];
      auto receive = [&] {
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) head.append(buffer, static_cast<std::size_t>(n));
        return n > 0;
      };
      while (head.find("\r\n\r\n") == std::string::npos && receive()) {}
      // Take the whole body before answering: closing on unread bytes would reset the client.
      std::size_t const end = head.find("\r\n\r\n");
      std::size_t const length_at = head.find("Content-Length: ");
      if (end != std::string::npos && length_at != std::string::npos && length_at < end) {
        std::size_t const wanted = end + 4 + std::stoul(head.substr(length_at + 16));
        while (head.size() < wanted && receive()) {}
        head.resize(end + 4);
      }
      std::string_view const reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
      m_head.set_value(head);
    });
  }
  ~RawRecorder() {
    ::shutdown(m_listener.fd(), SHUT_RDWR);
    m_thread.join();
  }
  int port() const { return m_listener.port(); }
  std::string head() {
    auto future = m_head.get_future();
    return future.wait_for(60s) == std::future_status::ready ? future.get() : std::string("(nothing received)");
  }

 private:
  SilentListener m_listener;
  std::promise<std::string> m_head;
  std::thread m_thread;
};

// Serves any number of connections at once from one thread, with a backlog large enough for a
// burst of connects. Each request head goes to `answer`, which gives the reply to send and
// whether the connection stays open for another request; without a reply the connection closes
// unanswered. Every head's method is kept.
class PollingResponder {
 public:
  struct Reply {
    std::optional<std::string> text;
    bool keep_open = false;
  };
  using Answer = std::function<Reply(std::string const& head)>;

  explicit PollingResponder(Answer answer) : m_listener(1024), m_answer(std::move(answer)) {
    m_thread = std::thread([this] { serve(); });
  }
  ~PollingResponder() {
    m_stop = true;
    m_thread.join();
  }
  int port() const { return m_listener.port(); }
  std::vector<std::string> methods() {
    std::lock_guard lock(m_mutex);
    return m_methods;
  }

 private:
  void serve() {
    std::map<int, std::string> clients;  // fd -> what it sent so far
    while (!m_stop) {
      std::vector<pollfd> fds{{m_listener.fd(), POLLIN, 0}};
      for (auto const& [fd, head] : clients) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int const fd = ::accept(m_listener.fd(), nullptr, nullptr);
        if (fd >= 0) clients.emplace(fd, std::string());
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int const fd = fds[i].fd;
        char buffer[4096];
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        std::string& head = clients[fd];
        if (n > 0) head.append(buffer, static_cast<std::size_t>(n));
        if (n > 0 && head.find("\r\n\r\n") == std::string::npos) continue;
        if (n > 0) {
          {
            std::lock_guard lock(m_mutex);
            m_methods.push_back(head.substr(0, head.find(' ')));
          }
          Reply const reply = m_answer(head);
          if (reply.text) ::send(fd, reply.text->data(), reply.text->size(), MSG_NOSIGNAL);
          if (reply.keep_open) {
            head.clear();
            continue;
          }
        }
        ::close(fd);
        clients.erase(fd);
      }
    }
    for (auto const& [fd, head] : clients) ::close(fd);
  }

  SilentListener m_listener;
  Answer m_answer;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::string> m_methods;  // guarded by m_mutex
  std::thread m_thread;
};

// Answers every "GET <path>" with "body-<last path segment>" and closes.
PollingResponder::Reply answer_with_last_segment(std::string const& head) {
  std::string const target = head.substr(4, head.find(' ', 4) - 4);
  std::string const body = "body-" + target.substr(target.rfind('/') + 1);
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body)};
}

// Answers the first request with "ok" on a kept-alive connection, then closes the connection of
// every later request without an answer.
PollingResponder::Answer drop_after_first() {
  return [answered = false](std::string const&) mutable -> PollingResponder::Reply {
    if (std::exchange(answered, true)) return {};
    return {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true};
  };
}

int closed_port() {
  SilentListener listener;
  return listener.port();  // closed again when the listener goes
}

class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<char const*, char const*>> values) {
    for (auto const& [name, value] : values) {
      char const* old = std::getenv(name);
      m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto const& [name, value] : m_saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Every proxy variable cleared, so the machine's own settings cannot leak into a test.
ScopedEnv no_proxy_environment() {
  return ScopedEnv{{"http_proxy", nullptr}, {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                   {"all_proxy", nullptr},  {"ALL_PROXY", nullptr},  {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
}

Client make_client(Engine& engine, ClientOptions options = {}) {
  auto client = Client::create(engine, std::move(options));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
  return std::move(client).value();
}

ClientOptions direct() {
  ClientOptions options;
  options.proxy.mode = ProxyMode::Direct;
  return options;
}

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

template <class T>
bool ready(std::future<T>& future, std::chrono::seconds limit = 60s) {
  return future.wait_for(limit) == std::future_status::ready;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server->Get("/hello", [this](httplib::Request const& req, httplib::Response& res) {
      server.record(req);
      res.set_header("X-Greeting", "  hi there  ");
      res.set_content("hello world", "text/plain");
    });
    server->Post("/echo", [this](httplib::Request const& req, httplib::Response& res) {
      server.record(req);
      res.status = 201;
      res.set_content(req.body, req.get_header_value("Content-Type"));
    });
    server->Put("/echo", [this](httplib::Request const& req, httplib::Response& res) {
      server.record(req);
      res.set_content("put:" + req.body, "text/plain");
    });
    server->Get("/data", [this](httplib::Request const& req, httplib::Response& res) {
      server.record(req);
      res.set_content("0123456789", "application/octet-stream");  // ranges answered by the server
    });
    server->Get("/stream", [](httplib::Request const&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 5 * 4) {
          sink.done();
          return true;
        }
        std::string const piece = fmt::format("p{:02}|", offset / 4);
        return sink.write(piece.data(), piece.size());
      });
    });
    // Sends a first piece, then nothing until the gate opens.
    server->Get("/stall", [this](httplib::Request const&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first", 5);
        server.gate().wait();
        stall_released = true;
        if (!sink.write("late", 4)) return false;
        sink.done();
        return true;
      });
    });
    server->Get("/loop", [](httplib::Request const&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    server.start();
  }

  ScopedEnv env = no_proxy_environment();
  std::atomic<bool> stall_released{false};
  LoopbackServer server;
  Engine engine;
};

TEST_F(HttpClientTest, GetAndPostRoundTrip) {
  Client client = make_client(engine, direct());
  Request request = get(server.url("/hello"));
  request.headers = {{"X-Trace", "t-1"}, {"X-Empty", ""}};
  auto answer = client.perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello world");
  EXPECT_EQ(answer->header("x-greeting"), "hi there");
  EXPECT_EQ(answer->content_length(), 11u);
  EXPECT_EQ(answer->url, server.url("/hello"));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Trace"), "t-1");

  Request post;
  post.method = Method::Post;
  post.url = server.url("/echo");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string(3 << 20, 'x') + R"({"a":1})";  // large enough that libcurl would ask for 100-continue
  answer = client.perform(post);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, post.body);
  EXPECT_EQ(answer->header("Content-Type"), "application/json");

  Request put;
  put.method = Method::Put;
  put.url = server.url("/echo");
  put.body = "abc";
  answer = client.perform(put);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "put:abc");
}

TEST_F(HttpClientTest, EmptyHeaderValuesAreSentAndNoExpectWait) {
  RawRecorder raw;
  Client client = make_client(engine, direct());
  Request request;
  request.method = Method::Post;
  request.url = fmt::format("http://127.0.0.1:{}/raw", raw.port());
  request.headers = {{"X-Empty", ""}, {"X-Full", "v"}};
  request.body = std::string(2 << 20, 'b');
  auto answer = client.perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  std::string const head = raw.head();
  EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Full: v\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
}

TEST_F(HttpClientTest, DefaultHeadersGoWithEveryRequestAndRequestHeadersReplaceThem) {
  ClientOptions options = direct();
  options.default_headers = {{"User-Agent", "quorix-test"}, {"X-Scope", "default"}};
  Client client = make_client(engine, options);
  ASSERT_TRUE(client.perform(get(server.url("/hello"))));
  Request own = get(server.url("/hello"));
  own.headers = {{"x-scope", "mine"}};
  ASSERT_TRUE(client.perform(own));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), "quorix-test");
  EXPECT_EQ(seen[0].header("X-Scope"), "default");
  EXPECT_EQ(seen[1].header("X-Scope"), "mine");
  EXPECT_EQ(seen[1].headers.count("X-Scope"), 1u);
}

TEST_F(HttpClientTest, MultipartFormReachesTheServer) {
  std::map<std::string, std::tuple<std::string, std::string, std::string>> received;  // name -> (data, file, type)
  server->Post("/upload", [&](httplib::Request const& req, httplib::Response& res) {
    for (auto const& [name, file] : req.files) received[name] = {file.content, file.filename, file.content_type};
    res.set_content("ok", "text/plain");
  });
  Client client = make_client(engine, direct());
  Request request;
  request.method = Method::Post;
  request.url = server.url("/upload");
  request.form = {{"model", "whisper-1", std::nullopt, std::nullopt},
                  {"file", std::string("RIFF\0\0WAVE", 10), "clip.wav", "audio/wav"}};
  auto answer = client.perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "ok");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(std::get<0>(received["model"]), "whisper-1");
  EXPECT_EQ(std::get<0>(received["file"]), std::string("RIFF\0\0WAVE", 10));
  EXPECT_EQ(std::get<1>(received["file"]), "clip.wav");
  EXPECT_EQ(std::get<2>(received["file"]), "audio/wav");
}

TEST_F(HttpClientTest, StreamedBodyArrivesInPiecesAfterTheHead) {
  Client client = make_client(engine, direct());
  std::vector<std::string> events;
  std::string streamed;
  BodyHandlers body;
  body.on_response = [&](Response const& head) {
    events.push_back(fmt::format("head {}", head.status));
    EXPECT_TRUE(head.body.empty());
    return Flow::Continue;
  };
  body.on_data = [&](std::string_view piece) {
    if (streamed.empty()) events.push_back("data");
    streamed += piece;
    return Flow::Continue;
  };
  auto answer = client.perform(get(server.url("/stream")), body);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(streamed, "p00|p01|p02|p03|p04|");
  EXPECT_TRUE(answer->body.empty()) << "the body went to on_data";
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "data"}));
}

TEST_F(HttpClientTest, StopTokenMidBodyEndsTheTransferPromptly) {
  Client client = make_client(engine, direct());
  std::stop_source stop;
  std::string received;
  BodyHandlers body;
  body.on_data = [&](std::string_view piece) {
    received += piece;
    stop.request_stop();  // as a cancel command would, from any thread
    return Flow::Continue;
  };
  auto answer = client.perform(get(server.url("/stall")), body, stop.get_token());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(received, "first");
  EXPECT_FALSE(stall_released) << "the transfer waited for the server instead of ending";
}

TEST_F(HttpClientTest, ReceiverCanStopAtTheHeadOrMidBody) {
  Client client = make_client(engine, direct());
  bool data_seen = false;
  BodyHandlers at_head;
  at_head.on_response = [](Response const& head) { return head.status == 200 ? Flow::Stop : Flow::Continue; };
  at_head.on_data = [&](std::string_view) {
    data_seen = true;
    return Flow::Continue;
  };
  auto answer = client.perform(get(server.url("/stream")), at_head);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(data_seen);

  int pieces = 0;
  BodyHandlers mid_body;
  mid_body.on_data = [&](std::string_view) { return ++pieces == 1 ? Flow::Stop : Flow::Continue; };
  answer = client.perform(get(server.url("/stall")), mid_body);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(pieces, 1);
  EXPECT_FALSE(stall_released);
}

TEST_F(HttpClientTest, RangeRequests) {
  struct Case {
    std::string_view name;
    ByteRange range;
    std::string header;
    std::string body;
  };
  Case const cases[] = {
      {"closed", {2, 5}, "bytes=2-5", "2345"},
      {"from zero", {0, 0}, "bytes=0-0", "0"},
      {"open ended", {7, std::nullopt}, "bytes=7-", "789"},
  };
  Client client = make_client(engine, direct());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(server.url("/data"));
    request.range = c.range;
    auto answer = client.perform(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 206);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_TRUE(answer->header("Content-Range").has_value());
    EXPECT_EQ(server.seen().back().header("Range"), c.header);
  }
}

TEST_F(HttpClientTest, CrossOriginRedirectDropsCredentialsSameOriginKeepsThem) {
  LoopbackServer other;  // another port: another origin
  other->Get("/final", [&](httplib::Request const& req, httplib::Response& res) {
    other.record(req);
    res.set_content("arrived", "text/plain");
  });
  other.start();
  server->Get("/to-other", [&](httplib::Request const& req, httplib::Response& res) {
    server.record(req);
    res.set_redirect(other.url("/final"), 302);
  });
  server->Get("/to-self", [&](httplib::Request const& req, httplib::Response& res) {
    server.record(req);
    res.set_redirect("/hello", 301);
  });

  Client client = make_client(engine, direct());
  Request request = get(server.url("/to-other"));
  request.headers = {
      {"Authorization", "Bearer sk-secret"}, {"X-Api-Key", "key-1"}, {"Cookie", "s=1"}, {"X-Request-Id", "r-7"}};
  request.range = ByteRange{0, 3};
  auto answer = client.perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "arri") << "the range follows the redirect";
  EXPECT_EQ(answer->url, other.url("/final"));
  auto at_other = other.seen();
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_FALSE(at_other[0].has("Authorization"));
  EXPECT_FALSE(at_other[0].has("X-Api-Key"));
  EXPECT_FALSE(at_other[0].has("Cookie"));
  EXPECT_EQ(at_other[0].header("X-Request-Id"), "r-7");
  EXPECT_EQ(at_other[0].header("Range"), "bytes=0-3");

  request.url = server.url("/to-self");
  request.range.reset();
  answer = client.perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "hello world");
  auto at_self = server.seen();
  ASSERT_GE(at_self.size(), 2u);
  EXPECT_EQ(at_self.back().target, "/hello");
  EXPECT_EQ(at_self.back().header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(at_self.back().header("X-Api-Key"), "key-1");
}

TEST_F(HttpClientTest, UserInfoDoesNotFollowToAnotherOrigin) {
  LoopbackServer other;
  other->Get("/final", [&](httplib::Request const& req, httplib::Response& res) {
    other.record(req);
    res.set_content("ok", "text/plain");
  });
  other.start();
  server->Get("/to-other-with-user", [&](httplib::Request const&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://someone:pw@127.0.0.1:{}/final", other.port()), 302);
  });
  Client client = make_client(engine, direct());
  auto answer = client.perform(get(server.url("/to-other-with-user")));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].has("Authorization"));
}

TEST_F(HttpClientTest, RedirectMethodRulesAndLimits) {
  server->Post("/see-other", [&](httplib::Request const& req, httplib::Response& res) {
    server.record(req);
    res.set_redirect("/hello", 303);
  });
  server->Post("/temporary", [&](httplib::Request const& req, httplib::Response& res) {
    server.record(req);
    res.set_redirect("/echo", 307);
  });
  Client client = make_client(engine, direct());

  Request post;
  post.method = Method::Post;
  post.url = server.url("/see-other");
  post.headers = {{"Content-Type", "text/plain"}};
  post.body = "payload";
  auto answer = client.perform(post);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "hello world");
  auto seen = server.seen();
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_TRUE(seen.back().body.empty());
  EXPECT_FALSE(seen.back().has("Content-Type"));

  post.url = server.url("/temporary");
  answer = client.perform(post);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "payload") << "307 keeps the method and the body";

  answer = client.perform(get(server.url("/loop")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Protocol);

  ClientOptions keep = direct();
  keep.redirects = Redirects::Keep;
  Client keeping = make_client(engine, keep);
  answer = keeping.perform(get(server.url("/loop")));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("Location"), "/loop");
}

TEST_F(HttpClientTest, TimeLimitsEndStalledTransfers) {
  SilentListener silent;
  struct Case {
    std::string_view name;
    std::string url;
    Timeouts timeouts;
    TimeLimit limit;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"total, nothing ever answers",
       fmt::format("http://127.0.0.1:{}/", silent.port()),
       {.connect = std::nullopt, .headers = std::nullopt, .idle = std::nullopt, .total = 300ms},
       TimeLimit::Total,
       "request not finished within 0.3s"},
      {"headers, nothing ever answers",
       fmt::format("http://127.0.0.1:{}/", silent.port()),
       {.connect = std::nullopt, .headers = 300ms, .idle = std::nullopt, .total = std::nullopt},
       TimeLimit::Headers,
       "no response headers within 0.3s"},
      {"idle, body stalls",
       server.url("/stall"),
       {.connect = std::nullopt, .headers = 30s, .idle = 300ms, .total = 60s},
       TimeLimit::Idle,
       "no data received for 0.3s"},
  };
  Client client = make_client(engine, direct());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(c.url);
    request.timeouts = c.timeouts;
    auto answer = client.perform(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(answer.error().limit, c.limit);
    EXPECT_EQ(answer.error().message, c.message);
  }
  EXPECT_FALSE(stall_released);
}

TEST_F(HttpClientTest, LongIdleLimitPassesAtOnceWithAFakeClock) {
  utils::FakeClock clock;
  Engine fake_engine(clock);
  ClientOptions options = direct();
  options.timeouts.idle = 1800s;
  Client client = make_client(fake_engine, options);

  std::promise<void> first_piece;
  std::promise<Result> result;
  BodyHandlers body;
  body.on_data = [&](std::string_view piece) {
    if (piece == "first") first_piece.set_value();
    return Flow::Continue;
  };
  client.start(get(server.url("/stall")), body, [&](Result r) { result.set_value(std::move(r)); });
  auto got_piece = first_piece.get_future();
  ASSERT_TRUE(ready(got_piece));
  ASSERT_TRUE(clock.wait_for_waiters(1));

  auto ended = result.get_future();
  clock.advance(1799s);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "ended before the idle limit";
  clock.advance(1s);
  // advance() returns once the engine has looked at its deadlines.
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  Result answer = ended.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().limit, TimeLimit::Idle);
  EXPECT_EQ(answer.error().message, "no data received for 1800s");
}

TEST_F(HttpClientTest, APausedBodyWaitsForItsReceiverThenComesWholeAndInOrder) {
  utils::FakeClock clock;
  Engine fake_engine(clock);
  ClientOptions options = direct();
  options.timeouts.idle = 1s;
  Client client = make_client(fake_engine, options);

  std::mutex mutex;
  std::vector<std::string> offered;  // every call of on_data
  std::string taken;
  std::promise<void> paused;
  BodyHandlers body;
  body.on_data = [&](std::string_view piece) {
    std::lock_guard lock(mutex);
    offered.emplace_back(piece);
    if (offered.size() == 1) {
      paused.set_value();
      return Flow::Pause;
    }
    taken += piece;
    return Flow::Continue;
  };
  std::promise<Result> result;
  TransferControl const control =
      client.start(get(server.url("/stream")), body, [&](Result r) { result.set_value(std::move(r)); });
  auto first = paused.get_future();
  ASSERT_TRUE(ready(first));
  auto ended = result.get_future();
  // Waiting for the receiver is not idling: far past the idle limit the transfer still waits.
  clock.advance(10s);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(offered.size(), 1u) << "pieces came while the receiver held the transfer";
  }
  control.resume();
  ASSERT_TRUE(ready(ended));
  Result answer = ended.get();
  ASSERT_TRUE(answer) << answer.error().message;
  std::lock_guard lock(mutex);
  ASSERT_GE(offered.size(), 2u);
  EXPECT_EQ(offered[1].substr(0, offered[0].size()), offered[0]) << "the held piece comes first, once more";
  EXPECT_EQ(taken, "p00|p01|p02|p03|p04|");
}

TEST_F(HttpClientTest, APausedTransferStillEndsAtItsStopToken) {
  Client client = make_client(engine, direct());
  std::stop_source stop;
  BodyHandlers body;
  body.on_data = [&](std::string_view) {
    stop.request_stop();
    return Flow::Pause;
  };
  auto answer = client.perform(get(server.url("/stall")), body, stop.get_token());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(stall_released);
}

TEST_F(HttpClientTest, CancelledBeforeStartSendsNothing) {
  Client client = make_client(engine, direct());
  std::stop_source stop;
  stop.request_stop();
  auto answer = client.perform(get(server.url("/hello")), {}, stop.get_token());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  Client client = make_client(engine, direct());
  auto answer = client.perform(get(fmt::format("http://127.0.0.1:{}/", closed_port())));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Connect);
  EXPECT_EQ(answer.error().os_errno, ECONNREFUSED);
  EXPECT_NE(answer.error().curl_code, 0);
  EXPECT_FALSE(answer.error().message.empty());
}

TEST_F(HttpClientTest, RequestsThatAreNotSafeToRepeatAreSentOnceWhenTheServerDropsThem) {
  std::pair<Method, std::string> const cases[] = {
      {Method::Post, "POST"}, {Method::Put, "PUT"}, {Method::Patch, "PATCH"}, {Method::Delete, "DELETE"}};
  for (auto const& [method, name] : cases) {
    SCOPED_TRACE(name);
    PollingResponder server(drop_after_first());
    Client client = make_client(engine, direct());
    std::string const base = fmt::format("http://127.0.0.1:{}", server.port());
    auto first = client.perform(get(base + "/first"));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->body, "ok");
    Request request;
    request.method = method;
    request.url = base + "/once";
    auto answer = client.perform(request);
    EXPECT_FALSE(answer);
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"GET", name}));
  }
}

TEST_F(HttpClientTest, LineBreaksInHeadersAreRefusedBeforeAnyRequest) {
  Client client = make_client(engine, direct());
  Request request = get(server.url("/hello"));
  request.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
  auto answer = client.perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Other);
  EXPECT_EQ(answer.error().message.find("X-Injected"), std::string::npos);

  request.headers = {{"X-Bad\r\nName", "v"}};
  EXPECT_FALSE(client.perform(request));
  EXPECT_TRUE(server.seen().empty());

  ClientOptions options = direct();
  options.default_headers = {{"Authorization", "Bearer x\ny"}};
  auto refused = Client::create(engine, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
}

TEST_F(HttpClientTest, EnvironmentProxyAndNoProxyAreHonoured) {
  LoopbackServer proxy;
  proxy->Get(".*", [&](httplib::Request const& req, httplib::Response& res) {
    proxy.record(req);
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  std::string const proxy_url = proxy.url("");
  Client from_env = make_client(engine);  // ProxyMode::FromEnvironment

  {
    ScopedEnv set{{"http_proxy", proxy_url.c_str()}};
    auto answer = from_env.perform(get(server.url("/hello")));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "via proxy");
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0].target, server.url("/hello")) << "a proxy gets the absolute URL";

    Client direct_client = make_client(engine, direct());
    answer = direct_client.perform(get(server.url("/hello")));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "hello world") << "Direct ignores the environment";
  }
  {
    ScopedEnv set{{"HTTP_PROXY", proxy_url.c_str()}, {"NO_PROXY", "localhost,127.0.0.1"}};
    auto answer = from_env.perform(get(server.url("/hello")));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "hello world") << "loopback is in NO_PROXY";
  }
  {
    ScopedEnv set{{"HTTP_PROXY", proxy_url.c_str()}};
    ClientOptions options;
    options.proxy.no_proxy = {"127.0.0.1"};
    Client listed = make_client(engine, options);
    auto answer = listed.perform(get(server.url("/hello")));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "hello world") << "an explicit no-proxy list is honoured too";
  }
  EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST_F(HttpClientTest, ExplicitProxyGetsBasicCredentials) {
  LoopbackServer proxy;
  proxy->Get(".*", [&](httplib::Request const& req, httplib::Response& res) {
    proxy.record(req);
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  ClientOptions options;
  options.proxy.mode = ProxyMode::Explicit;
  options.proxy.url = proxy.url("");
  options.proxy.username = "alice";
  options.proxy.password = "p:ss word";
  Client client = make_client(engine, options);
  auto answer = client.perform(get(server.url("/hello")));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "via proxy");
  ASSERT_EQ(proxy.seen().size(), 1u);
  // base64("alice:p:ss word")
  EXPECT_EQ(proxy.seen()[0].header("Proxy-Authorization"), "Basic YWxpY2U6cDpzcyB3b3Jk");

  options.proxy.no_proxy = {"127.0.0.1"};
  Client bypassing = make_client(engine, options);
  answer = bypassing.perform(get(server.url("/hello")));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "hello world");
}

TEST_F(HttpClientTest, ManyConcurrentRequestsCompleteOnOneEngine) {
  PollingResponder burst(answer_with_last_segment);
  Client client = make_client(engine, direct());
  constexpr int count = 300;
  std::mutex mutex;
  std::map<int, std::string> bodies;
  std::promise<void> all_done;
  int finished = 0;
  for (int i = 0; i < count; ++i) {
    client.start(get(fmt::format("http://127.0.0.1:{}/n/{}", burst.port(), i)), {}, [&, i](Result r) {
      std::lock_guard lock(mutex);
      bodies[i] = r ? r->body : "error: " + r.error().message;
      if (++finished == count) all_done.set_value();
    });
  }
  auto done = all_done.get_future();
  ASSERT_TRUE(ready(done, 120s));
  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(bodies[i], fmt::format("body-{}", i));
}

TEST_F(HttpClientTest, EngineShutdownEndsRunningTransfers) {
  auto own_engine = std::make_unique<Engine>();
  Client client = make_client(*own_engine, direct());
  std::promise<void> first_piece;
  std::promise<Result> result;
  BodyHandlers body;
  body.on_data = [&](std::string_view) {
    first_piece.set_value();
    return Flow::Continue;
  };
  client.start(get(server.url("/stall")), body, [&](Result r) { result.set_value(std::move(r)); });
  auto got = first_piece.get_future();
  ASSERT_TRUE(ready(got));
  own_engine.reset();
  auto ended = result.get_future();
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  Result answer = ended.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled);
}

TEST_F(HttpClientTest, PerformOnTheEngineThreadIsRefusedNotDeadlocked) {
  Client client = make_client(engine, direct());
  std::promise<Result> nested;
  client.start(get(server.url("/hello")), {},
               [&](Result) { nested.set_value(client.perform(get(server.url("/hello")))); });
  auto answer = nested.get_future();
  ASSERT_TRUE(ready(answer));
  Result got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Other);
}

// A self-signed certificate for `name`, made for the test.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  explicit TestCertificate(std::string const& name) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::string const san = (name.find_first_not_of("0123456789.") == std::string::npos ? "IP:" : "DNS:") + name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(HttpClientTlsTest, VerificationSwitches) {
  auto env = no_proxy_environment();
  struct Case {
    std::string_view name;
    std::string cert_name;
    TlsChecks checks;
    HttpVersion version;
    bool ok;
  };
  Case const cases[] = {
      {"self-signed, checks on", "127.0.0.1", {true, true}, HttpVersion::Default, false},
      {"self-signed, peer check off", "127.0.0.1", {false, true}, HttpVersion::Default, true},
      {"other name, peer check off", "other.example", {false, true}, HttpVersion::Default, false},
      {"other name, both checks off", "other.example", {false, false}, HttpVersion::Http1Only, true},
  };
  Engine engine;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    TestCertificate certificate(c.cert_name);
    LoopbackServer server(std::make_unique<httplib::SSLServer>(certificate.cert, certificate.key));
    server->Get("/secure",
                [](httplib::Request const&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    server.start("https");
    ClientOptions options = direct();
    options.tls = c.checks;
    options.version = c.version;
    Client client = make_client(engine, options);
    auto answer = client.perform(get(server.url("/secure")));
    if (c.ok) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->body, "secret");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, ErrorKind::Tls) << answer.error().message;
    }
  }
}

}  // namespace
}  // namespace qc::http
