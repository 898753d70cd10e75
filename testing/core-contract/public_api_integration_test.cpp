// The local API server as coding agents and API clients use it: every dialect through the
// shipped llama-server with the tiny model, a model started because a request named it, errors
// in each route's shape, and answers that keep coming while streams wait and sockets idle.

#include "testing/core-contract/harness.h"
#include "testing/gguf-writer/tiny_llama.h"
#include "testing/llama-engine/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace qc::core_contract {
namespace {

namespace fs = std::filesystem;

// Where scripts/build.sh installs the shipped backend.
fs::path shipped_llama_server() { return fs::path(QC_SHIPPED_LLAMA_SERVER); }

// Opens a TCP connection to the loopback port and sends nothing on it, which is what an idle
// client looks like to the server. The caller owns the descriptor and must close it; -1 means that
// the connection was refused or failed.
int idle_socket(int port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The start request for the API server. Port 0 leaves the choice of port to the listener, so tests
// read the real one from the answer. The key is what requests must present, as a bearer token or
// as x-api-key.
json server_config(std::string key = "sk-test") {
  return json{{"host", "127.0.0.1"}, {"port", 0},
              {"prefix", "/v1"},     {"api_key", std::move(key)},
              {"trusted_hosts", {}}, {"proxy_timeout_secs", 120},
              {"state_file", true},  {"fallback_port", true}};
}

// Every "model" member of an answer or of a stream's events.
std::vector<std::string> models_named(std::string const& body) {
  std::vector<std::string> out;
  // A std::function and not an auto lambda, because the body calls itself by name and needs a
  // declared type for that.
  std::function<void(json const&)> collect = [&](json const& j) {
    if (j.is_object()) {
      for (auto const& [k, v] : j.items()) {
        // The member's value is walked as well, whatever its name, so a "model" nested deeper is
        // found too. A string or a number matches neither branch below and ends the recursion.
        if (k == "model" && v.is_string()) out.push_back(v.get<std::string>());
        collect(v);
      }
    } else if (j.is_array()) {
      for (auto const& v : j) collect(v);
    }
  };
  // Exceptions are off: a body that is not one JSON document, such as an event stream, comes back
  // as discarded and is then read line by line.
  auto whole = json::parse(body, nullptr, false);
  if (!whole.is_discarded()) {
    collect(whole);
    return out;
  }
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    auto const end = body.find('\n', pos);
    // Six is the length of "data: ". For a body of data: {"model":"tiny"} and a newline, pos is 0
    // and end is 22, so 16 characters from offset 6 are parsed. A payload like [DONE] is no JSON
    // and is passed over.
    auto const event = json::parse(body.substr(pos + 6, end - pos - 6), nullptr, false);
    if (!event.is_discarded()) collect(event);
    // If the last line has no newline, end is npos: substr then takes the rest of the body, and
    // the next find starts at npos, finds nothing and ends the loop.
    pos = end;
  }
  return out;
}

// Gives each test a core of its own in a temporary folder, with the real backend and a tiny
// generated model installed, and a running API server. No model is loaded yet, so a test that
// needs a session has to cause the load with a request.
class PublicApiTest : public ::testing::Test {
 protected:
  // The order matters: backend and model are on disk before the core starts, and the event reader
  // is open before the server does, so that no request event can come before the reader listens. A
  // failed assertion or a skip here keeps the test body from running.
  void SetUp() override {
    if (!fs::exists(shipped_llama_server()))
      GTEST_SKIP() << "the shipped llama-server is not built: scripts/build-llama-server.sh build/src/main";
    m_data = m_tmp.path() / "data";
    // As the page installs them: the backend under its version and name, the model in its folder.
    // A copy, not a link: a program started meanwhile (another test's) reaps at its start the
    // model servers that run from its own resource folder, the shipped program's.
    auto const backend = llama_engine::install_backend(m_data / "llamacpp-upstream" / "backends", "b6325", "linux-cpu",
                                                       shipped_llama_server());
    ASSERT_TRUE(backend) << backend.error();
    fs::path const models = m_data / "llamacpp-upstream" / "models" / "tiny";
    fs::create_directories(models);
    gguf_writer::TinyLlamaOptions options;
    options.context_length = 4096;
    ASSERT_TRUE(gguf_writer::write_file(models / "tiny-f32.gguf", gguf_writer::make_tiny_llama(options)));
    CoreOptions core_options;
    // A busy machine runs the tiny model faster on two threads than on one per core.
    core_options.env["LLAMA_ARG_THREADS"] = "2";
    m_core = std::make_unique<Core>(m_data, core_options);
    ASSERT_TRUE(m_core->wait_ready()) << read_text(m_core->stderr_path());
    // The reader starts at the snapshot's cursor, which ties the stream to a known state of the
    // core instead of to the moment the connection happens to open.
    m_events = std::make_unique<EventReader>(m_core->port(), m_core->token(),
                                             m_core->call("GET", "/snapshot").json_body["cursor"].get<std::string>());
    ASSERT_TRUE(m_events->wait_open());
    Answer const started = m_core->call("POST", "/server/start", server_config());
    ASSERT_EQ(started.status, 200) << started.body;
    // The configuration asked for port 0, so the port that was really bound is known from this
    // answer alone.
    m_port = started.json_body["port"];
  }

  // Waits up to 60 s for the event that closes a request and returns its payload, or nothing on a
  // timeout. The endpoint is given without the /v1 prefix: a POST to /v1/messages is found as
  // "messages". The record may arrive after the HTTP answer, which is why this waits instead of
  // looking once.
  std::optional<json> finished_record(std::string const& endpoint, std::string const& method = "POST") {
    auto e = m_events->wait_for(
        [&](StreamEvent const& ev) {
          // The phase is tested first, so the observation is looked up in finished events alone.
          // Events of the phase "started" carry their endpoint at the top level, as the load test
          // below reads them.
          return ev.event == "api:request" && ev.payload().value("phase", "") == "finished" &&
                 ev.payload()["observation"]["endpoint"] == endpoint && ev.payload()["observation"]["method"] == method;
        },
        60s);
    if (!e) return std::nullopt;
    return e->payload();
  }

  // Members are destroyed in reverse order: the reader goes first, then the core, and the folder
  // they work in last. Moving this one down would delete the data under a live core.
  TempDir m_tmp;
  fs::path m_data;
  std::unique_ptr<Core> m_core;
  std::unique_ptr<EventReader> m_events;
  int m_port = 0;
};

TEST_F(PublicApiTest, AnInstalledModelStartsOnRequestAndAnswersInEveryDialect) {
  // Both maps carry the same key. The model list has one path for both dialects, so the headers
  // are what tells the server which shape to answer in.
  std::map<std::string, std::string> const openai{{"Authorization", "Bearer sk-test"}};
  std::map<std::string, std::string> const anthropic{{"x-api-key", "sk-test"}, {"anthropic-version", "2023-06-01"}};

  // Listed while it does not run, under the name the page gives it.
  Answer const listed = http(m_port, "GET", "/v1/models", std::nullopt, openai);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json_body["data"].size(), 1u);
  EXPECT_EQ(listed.json_body["data"][0]["id"], "tiny");
  EXPECT_EQ(listed.json_body["object"], "list");
  Answer const listed_anthropic = http(m_port, "GET", "/v1/models", std::nullopt, anthropic);
  EXPECT_EQ(listed_anthropic.json_body["data"][0]["type"], "model");
  EXPECT_EQ(listed_anthropic.json_body["first_id"], "tiny");
  // Listing must not load anything. It also proves that the session found further down was started
  // by the messages request.
  EXPECT_TRUE(m_core->call("GET", "/snapshot").json_body["sessions"].empty());

  json const messages{
      {"model", "tiny"}, {"max_tokens", 4}, {"messages", json::array({{{"role", "user"}, {"content", "Say hi"}}})}};
  // The long timeout covers the load: this one call starts the model server, waits for it and then
  // generates.
  Answer const first = http(m_port, "POST", "/v1/messages", messages, anthropic, 120s);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json_body["type"], "message");
  EXPECT_EQ(first.json_body["model"], "tiny");
  // The load went through the core's own session start and was recorded.
  auto load = finished_record("models");
  ASSERT_TRUE(load);
  EXPECT_EQ((*load)["observation"]["method"], "POST");
  EXPECT_EQ((*load)["observation"]["model_id"], "tiny");
  EXPECT_EQ((*load)["finish"]["status"], 200);
  ASSERT_TRUE(m_events->wait_for_name("session:started"));
  json const sessions = m_core->call("GET", "/snapshot").json_body["sessions"];
  // Exactly one session: the request started the model once, and the cases below go on using the
  // same name.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["model_id"], "tiny");
  auto record = finished_record("messages");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["observation"]["model_id"], "tiny");
  EXPECT_EQ((*record)["observation"]["is_anthropic_fallback"], true);
  // Equals the max_tokens of 4 in the request, so the count comes from a generation that ran to
  // its limit.
  EXPECT_EQ((*record)["finish"]["completion_tokens"], 4);

  struct Case {
    char const* name;
    char const* path;
    json body;
    bool anthropic_headers;
    char const* expect;  // a text the answer holds
  };
  json const chat = json::array({{{"role", "user"}, {"content", "hi"}}});
  // The streamed cases look for the event that closes a stream in their dialect. A stream that
  // broke off halfway would still have status 200 but would lack that text.
  Case const cases[] = {
      {"responses",
       "/v1/responses",
       {{"model", "tiny"}, {"input", "hi"}, {"max_output_tokens", 3}},
       false,
       R"("object":"response")"},
      {"responses streamed",
       "/v1/responses",
       {{"model", "tiny"}, {"input", "hi"}, {"max_output_tokens", 3}, {"stream", true}},
       false,
       "event: response.completed"},
      {"messages streamed",
       "/v1/messages",
       {{"model", "tiny"}, {"max_tokens", 3}, {"stream", true}, {"messages", chat}},
       true,
       "event: message_stop"},
      {"count tokens", "/v1/messages/count_tokens", {{"model", "tiny"}, {"messages", chat}}, true, "input_tokens"},
      {"chat streamed",
       "/v1/chat/completions",
       {{"model", "tiny"}, {"max_tokens", 3}, {"stream", true}, {"messages", chat}},
       false,
       "data: [DONE]"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Answer const a = http(m_port, "POST", c.path, c.body, c.anthropic_headers ? anthropic : openai, 120s);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(c.expect), std::string::npos) << a.body;
    // The model file's path (and with it the user's folders) never reaches the client.
    EXPECT_EQ(a.body.find(m_data.string()), std::string::npos) << a.body;
    // An answer that names no model passes, since the loop then has nothing to compare. What it
    // catches is a name other than the one the client asked for, in a whole answer or in a single
    // stream event.
    for (auto const& m : models_named(a.body)) EXPECT_EQ(m, "tiny");
  }
  auto count = finished_record("messages/count_tokens");
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)["observation"]["model_id"], "tiny");
  // Counting generates nothing, so the recorded number is the prompt's. Its exact value depends on
  // the tokenizer, hence the check of the type alone.
  EXPECT_TRUE((*count)["finish"]["prompt_tokens"].is_number_unsigned());
  auto responses = finished_record("responses");
  ASSERT_TRUE(responses);
  EXPECT_EQ((*responses)["observation"]["is_anthropic_fallback"], false);
}

TEST_F(PublicApiTest, RefusalsComeInTheShapeOfTheRoute) {
  // The same body serves two refusals. With a good key it gets 404 for the model, with a wrong key
  // 401, which shows that the key is checked before the model name.
  json const messages{{"model", "nope"}, {"max_tokens", 4}, {"messages", json::array()}};
  Answer const unknown = http(m_port, "POST", "/v1/messages", messages, {{"x-api-key", "sk-test"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json_body["type"], "error");
  EXPECT_EQ(unknown.json_body["error"]["type"], "not_found_error");
  EXPECT_EQ(unknown.json_body["error"]["message"], "No loaded model or provider serves \"nope\".");
  Answer const no_key = http(m_port, "POST", "/v1/messages", messages, {{"x-api-key", "wrong"}});
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(no_key.json_body["error"]["type"], "authentication_error");
  // The refused request is recorded with the model it named.
  auto refused = finished_record("messages");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["observation"]["model_id"], "nope");
  // The same unknown model on an OpenAI route: still 404, but the reason is now in error.code,
  // where the messages route puts it in error.type.
  Answer const openai_unknown = http(m_port, "POST", "/v1/responses", json{{"model", "nope"}, {"input", "x"}},
                                     {{"Authorization", "Bearer sk-test"}});
  EXPECT_EQ(openai_unknown.status, 404);
  EXPECT_EQ(openai_unknown.json_body["error"]["code"], "model_not_found");
  Answer const no_route = http(m_port, "POST", "/v1/nothing", json::object(), {{"Authorization", "Bearer sk-test"}});
  EXPECT_EQ(no_route.status, 404);
  EXPECT_EQ(no_route.json_body["error"]["message"], "This server has no such route.");

  // At one time an oversized body got an empty answer without a content type.
  std::string const big(65u * 1024u * 1024u, 'x');
  httplib::Client client("127.0.0.1", m_port);
  client.set_write_timeout(120s);
  client.set_read_timeout(120s);
  auto const too_big =
      client.Post("/v1/chat/completions", {{"Authorization", "Bearer sk-test"}}, big, "application/json");
  // The result is false when the connection broke without an answer, so this tells a dropped
  // upload from a proper refusal before the pointer is used.
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  EXPECT_EQ(too_big->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(too_big->body)["error"]["code"], "request_too_large");
  auto big_record = finished_record("chat/completions");
  ASSERT_TRUE(big_record);
  EXPECT_EQ((*big_record)["finish"]["status"], 413);
}

// The official OpenAI client (testing/agent-clis) reads our answers as it reads the engine's.
TEST_F(PublicApiTest, TheOpenAiClientGetsTheEnginesShapes) {
  fs::path const checks = fs::path(QC_SOURCE_DIR) / "testing" / "agent-clis";
  if (!fs::exists(checks / "node_modules" / "openai")) GTEST_SKIP() << "run scripts/install-deps.sh first";
  json const chat{
      {"model", "tiny"}, {"max_tokens", 1}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  // This request is what loads the model. Without it the snapshot would list no session and at(0)
  // below would throw.
  ASSERT_EQ(http(m_port, "POST", "/v1/chat/completions", chat, {{"Authorization", "Bearer sk-test"}}, 120s).status,
            200);
  json const session = m_core->call("GET", "/snapshot").json_body["sessions"].at(0);
  fs::path const out = m_tmp.path() / "wire-check.log";
  // With sh -c the next argument becomes $0, so the folder reaches cd as one quoted word even with
  // spaces in it. exec puts node in the shell's place, so waiting for the child is waiting for
  // node, and 1>&2 puts its normal output in the same stream as its errors.
  Child node({"/bin/sh", "-c", "cd \"$0\" && exec node wire-check.mjs 1>&2", checks.string()},
             {{"QC_ENGINE_URL", fmt::format("http://127.0.0.1:{}/v1", session["port"].get<int>())},
              {"QC_ENGINE_KEY", session["api_key"].get<std::string>()},
              {"QC_SERVER_URL", fmt::format("http://127.0.0.1:{}/v1", m_port)},
              {"QC_SERVER_KEY", "sk-test"},
              {"QC_MODEL", "tiny"}},
             out);
  auto const ended = node.wait(240s);
  ASSERT_TRUE(ended) << read_text(out);
  EXPECT_EQ(ended->exit_code, 0) << read_text(out);
  // The count is checked besides the exit code, so a run that skipped checks fails as well. Adding
  // or removing a check in the script means changing this text.
  EXPECT_NE(read_text(out).find("7 passed, 0 failed"), std::string::npos) << read_text(out);
}

// With 36 streams waiting on the engine a fixed pool of 32 workers left the model list without
// an answer for more than 30 s; idle sockets held workers as well.
TEST(PublicApiLoadTest, ModelListAndRefusalsAnswerWhileStreamsWaitAndSocketsIdle) {
  TempDir tmp;
  fs::path const backend = install_backend(tmp.path() / "backends");
  // 600,000 ms are ten minutes, far longer than the 60 s and 30 s waits below. The streams
  // therefore stay open without a first token for the whole measurement.
  fs::path const model = make_model(tmp.path() / "models", "slow.gguf", R"({"first_token_delay_ms": 600000})");
  Core core(tmp.path() / "data");
  ASSERT_TRUE(core.wait_ready()) << read_text(core.stderr_path());
  Answer const loaded =
      core.call("POST", "/models/slow/load", json{{"model_path", model.string()}, {"backend_path", backend.string()}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EventReader events(core.port(), core.token(), core.call("GET", "/snapshot").json_body["cursor"].get<std::string>());
  ASSERT_TRUE(events.wait_open());
  Answer const started = core.call("POST", "/server/start", server_config());
  ASSERT_EQ(started.status, 200) << started.body;
  int const port = started.json_body["port"];

  // Twice the 32 workers of the pool described above, so a server that gives each waiting stream a
  // worker of such a pool would have none left.
  constexpr int kStreams = 64;
  std::vector<std::thread> streams;
  // Shared between this list and the threads: the thread keeps its client alive while Post blocks,
  // and the test can still reach the same client to stop it.
  std::vector<std::shared_ptr<httplib::Client>> clients;
  for (int i = 0; i < kStreams; ++i) {
    auto client = std::make_shared<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(600s);
    clients.push_back(client);
    // The pointer is captured by value, because the loop variable is gone before the thread is
    // done with it.
    streams.emplace_back([client] {
      json const chat{
          {"model", "slow"}, {"stream", true}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
      (void)client->Post("/v1/chat/completions", {{"Authorization", "Bearer sk-test"}}, chat.dump(),
                         "application/json");
    });
  }
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(idle_socket(port));
  // Every stream is in flight: the server has reported each one as started.
  std::size_t seen = 0;
  // Index of the first event not yet counted. Without it, each wait would find the same first
  // stream again.
  std::size_t from = 0;
  while (seen < kStreams) {
    auto e = events.wait_for(
        [](StreamEvent const& ev) {
          return ev.event == "api:request" && ev.payload().value("phase", "") == "started" &&
                 ev.payload()["endpoint"] == "chat/completions";
        },
        60s, from);
    ASSERT_TRUE(e) << seen << " streams started";
    ++seen;
    // wait_for returns the event and not its position, so the position is looked up by the event's
    // data. If it stands at index 5, the next search begins at 6.
    auto const all = events.events();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].data == e->data) {
        from = i + 1;
        break;
      }
  }
  // The measurement itself: with 64 streams and 64 idle sockets open, the list, a refusal without
  // a key and the health route, which needs no key, each have 30 s to answer.
  Answer const models = http(port, "GET", "/v1/models", std::nullopt, {{"Authorization", "Bearer sk-test"}}, 30s);
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.json_body["data"][0]["id"], "slow");
  Answer const refused = http(port, "GET", "/v1/models", std::nullopt, {}, 30s);
  EXPECT_EQ(refused.status, 401);
  Answer const health = http(port, "GET", "/health", std::nullopt, {}, 30s);
  EXPECT_EQ(health.status, 200);

  for (int fd : idle) ::close(fd);
  // Ending the core ends the streams (their model server goes with it).
  EXPECT_TRUE(core.stop());
  // Stopping closes the client's socket, so a Post that is still waiting returns. It has to come
  // before the joins, which would otherwise wait for the read timeout.
  for (auto& c : clients) c->stop();
  for (auto& t : streams) t.join();
}

}  // namespace
}  // namespace qc::core_contract
