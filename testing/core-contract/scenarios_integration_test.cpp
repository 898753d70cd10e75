// The test scenarios that make the core misbehave on purpose, and the twin's host steps.

#include "testing/core-contract/harness.h"

#include <gtest/gtest.h>

#include <csignal>

namespace qc::core_contract {
namespace {

// Starts cores whose behaviour a JSON scenario changes. All cores of one test share one data
// folder and with it one lock, so a test stops or destroys a core before it starts the next.
class CoreScenarioTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return m_tmp.path() / "data"; }
  // Hands the core to the caller, who ends it with stop() or by letting the pointer go. EXPECT and
  // not ASSERT, since a fatal assertion can't be used in a function that returns a value. A core
  // that did not become ready is therefore still returned.
  std::unique_ptr<Core> start(std::string scenario) {
    auto core = std::make_unique<Core>(data(), with_scenario(std::move(scenario)));
    EXPECT_TRUE(core->wait_ready()) << read_text(core->stderr_path());
    return core;
  }
  TempDir m_tmp;
};

TEST_F(CoreScenarioTest, IdentityScenariosChangeHealthAndLockAlike) {
  // One member of the core's identity, with the value that the lock file and the health route must
  // both show.
  struct Case {
    std::string name;
    std::string scenario;
    std::string member;
    json expected;
  };
  // The blank at the end of the version is intended: the value has to come through unchanged,
  // without trimming. The protocol stays a number and is compared as one.
  std::vector<Case> const cases{
      {"wrong version", R"({"version": "0.21.2 "})", "version", "0.21.2 "},
      {"protocol 3", R"({"protocol": 3})", "protocol", 3},
      {"cli scope", R"({"owner_scope": "cli"})", "owner_scope", "cli"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = start(c.scenario);
    EXPECT_EQ(core->lock()[c.member], c.expected);
    EXPECT_EQ(core->call("GET", "/health").json_body[c.member], c.expected);
    // The next round starts a core in the same data folder, so this one has to be gone first.
    core->stop();
  }
  // No scope at all: the member is left out of both.
  auto core = start(R"({"owner_scope": null})");
  EXPECT_FALSE(core->lock().contains("owner_scope"));
  EXPECT_FALSE(core->call("GET", "/health").json_body.contains("owner_scope"));
}

TEST_F(CoreScenarioTest, ScenariosAreIgnoredOutsideTestMode) {
  CoreOptions options;
  // Two changes that would be easy to see: another protocol number and a refused shutdown. Outside
  // test mode the core reports protocol 2 and accepts the shutdown, and the /test routes do not
  // exist.
  options.scenario = R"({"protocol": 3, "refuse_shutdown": true})";
  options.test_mode = false;
  Core core(data(), options);
  ASSERT_TRUE(core.wait_ready());
  EXPECT_EQ(core.call("GET", "/health").json_body["protocol"], 2);
  EXPECT_EQ(core.call("GET", "/test/requests").code(), "ROUTE_NOT_FOUND");
  EXPECT_EQ(core.call("POST", "/shutdown", json::object()).status, 200);
}

TEST_F(CoreScenarioTest, DelayedReadinessShowsAStartingLockFirst) {
  // Three seconds give the poll below time to see the state "starting", which could otherwise pass
  // between two looks.
  Core core(data(), with_scenario(R"({"ready_delay_ms": 3000})"));
  ASSERT_TRUE(eventually([&] {
    // The file may be missing or half written at this moment. Parsing without exceptions turns
    // both into "not yet", and the poll goes on.
    auto lock = json::parse(read_text(core.lock_path()), nullptr, false);
    return !lock.is_discarded() && lock.value("state", "") == "starting";
  }));
  auto const lock = json::parse(read_text(core.lock_path()));
  // The control port is already in the lock while the core is starting, so a reader can learn
  // where the core will answer before it is ready.
  EXPECT_GT(lock["control_port"].get<int>(), 0);
  EXPECT_TRUE(core.wait_ready());
}

TEST_F(CoreScenarioTest, EarlyExitLeavesNoLock) {
  Core core(data(), with_scenario(R"({"exit_before_ready": 3})"));
  // Waits for the process and not for readiness, which never comes here. The exit code is the
  // number given in the scenario.
  auto out = core.process().wait(20s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(std::filesystem::exists(core.lock_path()));
  EXPECT_NE(read_text(core.stderr_path()).find("exiting before ready"), std::string::npos);
}

// The started process exits with 0 while another one carries on as the core. Readiness, the lock
// and the shutdown route must all work with that second process.
TEST_F(CoreScenarioTest, DetachLeavesACoreBehindTheExitedProcess) {
  CoreOptions options = with_scenario(R"({"detach": true})");
  options.detached = true;
  Core core(data(), options);
  auto out = core.process().wait(20s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  ASSERT_TRUE(core.wait_ready());
  // The lock names the process that really serves, so its pid must differ from that of the process
  // the test started.
  pid_t const detached = core.lock()["pid"];
  EXPECT_NE(detached, core.process().pid());
  EXPECT_EQ(core.call("POST", "/shutdown", json::object()).status, 200);
  // The remaining core is not a process this test started directly, so its end is seen by polling
  // the pid instead of by waiting for a child.
  EXPECT_TRUE(eventually([&] { return !process_alive(detached); }));
}

TEST_F(CoreScenarioTest, RefusedShutdownAndKeptLock) {
  {
    // The block ends this core's life before the second one starts in the same folder. Its
    // shutdown route refuses, so the process must still be running after the answer.
    auto core = start(R"({"refuse_shutdown": true})");
    Answer const a = core->call("POST", "/shutdown", json::object());
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), "CORE_ALREADY_RUNNING");
    EXPECT_TRUE(core->process().running());
  }
  auto core = start(R"({"keep_lock_on_exit": true})");
  auto out = core->stop();
  ASSERT_TRUE(out);
  // The core has ended and its lock is still there, the state a host finds when a lock file is
  // left over and no longer describes a live process.
  EXPECT_TRUE(std::filesystem::exists(core->lock_path()));
}

TEST_F(CoreScenarioTest, RouteOverridesAndHtmlPages) {
  // Three kinds of override: one that applies a single time, one without a method that answers
  // late with an empty body, and one that hangs. html_404 changes the answer for routes that don't
  // exist.
  auto core = start(R"({"html_404": true, "routes": [
      {"method": "GET", "path": "/snapshot", "status": 503, "body": "busy", "content_type": "text/plain", "times": 1},
      {"path": "/server", "status": 200, "body": "", "delay_ms": 300},
      {"method": "POST", "path": "/server/stop", "hang": true}]})");
  Answer const first = core->call("GET", "/snapshot");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "busy");
  EXPECT_EQ(core->call("GET", "/snapshot").status, 200);  // only once

  Answer const empty = core->call("GET", "/server");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  Answer const page = core->call("GET", "/no/such/route");
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<html>"), std::string::npos);

  // Status 0 stands for no answer at all: the call gives up after its 2 s, since the route accepts
  // the request and stays silent.
  Answer const hung = core->call("POST", "/server/stop", json::object(), 2s);
  EXPECT_EQ(hung.status, 0);
  // Overrides sit behind the token like every route.
  EXPECT_EQ(core->call_with({}, "GET", "/snapshot").status, 401);
  // The hanging request from above must not keep the core from an orderly exit.
  EXPECT_EQ(core->stop()->exit_code, 0);
}

TEST_F(CoreScenarioTest, RouteOverridesMatchASegmentWildcard) {
  // The star takes the place of the client id, which is known only after registration and so can't
  // be written into the scenario.
  auto core = start(R"({"routes": [{"method": "POST", "path": "/clients/*/heartbeat", "status": 500, "body": "{}"}]})");
  std::string const id = core->call("POST", "/clients", json{{"name", "a"}, {"pid", 1}}).json_body["client"]["id"];
  // The id is a real registration, for which a heartbeat would otherwise succeed. The 500 thus
  // comes from the override.
  EXPECT_EQ(core->call("POST", "/clients/" + id + "/heartbeat", json::object()).status, 500);
  // The wildcard stands for one segment only, and the method must match.
  EXPECT_EQ(core->call("DELETE", "/clients/" + id).status, 200);
  // "a/b" makes two segments where the pattern has one, so the override does not apply and the
  // core answers as for an unknown route.
  EXPECT_EQ(core->call("POST", "/clients/a/b/heartbeat", json::object()).code(), "ROUTE_NOT_FOUND");
}

// In both cases the server does start and only the answer is spoiled. A host can't conclude from a
// missing port or a lost answer that nothing runs; GET /server tells the truth.
TEST_F(CoreScenarioTest, ServerStartAnswersThatTheHostMustCopeWith) {
  json const config{{"host", "127.0.0.1"},
                    {"port", 0},
                    {"prefix", "/v1"},
                    {"api_key", ""},
                    {"trusted_hosts", json::array()},
                    {"proxy_timeout_secs", 60},
                    {"state_file", false},
                    {"fallback_port", true}};
  {
    auto core = start(R"({"server_start_answer": "no_port"})");
    Answer const a = core->call("POST", "/server/start", config);
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.json_body.contains("port"));
    EXPECT_EQ(core->call("GET", "/server").json_body["running"], true);
    core->stop();
  }
  // The request is carried out, but the connection ends without an answer, which the client sees
  // as status 0.
  auto core = start(R"({"server_start_answer": "drop"})");
  EXPECT_EQ(core->call("POST", "/server/start", config).status, 0);
  EXPECT_EQ(core->call("GET", "/server").json_body["running"], true);
}

TEST_F(CoreScenarioTest, EchoRouteAnswersWhatItWasSent) {
  auto core = start("{}");
  Answer const a = core->call("PATCH", "/test/echo/a?b=c", json{{"x", 1}});
  EXPECT_EQ(a.json_body["method"], "PATCH");
  // The path comes back with the prefix that the call adds and without the query, which is split
  // off into params.
  EXPECT_EQ(a.json_body["path"], "/quorix/v1/test/echo/a");
  EXPECT_EQ(a.json_body["params"]["b"], "c");
  EXPECT_EQ(a.json_body["body"]["x"], 1);
}

TEST_F(CoreScenarioTest, OddStreamFraming) {
  // Each flag adds one oddity that a stream parser must survive. end_after_events counts published
  // events: the stream delivers two extra ones of its own and still ends only after "a" and "b".
  auto core = start(R"({"sse": {"crlf": true, "multiline_data": true, "comments": true,
                               "non_json_event": true, "invalid_utf8": true, "end_after_events": 2}})");
  EventReader reader(core->port(), core->token(),
                     core->call("GET", "/snapshot").json_body["cursor"].get<std::string>());
  ASSERT_TRUE(reader.wait_open());
  core->call("POST", "/test/events", json{{"event", "a"}, {"data", {{"x", 1}, {"y", {1, 2}}}}});
  core->call("POST", "/test/events", json{{"event", "b"}, {"data", {{"x", 2}}}});
  // Nobody closes the stream from this side. It ends by itself once the second published event has
  // gone out.
  ASSERT_TRUE(reader.wait_ended());
  // The raw bytes are checked for the framing, and the parsed events below for their content. A
  // parser could hide the line ends and comments that this part is about.
  std::string const raw = reader.raw();
  EXPECT_NE(raw.find("\r\n\r\n"), std::string::npos);
  EXPECT_NE(raw.find(": tick"), std::string::npos);
  EXPECT_NE(raw.find("data: hello"), std::string::npos);
  EXPECT_NE(raw.find("\xff\xfe"), std::string::npos);
  auto const events = reader.events();
  // Two events from the scenario, test:raw with text that is no JSON and test:bytes with invalid
  // UTF-8, come before the two that were published.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].event, "test:raw");
  EXPECT_EQ(events[1].event, "test:bytes");
  EXPECT_EQ(events[2].event, "a");
  EXPECT_NE(events[2].data.find('\n'), std::string::npos);  // spread over several data lines
  // The data lines are joined again with newlines between them, and the result must still parse to
  // the same JSON.
  EXPECT_EQ(events[2].payload()["y"][1], 2);
  EXPECT_EQ(events[3].payload()["x"], 2);
}

TEST_F(CoreScenarioTest, TestRoutesPublishBytesAndBatchesAndEndOrBreakStreams) {
  auto core = start("{}");
  EventReader reader(core->port(), core->token());
  ASSERT_TRUE(reader.wait_open());
  // Hex, because a JSON body can't carry arbitrary bytes: 61 ff 62 is an a, a byte that is not
  // valid in UTF-8, and a b.
  Answer const one = core->call("POST", "/test/events", json{{"event", "bytes"}, {"data_hex", "61ff62"}});
  ASSERT_EQ(one.status, 200);
  Answer const batch = core->call(
      "POST", "/test/events",
      json{{"events", {{{"event", "b1"}, {"data", {{"k", 1}}}}, {{"event", "b2"}, {"data", "t"}, {"raw", true}}}}});
  ASSERT_EQ(batch.status, 200);
  ASSERT_EQ(batch.json_body["ids"].size(), 2u);
  // For a batch, "id" repeats the last of the ids, so a caller that reads just this member gets
  // the newest event.
  EXPECT_EQ(batch.json_body["id"], batch.json_body["ids"][1]);
  // Three refusals: digits that are not hex, a batch with nothing in it, and a batch entry without
  // an event name.
  EXPECT_EQ(core->call("POST", "/test/events", json{{"event", "x"}, {"data_hex", "zz"}}).code(), "INVALID_ARGUMENT");
  EXPECT_EQ(core->call("POST", "/test/events", json{{"events", json::array()}}).code(), "INVALID_ARGUMENT");
  EXPECT_EQ(core->call("POST", "/test/events", json{{"events", {{{"data", 1}}}}}).code(), "INVALID_ARGUMENT");
  // b2 was published last, so once it has arrived the raw text also holds the events before it.
  ASSERT_TRUE(reader.wait_for_name("b2"));
  // The literal is in two pieces because a hex escape takes all the hex digits that follow.
  // Written together, the b would become part of the escape.
  EXPECT_NE(reader.raw().find("data: a\xff"
                              "b"),
            std::string::npos);
  // The batch's blocks follow each other with the ids answered.
  EXPECT_NE(reader.raw().find("data: {\"k\":1}\n\nid: " + batch.json_body["ids"][1].get<std::string>()),
            std::string::npos);
  // With "raw" the text is sent as it stands. Encoded as JSON it would arrive with quotes around
  // it.
  EXPECT_EQ(reader.wait_for_name("b2")->data, "t");

  // "end" finishes the open stream cleanly; a stream opened afterwards stays open.
  ASSERT_EQ(core->call("POST", "/test/streams/end", json::object()).status, 200);
  EXPECT_TRUE(reader.wait_ended());
  EventReader later(core->port(), core->token());
  ASSERT_TRUE(later.wait_open());
  core->call("POST", "/test/events", json{{"event", "still"}});
  EXPECT_TRUE(later.wait_for_name("still"));
  // "break" drops it in the middle of the body.
  ASSERT_EQ(core->call("POST", "/test/streams/break", json::object()).status, 200);
  EXPECT_TRUE(later.wait_ended());
}

// The first heartbeat proves that the registration was good, so the refusal after the expiry can
// have no other cause. The code is CORE_NOT_RUNNING although the core answers, so a client must
// not read it as a dead process.
TEST_F(CoreScenarioTest, ExpiredRegistrationsAreRefusedAtTheirNextHeartbeat) {
  auto core = start("{}");
  Answer const reg = core->call("POST", "/clients", json{{"name", "t"}});
  std::string const id = reg.json_body["client"]["id"].get<std::string>();
  EXPECT_EQ(core->call("POST", "/clients/" + id + "/heartbeat", json::object()).status, 200);
  ASSERT_EQ(core->call("POST", "/test/clients/expire", json::object()).status, 200);
  EXPECT_EQ(core->call("POST", "/clients/" + id + "/heartbeat", json::object()).code(), "CORE_NOT_RUNNING");
}

// Runs the twin as the host's helper for a step that an operation in the core waits for. Core and
// twin get the same scenario text, and the request is built from the same pending step, so they
// agree unless a test changes something on purpose.
class HostStepTest : public CoreScenarioTest {
 protected:
  static json pending() {
    return json{{"step_id", "wsl"},
                {"action", "enable-feature"},
                {"recipe_id", "r1"},
                {"recipe_digest", "sha256:aa"},
                {"parameters_digest", "sha256:bb"},
                {"nonce", "n-123"},
                {"expected_operation_revision", 7},
                {"parameters", {{"feature", "x"}}}};
  }
  // Holds both halves: the operation with its pending step, and the outcome to report for each
  // action. No real feature is touched; "enable-feature" just ends as "reboot-required".
  std::string scenario() const {
    json s{{"operations", json::array({{{"operation_id", "op-1"}, {"pending_host_step", pending()}}})},
           {"host_step_actions", {{"enable-feature", "reboot-required"}}}};
    return s.dump();
  }
  // Writes a request that matches the pending step and returns its path. The result is expected
  // beside it: wsl.request.json leads to wsl.result.json. A second call overwrites the first
  // request.
  std::filesystem::path write_request(json const& changes = json::object()) {
    json request = pending();
    request.erase("expected_operation_revision");
    request["schema_version"] = 1;
    request["operation_id"] = "op-1";
    request["expected_operation_revision"] = 7;
    request["data_folder"] = data().string();
    request["requested_at"] = 1;
    // Applied last, so a change wins over each member set above, such as the revision or the
    // operation id.
    for (auto const& [k, v] : changes.items()) request[k] = v;
    auto const path = m_tmp.path() / "run" / "wsl.request.json";
    write_text(path, request.dump());
    return path;
  }
  // Waits up to 30 s for the twin to end; an empty result means that it did not. Outcomes of the
  // step itself are in the result file, not in what this returns.
  std::optional<ChildOutput> run_twin(std::filesystem::path const& request) {
    Child twin({twin_binary().string(), "host-step", "exec", request.string()},
               {{"QUORIX_CORE_TEST_MODE", "1"}, {"QUORIX_CORE_SCENARIO", scenario()}}, m_tmp.path() / "twin.log");
    return twin.wait(30s);
  }
};

TEST_F(HostStepTest, TwinRunsAVerifiedStepAndTheCoreTakesTheReceipt) {
  auto core = start(scenario());
  Answer const op = core->call("GET", "/environments/operations/op-1");
  ASSERT_EQ(op.status, 200);
  // The core passes the step on exactly as the scenario gave it. The request depends on this,
  // since its digests, nonce and revision come from there.
  EXPECT_EQ(op.json_body["pending_host_step"], pending());
  EXPECT_EQ(core->call("GET", "/environments/operations/op-2").code(), "OPERATION_NOT_FOUND");

  auto out = run_twin(write_request());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << read_text(m_tmp.path() / "twin.log");
  json const result = json::parse(read_text(m_tmp.path() / "run" / "wsl.result.json"));
  EXPECT_EQ(result["outcome"], "reboot-required");
  EXPECT_EQ(result["steps"][0]["id"], "verify");
  EXPECT_EQ(result["steps"][0]["status"], "completed");

  // The receipt repeats the nonce, the revision and both digests, which tie it to this one pending
  // step.
  json receipt{{"step_id", "wsl"},
               {"nonce", "n-123"},
               {"expected_operation_revision", 7},
               {"recipe_digest", "sha256:aa"},
               {"parameters_digest", "sha256:bb"},
               {"outcome", "reboot-required"},
               {"receipt_id", "00000000-0000-4000-8000-000000000001"}};
  // Differs in the nonce alone. The refusal must leave the step pending, or the correct receipt
  // sent next would not be taken.
  json wrong = receipt;
  wrong["nonce"] = "n-999";
  EXPECT_EQ(core->call("POST", "/environments/operations/op-1/host-step-result", wrong).code(),
            "HOST_STEP_RECEIPT_MISMATCH");
  Answer const taken = core->call("POST", "/environments/operations/op-1/host-step-result", receipt);
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.json_body["pending_host_step"], nullptr);
  // The same receipt a second time: the step is no longer pending, so there is nothing left for it
  // to settle.
  EXPECT_EQ(core->call("POST", "/environments/operations/op-1/host-step-result", receipt).code(),
            "MANAGED_OPERATION_CONFLICT");
}

TEST_F(HostStepTest, TwinTestModesEndWithoutAResult) {
  // One of the two optionals is set in each case. The other is compared too, so a twin that exits
  // with 3 must not report a signal, and a killed one must not report an exit code.
  struct Case {
    std::string name;
    std::string outcome;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  for (auto const& c :
       std::vector<Case>{{"no result", "no-result", 3, std::nullopt}, {"killed", "signal", std::nullopt, SIGKILL}}) {
    SCOPED_TRACE(c.name);
    json s = json::parse(scenario());
    // Replaces the outcome for the action in the text that core and twin both receive, so the two
    // still describe the same operation.
    s["host_step_actions"]["enable-feature"] = c.outcome;
    auto core = start(s.dump());
    // Makes sure that no result lies there before the run, since the check below is about absence.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(m_tmp.path() / "run" / "wsl.result.json");
    Child twin({twin_binary().string(), "host-step", "exec", write_request().string()},
               {{"QUORIX_CORE_TEST_MODE", "1"}, {"QUORIX_CORE_SCENARIO", s.dump()}}, m_tmp.path() / "twin.log");
    auto out = twin.wait(30s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_EQ(out->signal, c.signal);
    EXPECT_FALSE(std::filesystem::exists(m_tmp.path() / "run" / "wsl.result.json"));
    core->stop();
  }
}

TEST_F(HostStepTest, TwinRefusesARequestThatDoesNotMatchTheCore) {
  auto core = start(scenario());
  struct Case {
    std::string name;
    json changes;
  };
  // Each case changes one member and leaves the rest valid, so a failure points at the one check
  // that was missed. In "parameters" the digest stays as it was: a matching digest does not excuse
  // different parameters.
  for (auto const& c : std::vector<Case>{{"nonce", json{{"nonce", "forged"}}},
                                         {"digest", json{{"recipe_digest", "sha256:00"}}},
                                         {"revision", json{{"expected_operation_revision", 8}}},
                                         {"parameters", json{{"parameters", {{"feature", "y"}}}}},
                                         {"operation", json{{"operation_id", "op-9"}}}}) {
    SCOPED_TRACE(c.name);
    auto out = run_twin(write_request(c.changes));
    ASSERT_TRUE(out);
    json const result = json::parse(read_text(m_tmp.path() / "run" / "wsl.result.json"));
    EXPECT_EQ(result["outcome"], "failed");
    EXPECT_EQ(result["steps"][0]["id"], "verify");
    EXPECT_EQ(result["steps"][0]["status"], "failed");
    // The failed "verify" is the sole step in the result, so the action was not started after the
    // mismatch.
    EXPECT_EQ(result["steps"].size(), 1u);
  }
}

}  // namespace
}  // namespace qc::core_contract
