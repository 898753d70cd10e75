// The local API server's commands, the providers and selection, the request inspector and the
// public API restore through the real dispatcher of a headless host, whose setup step launches
// the core installed in its resource folder (in test mode, so that it lists what it received).

#include "core/quorix_core/link.h"
#include "core/server/commands.h"
#include "core/server/remote_provider_commands.h"
#include "core/state/app_state.h"
#include "testing/core-contract/harness.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>

#include <mutex>

namespace qc::server {
namespace {

namespace fs = std::filesystem;
using core_contract::eventually;
using core_contract::json;

// Runs a headless host in a temporary folder for a test, with a real core process behind it. SetUp
// puts the core where the host launches it, records the host's events and waits until the core is
// ready. Tests then drive commands through the inherited call and check them from three sides: the
// answer, the recorded events, and the requests the core itself lists. TearDown shuts the core
// link down while the host still exists, then stops the host.
struct ServerHost : ::testing::Test, harness::TempHost {
  std::mutex events_mutex;
  // The listener appends here while a test may be reading, so tests go through events_named, which
  // locks and returns copies. A reference into the vector would dangle as soon as it grows.
  std::vector<std::pair<std::string, json>> events;  // guarded by events_mutex
  fs::path backend;
  fs::path models;

  // The environment comes before start, because a child process receives its environment at
  // launch. The link to the core is made in the options callback for the same reason: the setup
  // step needs it in place when it launches.
  void SetUp() override {
    // The launched core inherits this: its test routes list the requests it received.
    ::setenv("QUORIX_CORE_TEST_MODE", "1", 1);
    // An empty scenario leaves the variable unset. The virtual call picks up a derived fixture's
    // override here, which it would not do from a constructor.
    if (!scenario().empty()) ::setenv("QUORIX_CORE_SCENARIO", scenario().c_str(), 1);
    ASSERT_EQ(start("qc-server-host",
                    [this](lib::HostOptions& options) {
                      fs::path const core =
                          *options.services.resource_folder / "resources" / "bin" / "quorix-chat-app-core";
                      fs::create_directories(core.parent_path());
                      // create_symlink throws when the name is already taken, so the temporary
                      // folder has to be fresh for the fixture.
                      fs::create_symlink(core_contract::core_binary(), core);
                    }),
              "");
    host->app().events().listen_host("", [this](std::string_view name, auto, shell::Json const& payload) {
      std::lock_guard lock(events_mutex);
      // The round trip through text converts the shell's JSON to the test's type, which sorts
      // object keys. Dumps of events compared below are therefore alphabetical, whatever order the
      // payload had.
      events.emplace_back(std::string(name), json::parse(payload.dump()));
    });
    backend = core_contract::install_backend(tmp / "backends");
    models = tmp / "models";
    fs::create_directories(models);
    // Port and token come from files of the running core, so core() must not be used before this
    // wait succeeds. A file that does not exist yet gives an empty state, and the polling goes on.
    ASSERT_TRUE(eventually([&] { return lock_file().value("state", "") == "ready"; }));
  }
  void TearDown() override {
    // googletest runs TearDown even after a failed assertion in SetUp, so the host can be null and
    // the link may not be registered.
    if (host)
      if (auto link = host->app().state().try_get<quorix_core::CoreLinkState>()) shutdown_core_link(*link);
    stop();
    ::unsetenv("QUORIX_CORE_TEST_MODE");
    ::unsetenv("QUORIX_CORE_SCENARIO");
  }
  // The core's misbehaviour, when a test wants one.
  virtual std::string scenario() const { return {}; }

  fs::path data_folder() const { return tmp / "profile" / "data"; }
  json lock_file() const {
    fs::path const p = data_folder() / "quorix-core" / "instance.lock";
    if (!fs::exists(p)) return json::object();
    // With exceptions off, a half-written file parses to a discarded value, which is not an object
    // and becomes {}. That lets a poll read the file while the core is still writing it.
    auto parsed = json::parse(core_contract::read_text(p), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
  }
  // A control request straight to the running core, with its token.
  core_contract::Answer core(std::string const& method, std::string const& path) const {
    // Token and port are read again at each call, so after a relaunch the request goes to the new
    // process. Trailing newlines and blanks are cut, since they would otherwise end up inside the
    // Authorization header.
    std::string token = core_contract::read_text(data_folder() / "quorix-core" / "control-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    return core_contract::http(lock_file()["control_port"].get<int>(), method, "/quorix/v1" + path, std::nullopt,
                               {{"Authorization", "Bearer " + token}});
  }
  // What the running core received on its server, provider and inspector routes, as
  // {method, target, body}; GET /server only when `reads`.
  json server_requests(bool reads = true, bool inspector = false) const {
    json out = json::array();
    for (json const& e : core("GET", "/test/requests").json_body) {
      std::string const target = e["target"];
      // Cuts the common prefix, so "/quorix/v1/server/start" is compared as "/server/start". A
      // target shorter than the prefix would make substr throw.
      std::string const route = target.substr(std::string("/quorix/v1").size());
      // "/server/inspector" also starts with "/server", so it is excluded first and let in again
      // by the flag. The host sends to that route without a command having been called, which
      // would disturb the exact lists other tests compare.
      bool const wanted = route.starts_with("/cloud/") ||
                          (route.starts_with("/server") && route != "/server/inspector") ||
                          (inspector && route == "/server/inspector");
      // The target alone decides what counts as a read; start, stop and selection have longer
      // targets and stay in the list.
      if (!wanted || (!reads && route == "/server")) continue;
      out.push_back(json{{"method", e["method"]}, {"target", route}, {"body", e["body"]}});
    }
    return out;
  }
  std::vector<json> events_named(std::string const& name) {
    std::lock_guard lock(events_mutex);
    // Copies are returned in order of arrival, so at(0) is the first event of that name and back()
    // the latest, and assertions can run without the lock.
    std::vector<json> out;
    for (auto const& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  std::shared_ptr<state::AppState> app_state() { return host->app().state().try_get<state::AppState>(); }
  // Holds a value after a successful start and is empty again after a stop.
  std::optional<PublicServerEndpoint> endpoint() {
    return app_state()->member<PublicServerEndpointMember>()->endpoint.get();
  }

  // The prefix has blanks and a trailing slash on purpose: tests can then tell the value as asked,
  // " v1/ ", from the normalised "/v1". Port 0 lets the system choose a free port.
  static shell::Json config(int port) {
    return shell::Json{{"host", "127.0.0.1"},
                       {"port", port},
                       {"prefix", " v1/ "},
                       {"api_key", "sk-test"},
                       {"trusted_hosts", shell::Json::array()},
                       {"proxy_timeout", 60}};
  }
  // Creates the model file first, then loads it through the host's general call command rather
  // than core(), so the request takes the application's own route. The id goes into the path
  // unescaped, so it must not contain reserved characters.
  shell::Answer load(std::string const& id) {
    fs::path const model = core_contract::make_model(models, id + ".gguf");
    return call("quorix_core_call",
                {{"method", "POST"},
                 {"path", "/models/" + id + "/load"},
                 {"body", {{"model_path", model.string()}, {"backend_path", backend.string()}, {"ctx_size", 2048}}}});
  }
};

// One run in a fixed order: inspector on, model loaded, server started, two requests, log read and
// cleared, server stopped. The counts below (one state event, two records) run from the beginning,
// so an extra start or request in between changes them.
TEST_F(ServerHost, StartBindsTheFallbackPortAndARequestReachesTheSessionAndTheInspector) {
  ASSERT_FALSE(call("set_api_inspector_enabled", {{"enabled", true}}).is_error());
  // The command's answer does not show that the core has the new value yet, so the core's own
  // snapshot is polled before a request is made.
  ASSERT_TRUE(eventually([&] { return core("GET", "/snapshot").json_body["inspector"]["enabled"] == true; }));
  shell::Answer loaded = load("m1");
  ASSERT_FALSE(loaded.is_error()) << loaded.json().dump();

  // Taken, so that the core must fall back.
  core_contract::BusyPort const taken;
  // With port 0 the start would simply pick a free port, and the fallback check would pass without
  // a conflict.
  ASSERT_NE(taken.port(), 0);
  shell::Answer started = call("start_server", {{"config", config(taken.port())}});
  ASSERT_FALSE(started.is_error()) << started.json().dump();
  int const port = started.json().get<int>();
  EXPECT_NE(port, taken.port());
  EXPECT_GT(port, 0);

  // The state file reports what is in effect: the bound port, the normalised prefix, and the
  // process id of the core rather than of the host.
  json const state = json::parse(core_contract::read_text(data_folder() / "local-api-server.json"));
  EXPECT_EQ(state["running"], true);
  EXPECT_EQ(state["port"], port);
  EXPECT_EQ(state["prefix"], "/v1");
  EXPECT_EQ(state["requires_api_key"], true);
  EXPECT_EQ(state["pid"], lock_file()["pid"]);
  EXPECT_EQ(endpoint(), (PublicServerEndpoint{"127.0.0.1", "/v1", "sk-test", static_cast<std::uint16_t>(port)}));
  // The remembered configuration keeps the request as it was made, with the busy port and the raw
  // prefix, while the endpoint above holds the bound port and "/v1". A restore repeats the
  // request, so the two must not be mixed up.
  auto const last = app_state()->member<LastStartConfigMember>()->config.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->port, taken.port()) << "the port asked for";
  EXPECT_EQ(last->prefix, " v1/ ");
  auto const changed = events_named("quorix-core://server-state-changed");
  // A start by command emits one event, with a null generation. A number there marks a restore
  // after a relaunch, which the test with the killed core relies on.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].dump(),
            json::parse(R"({"generation":null,"owner":"core","port":)" + std::to_string(port) + R"(,"running":true})")
                .dump());
  EXPECT_EQ(call("get_server_status").json(), true);

  // A streamed chat completion through the local API server reaches the model session.
  json const chat{
      {"model", "m1"}, {"stream", true}, {"messages", json::array({{{"role", "user"}, {"content", "hi there"}}})}};
  auto const reply =
      core_contract::http(port, "POST", "/v1/chat/completions", chat, {{"Authorization", "Bearer sk-test"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The wrong key is refused with 401, but the inspector still records the request, which is why
  // two finished events and two records are expected.
  EXPECT_EQ(core_contract::http(port, "POST", "/v1/chat/completions", chat, {{"Authorization", "Bearer no"}}).status,
            401);

  // Inspector events reach the host separately from the HTTP replies, so both finishes are awaited
  // before at(0) is read and the log is counted.
  ASSERT_TRUE(eventually([&] { return events_named("api-inspector://request-finished").size() >= 2; }));
  auto const first_started = events_named("api-inspector://request-started").at(0);
  auto const first_finished = events_named("api-inspector://request-finished").at(0);
  EXPECT_EQ(first_started["endpoint"], "chat/completions");
  EXPECT_EQ(first_started["model_id"], "m1");
  EXPECT_EQ(first_started["stream"], true);
  EXPECT_EQ(first_started["prompt_preview"], "hi there");
  // Started, progress and finished events of one request belong together by id; the sequence
  // number is the same at both ends.
  EXPECT_EQ(first_finished["id"], first_started["id"]);
  EXPECT_EQ(first_finished["seq"], first_started["seq"]);
  EXPECT_EQ(first_finished["status"], 200);
  auto const progress = events_named("api-inspector://request-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0]["id"], first_started["id"]);

  shell::Answer log = call("get_api_request_log");
  ASSERT_FALSE(log.is_error());
  EXPECT_EQ(log.json()["enabled"], true);
  EXPECT_EQ(log.json()["in_flight"], 0);
  ASSERT_EQ(log.json()["records"].size(), 2u);
  shell::Json const& record = log.json()["records"][0];
  EXPECT_EQ(record["id"], first_started["id"]);
  EXPECT_EQ(record["done"], true);
  EXPECT_EQ(record["status"], 200);
  EXPECT_FALSE(record["reply_preview"].is_null());
  // Records run from oldest to newest, so index 1 is the refused request.
  EXPECT_EQ(log.json()["records"][1]["status"], 401);
  ASSERT_FALSE(call("clear_api_request_log").is_error());
  EXPECT_TRUE(call("get_api_request_log").json()["records"].empty());

  // Stopping: null, the event, and the state file says so.
  shell::Answer stopped = call("stop_server");
  ASSERT_FALSE(stopped.is_error()) << stopped.json().dump();
  EXPECT_TRUE(stopped.json().is_null());
  EXPECT_EQ(events_named("quorix-core://server-state-changed").back().dump(),
            R"({"generation":null,"owner":"core","port":null,"running":false})");
  EXPECT_EQ(call("get_server_status").json(), false);
  // After a stop the file stays in place and says running is false, so a reader must check that
  // member and not just whether the file exists.
  EXPECT_EQ(json::parse(core_contract::read_text(data_folder() / "local-api-server.json"))["running"], false);
  EXPECT_FALSE(endpoint());
}

// First the commands send their own requests, then the start repeats what is still remembered.
// "b+c" is registered and removed again, so it must be missing from the repeated part.
TEST_F(ServerHost, ProvidersAndTheSelectionReachTheCoreAndAreSentAgainAtTheStart) {
  shell::Json const first =
      shell::Json::parse(R"({"provider":"my provider","api_key":"k1","base_url":"https://a.example/v1",
      "custom_headers":[{"header":"X-A","value":"1"}],"models":["m-a"],"media":{"image_api":{"kind":"x"}}})");
  ASSERT_TRUE(call("register_provider_config", {{"request", first}}).json().is_null());
  ASSERT_TRUE(call("register_provider_config",
                   {{"request", {{"provider", "b+c"}, {"custom_headers", shell::Json::array()}, {"models", {"m-b"}}}}})
                  .json()
                  .is_null());
  ASSERT_TRUE(call("unregister_provider_config", {{"provider", "b+c"}}).json().is_null());
  // Removing an unknown provider is no error: the DELETE still goes to the core and the answer is
  // null.
  ASSERT_TRUE(call("unregister_provider_config", {{"provider", "never/registered"}}).json().is_null());
  ASSERT_TRUE(call("set_server_model_selection",
                   {{"models", shell::Json::array({{{"model", "m-a"}, {"provider", "my provider"}}})}})
                  .json()
                  .is_null());
  // An unreadable argument is refused before anything is sent.
  shell::Answer bad =
      call("register_provider_config", {{"request", {{"provider", "x"}, {"models", shell::Json::array()}}}});
  ASSERT_TRUE(bad.is_error());
  EXPECT_NE(bad.error_message().find("missing field `custom_headers`"), std::string::npos) << bad.error_message();

  // The configuration is given as an array of six values here. Its key is empty, so the model list
  // below can be fetched without an Authorization header.
  shell::Answer started =
      call("start_server", {{"config", shell::Json::array({"127.0.0.1", 0, "/v1", "", shell::Json::array(), 5})}});
  ASSERT_FALSE(started.is_error()) << started.json().dump();

  // The order of entries matters, the order of keys within a body does not. The start reads
  // /server twice, then sends the provider and the selection, and posts the start last, so that
  // the core knows both before the server opens. The refused provider "x" has no entry.
  json const golden = json::parse(R"([
    {"method":"PUT","target":"/cloud/providers/my%20provider","body":{"api_key":"k1","base_url":"https://a.example/v1",
      "custom_headers":[{"header":"X-A","value":"1"}],"media":{"image_api":{"kind":"x"}},"models":["m-a"]}},
    {"method":"PUT","target":"/cloud/providers/b%2Bc","body":{"api_key":null,"base_url":null,"custom_headers":[],"models":["m-b"]}},
    {"method":"DELETE","target":"/cloud/providers/b%2Bc","body":null},
    {"method":"DELETE","target":"/cloud/providers/never%2Fregistered","body":null},
    {"method":"PUT","target":"/server/selection","body":{"models":[{"model":"m-a","provider":"my provider"}]}},
    {"method":"GET","target":"/server","body":null},
    {"method":"GET","target":"/server","body":null},
    {"method":"PUT","target":"/cloud/providers/my%20provider","body":{"api_key":"k1","base_url":"https://a.example/v1",
      "custom_headers":[{"header":"X-A","value":"1"}],"media":{"image_api":{"kind":"x"}},"models":["m-a"]}},
    {"method":"PUT","target":"/server/selection","body":{"models":[{"model":"m-a","provider":"my provider"}]}},
    {"method":"POST","target":"/server/start","body":{"api_key":"","fallback_port":true,"host":"127.0.0.1","port":0,
      "prefix":"/v1","proxy_timeout_secs":5,"state_file":true,"trusted_hosts":[]}}
  ])");
  EXPECT_EQ(server_requests(), golden) << server_requests().dump(1);

  // The core serves the remembered provider's models and the selection it was given.
  int const port = started.json().get<int>();
  auto const listed = core_contract::http(port, "GET", "/v1/models", std::nullopt);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // One model is listed: "m-a" is selected, and "m-b" went away with its provider.
  ASSERT_EQ(listed.json_body["data"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.json_body["data"][0]["id"], "m-a");

  // Starting again while it runs sends no start.
  EXPECT_EQ(call("start_server", {{"config", config(1)}}).json(), port);
  // Reads are left out because the second call may still ask for the status; what counts is that
  // the core got one start.
  json const after = server_requests(false);
  EXPECT_EQ(after.back()["target"], "/server/start");
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](json const& e) { return e["target"] == "/server/start"; }), 1);
}

// An unescaped ".." would turn "/cloud/providers/.." into "/cloud". The targets are compared as
// the core received them, so the check covers the HTTP client as well as the path building.
TEST_F(ServerHost, ADotProviderIdStaysOneSegmentOfItsOwnPath) {
  for (char const* id : {".", ".."}) {
    shell::Answer const a =
        call("register_provider_config",
             {{"request", {{"provider", id}, {"custom_headers", shell::Json::array()}, {"models", {"m"}}}}});
    ASSERT_FALSE(a.is_error()) << id << ": " << a.error_message();
  }
  ASSERT_FALSE(call("unregister_provider_config", {{"provider", "."}}).is_error());
  json targets = json::array();
  for (json const& e : server_requests())
    targets.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
  EXPECT_EQ(targets, json::parse(R"(["PUT /cloud/providers/%2E", "PUT /cloud/providers/%2E%2E",
                                     "DELETE /cloud/providers/%2E"])"));
}

// Registers a provider, a selection and a running server, kills the core, and expects the host to
// launch a new one and bring the three back unasked.
TEST_F(ServerHost, AKilledCoreIsRelaunchedAndItsPublicServerRestoredInTheNewGeneration) {
  ASSERT_TRUE(call("register_provider_config",
                   {{"request", {{"provider", "p1"}, {"custom_headers", shell::Json::array()}, {"models", {"r1"}}}}})
                  .json()
                  .is_null());
  ASSERT_TRUE(
      call("set_server_model_selection", {{"models", shell::Json::array({{{"model", "r1"}, {"provider", "p1"}}})}})
          .json()
          .is_null());
  shell::Answer started = call("start_server", {{"config", config(0)}});
  ASSERT_FALSE(started.is_error()) << started.json().dump();
  auto link = host->app().state().try_get<quorix_core::CoreLinkState>();
  // Kept across the kill, so that the old process id and generation can be compared with those of
  // the new core.
  quorix_core::AttachmentRef const before = quorix_core::lock_core_supervisor(link->supervisor());
  ASSERT_TRUE(before);
  // Has to be read before the kill, because the new process lists just the requests it received
  // itself.
  json const first_start = server_requests(false).back();
  ASSERT_EQ(first_start["target"], "/server/start");

  // SIGKILL cannot be caught, so the core gets no chance to stop its server or update its files.
  ASSERT_EQ(::kill(static_cast<pid_t>(before->pid), SIGKILL), 0);
  // The earlier start left an event with a null generation, so waiting for a number is what tells
  // the restore from it. The longer limit leaves time for the relaunch.
  ASSERT_TRUE(eventually(
      [&] {
        auto const changed = events_named("quorix-core://server-state-changed");
        return !changed.empty() && !changed.back()["generation"].is_null();
      },
      std::chrono::seconds(60)));
  json const restored = events_named("quorix-core://server-state-changed").back();
  quorix_core::AttachmentRef const after = quorix_core::lock_core_supervisor(link->supervisor());
  ASSERT_TRUE(after);
  EXPECT_GT(after->generation, before->generation);
  EXPECT_NE(after->pid, before->pid);
  EXPECT_EQ(restored["running"], true);
  EXPECT_EQ(restored["generation"], after->generation);
  // Port 0 is asked for again, so the new server may be on another port; the event, the endpoint
  // and the state file must agree on it.
  int const port = restored["port"].get<int>();
  EXPECT_EQ(endpoint(), (PublicServerEndpoint{"127.0.0.1", "/v1", "sk-test", static_cast<std::uint16_t>(port)}));
  EXPECT_EQ(link->restored_generation.load(), after->generation);

  // The new core got the provider, the selection and the same start body.
  json const sent = server_requests(false);
  // The order is provider, selection, start, as in a start by command. The last entry is the body
  // sent to the old core, so it must be repeated unchanged.
  json const golden = json::array(
      {{{"method", "PUT"},
        {"target", "/cloud/providers/p1"},
        {"body", {{"api_key", nullptr}, {"base_url", nullptr}, {"custom_headers", json::array()}, {"models", {"r1"}}}}},
       {{"method", "PUT"},
        {"target", "/server/selection"},
        {"body", {{"models", {{{"model", "r1"}, {"provider", "p1"}}}}}}},
       first_start});
  EXPECT_EQ(sent, golden) << sent.dump(1);
  json const state = json::parse(core_contract::read_text(data_folder() / "local-api-server.json"));
  EXPECT_EQ(state["pid"], after->pid);
  EXPECT_EQ(state["port"], port);

  // The same generation again, or an older one, starts nothing.
  ServerContext const ctx{link, app_state()};
  // The link already records this generation as restored, so an equal or smaller number must
  // return before sending. Otherwise the list would show a second start.
  restore_public_api(ctx, after->generation);
  restore_public_api(ctx, before->generation);
  EXPECT_EQ(server_requests(false), golden);
}

TEST_F(ServerHost, TheInspectorSwitchReachesTheCoreForEveryToggle) {
  // The first snapshot told the core the switch was off; no server request went out, since the
  // server was never started.
  ASSERT_TRUE(eventually([&] { return server_requests(true, true).size() >= 1; }));
  // Status reads are included here, so a list of one entry also shows that the host did not ask
  // for the server state by itself.
  json const initial = server_requests(true, true);
  ASSERT_EQ(initial.size(), 1u) << initial.dump();
  EXPECT_EQ(initial[0]["body"], json({{"enabled", false}}));

  // The switch counts watchers: on gives 1, on again gives 2, off gives 1. The inspector is thus
  // still enabled after the third call, and the core is told true three times.
  for (bool enabled : {true, true, false})
    ASSERT_TRUE(call("set_api_inspector_enabled", {{"enabled", enabled}}).json().is_null());
  ASSERT_TRUE(eventually([&] { return server_requests(true, true).size() >= 4; }));
  json const pushed = server_requests(true, true);
  // One initial push plus three toggles makes four; a toggle is sent even when the resulting value
  // is the same as before.
  ASSERT_EQ(pushed.size(), 4u) << pushed.dump();
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(pushed[i]["method"], "PUT");
    EXPECT_EQ(pushed[i]["body"], json({{"enabled", true}}));
  }
  EXPECT_EQ(call("get_api_request_log").json()["enabled"], true);
  EXPECT_EQ(core("GET", "/snapshot").json_body["inspector"]["enabled"], true);

  // Shut down: the watchers change, nothing is sent.
  auto link = host->app().state().try_get<quorix_core::CoreLinkState>();
  // TearDown shuts the same link down a second time, so the shutdown has to bear being repeated.
  shutdown_core_link(*link);
  // The last watcher leaves, from 1 to 0, so the log reports disabled although no core is there to
  // be told.
  ASSERT_TRUE(call("set_api_inspector_enabled", {{"enabled", false}}).json().is_null());
  EXPECT_EQ(call("get_api_request_log").json()["enabled"], false);
  shell::Answer status = call("get_server_status");
  ASSERT_TRUE(status.is_error());
  EXPECT_EQ(status.json(), "The Quorix Chat core is not running.");
  shell::Answer provider = call(
      "register_provider_config",
      {{"request", {{"provider", "p"}, {"custom_headers", shell::Json::array()}, {"models", shell::Json::array()}}}});
  EXPECT_EQ(provider.json(), "The Quorix Chat core serves the API but is not running.");
  // A selection is remembered in the host and can wait for the next start, so it succeeds where
  // registering a provider is an error.
  EXPECT_TRUE(call("set_server_model_selection", {{"models", shell::Json::array()}}).json().is_null());
}

// Makes the core refuse a fixed number of times. The first provider PUT fails and later ones pass;
// the selection fails twice, once for the command and once when the start repeats it. The start
// itself is answered without a port.
struct RefusingHost : ServerHost {
  std::string scenario() const override {
    return R"({"server_start_answer": "no_port", "routes": [
      {"method": "PUT", "path": "/cloud/providers/*", "status": 409, "times": 1,
       "body": "{\"error\": {\"code\": \"REFUSED\", \"message\": \"no thanks\"}}"},
      {"method": "PUT", "path": "/server/selection", "status": 500, "times": 2, "body": "{}"}]})";
  }
};

TEST_F(RefusingHost, RefusalsAreAnsweredWithTheCoresMessageAndAStartWithoutAPortIsRolledBack) {
  shell::Json const request{{"provider", "p"}, {"custom_headers", shell::Json::array()}, {"models", {"m"}}};
  EXPECT_EQ(call("register_provider_config", {{"request", request}}).json(), "no thanks");
  // A provider is remembered after the core accepted it. If a refused one were kept, the next
  // start would send it again.
  EXPECT_TRUE(app_state()->member<RegisteredProvidersMember>()->providers.get().empty()) << "not remembered";
  // The refusal was set for one time, so the same request now passes and the provider is
  // remembered.
  EXPECT_TRUE(call("register_provider_config", {{"request", request}}).json().is_null());
  // A refused selection is still remembered, and sent again at the start (where a refusal only warns).
  EXPECT_EQ(call("set_server_model_selection", {{"models", shell::Json::array({{{"model", "m"}, {"provider", "p"}}})}})
                .json(),
            "The core answered 500 Internal Server Error.");
  EXPECT_EQ(app_state()->member<ServedModelsMember>()->models.get().size(), 1u);

  shell::Answer started = call("start_server", {{"config", config(0)}});
  ASSERT_TRUE(started.is_error());
  EXPECT_EQ(started.json(), "the core did not report the port it bound");
  std::vector<std::string> targets;
  for (json const& e : server_requests())
    targets.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
  // The first two entries are the refused and the accepted registration. After the start answer
  // without a port, the host reads /server once more and then posts a stop, so no server is left
  // running that it cannot name.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"PUT /cloud/providers/p", "PUT /cloud/providers/p", "PUT /server/selection",
                                      "GET /server", "GET /server", "PUT /cloud/providers/p", "PUT /server/selection",
                                      "POST /server/start", "GET /server", "POST /server/stop"}));
  EXPECT_EQ(call("get_server_status").json(), false);
}

}  // namespace
}  // namespace qc::server
