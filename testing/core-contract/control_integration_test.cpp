// The core's control API from outside: files, token, routes, registrations, the event stream
// and shutdown.

#include "testing/core-contract/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>

namespace qc::core_contract {
namespace {

// Gives each test its own temporary folder. Cores started within one test share the same data
// folder, which the restart and second-core tests rely on. A core held in a test's local variable
// is destroyed before m_tmp, so the folder outlives it.
class CoreControlTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return m_tmp.path() / "data"; }

  std::unique_ptr<Core> start(CoreOptions options = {}) {
    auto core = std::make_unique<Core>(data(), std::move(options));
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one. A core that did not become ready is therefore still returned, with its
    // stderr in the failure message.
    EXPECT_TRUE(core->wait_ready()) << read_text(core->stderr_path());
    return core;
  }

  TempDir m_tmp;
};

// Checks what a host can learn from the lock file alone, then the permissions of the folder and
// token beside it.
TEST_F(CoreControlTest, WritesLockAndTokenWithItsIdentity) {
  auto core = start();
  json const& lock = core->lock();
  EXPECT_EQ(lock["owner_scope"], "app");
  EXPECT_EQ(lock["pid"], core->process().pid());
  EXPECT_EQ(lock["protocol"], 2);
  EXPECT_EQ(lock["version"], "0.21.2");
  EXPECT_EQ(lock["control_host"], "127.0.0.1");
  EXPECT_GT(lock["control_port"].get<int>(), 0);
  EXPECT_EQ(lock["state"], "ready");
  EXPECT_FALSE(lock.contains("owner_started_at"));
  // "linux:" + hundredths of a second since boot, which is what the host divides by 100.
  long const hz = sysconf(_SC_CLK_TCK);
  std::uint64_t const ticks = start_ticks(core->process().pid());
  // Converts clock ticks to hundredths of a second, multiplying first to keep the fraction: 5100
  // ticks at 250 per second give 2040, whereas dividing first would give 2000.
  EXPECT_EQ(lock["process_start_id"], "linux:" + std::to_string(ticks * 100 / static_cast<std::uint64_t>(hz)));
  // This is the form of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(core->instance_id(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // Modes 0700 and 0600 leave the folder and the token to the owning user, with no access for
  // group or others.
  EXPECT_EQ(file_mode(core->core_folder()), 0700u);
  EXPECT_EQ(file_mode(core->core_folder() / "control-token"), 0600u);
  EXPECT_TRUE(std::regex_match(core->token(), std::regex("[0-9a-f]{64}")));
}

// Tries each of the five header sets on each of the nine routes. The unknown route /no/such must
// answer 401 as well, not 404, so the token is checked before the route is looked up.
TEST_F(CoreControlTest, RefusesEveryRouteWithoutItsToken) {
  auto core = start();
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
  };
  // Most cases are close to a valid header: a token of the right length, the right token without
  // its scheme or under another one, and the right token with one more character, which a
  // comparison of prefixes would let through.
  std::vector<Case> const cases{
      {"no header", {}},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}},
      {"token without Bearer", {{"Authorization", core->token()}}},
      {"token with a suffix", {{"Authorization", "Bearer " + core->token() + "x"}}},
      {"basic scheme", {{"Authorization", "Basic " + core->token()}}},
  };
  std::vector<std::pair<std::string, std::string>> const routes{
      {"GET", "/health"},  {"GET", "/snapshot"},          {"POST", "/clients"},
      {"GET", "/events"},  {"POST", "/shutdown"},         {"POST", "/server/start"},
      {"GET", "/no/such"}, {"PUT", "/cloud/providers/x"}, {"POST", "/models/m/load"}};
  for (auto const& c : cases) {
    for (auto const& [method, path] : routes) {
      SCOPED_TRACE(c.name + ": " + method + " " + path);
      Answer const a = core->call_with(c.headers, method, path, json::object());
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.code(), "UNAUTHORIZED");
    }
  }
  // Nothing of that shut the core down or changed its lock.
  EXPECT_TRUE(core->process().running());
  EXPECT_EQ(core->call("GET", "/health").status, 200);
}

// The pid and instance id in the answer have to equal those in the lock, so a client that took the
// port from the lock can tell that it reached the process the lock describes.
TEST_F(CoreControlTest, HealthMatchesTheLock) {
  auto core = start();
  Answer const a = core->call("GET", "/health");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json_body["ok"], true);
  EXPECT_EQ(a.json_body["owner_scope"], "app");
  EXPECT_EQ(a.json_body["pid"], core->lock()["pid"]);
  EXPECT_EQ(a.json_body["version"], "0.21.2");
  EXPECT_EQ(a.json_body["instance_id"], core->instance_id());
  EXPECT_EQ(a.json_body["protocol"], 2);
}

// The counterpart of the token test: with a valid token, a path without a handler gives 404 and a
// structured error whose message is text. The list mixes methods and includes the bare root path.
TEST_F(CoreControlTest, RoutesWithoutMeaningAnswerRouteNotFound) {
  auto core = start();
  std::vector<std::pair<std::string, std::string>> const routes{{"GET", "/diffusion/status"},
                                                                {"POST", "/embedding/load"},
                                                                {"GET", "/hardware/info"},
                                                                {"POST", "/remote-access/start"},
                                                                {"GET", "/media/catalog"},
                                                                {"DELETE", "/engines/x/builds/a/b"},
                                                                {"PATCH", "/diffusion/gallery/1/flags"},
                                                                {"GET", "/"}};
  for (auto const& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    Answer const a = core->call(method, path, json::object());
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.code(), "ROUTE_NOT_FOUND");
    EXPECT_TRUE(a.json_body["error"]["message"].is_string());
  }
}

// Follows one registration from its creation to its removal, then tries malformed bodies. The
// registration answer already carries a snapshot, whose cursor is the instance id, a colon and a
// number.
TEST_F(CoreControlTest, RegistersClientsAndTakesHeartbeatsUntilDetached) {
  auto core = start();
  Answer const reg = core->call("POST", "/clients", json{{"name", "quorix-chat-app"}, {"pid", 4242}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string const id = reg.json_body["client"]["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_GE(reg.json_body["heartbeat_interval_ms"].get<std::uint64_t>(), 1000u);
  json const& snapshot = reg.json_body["snapshot"];
  EXPECT_EQ(snapshot["instance_id"], core->instance_id());
  EXPECT_EQ(snapshot["sessions"], json::array());
  EXPECT_TRUE(std::regex_match(snapshot["cursor"].get<std::string>(), std::regex(core->instance_id() + ":[0-9]+")));

  // The same name and pid give a new id, so registrations are told apart by id alone and one
  // process can hold several.
  Answer const second = core->call("POST", "/clients", json{{"name", "quorix-chat-app"}, {"pid", 4242}});
  EXPECT_NE(second.json_body["client"]["id"], id);

  EXPECT_EQ(core->call("POST", "/clients/" + id + "/heartbeat", json::object()).status, 200);
  EXPECT_EQ(core->call("DELETE", "/clients/" + id).status, 200);
  // After the delete, the two routes answer with different codes for the same missing client: a
  // heartbeat gets CORE_NOT_RUNNING, a second delete gets CLIENT_NOT_FOUND.
  Answer const after = core->call("POST", "/clients/" + id + "/heartbeat", json::object());
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.code(), "CORE_NOT_RUNNING");
  EXPECT_EQ(core->call("DELETE", "/clients/" + id).code(), "CLIENT_NOT_FOUND");

  struct Bad {
    std::string name;
    json body;
  };
  // All of these have to be refused as INVALID_ARGUMENT, including a body that is valid JSON but
  // an array.
  for (auto const& b : std::vector<Bad>{{"no name", json{{"pid", 1}}},
                                        {"negative pid", json{{"name", "x"}, {"pid", -1}}},
                                        {"name not text", json{{"name", 5}}},
                                        {"not an object", json::array()}}) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(core->call("POST", "/clients", b.body).code(), "INVALID_ARGUMENT");
  }
}

TEST_F(CoreControlTest, SilentRegistrationsExpire) {
  // Shortens the expiry to 3 s to keep the test quick. The 5 s of silence further down leaves 2 s
  // of margin for a slow machine.
  auto core = start(with_scenario(R"({"client_expiry_ms": 3000})"));
  Answer const reg = core->call("POST", "/clients", json{{"name", "quorix-chat-app"}, {"pid", 1}});
  std::string const id = reg.json_body["client"]["id"];
  // Keeps living while heartbeats come more often than the expiry...
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(core->call("POST", "/clients/" + id + "/heartbeat", json::object()).status, 200);
  }
  // ...and is gone once they stop for longer than it.
  std::this_thread::sleep_for(5s);
  Answer const late = core->call("POST", "/clients/" + id + "/heartbeat", json::object());
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.code(), "CORE_NOT_RUNNING");
  // The expired client no longer holds the core up.
  EXPECT_EQ(core->call("POST", "/shutdown", json::object()).status, 200);
}

// With this scenario registering still works, but the first heartbeat gets the same 404 and code
// as after a real expiry, with no waiting.
TEST_F(CoreControlTest, ExpireClientsScenarioRefusesEveryHeartbeat) {
  auto core = start(with_scenario(R"({"expire_clients": true})"));
  Answer const reg = core->call("POST", "/clients", json{{"name", "quorix-chat-app"}, {"pid", 1}});
  Answer const hb =
      core->call("POST", "/clients/" + reg.json_body["client"]["id"].get<std::string>() + "/heartbeat", json::object());
  EXPECT_EQ(hb.status, 404);
  EXPECT_EQ(hb.code(), "CORE_NOT_RUNNING");
}

// The number in the snapshot's cursor is that of the latest event. If the cursor ends in 7, the
// next event gets the id ending in 8, and so does the cursor of the next snapshot. This holds only
// while the core emits nothing else between the calls.
TEST_F(CoreControlTest, SnapshotCursorFollowsTheEvents) {
  auto core = start();
  Answer const first = core->call("GET", "/snapshot");
  ASSERT_EQ(first.status, 200);
  std::string const cursor = first.json_body["cursor"];
  std::string const prefix = core->instance_id() + ":";
  ASSERT_TRUE(cursor.starts_with(prefix));
  std::uint64_t const n = std::stoull(cursor.substr(prefix.size()));
  Answer const emitted = core->call("POST", "/test/events", json{{"event", "settings:changed"}, {"data", {{"k", 1}}}});
  EXPECT_EQ(emitted.json_body["id"], prefix + std::to_string(n + 1));
  EXPECT_EQ(core->call("GET", "/snapshot").json_body["cursor"], prefix + std::to_string(n + 1));
}

TEST_F(CoreControlTest, EventStreamNumbersEventsAndResumesAfterACursor) {
  auto core = start();
  // Taken before any event is posted, so the numbers below can be worked out from it: if it ends
  // in 5, the three events carry 6, 7 and 8.
  std::string const start_cursor = core->call("GET", "/snapshot").json_body["cursor"];
  {
    EventReader reader(core->port(), core->token(), start_cursor);
    ASSERT_TRUE(reader.wait_open());
    EXPECT_EQ(reader.status(), 200);
    for (int i = 1; i <= 3; ++i)
      core->call("POST", "/test/events", json{{"event", "engine:changed"}, {"data", {{"n", i}}}});
    // Events arrive in order, so once the third is here the first two are as well. The default of
    // 0 covers payloads without an "n".
    auto third = reader.wait_for([](StreamEvent const& e) { return e.payload().value("n", 0) == 3; });
    ASSERT_TRUE(third);
    auto const events = reader.events();
    // Has to be an ASSERT, and an exact count: it shows that nothing else was sent, and the loop
    // below compares each event with its position.
    ASSERT_EQ(events.size(), 3u);
    std::string const prefix = core->instance_id() + ":";
    std::uint64_t const base = std::stoull(start_cursor.substr(prefix.size()));
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].event, "engine:changed");
      EXPECT_EQ(events[i].id, prefix + std::to_string(base + i + 1));
      EXPECT_EQ(events[i].payload()["n"], static_cast<int>(i + 1));
    }
  }
  // Resuming after the first event replays the two that followed it, in order.
  std::string const after_first =
      core->instance_id() + ":" + std::to_string(std::stoull(start_cursor.substr(core->instance_id().size() + 1)) + 1);
  // The earlier reader went out of scope with its block, so this is a new connection that can get
  // the events only from what the core has kept.
  EventReader resumed(core->port(), core->token(), after_first);
  auto replayed = resumed.wait_for([](StreamEvent const& e) { return e.payload().value("n", 0) == 3; });
  ASSERT_TRUE(replayed);
  auto const events = resumed.events();
  // Exactly two events: the one the cursor names is not sent again.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload()["n"], 2);
  EXPECT_EQ(events[1].payload()["n"], 3);
}

// The old event is posted before the connection, the new one after wait_open(). Without that wait
// the new event could be posted before the stream is open, and then it would not be sent either.
TEST_F(CoreControlTest, StreamWithoutCursorSendsOnlyNewEvents) {
  auto core = start();
  core->call("POST", "/test/events", json{{"event", "old"}, {"data", json::object()}});
  EventReader reader(core->port(), core->token());
  ASSERT_TRUE(reader.wait_open());
  core->call("POST", "/test/events", json{{"event", "new"}, {"data", json::object()}});
  ASSERT_TRUE(reader.wait_for_name("new"));
  // Checked only after "new" has arrived. Events come in order, so a replayed "old" would already
  // be in the list.
  for (auto const& e : reader.events()) EXPECT_NE(e.event, "old");
}

// A cursor the core cannot continue from must not be passed over in silence: the stream sends a
// resync event with the current instance id and then ends.
TEST_F(CoreControlTest, ForeignOrImpossibleCursorsAskForResync) {
  auto core = start();
  core->call("POST", "/test/events", json{{"event", "x"}, {"data", json::object()}});
  std::string const id = core->instance_id();
  struct Case {
    std::string name;
    std::string cursor;
  };
  // The cases cover a well-formed cursor of another instance, a number far above those given out
  // so far, and text that does not parse. "4x" catches a parser that stops at the first character
  // that is not a digit and accepts the 4.
  for (auto const& c : std::vector<Case>{{"another instance", "00000000-0000-4000-8000-000000000000:1"},
                                         {"from the future", id + ":999999"},
                                         {"not a number", id + ":4x"},
                                         {"no number", id + ":"},
                                         {"negative", id + ":-1"},
                                         {"no colon", id}}) {
    SCOPED_TRACE(c.name);
    EventReader reader(core->port(), core->token(), c.cursor);
    auto resync = reader.wait_for_name("resync", 10s);
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->payload()["instance_id"], id);
    EXPECT_TRUE(reader.wait_ended());
  }
  // A cursor of this instance that is still in the ring is not a resync.
  EventReader good(core->port(), core->token(), id + ":0");
  ASSERT_TRUE(good.wait_for_name("x"));
  for (auto const& e : good.events()) EXPECT_NE(e.event, "resync");
}

// The request names the only attached client, so that client's own registration does not stand in
// the way.
TEST_F(CoreControlTest, ShutdownRouteStopsTheCoreAndRemovesItsLock) {
  auto core = start();
  Answer const reg = core->call("POST", "/clients", json{{"name", "quorix-chat-app"}, {"pid", 1}});
  std::string const id = reg.json_body["client"]["id"];
  Answer const a = core->call("POST", "/shutdown", json{{"client_id", id}});
  EXPECT_EQ(a.status, 200) << a.body;
  // The 200 arrives while the core is still running, so the files are checked only after the
  // process has ended; checking sooner would race with their removal.
  auto out = core->process().wait(20s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(core->lock_path()));
  EXPECT_FALSE(std::filesystem::exists(core->core_folder() / "control-token"));
}

// With two clients attached, both forms of the request are refused: naming one's own id still
// leaves the other client, and an empty body names none. The refusal is a 409, and the process and
// its lock have to stay.
TEST_F(CoreControlTest, ShutdownIsRefusedWhileAnotherClientIsAttached) {
  auto core = start();
  std::string const mine = core->call("POST", "/clients", json{{"name", "a"}, {"pid", 1}}).json_body["client"]["id"];
  core->call("POST", "/clients", json{{"name", "b"}, {"pid", 2}});
  for (auto const& body : {json{{"client_id", mine}}, json::object()}) {
    SCOPED_TRACE(body.dump());
    Answer const a = core->call("POST", "/shutdown", body);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), "CORE_ALREADY_RUNNING");
  }
  EXPECT_TRUE(core->process().running());
  EXPECT_TRUE(std::filesystem::exists(core->lock_path()));
}

// The inner block destroys the first core before the second starts in the same folder. The id is
// kept outside the block because the comparison needs it afterwards.
TEST_F(CoreControlTest, SigtermRemovesTheLockAndARestartIsANewInstance) {
  std::string first_id;
  {
    auto core = start();
    first_id = core->instance_id();
    auto out = core->stop();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(core->lock_path()));
  }
  auto again = start();
  EXPECT_NE(again->instance_id(), first_id);
  EXPECT_EQ(again->call("GET", "/health").json_body["instance_id"], again->instance_id());
}

TEST_F(CoreControlTest, SecondCoreForTheSameFolderDoesNotTakeIt) {
  auto core = start();
  // Built directly and not with start(), which would report a failure for a core that does not
  // become ready, the very outcome wanted here.
  Core second(data());
  auto out = second.process().wait(20s);
  ASSERT_TRUE(out);
  // A missing exit code counts as 0 and fails the check, so the second core has to end with an
  // error code of its own.
  EXPECT_NE(out->exit_code.value_or(0), 0);
  // Read from the disk again, so a lock overwritten by the second core would show up.
  EXPECT_EQ(json::parse(read_text(core->lock_path()))["instance_id"], core->instance_id());
  EXPECT_EQ(core->call("GET", "/health").status, 200);
}

// The lock disappears before the first process has to be gone, so the second core may start while
// the first is still finishing. It must neither be turned away nor lose its files to that late
// exit.
TEST_F(CoreControlTest, ACoreStartedAsSoonAsTheLockIsGoneTakesTheFolder) {
  auto first = start();
  std::string const first_id = first->instance_id();
  ASSERT_EQ(first->call("POST", "/shutdown", json::object()).status, 200);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(first->lock_path()); }));
  auto second = start();
  EXPECT_NE(second->instance_id(), first_id);
  // Waits for the first process only after the second core is ready. The checks that follow
  // therefore see the folder after the first one has done all its cleaning up.
  EXPECT_EQ(first->process().wait(20s)->exit_code, 0);
  // The first core's exit left the second one's files alone.
  EXPECT_TRUE(std::filesystem::exists(second->lock_path()));
  EXPECT_EQ(second->call("GET", "/health").status, 200);
}

// Covers three small groups of routes on one core: the models folder, the telemetry settings and
// the state of an account that is not signed in.
TEST_F(CoreControlTest, ManagedModelLocationTelemetryAndSubscriptionStatus) {
  auto core = start();
  Answer const loc = core->call("GET", "/managed-models/location");
  ASSERT_EQ(loc.status, 200);
  EXPECT_EQ(loc.json_body["root"], (data() / "models").string());
  EXPECT_TRUE(loc.json_body["free_bytes"].is_number_unsigned());
  // The folder has to exist as well, not merely be named in the answer.
  EXPECT_TRUE(std::filesystem::is_directory(data() / "models"));

  EXPECT_EQ(core->call("GET", "/test/telemetry").json_body["enabled"], false);
  Answer const t = core->call("PUT", "/telemetry", json{{"enabled", true}, {"user_id", "u1"}, {"tags", {{"a", "b"}}}});
  EXPECT_EQ(t.status, 200);
  json const stored = core->call("GET", "/test/telemetry").json_body;
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(stored["user_id"], "u1");
  EXPECT_EQ(stored["tags"]["a"], "b");
  // "enabled" is required and has to be a boolean, and "tags" cannot be a number. The first body
  // carries another user_id, so the check after the loop also shows that a refused request stores
  // nothing: the id is still "u1".
  for (auto const& bad : {json{{"user_id", "u"}}, json{{"enabled", "yes"}}, json{{"enabled", true}, {"tags", 3}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(core->call("PUT", "/telemetry", bad).code(), "INVALID_ARGUMENT");
  }
  EXPECT_EQ(core->call("GET", "/test/telemetry").json_body["user_id"], "u1");

  json const not_connected{{"connected", false}, {"email", nullptr}, {"plan_type", nullptr}, {"expires_at", nullptr}};
  EXPECT_EQ(core->call("GET", "/auth/chatgpt").json_body, not_connected);
  // Logging out without being signed in is not an error and answers with the same body as the
  // status route.
  EXPECT_EQ(core->call("POST", "/auth/chatgpt/logout", json::object()).json_body, not_connected);
  EXPECT_EQ(core->call("GET", "/auth/chatgpt/models").code(), "NOT_SIGNED_IN");
}

TEST_F(CoreControlTest, ProvidersSelectionAndInspectorSwitch) {
  auto core = start();
  json const registration{{"api_key", "sk-remote"},
                          {"base_url", "https://example.invalid/v1"},
                          {"custom_headers", json::array({{{"header", "X-A"}, {"value", "1"}}})},
                          {"models", {"m-a", "m-b"}}};
  // The name is percent-encoded in the path and has to come back decoded, with its space.
  Answer const put = core->call("PUT", "/cloud/providers/my%20provider", registration);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json_body["provider"], "my provider");
  EXPECT_EQ(core->call("DELETE", "/cloud/providers/my%20provider").json_body["removed"], true);
  // Deleting a name that was not registered still gives a normal answer; only "removed" tells the
  // two cases apart.
  EXPECT_EQ(core->call("DELETE", "/cloud/providers/never").json_body["removed"], false);
  EXPECT_EQ(
      core->call("PUT", "/cloud/providers/x", json{{"base_url", "file:///etc"}, {"models", json::array()}}).code(),
      "INVALID_ARGUMENT");

  EXPECT_EQ(core->call("PUT", "/server/selection", json{{"models", json::array({{{"model", "a"}, {"provider", "p"}}})}})
                .status,
            200);
  // An empty list is a valid selection, unlike a value that is not a list.
  EXPECT_EQ(core->call("PUT", "/server/selection", json{{"models", json::array()}}).status, 200);
  EXPECT_EQ(core->call("PUT", "/server/selection", json{{"models", 3}}).code(), "INVALID_ARGUMENT");

  EXPECT_EQ(core->call("PUT", "/server/inspector", json{{"enabled", true}}).json_body["enabled"], true);
  // The switch has to show in the snapshot too, not only in the answer to the PUT.
  EXPECT_EQ(core->call("GET", "/snapshot").json_body["inspector"]["enabled"], true);
  EXPECT_EQ(core->call("PUT", "/server/inspector", json{{"enabled", "yes"}}).code(), "INVALID_ARGUMENT");
}

}  // namespace
}  // namespace qc::core_contract
