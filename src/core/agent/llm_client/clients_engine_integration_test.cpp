// Both model clients on the real llama.cpp engine (testing/llama-engine), which the real core
// launches from a backend folder: the sessions reach the clients through the host's mirror and
// the turn's target, as in a turn. Random weights: only structure is checked.

#include "core/agent/llm_client/model_clients.h"
#include "core/agent/llm_client/native_client.h"
#include "core/agent/llm_client/openai_client.h"
#include "core/agent/llm_client/test_support.h"
#include "testing/core-contract/harness.h"
#include "testing/llama-engine/engine.h"

#include <gtest/gtest.h>

#include <regex>

namespace qc::agent::llm_client {
namespace {

namespace cc = core_contract;
namespace fs = std::filesystem;
using cc::json;
using runtime::AgentCompletionRequest;
using runtime::AgentStreamDelta;
using runtime::AgentStreamSink;
using runtime::LlmClientError;
using namespace std::chrono_literals;

// `sink` captures this object's address, so a log must stay where it was built while a client may
// still call it.
struct SinkLog {
  std::vector<AgentStreamDelta> deltas;
  AgentStreamSink sink = [this](AgentStreamDelta d) -> tl::expected<void, std::string> {
    deltas.push_back(std::move(d));
    return {};
  };
  // The pieces joined in order of arrival, for comparison with the content of the result.
  [[nodiscard]] std::string text() const {
    std::string out;
    for (auto const& d : deltas) out += d.text;
    return out;
  }
};

AgentCompletionRequest request(std::string prompt, std::uint32_t n_predict) {
  AgentCompletionRequest r(std::move(prompt), std::nullopt, std::nullopt, nullptr);
  // The weights are random, so an answer need not end by itself soon. This limit bounds the length
  // of each generation.
  r.n_predict = n_predict;
  return r;
}

// The temporary folder, the installed backend and the core process are made once for the suite,
// because starting them is slow. The registry, HTTP engine, expansion state and events belong to
// each test, so a test sees only the sessions it loaded itself. Each test uses its own model id,
// since the core is shared and keeps running between tests.
class EngineClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The early returns here leave s_core null, so SetUp fails each test and prints the reason
    // kept in s_problem.
    if (auto missing = llama_engine::missing_install()) {
      s_problem = *missing;
      return;
    }
    s_tmp = new cc::TempDir();
    auto backend = llama_engine::install_backend(s_tmp->path() / "backends");
    if (!backend) {
      s_problem = backend.error();
      return;
    }
    s_backend = *backend;
    s_core = new cc::Core(s_tmp->path() / "data");
    if (!s_core->wait_ready(60s)) s_problem = "the core did not start: " + cc::read_text(s_core->stderr_path());
  }
  static void TearDownTestSuite() {
    // The core goes before the folder, since its data folder and the model files lie inside it.
    // Both may still be null after a failed set-up, which delete allows.
    delete s_core;
    s_core = nullptr;
    delete s_tmp;
    s_tmp = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_core) << s_problem; }

  // Loads a model of its own under `provider` and mirrors its session.
  sessions::CoreSession load(std::string const& id, std::string const& provider, int ctx_size) {
    auto const model = s_tmp->path() / "models" / (id + ".gguf");
    // The file is written once for an id. A second load under the same id, as in the test that
    // grows the context, reuses it, so only the session differs.
    if (!fs::exists(model)) {
      fs::create_directories(model.parent_path());
      auto written = llama_engine::write_tiny_model(model);
      EXPECT_TRUE(written) << written.error();
    }
    cc::Answer const a = s_core->call("POST", "/models/" + id + "/load",
                                      json{{"model_path", model.string()},
                                           {"backend_path", s_backend.string()},
                                           {"provider", provider},
                                           {"ctx_size", ctx_size}},
                                      180s);
    EXPECT_EQ(a.status, 200) << a.body;
    auto session = sessions::read_core_session(a.json_body);
    EXPECT_TRUE(session) << a.body;
    // A function that returns a value cannot use ASSERT, so a failure is recorded by EXPECT and an
    // empty session goes back to the test.
    if (!session) return {};
    // Without this the clients would not find the session: they look it up in the registry, and
    // nothing else in this fixture copies it there from the core.
    m_registry->upsert_session(*session);
    return *session;
  }
  void unload(std::string const& id) {
    EXPECT_EQ(s_core->call("POST", "/models/" + id + "/unload", json::object(), 60s).status, 200);
    // The mirror follows by hand here too. A session left in it would point at a server that has
    // been unloaded.
    m_registry->remove_session(id);
  }

  TargetSources sources(std::optional<server::PublicServerEndpoint> endpoint = std::nullopt) const {
    return TargetSources{.registry = m_registry, .local_api_server = std::move(endpoint)};
  }
  ModelClientServices services() {
    // `expansion` and `events` are plain pointers into the fixture. A client must not outlive the
    // test, and a test that wants other events has to replace m_events before it asks for a
    // client.
    return ModelClientServices{.http = m_engine,
                               .clock = utils::real_clock(),
                               .registry = m_registry,
                               .expansion = &m_expansion,
                               .events = m_events.get()};
  }
  // Goes the way of a turn: the provider and model id are resolved to a target through the
  // registry, and the kind of target decides which client is made. Gives null after a recorded
  // failure, so callers assert on the pointer first.
  std::shared_ptr<runtime::AgentLlmClient> client_for(std::optional<std::string> provider, std::string const& id,
                                                      std::vector<std::string> capabilities = {}) {
    auto target = resolve_turn_target(sources(), provider, id, capabilities, std::nullopt);
    EXPECT_TRUE(target) << (target ? "" : target.error());
    if (!target) return nullptr;
    auto made = make_agent_llm_client(*target, MlxExpansionRequest{id, capabilities, std::nullopt}, services());
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }

  static inline cc::TempDir* s_tmp = nullptr;
  static inline cc::Core* s_core = nullptr;
  static inline fs::path s_backend;
  static inline std::string s_problem;

  std::shared_ptr<sessions::CoreSessionRegistry> m_registry = std::make_shared<sessions::CoreSessionRegistry>();
  http::Engine m_engine;
  context_expansion::ContextExpansionState m_expansion;
  // By default a request for a larger context is turned down. An overflow that a test did not plan
  // for then ends in an error and not in a silent reload.
  std::unique_ptr<testing::AnsweringEvents> m_events =
      std::make_unique<testing::AnsweringEvents>(R"({"ok":false,"reason":"not in this test"})", [] {});
};

TEST_F(EngineClients, TheNativeClientProbesAndStreamsAGrammarConstrainedCompletion) {
  load("qc-native", "llamacpp", 512);
  auto client = client_for("llamacpp", "qc-native");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->capabilities().supports_grammar);
  // The native client has no chat profile to report for this model, while the context window read
  // next must be the 512 that the model was loaded with.
  EXPECT_FALSE(client->probe_chat_profile({}));
  auto const window = client->probe_context_window({});
  ASSERT_TRUE(window) << runtime::describe_llm_error(window.error());
  EXPECT_EQ(*window, 512u);

  // The grammar allows one bracketed word of at most four letters, then only the end.
  auto r = request("Name a colour:", 32);
  r.grammar = "root ::= \"<\" [a-z] [a-z]? [a-z]? [a-z]? \">\"";
  SinkLog sink;
  auto const result = client->complete_streaming(r, {}, sink.sink);
  ASSERT_TRUE(result) << runtime::describe_llm_error(result.error());
  // The pattern mirrors the grammar, so it holds whichever letters the random weights pick. The
  // longest match has 6 characters, well inside the 32 tokens, so the answer ends by itself and
  // `stopped` is true.
  EXPECT_TRUE(std::regex_match(result->content, std::regex("<[a-z]{1,4}>"))) << result->content;
  EXPECT_EQ(sink.text(), result->content);
  // At least one piece of text and the closing call.
  ASSERT_GE(sink.deltas.size(), 2u);
  EXPECT_TRUE(sink.deltas.back().done);
  EXPECT_TRUE(result->stopped);
  EXPECT_GT(result->prompt_tokens, 0);
  EXPECT_GT(result->predicted_tokens, 0);
  EXPECT_GT(result->predicted_ms, 0);

  // The plain form of the same request.
  auto const plain = client->complete(r, {});
  ASSERT_TRUE(plain) << runtime::describe_llm_error(plain.error());
  EXPECT_TRUE(std::regex_match(plain->content, std::regex("<[a-z]{1,4}>"))) << plain->content;
}

TEST_F(EngineClients, ACancelledGenerationEndsAtOnceAndTheEngineServesTheNextRequest) {
  load("qc-cancel", "llamacpp-upstream", 2048);
  auto client = client_for(std::nullopt, "qc-cancel");  // found under its provider by the second try
  ASSERT_TRUE(client);
  // 1500 tokens fit into the context of 2048, and the grammar leaves no way to end early, so the
  // generation is still running when the third piece arrives.
  auto r = request("Write a long story:", 1500);
  r.temperature = 1.0f;
  r.grammar = "root ::= [a-z ]+";  // never ends by itself
  std::stop_source turn;
  int pieces = 0;
  AgentStreamSink sink = [&](AgentStreamDelta) -> tl::expected<void, std::string> {
    // The stop is requested from inside the sink, which makes the moment exact. The count of 3
    // checked below shows that no piece is handed over after it.
    if (++pieces == 3) turn.request_stop();
    return {};
  };
  auto const cancelled = client->complete_streaming(r, turn.get_token(), sink);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), LlmClientError::cancelled());
  EXPECT_EQ(pieces, 3);

  // Uses a fresh token, as the turn's one stays stopped. An answer shows that the engine has let
  // go of the cancelled generation.
  auto const next = client->complete(request("Hello", 4), {});
  ASSERT_TRUE(next) << runtime::describe_llm_error(next.error());
  EXPECT_LE(next->predicted_tokens, 4);
}

TEST_F(EngineClients, APromptOverTheContextReloadsTheModelLargerAndIsServedByTheNewSession) {
  auto const small = load("qc-grow", "llamacpp", 128);
  // Shared with the callback below, which fills it in during the call to complete. The test reads
  // the new port and key from it afterwards.
  auto grown = std::make_shared<sessions::CoreSession>();
  // The front end: the model restarted with a larger context, then the answer.
  m_events = std::make_unique<testing::AnsweringEvents>(R"({"ok":true,"new_ctx_len":2048})", [&, grown] {
    unload("qc-grow");
    *grown = load("qc-grow", "llamacpp", 2048);
  });
  auto client = client_for("llamacpp", "qc-grow");
  ASSERT_TRUE(client);
  std::string prompt;
  // The words make 850 characters: 60 for the first ten, 630 for the next ninety and 160 for the
  // last twenty. That must overflow 128 tokens, yet fits 2048 even at one token a character.
  for (int i = 0; i < 120; ++i) prompt += "word" + std::to_string(i) + " ";
  auto const result = client->complete(request(prompt, 4), {});
  ASSERT_TRUE(result) << runtime::describe_llm_error(result.error());
  auto const requests = m_events->requests();
  // One overflow asks the front end once.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second["backend"], "llamacpp");
  EXPECT_EQ(requests[0].second["model_id"], "qc-grow");
  EXPECT_EQ(requests[0].second["trigger"], "error");
  // A cast to a reference throws if the client is of another class, so the checks below cannot
  // pass on a wrong one.
  auto const& native = dynamic_cast<NativeLlamaClient&>(*client);
  EXPECT_EQ(native.target().port, static_cast<std::uint32_t>(grown->port));
  EXPECT_EQ(native.target().api_key, grown->api_key);
  EXPECT_NE(grown->port, 0);
  // Either one may happen to come back the same after a reload, but not both.
  EXPECT_TRUE(small.port != grown->port || small.api_key != grown->api_key);
  EXPECT_EQ(*client->probe_context_window({}), 2048u);
}

TEST_F(EngineClients, ASessionWithoutAProjectorDescribesNoImages) {
  load("qc-blind", "quorix-prism", 512);
  // The model is listed with vision, yet the session was loaded without a projector. The session
  // decides, so the client refuses.
  auto client = client_for("quorix-prism", "qc-blind", {"vision"});
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->supports_vision());
  auto const refused = client->describe_images({{"image/png", "iVBORw0KGgo="}}, "What is it?", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LlmClientError::invalid_response("active llama.cpp session is not vision-capable"));
}

TEST_F(EngineClients, TheOpenAiClientStreamsAndAnswersPlainOnTheEngineChatEndpoint) {
  load("qc-vllm", "vllm", 1024);
  auto client = client_for("vllm", "qc-vllm");
  ASSERT_TRUE(client);
  // A vllm session gets neither a grammar nor a schema, unlike the mlx session in a later test,
  // which does take a schema.
  EXPECT_FALSE(client->capabilities().supports_grammar);
  EXPECT_FALSE(client->capabilities().supports_json_schema);
  SinkLog sink;
  auto const streamed = client->complete_streaming(request("Hello there", 12), {}, sink.sink);
  ASSERT_TRUE(streamed) << runtime::describe_llm_error(streamed.error());
  EXPECT_EQ(sink.text(), streamed->content);
  ASSERT_FALSE(sink.deltas.empty());
  EXPECT_TRUE(sink.deltas.back().done);
  // The usage that stream_options asked for.
  EXPECT_GT(streamed->prompt_tokens, 0);
  // Random weights make the text unpredictable, so only the counts and the time are checked to be
  // there.
  EXPECT_GT(streamed->predicted_tokens, 0);
  EXPECT_GT(streamed->predicted_ms, 0);

  auto const plain = client->complete(request("Hello there", 6), {});
  ASSERT_TRUE(plain) << runtime::describe_llm_error(plain.error());
  EXPECT_GT(plain->prompt_tokens, 0);
  EXPECT_LE(plain->predicted_tokens, 6);
}

TEST_F(EngineClients, AnMlxSessionHonoursTheResponseFormat) {
  load("qc-mlx", "mlx", 1024);
  auto client = client_for("mlx", "qc-mlx");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->capabilities().supports_json_schema);
  auto r = request("Answer:", 48);
  // The schema leaves one object with the single member "a" and two possible values. Even random
  // weights must then produce an answer that parses, and 48 tokens are ample for it.
  r.response_schema = std::make_shared<nlohmann::ordered_json const>(nlohmann::ordered_json::parse(R"({
    "type": "json_schema",
    "json_schema": {"name": "answer", "schema": {"type": "object", "properties": {"a": {"enum": ["yes", "no"]}},
                                                 "required": ["a"], "additionalProperties": false}}})"));
  SinkLog sink;
  auto const result = client->complete_streaming(r, {}, sink.sink);
  ASSERT_TRUE(result) << runtime::describe_llm_error(result.error());
  // With exceptions turned off, bad JSON gives a discarded value. The next check then fails and
  // prints the content, where a throw would hide it.
  auto const answer = json::parse(result->content, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << result->content;
  EXPECT_TRUE(answer["a"] == "yes" || answer["a"] == "no") << result->content;
}

TEST_F(EngineClients, ACloudModelGoesThroughTheLocalApiServer) {
  load("qc-cloud", "vllm", 1024);
  // Port 0 lets the system choose a free port. The endpoint below therefore takes the real one
  // from the answer, and its prefix and key must repeat those given here.
  cc::Answer const started = s_core->call("POST", "/server/start",
                                          json{{"host", "127.0.0.1"},
                                               {"port", 0},
                                               {"prefix", "/v1"},
                                               {"api_key", "sk-local-api"},
                                               {"trusted_hosts", json::array()},
                                               {"proxy_timeout_secs", 60},
                                               {"state_file", false},
                                               {"fallback_port", true}});
  ASSERT_EQ(started.status, 200) << started.body;
  server::PublicServerEndpoint const endpoint{.host = "127.0.0.1",
                                              .prefix = "/v1",
                                              .api_key = "sk-local-api",
                                              .port = started.json_body["port"].get<std::uint16_t>()};
  // The provider is a cloud one with no session of its own, so the target becomes the local
  // server. That server finds the model loaded above by its id.
  auto target = resolve_turn_target(sources(endpoint), std::string("openrouter"), "qc-cloud", {}, std::nullopt);
  ASSERT_TRUE(target) << target.error();
  ASSERT_EQ(std::get<OpenAiTarget>(*target).family, OpenAiFamily::LocalApiServer);
  {
    // An engine of its own: its pooled connection goes with it, so that the server's stop does
    // not wait for the connection's keep-alive time.
    http::Engine engine;
    auto own = services();
    auto made = make_agent_llm_client(
        *target, {}, ModelClientServices{.http = engine, .clock = own.clock, .registry = own.registry});
    ASSERT_TRUE(made);
    SinkLog sink;
    auto const result = (*made)->complete_streaming(request("Hello there", 8), {}, sink.sink);
    ASSERT_TRUE(result) << runtime::describe_llm_error(result.error());
    EXPECT_EQ(sink.text(), result->content);
    EXPECT_GT(result->predicted_tokens, 0);
  }

  // Stopped, it is not running: the turn's client says so.
  ASSERT_EQ(s_core->call("POST", "/server/stop", json::object()).status, 200);
  // Making the client succeeds with the server stopped, because the target is unchanged. The
  // failure comes with the first request.
  auto made = make_agent_llm_client(*target, {}, services());
  ASSERT_TRUE(made);
  auto const stopped = (*made)->complete(request("Hello there", 8), {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), LlmClientError::local_server_not_running());
}

}  // namespace
}  // namespace qc::agent::llm_client
