// The running host over the headless IPC: real server, real HTTP client, real main loop.

#include "lib/host.h"

#include "lib/command_table.h"

#include "platform/headless/server.h"
#include "platform/known_folders/environment.h"
#include "platform/shell/call.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qc::lib {
namespace {

using namespace std::chrono_literals;

// Gives each test a whole host over a scratch folder, with the headless server in front and the
// main loop on a second thread, so that the test body can block on HTTP calls while the loop keeps
// running. The token is read from the host once and serves both the server and the calls.
struct HostFixture : ::testing::Test {
  // The process id keeps parallel test processes apart. Tests within one process reuse the path,
  // so it is emptied before and after each of them.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qc-host-" + std::to_string(::getpid()));
  // Declared before host because the settings hold a pointer to it, and members are destroyed in
  // reverse order.
  platform::FakeEnvironment env;
  std::unique_ptr<Host> host;
  std::unique_ptr<headless::Server> server;
  std::thread loop_thread;
  std::string token;

  // A failed assertion returns early and can leave host, server or loop_thread unset, which is why
  // TearDown tests each before using it.
  void SetUp() override {
    std::filesystem::remove_all(dir);
    env.set("QUORIX_CHAT_PROFILE_DIR", dir.string()).set("HOME", dir.string());
    HostOptions options;
    options.services.settings.environment = &env;
    options.adjust_logger = [](log::LoggerConfig& c) { c.stdout_output = false; };
    options.runtime = utils::Runtime::Options{2, 2};
    options.start_mcp_servers = false;
    auto created = Host::create(std::move(options));
    ASSERT_TRUE(created) << created.error();
    host = std::move(*created);
    token = host->app_state()->token();
    server = std::make_unique<headless::Server>(host->app(), host->streams(),
                                                headless::ServerOptions{0, token, {}, 16, {}, {}});
    ASSERT_TRUE(server->start());
    loop_thread = std::thread([this] { host->app().main_loop().run(); });
  }

  // Stops from the outside in: the server first, then the loop and its thread, then the run time.
  // The host may go only after the join, since the thread is running a loop the host owns, and the
  // folder goes last.
  void TearDown() override {
    if (server) server->stop();
    if (host) host->app().main_loop().quit();
    if (loop_thread.joinable()) loop_thread.join();
    if (host) host->shutdown();
    log::set_event_sink({});
    host.reset();
    std::filesystem::remove_all(dir);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(60, 0);
    return c;
  }

  // Posts one command and waits for the answer; the result is empty when the transport itself
  // failed. The command goes into the path as given, so callers encode special characters
  // themselves and may append a query. Headers is a multimap, so a test that brings its own
  // Authorization header must pass with_token as false, or both would be sent.
  httplib::Result call(std::string const& command, std::string const& body = "{}", httplib::Headers extra = {},
                       bool with_token = true, std::string const& type = "application/json") {
    httplib::Headers h = std::move(extra);
    if (with_token) h.emplace("Authorization", "Bearer " + token);
    return client().Post(("/__ipc/" + command).c_str(), h, body, type.c_str());
  }
};

TEST_F(HostFixture, StatesAreRegisteredInOrder) {
  auto const names = host->app().state().names();
  ASSERT_GE(names.size(), 3u);
  // Only the first three are compared, since further states may follow them; the size check above
  // keeps begin() + 3 in range.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"CoreModelRoot", "ChatExecState", "AppState"}));
  EXPECT_TRUE(host->app().windows().get("main")->is_visible()) << "setup showed the main window";
}

TEST_F(HostFixture, CommandsAnswerOverTheIpc) {
  auto t1 = call("app_token");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->status, 200);
  EXPECT_EQ(t1->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(shell::Json::parse(t1->body), token);
  auto t2 = call("app_token");
  EXPECT_EQ(t2->body, t1->body) << "the same token every time";
  EXPECT_EQ(token.size(), 32u);

  auto config = call("get_app_configurations");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  // SetUp emptied the folder, so these are the values of a first start, with the data folder
  // directly below the scratch folder.
  EXPECT_EQ(shell::Json::parse(config->body),
            (shell::Json{{"data_folder", (dir / "data").string()}, {"autostart_preference", "unmanaged"}}));

  auto folder = call("default_data_folder_path");
  EXPECT_EQ(shell::Json::parse(folder->body), (dir / "data").string());
}

TEST_F(HostFixture, TokenOriginAndWindowAreChecked) {
  struct Case {
    std::string_view name;
    httplib::Headers headers;
    bool token;
    int status;
  };
  std::string const own = server->origin();
  // The token column says whether call adds the right token, so the rows with a bad Authorization
  // header leave it false. The wrong token has 32 characters like a real one, so its length cannot
  // be what gets it refused. The other-port row differs from the server's own origin in the port
  // alone, which shows that the port counts.
  Case const cases[] = {
      {"no token", {}, false, 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(32, 'A')}}, false, 401},
      {"token as basic", {{"Authorization", "Basic " + token}}, false, 401},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true, 403},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, true, 403},
      {"own origin", {{"Origin", own}}, true, 200},
      {"no origin", {}, true, 200},
      {"unknown window", {{"X-Quorix-Window", "artifact"}}, true, 400},
      {"main window", {{"X-Quorix-Window", "main"}}, true, 200},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("app_token", "{}", c.headers, c.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(shell::Json::parse(r->body), token);
    } else {
      EXPECT_EQ(r->body.find(token), std::string::npos) << "a refusal never shows the token";
    }
  }
  // The event stream is a separate route, so it gets its own check. The token is right here, which
  // leaves the origin as the reason for the 403.
  httplib::Headers foreign{{"Origin", "http://evil.example"}, {"Authorization", "Bearer " + token}};
  auto events = client().Get("/__events?window=main", foreign);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
}

TEST_F(HostFixture, ErrorsAndArgumentsTravelAsJson) {
  // One letter short of get_app_configurations, so a match by prefix would show up here.
  auto unknown = call("get_app_configuration");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(shell::Json::parse(unknown->body), "command get_app_configuration not found");

  // A row whose subsystem has not bound its handler yet is not routed either.
  auto const& table = command_table();
  // Takes whichever row happens to be unbound; once every row has a handler, the block below is
  // skipped.
  auto row =
      std::find_if(table.begin(), table.end(), [&](auto const& c) { return !host->dispatcher().is_bound(c.name()); });
  if (row != table.end()) {
    std::string const name(row->name());
    auto unbound = call(name, "{}");
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->status, 400);
    EXPECT_EQ(shell::Json::parse(unbound->body), "command " + name + " not found")
        << "a row without a handler is not routed";
  }

  // The fault sits in the inner data_folder, a number, but the error names the top-level argument
  // and the command.
  auto bad = call("update_app_configuration", R"({"configuration":{"data_folder":5}})");
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("invalid args `configuration` for command `update_app_configuration`"), std::string::npos);

  auto raw = call("update_app_configuration", "\x01\x02", {}, true, "application/octet-stream");
  EXPECT_EQ(raw->status, 400);
  EXPECT_NE(raw->body.find("raw bytes"), std::string::npos);

  auto broken = call("app_token", "{nope");
  EXPECT_EQ(broken->status, 400);

  // Encoded plugin address, as the bridge sends it.
  auto listen = call("plugin%3Aevent%7Clisten", R"({"event":"x","handler":1})");
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->status, 200) << listen->body;
  auto refused = call("plugin%3Astore%7Cget", R"({})");
  EXPECT_EQ(refused->status, 400);

  // The bridge's calls ask for errors in the body: the same refusal, as a value of the error
  // type, so that the browser logs no failed load; a value stays a value.
  for (std::string const command : {"get_app_configuration", "plugin%3Astore%7Cget"}) {
    SCOPED_TRACE(command);
    auto quiet = call(command + "?" + std::string(shell::kErrorsInBodyFlag));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->status, 200);
    EXPECT_EQ(quiet->get_header_value("Content-Type"), shell::kErrorAnswerContentType);
    // Without the flag the same call answers 400, as checked above. The bodies must match, so the
    // flag changes the status and content type but not the message.
    auto loud = call(command);
    EXPECT_EQ(quiet->body, loud->body);
  }
  // With the flag a success and a refusal both answer 200, so the content type is what tells them
  // apart.
  auto value = call("app_token?" + std::string(shell::kErrorsInBodyFlag));
  EXPECT_EQ(value->status, 200);
  EXPECT_EQ(value->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(shell::Json::parse(value->body), token);
}

TEST_F(HostFixture, EventStreamCarriesEventsInOrder) {
  std::mutex m;
  std::condition_variable cv;
  std::string received;
  std::atomic<bool> stop{false};
  // Get blocks for as long as the callback returns true, hence a thread of its own. The callback
  // appends under the mutex because the test body searches the same string while it waits.
  std::thread reader([&] {
    httplib::Client c = client();
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    c.Get("/__events?window=main", h, [&](char const* data, std::size_t n) {
      std::lock_guard const lock(m);
      received.append(data, n);
      cv.notify_all();
      return !stop.load();
    });
  });

  auto listen = call("plugin%3Aevent%7Clisten", R"({"event":"mcp-update","handler":7})");
  ASSERT_EQ(listen->status, 200);
  // The answer to listen is the listener's id. The messages below carry this id, not the handler
  // number 7 that was sent.
  auto const listener = shell::Json::parse(listen->body).get<std::uint64_t>();
  for (int i = 0; i < 50; ++i) host->app().events().emit("mcp-update", i);
  {
    std::unique_lock lock(m);
    // The closing brace ends the number and relies on payload being the last key of the message.
    // Waiting for 49, the last of the fifty, is enough because the events are expected in order.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return received.find("\"payload\":49}") != std::string::npos; }));
  }
  // Must be set before the extra event: the callback looks at the flag only when data arrives, so
  // the other order could leave the reader waiting.
  stop = true;
  host->app().events().emit("mcp-update", 50);  // wakes the reader so it can stop
  server->stop();
  reader.join();

  std::vector<shell::Json> messages;
  std::size_t pos = 0;
  // Each message is a "data: " prefix of 6 characters, the JSON, and a blank line. With pos 0 and
  // end 80, substr(6, 74) cuts out just the JSON, and the search goes on from 80. The reader has
  // been joined, so no lock is needed.
  while ((pos = received.find("data: ", pos)) != std::string::npos) {
    auto const end = received.find("\n\n", pos);
    messages.push_back(shell::Json::parse(received.substr(pos + 6, end - pos - 6)));
    pos = end;
  }
  // At least 50 rather than exactly, since the event that woke the reader may have been appended
  // too.
  ASSERT_GE(messages.size(), 50u);
  // Message i must carry payload i, so a lost, doubled or swapped event fails, as would a foreign
  // event among the first fifty.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(messages[i], (shell::Json{{"kind", "event"}, {"event", "mcp-update"}, {"id", listener}, {"payload", i}}));
  }
}

}  // namespace
}  // namespace qc::lib
