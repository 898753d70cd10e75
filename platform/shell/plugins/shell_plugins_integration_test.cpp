// The shell plugins as the host registers them, called by their "plugin:<name>|<command>"
// addresses through the permission table; the HTTP fetch against a real loopback server.

#include "platform/shell/plugins/shell_plugins.h"
#include "utils/listen_options.h"

#include "platform/shell/store.h"
#include "platform/shell/test_support.h"
#include "testing/harness/temp_host.h"
#include "utils/file.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

namespace qc::shell::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Echoes what it was sent; /stall sends its head and then nothing until released.
class EchoServer {
 public:
  // Sets up the routes, binds, and then listens on a thread of its own. The constructor returns
  // only once the server runs, so a test can send its first request at once and the destructor's
  // stop() finds a running server to end.
  EchoServer() {
    m_server.set_exception_handler([](auto const&, auto& res, std::exception_ptr) { res.status = 500; });
    // The request's content type is sent back as a response header, because the test sees only the
    // response and has no other way to check what the plugin sent.
    m_server.Post("/echo", [](httplib::Request const& req, httplib::Response& res) {
      res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
      res.set_content(req.body, "application/octet-stream");
    });
    m_server.Get("/missing", [](httplib::Request const&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    // The target is a path without a host, so the redirect stays on this server and port; only the
    // path differs from the one a scope allowed.
    m_server.Get("/hop", [](httplib::Request const&, httplib::Response& res) { res.set_redirect("/elsewhere"); });
    m_server.Get("/elsewhere", [this](httplib::Request const&, httplib::Response& res) {
      ++m_elsewhere;
      res.set_content("far", "text/plain");
    });
    // The chunked answer carries no length, so the client cannot know that the body is over before
    // done() is called. That is what keeps a second read waiting.
    m_server.Get("/stall", [this](httplib::Request const&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        // One byte lets the first read be answered, so a test knows that the body has begun before
        // it starts the read that waits.
        sink.write("x", 1);
        while (!m_release && sink.is_writable()) std::this_thread::sleep_for(5ms);
        sink.done();
        return true;
      });
    });
    // Three pieces, each sent only once the test has read the one before.
    m_server.Get("/pieces", [this](httplib::Request const&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        // After piece i the handler waits until m_pieces_read is greater than i: "piece1;" goes
        // out once the count is 1. The last piece waits as well, so the end of the body follows
        // only after the third piece_read().
        for (int i = 0; i < 3; ++i) {
          std::string const piece = "piece" + std::to_string(i) + ";";
          sink.write(piece.data(), piece.size());
          while (m_pieces_read <= i && !m_release && sink.is_writable()) std::this_thread::sleep_for(2ms);
        }
        sink.done();
        return true;
      });
    });
    // The options must be set before the bind, since that is where the listening socket is
    // created.
    m_server.set_socket_options(qc::utils::set_exclusive_listen_options);
    // The system picks a free port, so test runs side by side do not collide. Binding here and not
    // on the thread means that m_port is known before url() can be called.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The release comes first: a /stall or /pieces handler still in its waiting loop could otherwise
  // hold its worker, and join() would wait for it. The thread must be joined before the members
  // go, since it uses m_server and destroying a joinable std::thread ends the program.
  ~EchoServer() {
    m_release = true;
    m_server.stop();
    m_thread.join();
  }
  // Lets the redirect test show that the target was not requested at all, which the client's error
  // alone would not prove.
  [[nodiscard]] int elsewhere_requests() const { return m_elsewhere; }
  // Called by the test after it has received a piece, which lets the handler send the next. The
  // count is not reset, so one server paces one /pieces request: a second would get its three
  // pieces without a pause.
  void piece_read() { ++m_pieces_read; }
  // `path` must begin with a slash, since it is put right behind the port.
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  // This flag and the two counters are atomic because the test's thread and the server's threads
  // use them at the same time.
  std::atomic<bool> m_release{false};
  std::atomic<int> m_elsewhere{0};
  std::atomic<int> m_pieces_read{0};
  std::thread m_thread;
};

// The server is a member, so it exists before SetUp() starts the host and is destroyed only after
// TearDown() has stopped it. Requests of the host therefore do not outlive the server they go to.
struct HostShellPlugins : ::testing::Test, harness::TempHost {
  EchoServer server;
  // start() answers an error text, empty on success. When the assertion fails, the test body is
  // skipped but TearDown() still runs, so stop() is also called after a failed start.
  void SetUp() override { ASSERT_EQ(start("qc-shell-plugins"), ""); }
  void TearDown() override { stop(); }
};

// Names other than these nine are skipped, so further plugins of the host do not disturb the test.
// The filtered list keeps the host's order, and so the comparison checks presence, order and that
// no name comes twice.
TEST_F(HostShellPlugins, EveryShellPluginIsRegisteredInItsPlace) {
  auto const names = host->registered_plugins();
  std::vector<std::string> shell_plugins;
  for (auto const& n : names)
    if (n == "autostart" || n == "window-state" || n == "os" || n == "opener" || n == "http" || n == "store" ||
        n == "shell" || n == "notification" || n == "deep-link")
      shell_plugins.push_back(n);
  EXPECT_EQ(shell_plugins, (std::vector<std::string>{"autostart", "window-state", "os", "opener", "http", "store",
                                                     "shell", "notification", "deep-link"}));
}

// A fetch goes in steps: `fetch` checks the request and answers an id, `fetch_send` answers the
// head, and each `fetch_read_body` answers bytes until an empty answer marks the end.
TEST_F(HostShellPlugins, FetchSendsAndStreamsTheBody) {
  // The body is a list of byte values: 123 and 125 are '{' and '}', so the echo must be "{}". The
  // method is written in lower case on purpose: it still has to reach the server's POST route.
  Json const config = {{"method", "post"},
                       {"url", server.url("/echo")},
                       {"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
                       {"data", {123, 125}}};
  Answer const rid = call("plugin:http|fetch", {{"clientConfig", config}});
  ASSERT_FALSE(rid.is_error()) << rid.error_message();
  Answer const head = call("plugin:http|fetch_send", {{"rid", rid.json()}});
  ASSERT_FALSE(head.is_error()) << head.error_message();
  EXPECT_EQ(head.json()["status"], 200);
  EXPECT_EQ(head.json()["statusText"], "OK");
  EXPECT_EQ(head.json()["url"], server.url("/echo"));
  bool seen = false;
  // The headers come as [name, value] pairs among others that the server adds, so the pair is
  // searched for and not expected at a fixed place.
  for (auto const& h : head.json()["headers"]) seen = seen || (h[0] == "X-Seen-Type" && h[1] == "application/json");
  EXPECT_TRUE(seen) << head.json()["headers"].dump();
  Answer const body = call("plugin:http|fetch_read_body", {{"rid", head.json()["rid"]}});
  ASSERT_EQ(body.kind(), Answer::Kind::Bytes) << body.error_message();
  EXPECT_EQ(std::string(body.bytes().begin(), body.bytes().end()), "{}");
  Answer const end = call("plugin:http|fetch_read_body", {{"rid", head.json()["rid"]}});
  ASSERT_EQ(end.kind(), Answer::Kind::Bytes) << end.error_message();
  EXPECT_TRUE(end.bytes().empty()) << "no bytes mark the end of the body";
  EXPECT_TRUE(call("plugin:http|fetch_read_body", {{"rid", head.json()["rid"]}}).is_error())
      << "the request is gone once its end was read";

  // An error status is an answer like any other.
  Answer const missing = call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/missing")}}}});
  // The 404 arrives as the head's status and not as an error of the call, so a page has to look at
  // `status` itself.
  Answer const missing_head = call("plugin:http|fetch_send", {{"rid", missing.json()}});
  EXPECT_EQ(missing_head.json()["status"], 404);
  EXPECT_EQ(missing_head.json()["statusText"], "Not Found");
}

TEST_F(HostShellPlugins, EachReadAnswersThePieceThatArrivedBeforeTheBodyEnds) {
  Answer const rid = call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/pieces")}}}});
  ASSERT_FALSE(rid.is_error()) << rid.error_message();
  ASSERT_EQ(call("plugin:http|fetch_send", {{"rid", rid.json()}}).json()["status"], 200);
  // The server sends a piece only after the one before was read: a read that waited for the
  // whole body would never be answered.
  std::string got;
  // Traced: the first read gets "piece0;", piece_read() makes the count 1, the server sends
  // "piece1;", and so on. Three reads are enough, as a piece is not sent before the one ahead of
  // it was read.
  for (int i = 0; i < 3; ++i) {
    Answer const piece = call("plugin:http|fetch_read_body", {{"rid", rid.json()}});
    ASSERT_EQ(piece.kind(), Answer::Kind::Bytes) << piece.error_message();
    ASSERT_FALSE(piece.bytes().empty());
    got += std::string(piece.bytes().begin(), piece.bytes().end());
    // Every read is expected to end at the border of a piece, that is, to hand over what has
    // arrived and not a part of it.
    EXPECT_TRUE(got.ends_with(";")) << got;
    // This must come after the read. Before it, the server could send ahead, and the test would no
    // longer show that a read is answered while the body is unfinished.
    server.piece_read();
    if (got == "piece0;piece1;piece2;") break;
  }
  EXPECT_EQ(got, "piece0;piece1;piece2;");
  // The third piece_read() let the server finish, so this read sees the end and not another wait.
  Answer const end = call("plugin:http|fetch_read_body", {{"rid", rid.json()}});
  ASSERT_EQ(end.kind(), Answer::Kind::Bytes) << end.error_message();
  EXPECT_TRUE(end.bytes().empty());
}

TEST_F(HostShellPlugins, FetchRefusesWhatItsScopesDoNotAllow) {
  struct Case {
    Json config;
    char const* error_part;
  };
  // Each configuration fails in `fetch` itself, before there is an id to send. Apart from the two
  // foreign schemes and the missing address, the cases use the server's own address, so that they
  // pass the scope check and reach the check they are meant for; 300, for instance, does not fit
  // in a byte.
  for (auto const& c : std::vector<Case>{
           {{{"url", "file:///etc/passwd"}}, "url not allowed on the configured scope"},
           {{{"url", "ftp://127.0.0.1/x"}}, "url not allowed on the configured scope"},
           {{{"url", server.url("/echo")}, {"method", "BREW"}}, "unsupported HTTP method"},
           {{{"url", server.url("/echo")}, {"headers", {{"only-name"}}}}, "[name, value] pair"},
           {{{"url", server.url("/echo")}, {"data", {300}}}, "bytes (0 to 255)"},
           {{{"method", "GET"}}, "`url` must be a text"},
       }) {
    Answer const a = call("plugin:http|fetch", {{"clientConfig", c.config}});
    ASSERT_TRUE(a.is_error()) << c.config.dump();
    EXPECT_NE(a.error_message().find(c.error_part), std::string::npos) << a.error_message();
  }
  // Every window group may fetch; a window outside them may not.
  EXPECT_FALSE(call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/missing")}}}}, "system-monitor-window")
                   .is_error());
  // The last argument is the label of the calling window. The text is that of the permission
  // table, which shows that the call was turned away there and not by the plugin's own scope
  // check.
  EXPECT_EQ(call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/missing")}}}}, "other").error_message(),
            "Command plugin:http|fetch not allowed by ACL");
}

// The http plugin alone on an App whose tasks run inline, so that a call has done its work when
// invoke() returns and a test orders the calls as it needs.
struct InlineHttp {
  // The loop and the sink stand before `app` because members are made in the order of their
  // declaration and `app` is built from both; they are also destroyed after it.
  ManualLoop loop;
  RecordingSink sink;
  App app{loop, sink, Executors{}};

  // `allowed_url` becomes the only allow entry, with an empty deny list. The tests pass a complete
  // address without wildcards, so that a single path of the server is allowed.
  explicit InlineHttp(std::string const& allowed_url) {
    PluginScopes scopes;
    scopes.command.push_back({{Json{{"url", allowed_url}}}, {}});
    // The scopes are captured by copy, since the local variable is gone when the first call asks
    // for them. Every caller and command gets the same ones, so the permission table plays no part
    // in these tests.
    app.plugins().set_authority([scopes](CallerInfo const&, std::string_view, std::string_view) {
      return tl::expected<PluginScopes, std::string>(scopes);
    });
    install_http_plugin(app);
  }

  // Invokes the call; its answer arrives in the future.
  std::future<Answer> post(std::string name, Json args) {
    // The promise is shared with the reply because post() may return while the call still waits;
    // the callback then keeps the promise alive. The reply may come only once, as a second
    // set_value() would throw.
    auto done = std::make_shared<std::promise<Answer>>();
    auto future = done->get_future();
    CommandCall c;
    c.name = std::move(name);
    c.payload = std::move(args);
    c.reply = Reply([done](Answer a) { done->set_value(std::move(a)); });
    app.invoke(std::move(c));
    return future;
  }
  Answer call(std::string name, Json args) {
    auto answer = post(std::move(name), std::move(args));
    // The limit turns a call that is never answered into an error the test can report, where get()
    // alone would block for ever. Dropping the future afterwards does not block, since it comes
    // from a promise.
    if (answer.wait_for(30s) != std::future_status::ready) return Answer::error_text("no answer");
    return answer.get();
  }
};

TEST(FetchCancel, CancellingTheBodyAnswersTheWaitingRead) {
  EchoServer server;
  // The scope is the very address that is fetched, so none of the errors below can come from the
  // scope check.
  InlineHttp http(server.url("/stall"));
  Answer const rid = http.call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/stall")}}}});
  ASSERT_FALSE(rid.is_error()) << rid.error_message();
  ASSERT_EQ(http.call("plugin:http|fetch_send", {{"rid", rid.json()}}).json()["status"], 200);
  // The server's first byte is read; the next read waits, since the server sends no more, and the
  // cancel finds it waiting. (The request used to leave the table once its read waited, and the
  // cancel answered that it knew no such id.)
  Answer const first = http.call("plugin:http|fetch_read_body", {{"rid", rid.json()}});
  ASSERT_EQ(first.kind(), Answer::Kind::Bytes) << first.error_message();
  ASSERT_EQ(std::string(first.bytes().begin(), first.bytes().end()), "x");
  // post() and not call(): this read is meant to stay unanswered, and call() would sit out its
  // thirty seconds before the cancel could be sent.
  auto read = http.post("plugin:http|fetch_read_body", {{"rid", rid.json()}});
  // A second read is refused at once and does not disturb the first, which still gets its answer
  // from the cancel below.
  EXPECT_EQ(http.call("plugin:http|fetch_read_body", {{"rid", rid.json()}}).error_message(),
            "a read of this body is already waiting");
  // The cancel itself succeeds; the news of the cancellation goes to the read that waits.
  Answer const cancelled = http.call("plugin:http|fetch_cancel_body", {{"rid", rid.json()}});
  EXPECT_FALSE(cancelled.is_error()) << cancelled.error_message();
  // The wait has a limit and comes before get(), so a read that the cancel did not wake fails the
  // test and does not hang it.
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(read.get().error_message(), "the request was cancelled");
  EXPECT_TRUE(http.call("plugin:http|fetch_cancel", {{"rid", rid.json()}}).is_error())
      << "the request is gone once read";

  // Cancelled before its body was asked for: the read answers the cancellation.
  Answer const late = http.call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/stall")}}}});
  // Here the head has arrived but no read waits. The request has to remember the cancellation
  // until the read below asks.
  ASSERT_EQ(http.call("plugin:http|fetch_send", {{"rid", late.json()}}).json()["status"], 200);
  ASSERT_FALSE(http.call("plugin:http|fetch_cancel_body", {{"rid", late.json()}}).is_error());
  EXPECT_EQ(http.call("plugin:http|fetch_read_body", {{"rid", late.json()}}).error_message(),
            "the request was cancelled");

  // Cancelled before it was sent: the send answers the cancellation.
  Answer const early = http.call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/stall")}}}});
  // Nothing has been sent, so there is no body to cancel yet; `fetch_cancel` ends the request as a
  // whole, and its id stays known until the send has reported it.
  ASSERT_FALSE(http.call("plugin:http|fetch_cancel", {{"rid", early.json()}}).is_error());
  EXPECT_EQ(http.call("plugin:http|fetch_send", {{"rid", early.json()}}).error_message(), "the request was cancelled");
}

TEST(FetchScopes, ARedirectMayNotLeaveTheScope) {
  EchoServer server;
  // Only "/hop" is allowed. The first request therefore passes, and the refusal can come only from
  // the check of the redirect's target.
  InlineHttp http(server.url("/hop"));
  Answer const rid = http.call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/hop")}}}});
  ASSERT_FALSE(rid.is_error()) << rid.error_message();
  // Redirects are followed while the request is sent, so the refusal shows here and not in
  // `fetch`.
  Answer const head = http.call("plugin:http|fetch_send", {{"rid", rid.json()}});
  ASSERT_TRUE(head.is_error());
  EXPECT_NE(head.error_message().find("url not allowed on the configured scope"), std::string::npos)
      << head.error_message();
  EXPECT_EQ(server.elsewhere_requests(), 0) << "the redirect is refused before it is followed";
  // The same target asked for directly is refused too, which confirms that it lies outside the
  // scope.
  EXPECT_TRUE(http.call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/elsewhere")}}}}).is_error());
}

TEST_F(HostShellPlugins, StoreSharesStoreJsonWithTheSetupStep) {
  Answer const rid = call("plugin:store|load", {{"path", "store.json"}});
  ASSERT_FALSE(rid.is_error()) << rid.error_message();
  // `get` answers a pair of value and existence, so the value is element 0. The page has stored
  // nothing yet; what it finds was put there by the host.
  Answer const version = call("plugin:store|get", {{"rid", rid.json()}, {"key", "version"}});
  ASSERT_FALSE(version.is_error()) << version.error_message();
  EXPECT_EQ(version.json()[0], host->context().version) << "the value the setup step stored";
  ASSERT_FALSE(call("plugin:store|set", {{"rid", rid.json()}, {"key", "page"}, {"value", {{"a", 1}}}}).is_error());
  // This is checked before the save: the host's own object must already hold the value, which a
  // second object over the same file could not.
  EXPECT_EQ(host->app().state().try_get<Store>()->get("page"), Json({{"a", 1}})) << "one object for both";
  ASSERT_FALSE(call("plugin:store|save", {{"rid", rid.json()}}).is_error());
  fs::path const data = tmp / "profile" / "data";
  EXPECT_EQ(Json::parse(*utils::read_file(data / "store.json"))["page"]["a"], 1);
  EXPECT_TRUE(call("plugin:store|load", {{"path", "../settings.json"}}).is_error());
}

// A link inside the data folder leads no store out of it: neither a linked folder on the way
// nor a link at the file's own name is saved through.
TEST_F(HostShellPlugins, StoreSavesNothingThroughALinkOutOfTheDataFolder) {
  fs::path const data = tmp / "profile" / "data";
  // The folder lies beside the profile and not below it, so anything that appears in it has left
  // the data folder.
  fs::path const outside = tmp / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim.json") << R"({"keep":true})";
  fs::create_directory_symlink(outside, data / "linked");
  // The second way out: the store's own file name is a link to a file that exists, so a write
  // through it would change that file.
  fs::create_symlink(outside / "victim.json", data / "ui.json");
  // Collects the paths as a set, because a directory is listed in no fixed order. It sees new and
  // missing files but no changed contents; these are compared separately at the end.
  auto listing = [&] {
    std::set<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(outside)) names.insert(entry.path().string());
    return names;
  };
  auto const before = listing();
  for (std::string const path : {"linked/prefs.json", "ui.json"}) {
    SCOPED_TRACE(path);
    // With autoSave the `set` below tries to write as well, so both ways to the disk are tested,
    // the automatic one and the explicit save.
    Answer const rid = call("plugin:store|load", {{"path", path}, {"options", {{"autoSave", true}}}});
    // A refusal may come at the load or at the save; a store that did load must then fail to save.
    if (rid.is_error()) continue;  // refused at once
    (void)call("plugin:store|set", {{"rid", rid.json()}, {"key", "page"}, {"value", 1}});
    EXPECT_TRUE(call("plugin:store|save", {{"rid", rid.json()}}).is_error());
  }
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(*utils::read_file(outside / "victim.json"), R"({"keep":true})");
}

TEST_F(HostShellPlugins, ShellModulesAnswerForThePages) {
  EXPECT_EQ(call("plugin:app|version").json(), host->context().version);
  EXPECT_EQ(call("plugin:os|platform").json(), "linux");
  EXPECT_EQ(call("plugin:os|platform", Json::object(), "logs-app-window").error_message(),
            "Command plugin:os|platform not allowed by ACL");
  EXPECT_EQ(call("plugin:path|join", {{"paths", {"a", "b"}}}).json(), "a/b");
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 14}}).json(), (tmp / "profile" / "data").string());
  EXPECT_EQ(call("plugin:window|get_all_windows").json(), Json::array({"main"}));
  EXPECT_EQ(call("plugin:window|is_visible").json(), true) << "the setup step showed main";
  EXPECT_EQ(call("plugin:window|close", Json::object(), "logs-app-window").error_message(),
            "Command plugin:window|close not allowed by ACL");
  EXPECT_TRUE(call("plugin:deep-link|get_current").json().is_null());
  EXPECT_EQ(call("plugin:notification|is_permission_granted").json(), true);
  EXPECT_FALSE(call("plugin:log|log", {{"level", 3}, {"message", "hello from the page"}}).is_error());
  // The error speaks of the shell scope and not of the permission table: the main window may call
  // `execute`, and it is the plugin that refuses the program.
  Answer const shell = call("plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "true"}}});
  EXPECT_EQ(shell.error_message(), "program not allowed on the configured shell scope: sh")
      << "its scope names no program";
}

TEST_F(HostShellPlugins, AutostartWritesItsEntryInTheConfigFolder) {
  ASSERT_FALSE(call("plugin:autostart|enable").is_error());
  // The entry is named after the application's identifier and lies in the test's own configuration
  // folder, so the user's real autostart entries are not touched.
  fs::path const entry = tmp / "config" / "autostart" / "app.quorix.chat.desktop";
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(call("plugin:autostart|is_enabled").json(), true);
  ASSERT_FALSE(call("plugin:autostart|disable").is_error());
  EXPECT_EQ(call("plugin:autostart|is_enabled").json(), false);
}

// Stands in for the system's launcher: it notes the links it is given and starts no program, and
// it answers success every time.
struct RecordingLauncher final : Launcher {
  std::vector<std::string> opened;
  tl::expected<void, std::string> open_url(std::string const& url, std::optional<std::string> const&) override {
    opened.push_back(url);
    return {};
  }
  tl::expected<void, std::string> reveal(fs::path const&) override { return {}; }
};

TEST_F(HostShellPlugins, OpenerFollowsTheOpenerScopes) {
  auto launcher = std::make_shared<RecordingLauncher>();
  // The plugins were registered when the host started, so the double can reach them only through
  // the managed state, which launcher_from_state() asks at each use. The type and the name
  // "Launcher" must both fit. The assertion keeps the test from going on with a launcher that
  // would open real programs.
  ASSERT_TRUE(host->app().state().manage<Launcher>("Launcher", launcher));
  for (char const* ok : {"https://example.com/docs", "http://127.0.0.1:1337/v1", "mailto:help@example.com"})
    EXPECT_FALSE(call("plugin:opener|open_url", {{"url", ok}}).is_error()) << ok;
  for (char const* refused : {"file:///etc/passwd", "ssh://host", "tel:+1"})
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", refused}}).is_error()) << refused;
  // Holds the accepted links in their order and none of the refused ones, so a refusal happens
  // before the launcher is asked.
  EXPECT_EQ(launcher->opened, (std::vector<std::string>{"https://example.com/docs", "http://127.0.0.1:1337/v1",
                                                        "mailto:help@example.com"}));
}

}  // namespace
}  // namespace qc::shell::plugins
