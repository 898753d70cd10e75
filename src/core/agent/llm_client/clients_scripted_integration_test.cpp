// Both model clients against the scripted model server, for the answers a real engine does not
// give on demand: refusals with exact bodies, rate limits, gateway failures, cut and silent
// streams. The server logs every request it receives; the clients' pauses follow a FakeClock.

#include "core/agent/llm_client/model_http.h"
#include "core/agent/llm_client/native_client.h"
#include "core/agent/llm_client/openai_client.h"
#include "testing/core-contract/harness.h"
#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace qc::agent::llm_client {
namespace {

namespace cc = core_contract;
using cc::json;
using runtime::AgentCompletionRequest;
using runtime::AgentStreamDelta;
using runtime::AgentStreamSink;
using runtime::LlmClientError;
using Kind = LlmClientError::Kind;
using namespace std::chrono_literals;

// The probe goes away on return, so nothing holds the port any longer and another process may take
// it first. ScriptedServer makes up for this by trying several ports.
int free_port() {
  cc::BusyPort probe;
  return probe.port();
}

// One scripted model server on a free loopback port, with its request log.
class ScriptedServer {
 public:
  // Starts the server with its script in the environment and waits until /health answers. A
  // failure does not throw: ready() stays false, and each test asserts it before going on.
  ScriptedServer(cc::TempDir& tmp, std::string const& script, std::optional<std::string> api_key = std::nullopt) {
    // Numbers the servers over the whole run, so that several in one temporary folder do not share
    // a model file or a request log.
    static int counter = 0;
    auto const name = "m" + std::to_string(++counter);
    m_log = tmp.path() / (name + ".requests.jsonl");
    auto const model = cc::make_model(tmp.path(), name + ".gguf");
    // Up to five ports, each given 20 s of real time to answer.
    for (int tries = 0; tries < 5 && !m_ready; ++tries) {
      m_port = free_port();
      std::vector<std::string> argv{cc::model_server_binary().string(),
                                    "-m",
                                    model.string(),
                                    "--port",
                                    std::to_string(m_port),
                                    "--request-log",
                                    m_log.string()};
      if (api_key) argv.insert(argv.end(), {"--api-key", *api_key});
      m_child = std::make_unique<cc::Child>(
          argv, std::map<std::string, std::string>{{"QC_MODEL_SERVER_SCRIPT", script}}, tmp.path() / (name + ".log"));
      m_ready = cc::eventually([&] { return cc::http(m_port, "GET", "/health", std::nullopt).status == 200; }, 20s);
    }
  }
  [[nodiscard]] bool ready() const { return m_ready; }
  [[nodiscard]] int port() const { return m_port; }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }

  // The requests received so far, /health left out.
  [[nodiscard]] std::vector<json> requests() const {
    // The log is read afresh at each call and holds everything since the server started. A test
    // that needs only its own requests has to remember the count from before.
    std::vector<json> out;
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      // How often the constructor polled /health depends on timing, so counting those requests
      // would make the exact counts in the tests unstable.
      if (j["path"] != "/health") out.push_back(std::move(j));
    }
    return out;
  }
  [[nodiscard]] std::vector<json> requests_to(std::string const& method, std::string const& path) const {
    std::vector<json> out;
    for (auto& r : requests())
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }
  // The log keeps the body as a string inside its own JSON line, hence the second parse. The
  // parsed form sorts its members, so a check on the order sent has to use the raw string.
  [[nodiscard]] json body_of(json const& request) const { return json::parse(request["body"].get<std::string>()); }

 private:
  std::filesystem::path m_log;
  int m_port = 0;
  bool m_ready = false;
  std::unique_ptr<cc::Child> m_child;
};

std::string error_body(std::string const& message) {
  // The code in the body is 400 whatever the HTTP status of the rule. A test that sets another
  // status shows that the client goes by the status.
  return json{{"error", {{"code", 400}, {"message", message}, {"type", "invalid_request_error"}}}}.dump();
}

// A 400 rule for a request whose body contains `match`, applied once.
json refusal(std::string const& path, std::string const& match, std::string const& message, int status = 400) {
  // An empty `match` fits any body. After its one use the rule drops out, so the next request
  // meets the next rule that fits, or the server's normal answer.
  return json{{"path", path}, {"match", match}, {"times", 1}, {"status", status}, {"body", error_body(message)}};
}

std::string script_of(json responses, json extra = json::object()) {
  extra["responses"] = std::move(responses);
  return extra.dump();
}

// As with the other recorders, `sink` points back at this object, so it must not be copied or
// moved while in use.
struct ScriptedSinkLog {
  std::vector<AgentStreamDelta> deltas;
  AgentStreamSink sink = [this](AgentStreamDelta d) -> tl::expected<void, std::string> {
    deltas.push_back(std::move(d));
    return {};
  };
};

class ScriptedClientsTest : public ::testing::Test {
 protected:
  // The captured log is shared by the whole process. Without clearing it, the exact counts would
  // include lines from earlier tests.
  void SetUp() override { log::testing::LogCapture::get().clear(); }

  // The options differ between plain and streaming requests, so the OpenAI client below is given
  // one client of each kind.
  http::Client client(bool streaming) {
    auto made = http::Client::create(m_engine, model_client_options(streaming));
    EXPECT_TRUE(made);
    return *made;
  }
  NativeLlamaClient native(ScriptedServer const& server, std::string key = "",
                           std::optional<runtime::ContextExpander<LlamaTarget>> expander = std::nullopt,
                           bool vision = false) {
    // The port comes from the running server, so it must be ready before this is called. Without
    // an expander an overflow cannot be answered by a reload.
    return NativeLlamaClient(client(false),
                             LlamaTarget{.api_key = std::move(key),
                                         .model_id = "tiny.gguf",
                                         .port = static_cast<std::uint32_t>(server.port()),
                                         .vision = vision,
                                         .provider_mode = 0},
                             std::move(expander));
  }
  OpenAiTarget openai_target(ScriptedServer const& server, OpenAiFamily family = OpenAiFamily::Mlx) {
    // Vision and the schema are on by default, so that a test sees them go only when the client
    // itself drops them.
    return OpenAiTarget{.context_window = 4096,
                        .base_url = server.base_url(),
                        .model_id = "tiny",
                        .api_key = std::nullopt,
                        .vision = true,
                        .json_schema = true,
                        .family = family};
  }
  std::unique_ptr<OpenAiCompatClient> openai(OpenAiTarget target,
                                             std::optional<runtime::ContextExpander<OpenAiTarget>> expander = {}) {
    // Pauses and idle limits run on m_clock. A call that is going to wait must run on another
    // thread while the test moves the clock.
    return std::make_unique<OpenAiCompatClient>(client(false), client(true), std::move(target), std::move(expander),
                                                m_clock);
  }

  cc::TempDir m_tmp;
  http::Engine m_engine;
  utils::FakeClock m_clock;
};

AgentCompletionRequest request(std::string prompt = "Say hello") {
  AgentCompletionRequest r(std::move(prompt), std::string("You are terse."), std::nullopt, nullptr);
  r.n_predict = 16;
  return r;
}

// The wording makes the native client treat a 400 as a prompt that does not fit and ask for a
// larger context.
std::string const kOverflow = "the request exceeds the available context size (600 >= 512), try increasing it";

TEST_F(ScriptedClientsTest, NativeExpansionCallsTheExpanderOnceProbesOnceAndSendsTwice) {
  ScriptedServer server(
      m_tmp, script_of(json::array(
                 {json{{"path", "/completion"}, {"times", 2}, {"status", 400}, {"body", error_body(kOverflow)}}})));
  ASSERT_TRUE(server.ready());
  int calls = 0;
  auto client = native(server, "", [&](LlamaTarget t, std::stop_token) -> tl::expected<LlamaTarget, std::string> {
    ++calls;
    t.model_id = "tiny_gguf";  // the same model as the core spells it
    return t;
  });
  ScriptedSinkLog sink;
  auto const result = client.complete_streaming(request(), {}, sink.sink);
  ASSERT_FALSE(result);
  // The error of the second send is passed on with its status and text.
  EXPECT_EQ(result.error(), LlmClientError::http_status(kOverflow, 400));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(server.requests_to("GET", "/props").size(), 1u);
  EXPECT_EQ(server.requests_to("POST", "/completion").size(), 2u);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(sink.deltas.empty());
  // The expanded target (its '_' spelling accepted) serves the rest of the turn.
  EXPECT_EQ(client.target_model_id(), "tiny_gguf");
}

TEST_F(ScriptedClientsTest, NativeExpansionOutcomesThatEndTheCall) {
  struct Case {
    std::string name;
    // Gets the turn's stop source as well, so that a case can cancel the turn in the middle of the
    // expansion.
    std::function<tl::expected<LlamaTarget, std::string>(LlamaTarget, std::stop_source&)> expand;
    LlmClientError error;
  };
  std::vector<Case> const cases = {
      {"another model",
       [](LlamaTarget t, std::stop_source&) -> tl::expected<LlamaTarget, std::string> {
         t.model_id = "tiny-other";
         return t;
       },
       LlmClientError::transport("Context expansion returned a different model or backend")},
      {"another backend",
       [](LlamaTarget t, std::stop_source&) -> tl::expected<LlamaTarget, std::string> {
         t.provider_mode = 2;
         return t;
       },
       LlmClientError::transport("Context expansion returned a different model or backend")},
      {"refused",
       [](LlamaTarget, std::stop_source&) -> tl::expected<LlamaTarget, std::string> {
         return tl::make_unexpected(std::string("Context expansion failed: not enough memory"));
       },
       LlmClientError::transport("Context expansion failed: not enough memory")},
      {"cancelled while waiting",
       [](LlamaTarget, std::stop_source& turn) -> tl::expected<LlamaTarget, std::string> {
         turn.request_stop();  // the user cancels while the front end reloads
         // The expander fails too, but the stopped turn counts for more: the call ends as
         // cancelled and not as a transport error with this text.
         return tl::make_unexpected(std::string("Context expansion failed: cancelled"));
       },
       LlmClientError::cancelled()},
  };
  ScriptedServer server(
      m_tmp, script_of(json::array({json{{"path", "/completion"}, {"status", 400}, {"body", error_body(kOverflow)}}})));
  ASSERT_TRUE(server.ready());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source turn;
    auto client = native(server, "", [&](LlamaTarget t, std::stop_token) { return c.expand(std::move(t), turn); });
    // A copy, to show that the target is left untouched by an expansion that was turned down or
    // failed.
    auto const before = client.target();
    auto const result = client.complete(request(), turn.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(client.target(), before);
  }
  // No readiness probe and no second send after any of them.
  EXPECT_EQ(server.requests_to("GET", "/props").size(), 0u);
  // One send per case, so four in all.
  EXPECT_EQ(server.requests_to("POST", "/completion").size(), cases.size());
}

TEST_F(ScriptedClientsTest, NativeSendsTheKeyOnlyWhenThereIsOne) {
  ScriptedServer server(m_tmp, script_of(json::array()));
  ASSERT_TRUE(server.ready());
  // An empty key means no Authorization header at all, and not a header with an empty token.
  for (std::string const key : {"", "sk-local"}) {
    SCOPED_TRACE(key);
    auto client = native(server, key, std::nullopt, true);
    // Both rounds use the same server and its log only grows, so the round is checked from this
    // index on.
    auto const before = server.requests().size();
    EXPECT_TRUE(client.probe_context_window({}));
    EXPECT_TRUE(client.complete(request(), {}));
    (void)client.describe_images({{"image/png", "iVBORw0KGgo="}}, "What is it?", {});
    auto const all = server.requests();
    // One request each for the probe, the completion and the images. The answer to the images does
    // not matter here, only that it was sent with the right header.
    ASSERT_EQ(all.size(), before + 3);
    for (std::size_t i = before; i < all.size(); ++i) {
      SCOPED_TRACE(all[i]["path"].get<std::string>());
      EXPECT_EQ(all[i]["headers"].contains("Authorization"), !key.empty());
      if (!key.empty()) {
        EXPECT_EQ(all[i]["headers"]["Authorization"], "Bearer " + key);
      }
    }
  }
  // A vision request names the model, the image as a data URL, then the prompt.
  auto const vision = server.requests_to("POST", "/v1/chat/completions").back();
  // 23 characters are the opening brace and the 22 of the quoted name. The raw text is compared
  // because parsing would sort the members and lose the order sent.
  EXPECT_EQ(vision["body"].get<std::string>().substr(0, 23), R"({"chat_template_kwargs")");
  EXPECT_EQ(server.body_of(vision)["messages"][0]["content"][0]["image_url"]["url"],
            "data:image/png;base64,iVBORw0KGgo=");
}

TEST_F(ScriptedClientsTest, NativeImagesWithoutAProjectorAreRefusedBeforeAnyRequest) {
  ScriptedServer server(m_tmp, script_of(json::array()));
  ASSERT_TRUE(server.ready());
  auto client = native(server);
  auto const refused = client.describe_images({{"image/png", "AAAA"}}, "What is it?", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(runtime::describe_llm_error(refused.error()),
            "invalid model server response: active llama.cpp session is not vision-capable");
  // The server runs only to prove this: the refusal is made in the client, before anything is
  // sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ScriptedClientsTest, NativeStreamsDecodeASplitCharacterAndReadOnAfterTheStopChunk) {
  // "é" is c3 a9: its two bytes come in two HTTP chunks. The usage of the stop chunk counts; the
  // piece after it still reaches the sink.
  std::string const first = "data: {\"content\":\"caf";
  auto hex = [](std::string const& text) {
    std::string out;
    // Going through unsigned char matters: where char is signed, a byte from 0x80 up would be
    // negative and not print as two hex digits.
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
  };
  // Hex is used because a chunk that ends in the middle of a character is not valid UTF-8 and
  // could not stand in a JSON string. The stop chunk gives prompt_n as the string "12", to show
  // that numbers in quotes are read too.
  json const rule = {
      {"path", "/completion"},
      {"raw_chunks_hex",
       json::array({hex(first) + "c3", "a9" + hex("\",\"stop\":false}\n\n"),
                    hex("data: {\"content\":\"\",\"stop\":true,\"stop_type\":\"eos\",\"timings\":{\"prompt_n\":\"12\","
                        "\"predicted_n\":2},\"id_slot\":3}\n\n"),
                    hex("data: {\"content\":\"!\",\"stop\":false}\n\n")})}};
  ScriptedServer server(m_tmp, script_of(json::array({rule})));
  ASSERT_TRUE(server.ready());
  auto client = native(server);
  ScriptedSinkLog sink;
  auto const result = client.complete_streaming(request(), {}, sink.sink);
  ASSERT_TRUE(result) << runtime::describe_llm_error(result.error());
  // The "!" that came after the stop chunk is missing here although the sink received it: the
  // content of the result ends at the stop.
  EXPECT_EQ(result->content, "café");
  EXPECT_EQ(result->prompt_tokens, 12);
  EXPECT_EQ(result->slot_id, 3);
  // The joined "café", the done call of the stop chunk, then the late piece.
  ASSERT_EQ(sink.deltas.size(), 3u);
  EXPECT_EQ(sink.deltas[0].text, "café");
  EXPECT_TRUE(sink.deltas[1].done);
  EXPECT_EQ(sink.deltas[2].text, "!");
}

TEST_F(ScriptedClientsTest, CutStreamsAreInterruptedTransports) {
  // One list serves both clients: the first chunk is in the native format and the second in the
  // chat format. The native rule cuts after 1 chunk and the chat rule after 2, so each client has
  // read one piece of its own kind when the connection ends. The final "x" is not reached.
  json const cut = {{"raw_chunks", json::array({"data: {\"content\":\"a\",\"stop\":false}\n\n",
                                                "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "x"})}};
  // A reset and an early close look different on the wire, yet both must end as the same kind of
  // error.
  for (std::string const how : {"reset_after_chunks", "close_after_chunks"}) {
    SCOPED_TRACE(how);
    json native_rule = cut;
    native_rule["path"] = "/completion";
    native_rule[how] = 1;
    json chat_rule = cut;
    chat_rule["path"] = "/v1/chat/completions";
    chat_rule[how] = 2;
    ScriptedServer server(m_tmp, script_of(json::array({native_rule, chat_rule})));
    ASSERT_TRUE(server.ready());
    ScriptedSinkLog native_sink;
    auto const native_result = native(server).complete_streaming(request(), {}, native_sink.sink);
    ASSERT_FALSE(native_result);
    EXPECT_EQ(native_result.error().kind(), Kind::Transport);
    EXPECT_EQ(runtime::step_error_category(native_result.error()), "server") << native_result.error().text();
    // Text handed over before the cut stays with the consumer even though the call fails.
    EXPECT_EQ(native_sink.deltas.size(), 1u);

    ScriptedSinkLog chat_sink;
    auto const chat_result = openai(openai_target(server))->complete_streaming(request(), {}, chat_sink.sink);
    ASSERT_FALSE(chat_result);
    EXPECT_EQ(chat_result.error().kind(), Kind::Transport);
    EXPECT_EQ(runtime::step_error_message(chat_result.error()), runtime::kInterruptedStepMessage);
    // A stream that broke is not sent again.
    EXPECT_EQ(server.requests_to("POST", "/v1/chat/completions").size(), 1u);
  }
}

TEST_F(ScriptedClientsTest, RejectedMembersAreDroppedOneByOneAndStayDroppedForTheTurn) {
  std::string const chat = "/v1/chat/completions";
  // Each rule fits only while its member is still in the body, and fits once. The client reads the
  // refusal, drops what it names and sends again, so six refusals and the served request make
  // seven sends.
  ScriptedServer server(m_tmp,
                        script_of(json::array({
                            refusal(chat, "\"response_format\"", "response_format is not supported by this server"),
                            refusal(chat, "\"reasoning_effort\"", "Unrecognized request argument: reasoning_effort"),
                            refusal(chat, "\"max_tokens\"", "max_tokens is unsupported with this model"),
                            refusal(chat, "\"temperature\"", "temperature is not supported with this model"),
                            refusal(chat, "\"stream_options\"", "stream_options: unsupported"),
                            refusal(chat, "\"stream\":true", "stream is not supported"),
                        })));
  ASSERT_TRUE(server.ready());
  auto client = openai(openai_target(server));
  auto r = request();
  r.response_schema = std::make_shared<nlohmann::ordered_json const>(nlohmann::ordered_json{
      {"type", "json_schema"}, {"json_schema", {{"name", "calls"}, {"schema", {{"type", "array"}}}}}});
  r.reasoning.mode = runtime::AgentCompletionReasoning::Mode::Enabled;
  r.reasoning.effort = "low";
  ScriptedSinkLog sink;
  auto const result = client->complete_streaming(r, {}, sink.sink);
  ASSERT_TRUE(result) << runtime::describe_llm_error(result.error());
  EXPECT_EQ(result->content, "Hello from the scripted model.");
  // The answer came as a plain one: nothing went to the sink.
  EXPECT_TRUE(sink.deltas.empty());

  auto const sent = server.requests_to("POST", chat);
  ASSERT_EQ(sent.size(), 7u);
  struct Step {
    char const* gone;  // the member this send no longer carries
  };
  // The order of the rules above: step i compares send i with send i + 1.
  Step const steps[] = {{"response_format"}, {"reasoning_effort"}, {"max_tokens"},
                        {"temperature"},     {"stream_options"},   {"stream"}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].gone);
    auto const before = server.body_of(sent[i]);
    auto const after = server.body_of(sent[i + 1]);
    // Streaming is not removed like the others but stays in the body as false.
    if (std::string(steps[i].gone) == "stream") {
      EXPECT_EQ(before["stream"], true);
      EXPECT_EQ(after["stream"], false);
    } else {
      EXPECT_TRUE(before.contains(steps[i].gone));
      EXPECT_FALSE(after.contains(steps[i].gone));
    }
  }
  // sent[3] is the first send after the refusal of max_tokens, which was the third. The limit of
  // 16 moves to the other name and is not lost.
  EXPECT_EQ(server.body_of(sent[3])["max_completion_tokens"], 16);
  EXPECT_EQ(client->adaptations(), (OpenAiAdaptations{true, true, true, true, true, true}));
  auto& logs = log::testing::LogCapture::get();
  // Lines still on their way to the capture would be missed by the counts.
  log::flush();
  EXPECT_EQ(logs.count("Disabling response_format for this run: the model server rejected the tool-call schema "
                       "(response_format is not supported by this server)"),
            1u);
  EXPECT_EQ(logs.count("Dropping the reasoning fields for this run"), 1u);
  EXPECT_EQ(logs.count("Switching to max_completion_tokens for this run"), 1u);
  // A refusal that names temperature alone takes top_p away as well.
  EXPECT_EQ(logs.count("Dropping temperature and top_p for this run"), 1u);
  EXPECT_EQ(logs.count("Dropping stream_options for this run: the model server rejected it (stream_options: "
                       "unsupported)"),
            1u);
  EXPECT_EQ(logs.count("Disabling streaming for this run: the model server rejected it (stream is not supported)"), 1u);

  // The next call of the turn goes out adapted at once.
  ScriptedSinkLog later;
  // Sent on the same client, which remembers what was refused. The rules are used up, so a full
  // body would be accepted now: the short one below comes from memory and not from new refusals.
  ASSERT_TRUE(client->complete_streaming(r, {}, later.sink));
  EXPECT_TRUE(later.deltas.empty());
  auto const next = server.body_of(server.requests_to("POST", chat).back());
  // Comparing the whole body proves that nothing else is left in it. The expected text goes
  // through parse and dump so that its line breaks and spacing do not count.
  EXPECT_EQ(next.dump(), nlohmann::json::parse(R"({"max_completion_tokens":16,"messages":[{"content":"You are terse.",
    "role":"system"},{"content":"Say hello","role":"user"}],"model":"tiny","stream":false})")
                             .dump());
}

TEST_F(ScriptedClientsTest, ASecondRefusalOfAnAdaptedMemberFailsTheCall) {
  std::string const chat = "/v1/chat/completions";
  // Both rules fit any body, so they are used in order. The second refusal still speaks of the
  // schema, though response_format has gone by then.
  ScriptedServer server(m_tmp, script_of(json::array({refusal(chat, "", "response_format is not supported"),
                                                      refusal(chat, "", "the schema is still wrong")})));
  ASSERT_TRUE(server.ready());
  auto client = openai(openai_target(server));
  auto r = request();
  r.response_schema = std::make_shared<nlohmann::ordered_json const>(nlohmann::ordered_json{{"type", "json_object"}});
  auto const result = client->complete(r, {});
  ASSERT_FALSE(result);
  // An adaptation is made once. When the same complaint comes back, its error is returned after
  // two sends, which keeps the call from going round in a loop.
  EXPECT_EQ(result.error(), LlmClientError::http_status("the schema is still wrong", 400));
  EXPECT_EQ(server.requests_to("POST", chat).size(), 2u);
}

TEST_F(ScriptedClientsTest, RateLimitsWaitByTheirRetryAfterOnce) {
  struct Case {
    std::string name;
    json headers;
    std::chrono::seconds wait;
  };
  // A wait of 90 s is cut down to 20 s. A missing header and a date both fall back to 1 s, since
  // only a number of seconds is read.
  Case const cases[] = {{"Retry-After 90", {{"Retry-After", "90"}}, 20s},
                        {"no Retry-After", json::object(), 1s},
                        {"a date", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, 1s}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = refusal("/v1/chat/completions", "", "slow down", 429);
    rule["headers"] = c.headers;
    ScriptedServer server(m_tmp, script_of(json::array({rule})));
    ASSERT_TRUE(server.ready());
    auto client = openai(openai_target(server));
    auto answer = std::async(std::launch::async, [&] { return client->complete(request(), {}); });
    // The clock may move only after the call has begun its pause. Moved earlier, the time would
    // not count towards it and the call would go on waiting.
    ASSERT_TRUE(m_clock.wait_for_sleepers(1));
    // Stops one second short: 19 s in the first case, 0 s in the others. The call must still be
    // asleep, with a single request sent.
    m_clock.advance(c.wait - 1s);
    EXPECT_EQ(m_clock.sleeper_count(), 1u);  // still waiting
    EXPECT_EQ(server.requests().size(), 1u);
    m_clock.advance(1s);
    auto const result = answer.get();
    EXPECT_TRUE(result) << runtime::describe_llm_error(result.error());
    EXPECT_EQ(server.requests().size(), 2u);
  }
  // A second rate limit in the same call fails.
  json rule = refusal("/v1/chat/completions", "", "slow down", 429);
  // Refuses the repeated request as well. One pause is allowed in a call, so the second 429 ends
  // it.
  rule["times"] = 2;
  ScriptedServer server(m_tmp, script_of(json::array({rule})));
  ASSERT_TRUE(server.ready());
  auto client = openai(openai_target(server));
  auto answer = std::async(std::launch::async, [&] { return client->complete(request(), {}); });
  ASSERT_TRUE(m_clock.wait_for_sleepers(1));
  m_clock.advance(1s);
  auto const result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(runtime::describe_llm_error(result.error()), "rate limit exceeded");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ScriptedClientsTest, CancellingTheWaitForARateLimitEndsTheCall) {
  json rule = refusal("/v1/chat/completions", "", "slow down", 429);
  ScriptedServer server(m_tmp, script_of(json::array({rule})));
  ASSERT_TRUE(server.ready());
  auto client = openai(openai_target(server));
  std::stop_source turn;
  auto answer = std::async(std::launch::async, [&] { return client->complete(request(), turn.get_token()); });
  ASSERT_TRUE(m_clock.wait_for_sleepers(1));
  // The clock is not moved at all, so only the stop can end the pause.
  turn.request_stop();
  auto const result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LlmClientError::cancelled());
}

TEST_F(ScriptedClientsTest, GatewayFailuresAreRetriedOnceAndAMissingSessionIsNot) {
  std::string const chat = "/v1/chat/completions";
  {
    // The 503 without a body is used up by the first send, so the repeat after a pause of 1 s is
    // served.
    ScriptedServer server(m_tmp, script_of(json::array({json{{"path", chat}, {"times", 1}, {"status", 503}}})));
    ASSERT_TRUE(server.ready());
    auto client = openai(openai_target(server));
    auto answer = std::async(std::launch::async, [&] { return client->complete(request(), {}); });
    ASSERT_TRUE(m_clock.wait_for_sleepers(1));
    m_clock.advance(1s);
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(server.requests().size(), 2u);
    log::flush();
    EXPECT_EQ(log::testing::LogCapture::get().count("Retrying agent completion after HTTP 503: "), 1u);
  }
  {
    // Two failures in a row use up the single retry. The error then carries the body of the second
    // answer as its text.
    ScriptedServer server(
        m_tmp, script_of(json::array({json{{"path", chat}, {"times", 2}, {"status", 502}, {"body", "Bad gateway"}}})));
    ASSERT_TRUE(server.ready());
    auto client = openai(openai_target(server));
    auto answer = std::async(std::launch::async, [&] { return client->complete(request(), {}); });
    ASSERT_TRUE(m_clock.wait_for_sleepers(1));
    m_clock.advance(1s);
    auto const result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LlmClientError::http_status("Bad gateway", 502));
  }
  {
    ScriptedServer server(m_tmp,
                          script_of(json::array({refusal(chat, "", "No running session found for model tiny", 503)})));
    ASSERT_TRUE(server.ready());
    // Called on the test's own thread, because no pause is expected. The text of this 503 says
    // that the model is not loaded, which sending again would not change, so it gets an error kind
    // of its own after a single request.
    auto const result = openai(openai_target(server))->complete(request(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LlmClientError::no_active_session("No running session found for model tiny"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(m_clock.sleeper_count(), 0u);
  }
}

TEST_F(ScriptedClientsTest, RejectedKeysNameWhoRejectedThem) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string text;
  };
  // Both answers have the status 401, so only the form of the body tells them apart: a JSON error
  // is taken as the provider's, passed on by the local server, and a page of HTML as the local
  // server's own.
  Case const cases[] = {
      {"JSON", R"({"error":{"message":"Incorrect API key provided"}})", "application/json",
       "the model provider rejected the API key"},
      {"HTML", "<html><body>401 Unauthorized</body></html>", "text/html", "the Local API Server rejected the API key"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        m_tmp,
        script_of(json::array({json{
            {"path", "/v1/chat/completions"}, {"status", 401}, {"body", c.body}, {"content_type", c.content_type}}})));
    ASSERT_TRUE(server.ready());
    auto const result = openai(openai_target(server, OpenAiFamily::LocalApiServer))->complete(request(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(runtime::describe_llm_error(result.error()), c.text);
  }
}

TEST_F(ScriptedClientsTest, ASilentStreamEndsAfterTwoMinutes) {
  json const rule = {
      {"path", "/v1/chat/completions"},
      {"raw_chunks", json::array({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n", "data: [DONE]\n\n"})},
      {"stall_after_chunks", 1},
      {"stall_ms", 600000}};
  ScriptedServer server(m_tmp, script_of(json::array({rule})));
  ASSERT_TRUE(server.ready());
  auto client = openai(openai_target(server));
  // Set by the first piece, and only for the text "Hi": a second set_value would throw.
  std::promise<void> first;
  AgentStreamSink sink = [&](AgentStreamDelta d) -> tl::expected<void, std::string> {
    if (d.text == "Hi") first.set_value();
    return {};
  };
  auto answer = std::async(std::launch::async, [&] { return client->complete_streaming(request(), {}, sink); });
  ASSERT_EQ(first.get_future().wait_for(60s), std::future_status::ready);
  // The first piece has been handed over, but the reader may not be waiting for the next one yet.
  // The 120 s are measured from that wait.
  ASSERT_TRUE(m_clock.wait_for_waiters(1));
  m_clock.advance(119s);
  // A wait of zero only asks whether the call is finished. After 119 s it must not be.
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  m_clock.advance(1s);
  auto const result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LlmClientError::deadline_exceeded());
}

TEST_F(ScriptedClientsTest, OpenAiSendsTheKeyOnlyWhenThereIsOne) {
  ScriptedServer server(m_tmp, script_of(json::array()));
  ASSERT_TRUE(server.ready());
  // No key and an empty key have to give the same request, without the header.
  std::optional<std::string> const keys[] = {std::nullopt, std::string(), std::string("sk-cloud")};
  for (auto const& key : keys) {
    auto target = openai_target(server);
    target.api_key = key;
    auto client = openai(target);
    ScriptedSinkLog sink;
    ASSERT_TRUE(client->complete_streaming(request(), {}, sink.sink));
    ASSERT_TRUE(client->describe_images({{"image/jpeg", "/9j/"}}, "What is it?", {}));
    auto const sent = server.requests_to("POST", "/v1/chat/completions");
    // The streamed completion was sent just before the images, so these two are the last entries
    // of a log that grows with each key.
    for (auto const& r : {sent[sent.size() - 2], sent.back()}) {
      EXPECT_EQ(r["headers"].contains("Authorization"), key && !key->empty());
      if (key && !key->empty()) {
        EXPECT_EQ(r["headers"]["Authorization"], "Bearer sk-cloud");
      }
    }
    // The two calls also differ in the answer they ask for: an event stream here and plain JSON
    // for the images.
    EXPECT_EQ(sent[sent.size() - 2]["headers"]["Accept"], "text/event-stream");
    EXPECT_EQ(sent.back()["headers"]["Accept"], "application/json");
  }
}

TEST_F(ScriptedClientsTest, OpenAiExpansionKeepsTheTargetUnlessTheSameModelComesBack) {
  std::string const chat = "/v1/chat/completions";
  // Three overflows are shared by the three clients below. The first two use one each and stop
  // there; the third uses the last and has its repeat served, which makes four sends.
  ScriptedServer server(
      m_tmp, script_of(json::array({json{
                 {"path", chat}, {"times", 3}, {"status", 400}, {"body", error_body("context length exceeded")}}})));
  ASSERT_TRUE(server.ready());
  // Another model: refused, the target kept.
  auto other =
      openai(openai_target(server), [](OpenAiTarget t, std::stop_token) -> tl::expected<OpenAiTarget, std::string> {
        t.model_id = "tiny-2";
        return t;
      });
  auto const refused = other->complete(request(), {});
  ASSERT_FALSE(refused);
  // The model id must come back the same, or the turn would go on with a model that the user did
  // not choose.
  EXPECT_EQ(refused.error(), LlmClientError::transport("Context expansion returned a different model or backend"));
  EXPECT_EQ(other->target(), openai_target(server));
  // The expander fails: a warning, and the first overflow stands.
  auto failing =
      openai(openai_target(server), [](OpenAiTarget, std::stop_token) -> tl::expected<OpenAiTarget, std::string> {
        return tl::make_unexpected(std::string("Context expansion failed: unknown"));
      });
  auto const first = failing->complete(request(), {});
  ASSERT_FALSE(first);
  // Here the failed expander is only logged and the overflow is the error returned. The native
  // client differs: it returns the expander's own message as a transport error.
  EXPECT_EQ(first.error(), LlmClientError::context_overflow("context length exceeded"));
  log::flush();
  EXPECT_EQ(log::testing::LogCapture::get().count("Agent context expansion failed: Context expansion failed: unknown"),
            1u);
  // The same model on a larger context: the whole call once more, served.
  int calls = 0;
  auto growing =
      openai(openai_target(server), [&](OpenAiTarget t, std::stop_token) -> tl::expected<OpenAiTarget, std::string> {
        ++calls;
        // Only the window grows and the model id is unchanged, so the new target is accepted and
        // kept for later calls.
        t.context_window = 16384;
        return t;
      });
  auto const served = growing->complete(request(), {});
  ASSERT_TRUE(served) << runtime::describe_llm_error(served.error());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(growing->target().context_window, 16384u);
  EXPECT_EQ(server.requests_to("POST", chat).size(), 4u);
}

TEST_F(ScriptedClientsTest, AClosedPortIsALocalServerThatIsNotRunningOnlyForTheLocalApiServer) {
  // The port was free a moment ago and nothing is started on it, so the connection is refused.
  int const closed = free_port();
  OpenAiTarget target{.context_window = std::nullopt,
                      .base_url = "http://127.0.0.1:" + std::to_string(closed) + "/v1",
                      .model_id = "gpt-cloud",
                      .api_key = std::nullopt,
                      .vision = false,
                      .json_schema = false,
                      .family = OpenAiFamily::LocalApiServer};
  auto const local = openai(target)->complete(request(), {});
  ASSERT_FALSE(local);
  EXPECT_EQ(runtime::describe_llm_error(local.error()), "the Local API Server is not running");
  // Nothing but the family changes. The same refused connection is then an ordinary transport
  // error, whose text depends on the platform, so only its prefix is checked and that some detail
  // follows.
  target.family = OpenAiFamily::Mlx;
  auto const mlx = openai(target)->complete(request(), {});
  ASSERT_FALSE(mlx);
  EXPECT_EQ(mlx.error().kind(), Kind::Transport);
  EXPECT_TRUE(runtime::describe_llm_error(mlx.error()).starts_with("transport error: ")) << mlx.error().text();
  EXPECT_FALSE(mlx.error().text().empty());
}

}  // namespace
}  // namespace qc::agent::llm_client
