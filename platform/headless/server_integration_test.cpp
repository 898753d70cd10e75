// The headless server over real sockets: the front end it serves, the bridge it adds to HTML
// answers, and the Host, token and origin checks on the IPC and the event stream.

#include "platform/headless/headless.h"
#include "platform/headless/server.h"
#include "platform/shell/test_support.h"
#include "utils/file.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace qc::headless {
namespace {

constexpr std::string_view kToken = "abcDEF0123456789abcDEF0123456789";
constexpr std::string_view kPolicy = "script-src 'self'";
constexpr std::array<unsigned char, 5> kScript = {'a', '(', ')', ';', '\n'};

FrontendAnswer fixture_page(std::string_view path) {
  FrontendAnswer a;
  if (path == "/a.js") {
    a.headers = {{"Content-Type", "text/javascript"}};
    a.static_body = std::span<unsigned char const>(kScript);
  } else if (path == "/missing.txt") {
    a.status = 404;
    a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    a.body = "asset not found: /missing.txt";
  } else {
    // Every other path is the entry document, as the embedded table answers client routes.
    a.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", std::string(kPolicy)},
                 {"Cache-Control", "no-store"}};
    a.body = "<!doctype html><html><head><script type=\"module\" src=\"/a.js\"></script></head><body></body></html>";
  }
  return a;
}

struct ServerFixture : ::testing::Test {
  shell::ManualLoop loop;
  WindowStreams streams;
  std::unique_ptr<shell::App> app;
  std::unique_ptr<Server> server;
  std::function<FrontendAnswer(std::string_view)> asset;  // the asset hook, when a test sets one

  void start(bool with_frontend) {
    app = std::make_unique<shell::App>(loop, streams,
                                       shell::Executors{[](shell::Task t) { t(); }, [](shell::Task t) { t(); }});
    install_headless_facilities(*app);
    shell::WindowConfig main;
    main.label = "main";
    create_window(*app, main);
    ServerOptions options{0, std::string(kToken), {}, 4, {}, {}};
    if (with_frontend) options.frontend = fixture_page;
    options.asset = asset;
    server = std::make_unique<Server>(*app, streams, std::move(options));
    ASSERT_TRUE(server->start());
  }
  void TearDown() override {
    if (server) server->stop();
  }
  [[nodiscard]] httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  [[nodiscard]] std::string own_host() const { return "127.0.0.1:" + std::to_string(server->port()); }
};

TEST(BridgeElementTest, GoesFirstIntoTheHeadElement) {
  std::string const el = "<script src=\"/__quorix/bridge.js\"></script>";
  struct Case {
    std::string html;
    std::string expected;
  };
  for (Case const& c : {
           Case{"<html><head><title>x</title></head></html>", "<html><head>" + el + "<title>x</title></head></html>"},
           Case{"<HTML><HEAD lang=\"en\">t</HEAD>", "<HTML><HEAD lang=\"en\">" + el + "t</HEAD>"},
           Case{"<body><header>h</header><head>", "<body><header>h</header><head>" + el},
           Case{"<p>no head</p>", el + "<p>no head</p>"},
           Case{"<head", el + "<head"},
           Case{"", el},
       }) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(with_bridge_element(c.html), c.expected);
  }
}

TEST_F(ServerFixture, ServesThePageWithItsPolicyAndTheBridgeFirst) {
  start(true);
  auto c = client();
  for (std::string path : {"/", "/settings/general", "/threads/t1?x=1"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kPolicy);
    EXPECT_EQ(r->body,
              "<!doctype html><html><head><script src=\"/__quorix/bridge.js\"></script>"
              "<script type=\"module\" src=\"/a.js\"></script></head><body></body></html>");
  }
  auto js = c.Get("/a.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript");
  EXPECT_EQ(js->body, "a();\n");
  EXPECT_TRUE(js->get_header_value("Content-Security-Policy").empty());
  auto missing = c.Get("/missing.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "asset not found: /missing.txt");

  auto bridge = c.Get("/__quorix/bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->status, 200);
  EXPECT_EQ(bridge->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(bridge->get_header_value("Cache-Control"), "no-store");
  EXPECT_TRUE(bridge->body.starts_with(
      "window.__QUORIX_CONFIG__ = Object.freeze({\"transport\":\"http\",\"origin\":\"" + server->origin() + "\"});\n"))
      << bridge->body.substr(0, 120);
  EXPECT_EQ(bridge->body.find(kToken), std::string::npos);
  EXPECT_EQ(c.Post("/", "x", "text/plain")->status, 405);
}

TEST_F(ServerFixture, AssetsNeedTheOwnHostAndTheTokenInTheirPath) {
  std::vector<std::string> asked;
  asset = [&asked](std::string_view path) {
    asked.emplace_back(path);
    FrontendAnswer a;
    a.headers = {{"Content-Type", "text/javascript; charset=utf-8"}, {"Referrer-Policy", "no-referrer"}};
    a.body = "export const name = 'x';\n";
    return a;
  };
  start(true);
  auto c = client();
  std::string const base = "/__asset/" + std::string(kToken);
  auto served = c.Get((base + "/home/u/ext/a%20b.js").c_str());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "export const name = 'x';\n");
  EXPECT_EQ(served->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(served->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(asked, std::vector<std::string>{"/home/u/ext/a b.js"});

  struct Case {
    std::string_view name;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  Case const cases[] = {
      {"wrong token", "/__asset/" + std::string(32, 'x') + "/home/u/ext/a.js", {}, 401},
      {"no token", "/__asset/home", {}, 401},
      {"a token prefix", "/__asset/" + std::string(kToken).substr(0, 8) + "/home/u/ext/a.js", {}, 401},
      {"another host", base + "/home/u/ext/a.js", {{"Host", "evil.example:" + std::to_string(server->port())}}, 403},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Get(k.path.c_str(), k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
  }
  EXPECT_EQ(asked.size(), 1u) << "a refused request never reaches the files";
}

TEST_F(ServerFixture, WithoutAFrontEndOnlyTheIpcIsServed) {
  start(false);
  auto c = client();
  EXPECT_EQ(c.Get("/")->status, 404);
  EXPECT_EQ(c.Get("/__quorix/bridge.js")->status, 404);
}

TEST_F(ServerFixture, IpcAndEventsNeedTheOwnHostTheTokenAndTheOwnOrigin) {
  start(true);
  std::string const bearer = "Bearer " + std::string(kToken);
  std::string const port = std::to_string(server->port());
  struct Case {
    std::string what;
    httplib::Headers headers;
    int status;
  };
  // An admitted request names a window that does not exist, so it is answered before dispatch.
  std::vector<Case> const cases = {
      {"admitted", {{"Host", own_host()}, {"Authorization", bearer}}, 400},
      {"own origin", {{"Host", own_host()}, {"Authorization", bearer}, {"Origin", server->origin()}}, 400},
      {"rebound name", {{"Host", "attacker.example:" + port}, {"Authorization", bearer}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}, {"Authorization", bearer}}, 403},
      {"localhost", {{"Host", "localhost:" + port}, {"Authorization", bearer}}, 403},
      {"no port", {{"Host", "127.0.0.1"}, {"Authorization", bearer}}, 403},
      {"other origin", {{"Host", own_host()}, {"Authorization", bearer}, {"Origin", "http://attacker.example"}}, 403},
      {"no token", {{"Host", own_host()}}, 401},
      {"wrong token", {{"Host", own_host()}, {"Authorization", "Bearer " + std::string(32, 'x')}}, 401},
  };
  auto c = client();
  for (Case const& k : cases) {
    SCOPED_TRACE(k.what);
    httplib::Headers ipc = k.headers;
    ipc.emplace("X-Quorix-Window", "nowhere");
    auto r = c.Post("/__ipc/app_token", ipc, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body.find(kToken), std::string::npos);
    auto e = c.Get("/__events?window=nowhere", k.headers);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, k.status);
  }
  // Nothing reached the main loop.
  EXPECT_EQ(loop.pending(), 0u);
}

// A loopback TCP connection to the server that sends only what the test writes.
int raw_connection(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that never finish a request (idle ones, and ones that send their head a byte at
// a time) take nothing from a caller that holds the token: its calls are answered at once.
TEST_F(ServerFixture, IdleAndSlowConnectionsLeaveTokenCallsAnswerable) {
  start(true);
  std::vector<int> held;
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } close_held{held};
  for (int i = 0; i < 200; ++i) {
    int const fd = raw_connection(server->port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int const fd = raw_connection(server->port());
    ASSERT_GE(fd, 0);
    std::string const line = "GET / HTTP/1.1\r\nHost: " + own_host() + "\r\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    slow.push_back(fd);
  }
  Close close_slow{slow};
  std::atomic<bool> sending{true};
  std::thread trickle([&] {
    while (sending.load()) {
      for (int fd : slow) (void)::send(fd, "X", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Join() {
      flag.store(false);
      t.join();
    }
  } join{sending, trickle};

  // Far below the stall this guards against (tens of seconds), far above a loaded machine's
  // answer time.
  httplib::Client c("127.0.0.1", server->port());
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(10, 0);
  httplib::Headers const headers = {
      {"Host", own_host()}, {"Authorization", "Bearer " + std::string(kToken)}, {"X-Quorix-Window", "nowhere"}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto r = c.Post("/__ipc/app_token", headers, "{}", "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 400) << "answered before dispatch: the window does not exist";
  }
  // A fresh connection for each call is answered as well.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    httplib::Client fresh("127.0.0.1", server->port());
    fresh.set_connection_timeout(10, 0);
    fresh.set_read_timeout(10, 0);
    fresh.set_keep_alive(false);
    auto r = fresh.Post("/__ipc/app_token", headers, "{}", "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 400);
  }
}

// The headless host's port: kept across starts through the remembered port, a new one only when
// it is taken; a port another server holds is refused, never shared.
TEST_F(ServerFixture, TheRememberedPortIsKeptAndAPortInUseIsRefused) {
  start(false);
  server->stop();
  std::string pattern = (std::filesystem::temp_directory_path() / "qc-headless-port-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path const dir = pattern;
  std::filesystem::path const file = dir / "headless-port";
  auto started = [&](std::uint16_t port, std::filesystem::path port_file) {
    ServerOptions options{port, std::string(kToken), {}, 4, {}, {}};
    options.port_file = std::move(port_file);
    return std::make_unique<Server>(*app, streams, std::move(options));
  };

  auto first = started(0, file);
  ASSERT_TRUE(first->start());
  std::uint16_t const port = first->port();
  EXPECT_EQ(utils::read_file(file).value_or(""), std::to_string(port) + "\n");
  first->stop();

  auto again = started(0, file);
  ASSERT_TRUE(again->start());
  EXPECT_EQ(again->port(), port);

  auto same = started(port, {});
  auto refused = same->start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot listen on 127.0.0.1:" + std::to_string(port));

  // Taken by the running one: the next start moves and remembers the new port.
  auto moved = started(0, file);
  ASSERT_TRUE(moved->start());
  EXPECT_NE(moved->port(), port);
  EXPECT_EQ(utils::read_file(file).value_or(""), std::to_string(moved->port()) + "\n");
  auto r = httplib::Client("127.0.0.1", port).Get("/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  moved->stop();
  again->stop();
  std::filesystem::remove_all(dir);
}

// A call refused before its body was read closes its connection after the answer: the unread
// body would otherwise be read as the start of the next request.
TEST_F(ServerFixture, ARefusedCallWithABodyClosesItsConnection) {
  start(true);
  int const fd = raw_connection(server->port());
  ASSERT_GE(fd, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string const call = "POST /__ipc/app_token HTTP/1.1\r\nHost: attacker.example\r\nAuthorization: Bearer " +
                           std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "the connection stayed open";
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
}

// The whole answer on a connection the server closes after it (recv waits up to 30 s).
std::string answer_until_closed(int fd) {
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// A header the checks read comes once, or the request is refused before anything reads it:
// whatever the path, whichever of the lines is the valid one.
TEST_F(ServerFixture, ARequestWithAHeaderTwiceIsRefused) {
  start(true);
  std::string const host = "Host: " + own_host() + "\r\n";
  std::string const token = "Authorization: Bearer " + std::string(kToken) + "\r\n";
  std::string const origin = "Origin: " + server->origin() + "\r\n";
  struct Case {
    std::string what;
    std::string head;  // request line and headers
    std::string answer;
  };
  std::string const ipc = "POST /__ipc/app_token HTTP/1.1\r\n";
  std::vector<Case> const cases = {
      {"Host twice, both valid", ipc + host + host + token, "duplicate `Host` header"},
      {"Host twice, the second a rebound name", ipc + host + "host: attacker.example\r\n" + token,
       "duplicate `Host` header"},
      {"Origin twice", ipc + host + token + origin + "Origin: http://attacker.example\r\n",
       "duplicate `Origin` header"},
      {"Authorization twice", ipc + host + token + "AUTHORIZATION: Bearer x\r\n", "duplicate `Authorization` header"},
      {"the event stream", "GET /__events?window=main HTTP/1.1\r\n" + host + token + token,
       "duplicate `Authorization` header"},
      {"the page", "GET / HTTP/1.1\r\n" + host + host, "duplicate `Host` header"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    int const fd = raw_connection(server->port());
    ASSERT_GE(fd, 0);
    std::string const request = c.head + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string const answer = answer_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_NE(answer.find("\"" + c.answer + "\""), std::string::npos) << answer;
  }
  EXPECT_EQ(loop.pending(), 0u);
}

// Connections that send nothing fill the gate's 128 places again and again; a caller with the
// token that has sent part of its head is never the one let go, so each of its requests is
// answered. The round waits until the gate has let go of one of the round's silent connections
// (it sees the end of the stream), then the caller sends the rest.
TEST_F(ServerFixture, ASilentFloodNeverEvictsACallerThatHasSentItsHead) {
  start(true);
  std::string const start_of_head = "GET / HTTP/1.1\r\nHost: " + own_host() + "\r\n";
  std::string const rest_of_head = "Authorization: Bearer " + std::string(kToken) + "\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    int const caller = raw_connection(server->port());
    ASSERT_GE(caller, 0);
    ASSERT_EQ(::send(caller, start_of_head.data(), start_of_head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(start_of_head.size()));
    std::vector<int> silent;
    for (int i = 0; i < 200; ++i) {
      int const fd = raw_connection(server->port());
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
    // The round's first silent connection is among those let go: it reads the end of the stream.
    timeval limit{60, 0};
    ::setsockopt(silent.front(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    EXPECT_EQ(::recv(silent.front(), &byte, 1, 0), 0) << "the flood did not fill the gate";
    ssize_t const sent = ::send(caller, rest_of_head.data(), rest_of_head.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sent, static_cast<ssize_t>(rest_of_head.size())) << std::strerror(errno);
    std::string const answer = answer_until_closed(caller);
    ::close(caller);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    for (int fd : silent) ::close(fd);
  }
}

}  // namespace
}  // namespace qc::headless
