// Model sessions and the local API server, with the scripted model server as llama-server.

#include "testing/core-contract/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>

namespace qc::core_contract {
namespace {

// Each test runs a core process on a data folder of its own and meets it as a client does: over
// the control API, the event stream, the files the core writes and the ports it opens. A model is
// a file written by make_model, whose optional script tells the scripted server how to behave. The
// locals of a test, the core among them, are destroyed before the fixture's members, so the folder
// is still there while a core shuts down.
class CoreSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_backend = install_backend(m_tmp.path() / "backends");
    m_models = m_tmp.path() / "models";
    std::filesystem::create_directories(m_models);
  }

  // Each call uses the same data folder, so a second start within one test finds what the first
  // core left there; the test that kills its core relies on this. A core that does not get ready
  // is an EXPECT failure, because gtest's ASSERT macros need a function that returns void, and the
  // core's stderr is printed with it.
  std::unique_ptr<Core> start(CoreOptions options = {}) {
    auto core = std::make_unique<Core>(m_tmp.path() / "data", std::move(options));
    EXPECT_TRUE(core->wait_ready()) << read_text(core->stderr_path());
    return core;
  }

  // The context size set here is read back from the model server's /props as n_ctx, so a change of
  // 2048 must be made in that check as well.
  json load_body(std::filesystem::path const& model) const {
    return json{{"model_path", model.string()}, {"backend_path", m_backend.string()}, {"ctx_size", 2048}};
  }

  // Loads a model and answers its session.
  json load(Core& core, std::string const& id, std::optional<std::string> script = std::nullopt) {
    auto const model = make_model(m_models, id + ".gguf", std::move(script));
    // The id goes into the URL as it stands, so it must not hold a slash; the test for such ids
    // writes the escaped form itself. A failed load is reported here, but the caller still gets
    // the body and goes on.
    Answer const a = core.call("POST", "/models/" + id + "/load", load_body(model));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body;
  }

  json start_server(Core& core, json config) {
    Answer const a = core.call("POST", "/server/start", config);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body;
  }

  // Port 0 leaves the choice to the core, so a test has to take the port from the start answer and
  // never from this config. The prefix comes with blanks, a trailing slash and no leading one; the
  // server turns " v1/ " into "/v1", which is the path the requests use.
  static json server_config(std::string key = "sk-test") {
    return json{{"host", "127.0.0.1"},
                {"port", 0},
                {"prefix", " v1/ "},
                {"api_key", std::move(key)},
                {"trusted_hosts", json::array()},
                {"proxy_timeout_secs", 60},
                {"state_file", true},
                {"fallback_port", true}};
  }

  TempDir m_tmp;
  std::filesystem::path m_backend;
  std::filesystem::path m_models;
};

TEST_F(CoreSessionsTest, LoadStartsASessionThatIsAnnouncedAndServesWithItsKey) {
  auto core = start();
  // The reader begins at the cursor of a snapshot taken before the load. Whatever happens after
  // that snapshot is in the stream, so the load's event cannot fall between the two.
  EventReader events(core->port(), core->token(),
                     core->call("GET", "/snapshot").json_body["cursor"].get<std::string>());
  ASSERT_TRUE(events.wait_open());
  json const session = load(*core, "m1");
  EXPECT_EQ(session["model_id"], "m1");
  EXPECT_EQ(session["provider"], "llamacpp-upstream");
  EXPECT_EQ(session["is_embedding"], false);
  EXPECT_EQ(session["mmproj_path"], nullptr);
  EXPECT_EQ(session["model_path"], (m_models / "m1.gguf").string());
  ASSERT_TRUE(session["port"].is_number_integer());
  ASSERT_TRUE(session["pid"].is_number_unsigned());
  std::string const key = session["api_key"];
  // The key is made by the core, as the load request carries none; at least 32 characters are
  // asked for, not an exact length.
  EXPECT_GE(key.size(), 32u);
  int const port = session["port"];
  pid_t const pid = session["pid"];
  EXPECT_TRUE(process_alive(pid));

  auto started = events.wait_for_name("session:started");
  ASSERT_TRUE(started);
  // The event carries the whole session, equal to the load's answer and to the snapshot's entry
  // below. A field added to only one of the three breaks this test.
  EXPECT_EQ(started->payload(), session);

  json const snapshot = core->call("GET", "/snapshot").json_body;
  ASSERT_EQ(snapshot["sessions"].size(), 1u);
  EXPECT_EQ(snapshot["sessions"][0], session);

  // The server was started with the session's key: it refuses other keys.
  json const chat{{"model", "m1"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  EXPECT_EQ(http(port, "POST", "/v1/chat/completions", chat, {{"Authorization", "Bearer " + key}}).status, 200);
  // Same request, same port, only the key differs, so the 401 can come from nothing but the key
  // check.
  EXPECT_EQ(http(port, "POST", "/v1/chat/completions", chat, {{"Authorization", "Bearer nope"}}).status, 401);
  // The key reached it in a private file, not on its command line.
  std::string const cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments in /proc/<pid>/cmdline are separated by zero bytes. The search covers the whole
  // text, so it would find the key in any argument, also as part of a longer one.
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  // The file is named after the session's port, not its model: a session on port 4000 has
  // 4000.key.
  auto const key_file = core->core_folder() / "session-keys" / (std::to_string(port) + ".key");
  EXPECT_EQ(read_text(key_file), key + "\n");
  // Mode 0600 lets only the owner read and write the file.
  EXPECT_EQ(file_mode(key_file), 0600u);
  // Its context size came from the load request.
  EXPECT_EQ(http(port, "GET", "/props", std::nullopt, {{"Authorization", "Bearer " + key}})
                .json_body["default_generation_settings"]["n_ctx"],
            2048);

  json const processes = json::parse(read_text(core->core_folder() / "processes.json"));
  ASSERT_EQ(processes["processes"].size(), 1u);
  EXPECT_EQ(processes["processes"][0]["pid"], pid);
  EXPECT_EQ(processes["processes"][0]["instance_id"], core->instance_id());
  // The start-up reaper trusts the record only with the server's identity and its core's.
  // Both in the form of the lock's process_start_id (hundredths of a second after boot).
  long const hz = ::sysconf(_SC_CLK_TCK);
  // The kernel counts the start time in clock ticks, and the record wants hundredths of a second.
  // With 100 ticks a second the number stays as it is; with 250, a start at tick 500 becomes 500 *
  // 100 / 250 = 200. Multiplying first keeps the integer division from losing more than the last
  // fraction.
  EXPECT_EQ(processes["processes"][0]["process_start_id"], "linux:" + std::to_string(start_ticks(pid) * 100 / hz));
  EXPECT_EQ(processes["processes"][0]["owner_pid"], core->lock()["pid"]);
  EXPECT_EQ(processes["processes"][0]["owner_start_id"], core->lock()["process_start_id"]);
  // No load is in progress any more.
  auto const claims = core->core_folder() / "model-claims";
  // The folder may be missing or empty: both mean that no claim is left.
  EXPECT_TRUE(!std::filesystem::exists(claims) || std::filesystem::is_empty(claims));

  // Loading the same file again answers the running session.
  EXPECT_EQ(core->call("POST", "/models/m1/load", load_body(m_models / "m1.gguf")).json_body, session);

  Answer const unload = core->call("POST", "/models/m1/unload", json::object());
  EXPECT_EQ(unload.status, 200) << unload.body;
  auto unloaded = events.wait_for_name("session:unloaded");
  ASSERT_TRUE(unloaded);
  EXPECT_EQ(unloaded->payload()["model_id"], "m1");
  // The end of the process is polled for and not checked once, so the test does not depend on how
  // soon the process is gone after the unload's answer.
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  EXPECT_EQ(core->call("GET", "/snapshot").json_body["sessions"], json::array());
  EXPECT_FALSE(std::filesystem::exists(key_file));
  // Unloading twice is an error with a code of its own, not a silent success.
  EXPECT_EQ(core->call("POST", "/models/m1/unload", json::object()).code(), "MODEL_NOT_LOADED");
  // An end that was asked for must be told apart from a crash: the events collected up to here may
  // hold session:unloaded but no session:died.
  for (auto const& e : events.events()) EXPECT_NE(e.event, "session:died");
}

TEST_F(CoreSessionsTest, AModelServerThatDiesIsReportedAndForgotten) {
  auto core = start();
  EventReader events(core->port(), core->token(),
                     core->call("GET", "/snapshot").json_body["cursor"].get<std::string>());
  // No script is given, so the server would run on; the SIGKILL sent next is what ends it.
  json const session = load(*core, "m2");
  ::kill(session["pid"].get<pid_t>(), SIGKILL);
  auto died = events.wait_for_name("session:died");
  ASSERT_TRUE(died);
  EXPECT_EQ(died->payload()["model_id"], "m2");
  // The reason names the signal by number, and SIGKILL is 9. A server that exits by itself gives
  // "exit code: 3" instead, as the next test shows.
  EXPECT_EQ(died->payload()["reason"], "signal: 9");
  // By the time the event is out, the session has left both the snapshot and processes.json; these
  // checks are made once, without polling, and so hold the core to that order.
  EXPECT_EQ(core->call("GET", "/snapshot").json_body["sessions"], json::array());
  EXPECT_EQ(json::parse(read_text(core->core_folder() / "processes.json"))["processes"], json::array());
}

TEST_F(CoreSessionsTest, AServerEndingByItselfAfterStartingDiesToo) {
  auto core = start();
  EventReader events(core->port(), core->token(),
                     core->call("GET", "/snapshot").json_body["cursor"].get<std::string>());
  // The script makes the server exit with code 3 after it has served one chat request. It becomes
  // healthy first, so this is the death of a running session and not a failed load.
  json const session = load(*core, "m3", R"({"responses": [{"path": "/v1/chat/completions", "then_exit": 3}]})");
  // The answer is not looked at: the request is only there to set off the exit.
  http(session["port"], "POST", "/v1/chat/completions", json{{"model", "m3"}, {"messages", json::array()}},
       {{"Authorization", "Bearer " + session["api_key"].get<std::string>()}});
  auto died = events.wait_for_name("session:died");
  ASSERT_TRUE(died);
  EXPECT_EQ(died->payload()["reason"], "exit code: 3");
}

TEST_F(CoreSessionsTest, LoadFailuresAnswerTheirCodes) {
  auto core = start();
  auto const model = make_model(m_models, "ok.gguf");
  // The folder exists but is empty, so the case below gets past a check for the path and fails on
  // the missing server program.
  auto const broken_backend = m_tmp.path() / "backends" / "b1" / "empty";
  std::filesystem::create_directories(broken_backend);
  struct Case {
    std::string name;
    json body;
    std::string code;
  };
  // Each case has one thing wrong. The paths that are not under test point at files that exist, so
  // the code in the answer belongs to the fault the case is named for.
  std::vector<Case> const cases{
      {"no model path", json{{"backend_path", m_backend.string()}}, "INVALID_ARGUMENT"},
      {"relative model path", json{{"model_path", "ok.gguf"}, {"backend_path", m_backend.string()}},
       "INVALID_ARGUMENT"},
      {"context not a number",
       json{{"model_path", model.string()}, {"backend_path", m_backend.string()}, {"ctx_size", "big"}},
       "INVALID_ARGUMENT"},
      {"missing model file",
       json{{"model_path", (m_models / "none.gguf").string()}, {"backend_path", m_backend.string()}},
       "MODEL_NOT_FOUND"},
      {"backend without server", json{{"model_path", model.string()}, {"backend_path", broken_backend.string()}},
       "BACKEND_NOT_INSTALLED"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core->call("POST", "/models/x/load", c.body).code(), c.code);
  }
  // A server that never becomes healthy within the load's limit is ended and reported.
  auto const slow = make_model(m_models, "slow.gguf", R"({"health_delay_ms": 60000})");
  json body = load_body(slow);
  body["ready_timeout_ms"] = 1500;
  Answer const a = core->call("POST", "/models/slow/load", body);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.code(), "MODEL_LOAD_FAILED");
  // A load that failed must leave no session behind, not even one still starting.
  EXPECT_EQ(core->call("GET", "/snapshot").json_body["sessions"], json::array());
}

TEST_F(CoreSessionsTest, LocalApiServerForwardsAStreamedChatAndReportsIt) {
  auto core = start();
  load(*core, "m1", R"({"reply": "Grüße aus dem Modell", "token_delay_ms": 20})");
  // Opened after the load, from a fresh cursor, so the events that follow are those of the API
  // server and its requests.
  EventReader events(core->port(), core->token(),
                     core->call("GET", "/snapshot").json_body["cursor"].get<std::string>());
  ASSERT_TRUE(events.wait_open());
  // The inspector has to be on before the chat is sent, since the previews checked below are left
  // out of the events while it is off.
  core->call("PUT", "/server/inspector", json{{"enabled", true}});
  json const started = start_server(*core, server_config());
  int const port = started["port"];
  ASSERT_GT(port, 0);
  EXPECT_EQ(core->call("GET", "/server").json_body["running"], true);
  EXPECT_EQ(core->call("GET", "/server").json_body["port"], port);

  json const state = json::parse(read_text(m_tmp.path() / "data" / "local-api-server.json"));
  // The comparison is of the whole object, so a field more or less fails it; the file says that a
  // key is required but does not hold the key. The pid is the core's own, as the server runs
  // inside the core. The extra parentheses keep the macro from splitting its argument at the
  // commas between the braces.
  EXPECT_EQ(state, (json{{"running", true},
                         {"host", "127.0.0.1"},
                         {"port", port},
                         {"prefix", "/v1"},
                         {"requires_api_key", true},
                         {"pid", core->process().pid()}}));

  json const chat{{"model", "m1"},
                  {"stream", true},
                  {"max_tokens", 64},
                  {"messages", json::array({{{"role", "user"}, {"content", "Wie geht's?"}}})}};
  Answer const streamed = http(port, "POST", "/v1/chat/completions", chat, {{"Authorization", "Bearer sk-test"}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(streamed.content_type.find("text/event-stream"), std::string::npos);
  std::string reply;
  std::size_t pos = 0;
  // Each event is the text between "data: " and the next blank line. The marker is 6 characters
  // long, so with pos 0 and end 30 the JSON is the 24 characters from 6 on. Parsing without
  // exceptions turns the closing [DONE], which is not JSON, into a discarded value that is
  // skipped.
  while ((pos = streamed.body.find("data: ", pos)) != std::string::npos) {
    auto const end = streamed.body.find("\n\n", pos);
    auto const chunk = json::parse(streamed.body.substr(pos + 6, end - pos - 6), nullptr, false);
    // Chunks without a choice, or whose delta has no content, add nothing to the reply.
    if (!chunk.is_discarded() && chunk["choices"].size() == 1 && chunk["choices"][0]["delta"].contains("content"))
      reply += chunk["choices"][0]["delta"]["content"].get<std::string>();
    pos = end;
  }
  EXPECT_EQ(reply, "Grüße aus dem Modell");
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos);

  auto started_event = events.wait_for(
      [](StreamEvent const& e) { return e.event == "api:request" && e.payload().value("phase", "") == "started"; });
  ASSERT_TRUE(started_event);
  json const s = started_event->payload();
  EXPECT_EQ(s["endpoint"], "chat/completions");
  EXPECT_EQ(s["method"], "POST");
  EXPECT_EQ(s["model_id"], "m1");
  EXPECT_EQ(s["stream"], true);
  EXPECT_EQ(s["message_count"], 1);
  EXPECT_EQ(s["prompt_preview"], "Wie geht's?");
  // "Wie geht's?" is 11 characters, blank and punctuation included.
  EXPECT_EQ(s["prompt_chars"], 11);
  EXPECT_EQ(s["client_max_tokens"], 64);
  // Several requests can be in the stream, so the finished event is matched to the started one by
  // its id.
  auto finished = events.wait_for([&](StreamEvent const& e) {
    return e.event == "api:request" && e.payload().value("phase", "") == "finished" && e.payload()["id"] == s["id"];
  });
  ASSERT_TRUE(finished);
  json const f = finished->payload();
  EXPECT_EQ(f["finish"]["status"], 200);
  EXPECT_EQ(f["finish"]["reply_preview"], "Grüße aus dem Modell");
  // Characters are counted, not bytes: ü and ß take two bytes each in UTF-8, so the reply has 20
  // characters in 22 bytes.
  EXPECT_EQ(f["finish"]["reply_chars"], 20);
  EXPECT_EQ(f["finish"]["finish_reason"], "stop");
  EXPECT_TRUE(f["finish"]["ttft_ms"].is_number_unsigned());
  EXPECT_EQ(f["observation"]["backend"], "llamacpp-upstream");
  EXPECT_EQ(f["observation"]["status"], 200);
  EXPECT_EQ(f["observation"]["endpoint"], "chat/completions");

  // Without the key: refused, and reported as an auth error.
  Answer const refused = http(port, "POST", "/v1/chat/completions", chat, {});
  EXPECT_EQ(refused.status, 401);
  auto auth = events.wait_for([](StreamEvent const& e) {
    return e.event == "api:request" && e.payload().value("phase", "") == "finished" &&
           e.payload()["finish"]["error_kind"] == "auth";
  });
  EXPECT_TRUE(auth);

  Answer const models = http(port, "GET", "/v1/models", std::nullopt, {{"Authorization", "Bearer sk-test"}});
  ASSERT_EQ(models.status, 200);
  ASSERT_EQ(models.json_body["data"].size(), 1u);
  EXPECT_EQ(models.json_body["data"][0]["id"], "m1");
  Answer const unknown =
      http(port, "POST", "/v1/chat/completions", json{{"model", "nope"}, {"messages", json::array()}},
           {{"Authorization", "Bearer sk-test"}});
  // A model that is not loaded is answered by the API server with 404.
  EXPECT_EQ(unknown.status, 404);

  // A second start does not restart or reconfigure the running server; it is refused, and the
  // first goes on until the stop below.
  EXPECT_EQ(core->call("POST", "/server/start", server_config()).code(), "SERVER_ALREADY_RUNNING");
  EXPECT_EQ(core->call("POST", "/server/stop", json::object()).status, 200);
  EXPECT_EQ(core->call("GET", "/server").json_body["running"], false);
  // After the stop the state file stays and says that the server is not running, so a reader need
  // not guess from a missing file.
  EXPECT_EQ(json::parse(read_text(m_tmp.path() / "data" / "local-api-server.json"))["running"], false);
  // Status 0 is how http reports that no HTTP answer came: nothing listens on the port any more.
  EXPECT_EQ(http(port, "GET", "/v1/models", std::nullopt).status, 0);
}

// The inspector is never switched on here. Requests are still reported, with their counts and
// status, but without the text of prompt or reply.
TEST_F(CoreSessionsTest, PreviewsAreLeftOutWhileTheInspectorIsOff) {
  auto core = start();
  load(*core, "m1");
  EventReader events(core->port(), core->token(),
                     core->call("GET", "/snapshot").json_body["cursor"].get<std::string>());
  int const port = start_server(*core, server_config(""))["port"];
  json const chat{{"model", "m1"}, {"messages", json::array({{{"role", "user"}, {"content", "secret prompt"}}})}};
  Answer const whole = http(port, "POST", "/v1/chat/completions", chat);
  ASSERT_EQ(whole.status, 200);
  // The scripted server's reply when the model has no script. The five completion tokens checked
  // below belong to this text, and tokens_estimated is false along with them.
  EXPECT_EQ(whole.json_body["choices"][0]["message"]["content"], "Hello from the scripted model.");
  auto finished = events.wait_for(
      [](StreamEvent const& e) { return e.event == "api:request" && e.payload().value("phase", "") == "finished"; });
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->payload()["finish"]["reply_preview"], nullptr);
  EXPECT_EQ(finished->payload()["finish"]["completion_tokens"], 5);
  EXPECT_EQ(finished->payload()["finish"]["tokens_estimated"], false);
  // The started event came before the finished one already waited for. This works because wait_for
  // also looks at events that have arrived earlier.
  auto started = events.wait_for(
      [](StreamEvent const& e) { return e.event == "api:request" && e.payload().value("phase", "") == "started"; });
  ASSERT_TRUE(started);
  EXPECT_EQ(started->payload()["prompt_preview"], nullptr);
  EXPECT_EQ(started->payload()["unwatched"], true);
  // The whole raw stream is searched, so the prompt may not turn up in another field or another
  // event either.
  EXPECT_EQ(events.raw().find("secret prompt"), std::string::npos);
}

TEST_F(CoreSessionsTest, StreamPassesModelServerBytesThroughUnchanged) {
  auto core = start();
  // The euro sign's three bytes are split across two chunks of the model server.
  load(*core, "m1", R"({"responses": [{"path": "/v1/chat/completions", "raw_chunks_hex": [
      "646174613a207b2263686f69636573223a5b7b2264656c7461223a7b22636f6e74656e74223a22e2",
      "82ac227d7d5d7d0a0a", "646174613a205b444f4e455d0a0a"], "chunk_delay_ms": 50}]})");
  // The split character is why bytes must be forwarded as they come: neither chunk is valid UTF-8
  // alone, so decoding and encoding each by itself would damage the sign. The body is compared
  // whole, blank lines included.
  int const port = start_server(*core, server_config(""))["port"];
  Answer const a =
      http(port, "POST", "/v1/chat/completions", json{{"model", "m1"}, {"stream", true}, {"messages", json::array()}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "data: {\"choices\":[{\"delta\":{\"content\":\"\xe2\x82\xac\"}}]}\n\ndata: [DONE]\n\n");
}

TEST_F(CoreSessionsTest, ModelServerErrorsReachTheClientWithTheirStatus) {
  auto core = start();
  load(*core, "m1", R"({"responses": [{"path": "/v1/chat/completions", "status": 400,
      "body": "{\"error\":{\"message\":\"the request exceeds the available context size\"}}"}]})");
  EventReader events(core->port(), core->token(),
                     core->call("GET", "/snapshot").json_body["cursor"].get<std::string>());
  int const port = start_server(*core, server_config(""))["port"];
  // An error must keep its status for a streamed request too, instead of becoming a stream that
  // opened with 200. Both rounds get the same scripted answer.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    Answer const a = http(port, "POST", "/v1/chat/completions",
                          json{{"model", "m1"}, {"stream", stream}, {"messages", json::array()}});
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("exceeds the available context"), std::string::npos);
  }
  // Two requests have been sent, and the predicate takes either; the checks below hold for both
  // forms.
  auto finished = events.wait_for(
      [](StreamEvent const& e) { return e.event == "api:request" && e.payload().value("phase", "") == "finished"; });
  ASSERT_TRUE(finished);
  // The overflow is recognised in an answer whose only signs are status 400 and the message text
  // set in the script above.
  EXPECT_EQ(finished->payload()["observation"]["ctx_overflow_detected"], true);
  EXPECT_EQ(finished->payload()["observation"]["upstream_status"], 400);
  EXPECT_EQ(finished->payload()["finish"]["error_kind"], "local_model_error");
}

TEST_F(CoreSessionsTest, AModelServerResetMidStreamBreaksTheClientStreamToo) {
  auto core = start();
  // The server sends two chunks and then resets the connection, so the client has already begun to
  // receive a stream when it breaks.
  load(*core, "m1", R"({"responses": [{"path": "/v1/chat/completions", "reset_after_chunks": 2}]})");
  EventReader events(core->port(), core->token(),
                     core->call("GET", "/snapshot").json_body["cursor"].get<std::string>());
  int const port = start_server(*core, server_config(""))["port"];
  Answer const a =
      http(port, "POST", "/v1/chat/completions", json{{"model", "m1"}, {"stream", true}, {"messages", json::array()}});
  // The stream is cut off: never a complete answer that looks like success.
  EXPECT_EQ(a.status, 0);
  auto finished = events.wait_for(
      [](StreamEvent const& e) { return e.event == "api:request" && e.payload().value("phase", "") == "finished"; });
  ASSERT_TRUE(finished);
  // A broken connection has its own kind, apart from local_model_error, which stands for an error
  // the model server did answer.
  EXPECT_EQ(finished->payload()["finish"]["error_kind"], "local_model_unreachable");
  EXPECT_EQ(finished->payload()["finish"]["reply_preview"], nullptr);
}

TEST_F(CoreSessionsTest, EmbeddingsAndRemoteProvidersAreForwarded) {
  auto core = start();
  auto const model = make_model(m_models, "e1.gguf");
  json body = load_body(model);
  // The flag comes from the load request and is returned in the session; the model file is made
  // like any other.
  body["is_embedding"] = true;
  Answer const loaded = core->call("POST", "/models/e1/load", body);
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.json_body["is_embedding"], true);
  int const port = start_server(*core, server_config(""))["port"];
  Answer const emb = http(port, "POST", "/v1/embeddings", json{{"model", "e1"}, {"input", {"a", "b"}}});
  ASSERT_EQ(emb.status, 200) << emb.body;
  // One vector for each input: "a" and "b" give two entries.
  EXPECT_EQ(emb.json_body["data"].size(), 2u);

  // A remote provider whose base URL is another model server, reached with the provider's key.
  json const session = load(*core, "m1", R"({"reply": "remote says hi"})");
  std::string const base = "http://127.0.0.1:" + std::to_string(session["port"].get<int>()) + "/v1";
  // The API server is already running when the provider is registered, so the chat below also
  // shows that a new provider is used without a restart.
  Answer const reg = core->call("PUT", "/cloud/providers/far",
                                json{{"api_key", session["api_key"]},
                                     {"base_url", base},
                                     {"custom_headers", json::array()},
                                     {"models", {"m1-remote"}}});
  ASSERT_EQ(reg.status, 200);
  // The part before the slash picks the provider, far, and the rest is the name of its model. The
  // name m1-remote is not a loaded session, so the reply can only have come by way of the
  // provider.
  Answer const remote =
      http(port, "POST", "/v1/chat/completions",
           json{{"model", "far/m1-remote"}, {"messages", json::array({{{"role", "user"}, {"content", "x"}}})}});
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(remote.json_body["choices"][0]["message"]["content"], "remote says hi");
}

TEST_F(CoreSessionsTest, LocalApiServerTakesTheNextPortWhenItsOwnIsBusy) {
  auto core = start();
  // Held until the end of the test, so the port is still taken in both attempts.
  BusyPort const busy;
  ASSERT_NE(busy.port(), 0);
  int const taken = busy.port();
  json config = server_config("");
  config["port"] = taken;
  config["fallback_port"] = false;
  // The failed start leaves nothing running, or the second attempt would be answered
  // SERVER_ALREADY_RUNNING.
  EXPECT_EQ(core->call("POST", "/server/start", config).code(), "PORT_IN_USE");
  config["fallback_port"] = true;
  json const started = start_server(*core, config);
  EXPECT_NE(started["port"], taken);
}

TEST_F(CoreSessionsTest, ServerReachableFromOtherMachinesNeedsAKey) {
  auto core = start();
  json config = server_config("");
  config["host"] = "0.0.0.0";
  EXPECT_EQ(core->call("POST", "/server/start", config).code(), "INVALID_ARGUMENT");
  EXPECT_EQ(core->call("GET", "/server").json_body["running"], false);
}

TEST_F(CoreSessionsTest, ModelIdsMayHoldSlashes) {
  auto core = start();
  auto const model = make_model(m_models, "org-m.gguf");
  // The slash travels as %2F, so the id stays one segment of the path; it is decoded before the
  // session gets it, as the answers show "org/m".
  Answer const a = core->call("POST", "/models/org%2Fm/load", load_body(model));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body["model_id"], "org/m");
  EXPECT_EQ(core->call("GET", "/snapshot").json_body["sessions"][0]["model_id"], "org/m");
  EXPECT_EQ(core->call("POST", "/models/org%2Fm/unload", json::object()).status, 200);
}

TEST_F(CoreSessionsTest, LocalApiServerRefusesUntrustedHostNames) {
  auto core = start();
  load(*core, "m1");
  json config = server_config("");
  // One extra name next to those accepted without being listed.
  config["trusted_hosts"] = {"my.box"};
  int const port = start_server(*core, config)["port"];
  struct Case {
    std::string host;
    int status;
  };
  for (auto const& c : std::vector<Case>{{"localhost:1", 200},
                                         {"127.0.0.1", 200},
                                         {"[::1]:5", 200},
                                         {"192.168.1.7:1337", 200},
                                         {"my.box:1337", 200},
                                         {"evil.example:1337", 403}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(http(port, "GET", "/v1/models", std::nullopt, {{"Host", c.host}}).status, c.status);
  }
}

TEST_F(CoreSessionsTest, AKilledCoreTakesItsModelServersWithIt) {
  auto core = start();
  json const session = load(*core, "m1");
  pid_t const server = session["pid"];
  // SIGKILL cannot be caught, so the core has no chance to end its servers or remove its files;
  // the model server must go without its help.
  core->process().signal(SIGKILL);
  ASSERT_TRUE(core->process().wait(20s));
  EXPECT_TRUE(eventually([&] { return !process_alive(server); }));
  // The dead core's session key does not outlive the next start.
  auto const key_file = core->core_folder() / "session-keys" / (std::to_string(session["port"].get<int>()) + ".key");
  // The file has to be there at this point, or its absence after the next start would prove
  // nothing.
  EXPECT_TRUE(std::filesystem::exists(key_file));
  auto next = start();
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST_F(CoreSessionsTest, LogsWhatItDoesWithoutItsSecrets) {
  auto core = start();
  json const session = load(*core, "m1");
  core->call("PUT", "/cloud/providers/p",
             json{{"api_key", "sk-provider-secret"},
                  {"base_url", "https://h/v1"},
                  {"custom_headers", json::array()},
                  {"models", {"x"}}});
  start_server(*core, server_config("sk-server-secret"));
  // The core is stopped before its log is read, so what it writes while shutting down is searched
  // as well.
  ASSERT_EQ(core->stop()->exit_code, 0);
  std::string const log = read_text(core->core_folder() / "logs" / "core.log");
  EXPECT_NE(log.find("][quorix_core::control][INFO] ready: control API on 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("model m1 is ready"), std::string::npos);
  // Searching backwards from position 0 can only match at the very start, so this asks whether the
  // log begins with "[20", the first digits of the year.
  EXPECT_EQ(log.rfind("[20", 0), 0u);  // "[%Y-%m-%d][%H:%M:%S][target][LEVEL] message"
  std::string const start_log = read_text(core->stderr_path());
  // One secret of each kind: the control API's token, the session's key, the provider's key and
  // the API server's key. Each is looked for in the log and in the core's stderr.
  for (std::string const& secret : {core->token(), session["api_key"].get<std::string>(),
                                    std::string("sk-provider-secret"), std::string("sk-server-secret")}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(start_log.find(secret), std::string::npos);
  }
}

TEST_F(CoreSessionsTest, ShutdownEndsEveryModelServer) {
  auto core = start();
  pid_t const a = load(*core, "m1")["pid"];
  pid_t const b = load(*core, "m2")["pid"];
  // Two servers are running, so a shutdown that ends only one of them fails the last check.
  auto out = core->stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(a) && !process_alive(b); }));
}

}  // namespace
}  // namespace qc::core_contract
