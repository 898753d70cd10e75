// The local HTTP proxy commands through the real dispatcher of a headless host, against the
// scripted model server on loopback. The proxy runs on an engine with a FakeClock, so that the
// 1800-second idle limit can be passed at once.

#include "core/http/local_http.h"
#include "core/http/loopback.h"
#include "platform/headless/headless.h"
#include "testing/harness/harness.h"
#include "utils/port.h"
#include "utils/process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace qc::core_http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = shell::Json;

constexpr std::string_view kApiKey = "key-1";
// The three bytes of U+20AC in UTF-8, the same bytes that the split-euro rule sends as e2 and then
// 82 ac.
std::string const kEuro = "\xE2\x82\xAC";

// One rule per scenario, chosen by a marker in the request body.
Json model_script() {
  // Builds the JSON script that the server process gets in its environment. A request whose body
  // holds none of the markers, such as the "hello" prompts, falls to the token list at the end and
  // gets an ordinary completion stream.
  Json rules = Json::array();
  // Takes `members` by value so that the path and the marker can be added to each rule's own
  // settings. A marker must not occur in another test's request body, or that test would get this
  // rule's answer.
  auto rule = [&](std::string match, Json members) {
    members["path"] = "/v1/chat/completions";
    members["match"] = std::move(match);
    rules.push_back(std::move(members));
  };
  // "data: " then the euro sign split after its first byte, then the rest of the line.
  rule("split-euro", {{"raw_chunks_hex", {"646174613a20e2", "82ac0a0a"}}, {"chunk_delay_ms", 100}});
  // The stall is 600 s of real time, far beyond what a test waits for. The tests that use this
  // rule end the stream themselves, by moving the fake clock or by cancelling.
  rule("stall-body",
       {{"raw_chunks", {"data: one\n\n", "data: two\n\n"}}, {"stall_after_chunks", 1}, {"stall_ms", 600000}});
  rule("stall-headers", {{"headers_delay_ms", 600000}});
  // This rule and the next send the same body and differ only in how the connection ends after the
  // first piece. The proxy must tell the two apart, as connection_reset and body_eof.
  rule("reset-body", {{"raw_chunks", {"data: one\n\n", "data: two\n\n"}}, {"reset_after_chunks", 1}});
  rule("close-body", {{"raw_chunks", {"data: one\n\n", "data: two\n\n"}}, {"close_after_chunks", 1}});
  rule("status-404", {{"status", 404}, {"body", "no such model"}});
  rule("status-204", {{"status", 204}, {"body", ""}});
  rule("status-302", {{"status", 302}, {"body", "moved somewhere"}, {"content_type", "text/plain"}});
  rule("empty-200", {{"raw_chunks", Json::array()}});
  // The first piece is "a", an invalid byte and "b"; the second is the first three bytes of a
  // four-byte character. The delay keeps them apart: read together they would be flushed as one
  // text, and the message count in the test would differ.
  rule("invalid-bytes", {{"raw_chunks_hex", {"61ff62", "f09f98"}}, {"chunk_delay_ms", 50}});
  return Json{{"tokens", {"Hel", "lo", " w\xC3\xB6rld"}}, {"responses", rules}};
}

// Owns the model server's process for the length of one test. A failed spawn leaves m_child empty,
// and started() reports only that the process was spawned, not that it listens yet; wait_healthy()
// covers the rest.
class ModelServer {
 public:
  ModelServer(fs::path const& dir, std::uint16_t port) : m_port(port) {
    fs::path const model = dir / "tiny.gguf";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the process that is given its path starts.
    std::ofstream(model) << "GGUF";
    utils::SpawnOptions options;
    options.argv = {QC_MODEL_SERVER_BINARY, "-m",        model.string(),      "--port",
                    std::to_string(port),   "--api-key", std::string(kApiKey)};
    options.env = {{"QC_MODEL_SERVER_SCRIPT", model_script().dump()}};
    options.stdout_mode = utils::Stdio::Null;
    options.stderr_mode = utils::Stdio::Null;
    auto child = utils::spawn_process(options);
    if (child) m_child.emplace(std::move(*child));
  }
  ~ModelServer() {
    // The result is dropped because a destructor has no way to report it.
    if (m_child) (void)m_child->kill_tree(2s);
  }
  [[nodiscard]] bool started() const { return m_child.has_value(); }
  // `path` must begin with a slash, since it is put straight after the port number.
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
  }

 private:
  std::uint16_t m_port;
  std::optional<utils::Child> m_child;
};

// What one run of stream_local_http gave: the command's final answer and, apart from it, the
// messages sent on its channel. After a failure both can be filled, as when the body breaks off
// after its first piece.
struct Streamed {
  shell::Answer answer = shell::Answer::value();
  std::vector<Json> messages;  // the channel's messages, by index
};

// Gives each test its own temporary folder, headless host, proxy and model server process.
// Commands go through the host, while the counters are read straight from m_http, which is the
// same object that the host's state holds.
class LocalHttpHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qc-local-http-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and `pattern` holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_tmp = fs::canonical(pattern);
    m_env.set("QUORIX_CHAT_PROFILE_DIR", (m_tmp / "profile").string())
        .set("HOME", (m_tmp / "home").string())
        .set("XDG_CONFIG_HOME", (m_tmp / "config").string());
    lib::HostOptions options;
    // The host gets only the address, so m_env must live as long as the host does. It is declared
    // before m_host and is therefore destroyed after it.
    options.services.settings.environment = &m_env;
    options.services.resource_folder = m_tmp / "resources";
    options.adjust_logger = [](log::LoggerConfig& c) { c.stdout_output = false; };
    options.runtime = utils::Runtime::Options{2, 2};
    options.start_mcp_servers = false;
    auto created = lib::Host::create(std::move(options));
    ASSERT_TRUE(created) << created.error();
    m_host = std::move(*created);
    // The engine measures its idle limits on m_clock, which moves only when a test advances it.
    // Requests still go over real sockets, so a stall takes no real waiting but a transfer does.
    m_http = std::make_shared<LocalHttp>(std::make_unique<http::Engine>(m_clock));
    ASSERT_TRUE(m_host->app().state().manage<LocalHttp>("LocalHttp", m_http));

    auto port = utils::pick_free_port();
    ASSERT_TRUE(port);
    m_server = std::make_unique<ModelServer>(m_tmp, *port);
    ASSERT_TRUE(m_server->started());
    // The process may still be starting when the spawn returns. Without this wait the first
    // request of a test could be refused.
    ASSERT_TRUE(wait_healthy());
  }
  // Also runs when an ASSERT in SetUp failed, so each pointer here may still be null.
  void TearDown() override {
    // The proxy's engine goes first, so that the server sees its pooled connections close.
    if (m_host) m_host->shutdown();
    m_host.reset();
    // The host's state held the other reference and went with the host above, so this one is the
    // last and the engine ends here.
    m_http.reset();
    m_server.reset();
    fs::remove_all(m_tmp);
  }

  // Asks up to 500 times with 20 ms between, about 10 s in all when each attempt is refused at
  // once. It goes through get_local_http, so the dispatcher and the proxy must work before any
  // test body begins.
  bool wait_healthy() {
    for (int i = 0; i < 500; ++i) {
      shell::Answer const health =
          call("get_local_http", {{"url", m_server->url("/health")}, {"headers", Json::object()}, {"timeoutSecs", 5}});
      if (!health.is_error()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  shell::Answer call(std::string const& command, Json const& args) {
    return harness::call(*m_host, command, args.dump()).answer;
  }

  // The marker becomes the user's message, which puts it in the request body where the script's
  // `match` looks for it.
  static Json chat_body(std::string_view marker) {
    return Json{
        {"model", "tiny"}, {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", marker}}})}};
  }

  // Each call takes a new channel id, so the first yields "__CHANNEL__:1" and the second
  // "__CHANNEL__:2". stream() reads the id back from m_channel, so the arguments must be run
  // before stream_args is called again.
  Json stream_args(std::string url, std::string_view marker, std::optional<std::string> request_id = std::nullopt,
                   std::uint64_t timeout_secs = 600) {
    Json args = {
        {"url", std::move(url)},
        {"headers", {{"Authorization", "Bearer " + std::string(kApiKey)}, {"Content-Type", "application/json"}}},
        {"body", chat_body(marker).dump()},
        {"timeoutSecs", timeout_secs},
        {"onChunk", "__CHANNEL__:" + std::to_string(++m_channel)}};
    // Without an id the member is left out altogether rather than sent as null.
    if (request_id) args["requestId"] = *request_id;
    return args;
  }

  // Runs the stream; `while_running` runs on another thread with each channel message as it
  // arrives (it may act on the host, never block the main loop).
  Streamed stream(Json const& args, std::function<void(Json const& message)> while_running = {}) {
    // The id that the latest stream_args call gave out. Messages on any other channel are ignored
    // below, so older arguments would seem to yield no messages.
    std::uint64_t const channel = m_channel;
    std::shared_ptr<headless::Subscriber> sub;
    std::thread watcher;
    std::atomic<bool> watching{true};
    if (while_running) {
      // Subscribed before the command starts, so that the watcher cannot miss the first message.
      sub = m_host->streams().subscribe("main");
      // The subscriber is captured by value and the rest by reference, which holds only because
      // the thread is joined before this function returns.
      watcher = std::thread([&, sub] {
        while (watching.load()) {
          // The short wait lets the loop look at `watching` again even when no line comes. A wait
          // that gives no value ends the thread.
          auto got = sub->wait(20ms);
          if (!got) return;
          for (auto const& line : *got) {
            Json const j = Json::parse(line);
            if (j.value("kind", "") == "channel" && j.value("id", 0u) == channel) while_running(j["message"]);
          }
        }
      });
    }
    harness::CallResult result = harness::call(*m_host, "stream_local_http", args.dump());
    if (while_running) {
      // The flag and the close both end the watcher's loop, and the join must follow them. It also
      // makes sure that `while_running` is not called once stream() has returned, so callbacks may
      // use the test's locals.
      watching.store(false);
      sub->close();
      watcher.join();
      m_host->streams().unsubscribe("main", sub);
    }
    Streamed out;
    out.answer = result.answer;
    // The channel's messages must be numbered 0, 1, 2 and so on, so a gap, a repeat or a swap
    // fails here. Being an EXPECT, it still lets the remaining messages be collected.
    std::uint64_t expected_index = 0;
    for (auto const& line : result.lines) {
      Json const j = Json::parse(line);
      if (j.value("kind", "") != "channel" || j.value("id", 0u) != channel) continue;
      EXPECT_EQ(j["index"].get<std::uint64_t>(), expected_index++) << "channel messages out of order";
      out.messages.push_back(j["message"]);
    }
    return out;
  }

  // Posts cancel_local_stream to the main loop from a thread other than the loop's.
  void cancel_from_elsewhere(std::string const& request_id) {
    shell::App& app = m_host->app();
    shell::CommandCall c;
    c.name = "cancel_local_stream";
    c.payload = Json{{"requestId", request_id}};
    // Runs when the command is answered, outside the test body's own flow, which is why the result
    // goes into an atomic member instead of being returned.
    c.reply = shell::Reply([this](shell::Answer a) { m_cancel_answered = !a.is_error(); });
    // The lambda is mutable so that the command can be moved out of it into invoke. App is taken
    // by reference, and the host that owns it lasts until TearDown.
    app.main_loop().post([&app, c = std::move(c)]() mutable { app.invoke(std::move(c)); });
  }

  // Joins the data of all messages, so that a test can look for text without depending on where
  // the body was cut.
  static std::string all_data(Streamed const& s) {
    std::string text;
    for (auto const& m : s.messages) text += m["data"].get<std::string>();
    return text;
  }

  // Every message but the last carries data alone; the last carries done: true.
  static void expect_one_done_at_end(Streamed const& s) {
    ASSERT_FALSE(s.messages.empty());
    for (std::size_t i = 0; i + 1 < s.messages.size(); ++i) {
      EXPECT_EQ(s.messages[i].size(), 1u) << s.messages[i].dump();
      EXPECT_FALSE(s.messages[i]["data"].get<std::string>().empty());
    }
    EXPECT_EQ(s.messages.back().value("done", false), true) << s.messages.back().dump();
  }

  fs::path m_tmp;
  platform::FakeEnvironment m_env;
  utils::FakeClock m_clock;  // outlives the host, whose state holds the engine
  std::unique_ptr<lib::Host> m_host;
  std::shared_ptr<LocalHttp> m_http;
  std::unique_ptr<ModelServer> m_server;
  // The last channel id given out, with 0 meaning none so far.
  std::uint64_t m_channel = 0;
  std::atomic<bool> m_cancel_answered{false};
};

TEST_F(LocalHttpHost, ChatCompletionStreamsInOrderAndEndsWithOneDoneChunk) {
  // "hello" matches no rule, so the server streams its three tokens as chat completion events.
  Streamed const s = stream(stream_args(m_server->url("/v1/chat/completions"), "hello"));
  ASSERT_FALSE(s.answer.is_error()) << s.answer.error_message();
  EXPECT_EQ(s.answer.json(), 200);
  expect_one_done_at_end(s);
  std::string const text = all_data(s);
  std::size_t const hel = text.find(R"("content":"Hel")");
  std::size_t const lo = text.find(R"("content":"lo")");
  std::size_t const world = text.find("\"content\":\" w\xC3\xB6rld\"");
  ASSERT_NE(hel, std::string::npos) << text;
  ASSERT_NE(lo, std::string::npos) << text;
  ASSERT_NE(world, std::string::npos) << text;
  EXPECT_LT(hel, lo);
  EXPECT_LT(lo, world);
  EXPECT_TRUE(text.ends_with("data: [DONE]\n\n")) << text;
  // By the time the command has answered, the transfer must no longer be counted as running.
  EXPECT_EQ(m_http->in_flight(), 0u);
}

TEST_F(LocalHttpHost, SplitMultiByteCharacterArrivesWholeInTheSecondMessage) {
  Streamed const s = stream(stream_args(m_server->url("/v1/chat/completions"), "split-euro"));
  ASSERT_FALSE(s.answer.is_error()) << s.answer.error_message();
  EXPECT_EQ(s.answer.json(), 200);
  // The first piece is "data: " and the byte e2. That byte is held back, so message 0 is "data: "
  // alone; 82 ac 0a 0a then completes it to the euro sign and two line breaks. The third message
  // is the empty one that marks the end.
  ASSERT_EQ(s.messages.size(), 3u) << all_data(s);
  EXPECT_EQ(s.messages[0], (Json{{"data", "data: "}}));
  EXPECT_EQ(s.messages[1], (Json{{"data", kEuro + "\n\n"}}));
  EXPECT_EQ(s.messages[2], (Json{{"data", ""}, {"done", true}}));
}

TEST_F(LocalHttpHost, InvalidBytesAndATruncatedEndBecomeReplacementCharacters) {
  Streamed const s = stream(stream_args(m_server->url("/v1/chat/completions"), "invalid-bytes"));
  ASSERT_FALSE(s.answer.is_error()) << s.answer.error_message();
  ASSERT_EQ(s.messages.size(), 2u) << all_data(s);
  // The lone 0xFF is replaced at once; the body ends inside a four-byte character.
  EXPECT_EQ(s.messages[0], (Json{{"data",
                                  "a\xEF\xBF\xBD"
                                  "b"}}));
  // The three held bytes become a single replacement character, and it travels in the closing
  // message itself instead of in one before it.
  EXPECT_EQ(s.messages[1], (Json{{"data", "\xEF\xBF\xBD"}, {"done", true}}));
}

// Compares how the commands treat the same status. A stream answers with the status number and
// takes 302 as an error, while post answers with the body and lets 302 through; both report 404 as
// an error with the body in its text.
TEST_F(LocalHttpHost, StatusTable) {
  struct Case {
    std::string_view marker;
    std::string stream_answer;  // "=<number>" for a status value, else the error text
    std::string post_answer;    // "!" prefix for an error text
  };
  std::vector<Case> const cases = {
      {"status-404", "HTTP 404: no such model", "!HTTP 404: no such model"},
      {"status-204", "=204", ""},
      {"status-302", "HTTP 302: moved somewhere", "moved somewhere"},
      {"empty-200", "=200", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.marker);
    Streamed const s = stream(stream_args(m_server->url("/v1/chat/completions"), c.marker));
    if (c.stream_answer.starts_with("=")) {
      ASSERT_FALSE(s.answer.is_error()) << s.answer.error_message();
      // Drops the "=" and compares the number, so "=204" is checked as 204.
      EXPECT_EQ(s.answer.json(), std::stoi(c.stream_answer.substr(1)));
      // An empty body still ends with exactly one message.
      ASSERT_EQ(s.messages.size(), 1u);
      EXPECT_EQ(s.messages[0], (Json{{"data", ""}, {"done", true}}));
    } else {
      ASSERT_TRUE(s.answer.is_error());
      EXPECT_EQ(s.answer.error_message(), c.stream_answer);
      EXPECT_TRUE(s.messages.empty());
    }
    // Post gives the body as a string, so the 204 and the empty 200 look alike here: both are "".
    // Only the stream's answer tells them apart.
    shell::Answer const post = call("post_local_http", {{"url", m_server->url("/v1/chat/completions")},
                                                        {"headers", {{"Authorization", "Bearer key-1"}}},
                                                        {"body", chat_body(c.marker).dump()},
                                                        {"timeoutSecs", 30}});
    if (c.post_answer.starts_with("!")) {
      ASSERT_TRUE(post.is_error());
      EXPECT_EQ(post.error_message(), c.post_answer.substr(1));
    } else {
      ASSERT_FALSE(post.is_error()) << post.error_message();
      EXPECT_EQ(post.json(), c.post_answer);
    }
  }
  shell::Answer const models = call(
      "get_local_http",
      {{"url", m_server->url("/v1/models")}, {"headers", {{"Authorization", "Bearer key-1"}}}, {"timeoutSecs", 30}});
  ASSERT_FALSE(models.is_error()) << models.error_message();
  // The models request with the right key must succeed, so that the 401 below can only come from
  // the absent Authorization header.
  EXPECT_NE(models.json().get<std::string>().find("\"owned_by\":\"qc-model-server\""), std::string::npos);
  shell::Answer const unauthorised =
      call("get_local_http", {{"url", m_server->url("/v1/models")}, {"headers", Json::object()}, {"timeoutSecs", 30}});
  ASSERT_TRUE(unauthorised.is_error());
  EXPECT_TRUE(unauthorised.error_message().starts_with("HTTP 401: {")) << unauthorised.error_message();
}

TEST_F(LocalHttpHost, TransportFailuresAreTagged) {
  // A port that was free a moment ago and that nothing in this test listens on, so connecting to
  // it is refused.
  auto closed = utils::pick_free_port();
  ASSERT_TRUE(closed);
  std::string const nowhere = "http://127.0.0.1:" + std::to_string(*closed) + "/v1/chat/completions";
  Streamed const refused = stream(stream_args(nowhere, "hello"));
  ASSERT_TRUE(refused.answer.is_error());
  EXPECT_TRUE(refused.answer.error_message().starts_with("[transport:connect_refused] Request failed: "))
      << refused.answer.error_message();

  shell::Answer const post =
      call("post_local_http", {{"url", nowhere}, {"headers", Json::object()}, {"body", "{}"}, {"timeoutSecs", 5}});
  ASSERT_TRUE(post.is_error());
  EXPECT_TRUE(post.error_message().starts_with("[transport:connect_refused] Request failed: ")) << post.error_message();
  // get answers the same failure without the tag.
  shell::Answer const get = call("get_local_http", {{"url", nowhere}, {"headers", Json::object()}, {"timeoutSecs", 5}});
  ASSERT_TRUE(get.is_error());
  EXPECT_TRUE(get.error_message().starts_with("Request failed: ")) << get.error_message();

  Streamed const reset = stream(stream_args(m_server->url("/v1/chat/completions"), "reset-body"));
  ASSERT_TRUE(reset.answer.is_error());
  EXPECT_TRUE(reset.answer.error_message().starts_with("[transport:connection_reset] Stream error: "))
      << reset.answer.error_message();
  // What arrived before the reset has already been passed on and is not taken back. The last
  // message must carry no `done`, since that would tell the reader that the body was complete.
  ASSERT_FALSE(reset.messages.empty());
  EXPECT_EQ(reset.messages[0], (Json{{"data", "data: one\n\n"}}));
  EXPECT_FALSE(reset.messages.back().contains("done"));

  // Here the connection closes without a reset while the body is still unfinished. That must be an
  // error too, not a short but successful answer.
  Streamed const cut = stream(stream_args(m_server->url("/v1/chat/completions"), "close-body"));
  ASSERT_TRUE(cut.answer.is_error());
  EXPECT_TRUE(cut.answer.error_message().starts_with("[transport:body_eof] Stream error: "))
      << cut.answer.error_message();

  // A header value with a line break never reaches the server.
  Json bad = stream_args(m_server->url("/v1/chat/completions"), "hello");
  // Written out as it stands, this value would end its own line and begin a second Host line. The
  // failure is request_failed, the kind for errors that match no connection, timeout or
  // end-of-body case.
  bad["headers"]["X-Injected"] = "a\r\nHost: elsewhere";
  Streamed const injected = stream(bad);
  ASSERT_TRUE(injected.answer.is_error());
  EXPECT_TRUE(injected.answer.error_message().starts_with("[transport:request_failed] Request failed: "))
      << injected.answer.error_message();
  EXPECT_EQ(m_http->in_flight(), 0u);
}

TEST_F(LocalHttpHost, NonLoopbackUrlsAreRefusedWithoutARequest) {
  for (std::string const url : {"http://192.0.2.1:8080/v1/chat/completions", "http://127.0.0.1@192.0.2.1/",
                                "http://example.invalid/v1/models"}) {
    SCOPED_TRACE(url);
    Streamed const s = stream(stream_args(url, "hello"));
    ASSERT_TRUE(s.answer.is_error());
    EXPECT_EQ(s.answer.error_message(), kNotLoopbackError);
    EXPECT_TRUE(s.messages.empty());
    shell::Answer const get = call("get_local_http", {{"url", url}, {"headers", Json::object()}, {"timeoutSecs", 5}});
    EXPECT_EQ(get.error_message(), kNotLoopbackError);
    shell::Answer const post =
        call("post_local_http", {{"url", url}, {"headers", Json::object()}, {"body", ""}, {"timeoutSecs", 5}});
    EXPECT_EQ(post.error_message(), kNotLoopbackError);
  }
  // The check comes before a stream client is made, so even the cache is still empty.
  EXPECT_EQ(m_http->cached_stream_clients_for_testing(), 0u);
}

// The listening thread of an in-process server has started.
void wait_running(httplib::Server& server) {
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
}

// A loopback server that answers every request with a redirect to `location`.
class Redirector {
 public:
  // `location` is called anew for each request. Both GET and POST are answered, because the
  // proxy's commands use both.
  explicit Redirector(std::function<std::string()> location) {
    auto answer = [location](httplib::Request const&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location());
      res.set_content("moved", "text/plain");
    };
    m_server.Get(".*", answer);
    m_server.Post(".*", answer);
    // Binding here, before the thread starts, means the port is known as soon as the constructor
    // returns.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    wait_running(m_server);
  }
  ~Redirector() {
    // The thread runs on m_server, so it must have ended before the members are destroyed.
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }
  [[nodiscard]] int port() const { return m_port; }

 private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
};

TEST_F(LocalHttpHost, RedirectsAwayFromLoopbackAreRefusedBeforeTheyAreFollowed) {
  // The target listens on loopback but is named by 0.0.0.0, which the kernel connects to this
  // machine while the loopback rule does not count it as loopback: a request that arrives there
  // was sent to a host the rule refuses.
  std::atomic<int> hits{0};
  httplib::Server target;
  target.Get(".*", [&](httplib::Request const&, httplib::Response& res) {
    hits.fetch_add(1);
    res.set_content("reached", "text/plain");
  });
  int const target_port = target.bind_to_any_port("127.0.0.1");
  std::thread target_thread([&] { target.listen_after_bind(); });
  wait_running(target);
  // Declared after the server and the thread, so it is destroyed before them, also when an ASSERT
  // returns early. Without it the thread would be destroyed while still joinable, which ends the
  // whole program.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{target, target_thread};
  std::string const outside = "http://0.0.0.0:" + std::to_string(target_port) + "/hit";
  std::string const inside = "http://127.0.0.1:" + std::to_string(target_port) + "/hit";
  // The lambdas hold `outside` and `inside` by reference, so the strings must be declared before
  // the two redirectors and outlive them.
  Redirector away([&] { return outside; });
  Redirector home([&] { return inside; });
  auto url = [](Redirector const& r) { return "http://127.0.0.1:" + std::to_string(r.port()) + "/v1/models"; };

  shell::Answer const get =
      call("get_local_http", {{"url", url(away)}, {"headers", Json::object()}, {"timeoutSecs", 30}});
  EXPECT_EQ(get.error_message(), kNotLoopbackError);
  shell::Answer const post =
      call("post_local_http", {{"url", url(away)}, {"headers", Json::object()}, {"body", "{}"}, {"timeoutSecs", 30}});
  EXPECT_EQ(post.error_message(), kNotLoopbackError);
  Streamed const s = stream(stream_args(url(away), "hello"));
  EXPECT_EQ(s.answer.error_message(), kNotLoopbackError);
  EXPECT_TRUE(s.messages.empty());
  // Checked after all three commands, so a single followed redirect from any of them shows up. The
  // error text alone would not prove that nothing was sent.
  EXPECT_EQ(hits.load(), 0) << "a request followed a redirect away from loopback";

  // A redirect that stays on loopback is still followed.
  shell::Answer const followed =
      call("get_local_http", {{"url", url(home)}, {"headers", Json::object()}, {"timeoutSecs", 30}});
  ASSERT_FALSE(followed.is_error()) << followed.error_message();
  EXPECT_EQ(followed.json(), "reached");
  // Exactly one hit shows that the counter works, which gives the zero above its meaning.
  EXPECT_EQ(hits.load(), 1);
}

// A whole-body answer holds at most kMaxFetchBody bytes: a longer body is an error, not memory.
TEST_F(LocalHttpHost, AWholeBodyAnswerIsBounded) {
  httplib::Server big;
  // One byte over the limit is the smallest body that must be refused.
  std::size_t const size = kMaxFetchBody + 1;
  big.Get("/big", [&](httplib::Request const&, httplib::Response& res) {
    // The body is made in blocks of at most 1 MiB as the server asks for them, so it is never held
    // whole on the sending side.
    res.set_content_provider(size, "text/plain", [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      std::string const block(std::min<std::size_t>(length, 1 << 20), 'a');
      (void)offset;
      return sink.write(block.data(), block.size());
    });
  });
  int const port = big.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { big.listen_after_bind(); });
  wait_running(big);
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{big, serving};
  std::string const url = "http://127.0.0.1:" + std::to_string(port) + "/big";
  shell::Answer const get = call("get_local_http", {{"url", url}, {"headers", Json::object()}, {"timeoutSecs", 120}});
  ASSERT_TRUE(get.is_error());
  EXPECT_EQ(get.error_message(),
            "Body read failed: the answer is larger than the " + std::to_string(kMaxFetchBody) + " bytes it may hold");
}

TEST_F(LocalHttpHost, StallAfterTheFirstChunkHitsTheIdleTimeOut) {
  // Configured 600 s; the floor makes it 1800 s, which the fake clock passes at once.
  Streamed const s = stream(stream_args(m_server->url("/v1/chat/completions"), "stall-body", std::nullopt, 600),
                            [this](Json const& message) {
                              if (message.value("data", "") != "data: one\n\n") return;
                              // The clock may move only once the engine waits on it. An alarm set
                              // after the jump would count its 1800 s from the later time, and as
                              // nothing moves the clock again, the stream would sit through the
                              // real stall.
                              ASSERT_TRUE(m_clock.wait_for_waiters(1));
                              m_clock.advance(1800s);
                            });
  ASSERT_TRUE(s.answer.is_error());
  EXPECT_EQ(s.answer.error_message(), "[transport:idle_timeout] Stream error: no data received for 1800s");
  // The first piece stays delivered, and no closing message follows a time-out.
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0], (Json{{"data", "data: one\n\n"}}));
  EXPECT_EQ(m_http->in_flight(), 0u);
}

TEST_F(LocalHttpHost, NoHeadersWithinTheIdleTimeOut) {
  // No message arrives in this case, so the callback of stream() would never run; a separate
  // thread has to move the clock. It waits up to about 3 s for the transfer to begin.
  std::thread mover([this] {
    // The engine's alarm is set once the transfer is under way.
    for (int i = 0; i < 3000 && m_http->in_flight() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(m_clock.wait_for_waiters(1));
    // 3600 s is above the floor of 1800 s, so the configured value itself is the limit that must
    // be passed.
    m_clock.advance(3600s);
  });
  Streamed const s = stream(stream_args(m_server->url("/v1/chat/completions"), "stall-headers", std::nullopt, 3600));
  // Joined before the first ASSERT, which could otherwise return while the thread is still
  // joinable and end the program.
  mover.join();
  ASSERT_TRUE(s.answer.is_error());
  EXPECT_EQ(s.answer.error_message(), "[transport:idle_timeout] Request failed: no response headers within 3600s");
  EXPECT_TRUE(s.messages.empty());
}

TEST_F(LocalHttpHost, CancelMidStreamAndBeforeStart) {
  Streamed const mid =
      stream(stream_args(m_server->url("/v1/chat/completions"), "stall-body", "req-mid"), [this](Json const& message) {
        // The cancel is posted, not called, because this runs on the watcher thread while the
        // stream command is still being served. With the server stalled for 600 s, only the cancel
        // can end the stream quickly.
        if (message.value("data", "") == "data: one\n\n") cancel_from_elsewhere("req-mid");
      });
  ASSERT_TRUE(mid.answer.is_error());
  EXPECT_EQ(mid.answer.error_message(), "Request aborted");
  ASSERT_EQ(mid.messages.size(), 1u);
  EXPECT_TRUE(m_cancel_answered.load());
  EXPECT_EQ(m_http->in_flight(), 0u);
  // A cancelled stream must take its registry entry away, or a later stream under the same id
  // would be aborted at its start.
  EXPECT_EQ(m_http->cancel_entries_for_testing(), 0u);

  // A cancel that comes first stops the stream as soon as it starts.
  EXPECT_EQ(call("cancel_local_stream", {{"requestId", "req-early"}}).json(), nullptr);
  // With no stream under this id yet, the cancel leaves an entry behind for the stream to find.
  EXPECT_EQ(m_http->cancel_entries_for_testing(), 1u);
  Streamed const early = stream(stream_args(m_server->url("/v1/chat/completions"), "hello", "req-early"));
  ASSERT_TRUE(early.answer.is_error());
  EXPECT_EQ(early.answer.error_message(), "Request aborted");
  EXPECT_TRUE(early.messages.empty());
  EXPECT_EQ(m_http->cancel_entries_for_testing(), 0u);

  // The id is free again afterwards: a new stream under it runs to its end.
  Streamed const again = stream(stream_args(m_server->url("/v1/chat/completions"), "hello", "req-early"));
  ASSERT_FALSE(again.answer.is_error()) << again.answer.error_message();
  EXPECT_EQ(again.answer.json(), 200);

  // Unknown ids never fail.
  EXPECT_EQ(call("cancel_local_stream", {{"requestId", "never-started"}}).json(), nullptr);
}

TEST_F(LocalHttpHost, OneCachedStreamClientPerIdleTimeOut) {
  // 0, 600 and 1800 are all raised to or already at the floor of 1800 s, so the three streams
  // share one client. The 3600 s stream below needs a second one. The 204 rule is used because it
  // ends at once.
  for (std::uint64_t secs : {0u, 600u, 1800u}) {
    Streamed const s = stream(stream_args(m_server->url("/v1/chat/completions"), "status-204", std::nullopt, secs));
    ASSERT_FALSE(s.answer.is_error()) << s.answer.error_message();
  }
  EXPECT_EQ(m_http->cached_stream_clients_for_testing(), 1u);
  Streamed const longer = stream(stream_args(m_server->url("/v1/chat/completions"), "status-204", std::nullopt, 3600));
  ASSERT_FALSE(longer.answer.is_error()) << longer.answer.error_message();
  EXPECT_EQ(m_http->cached_stream_clients_for_testing(), 2u);
}

}  // namespace
}  // namespace qc::core_http
