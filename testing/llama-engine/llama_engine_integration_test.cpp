// The real-engine llama-server on its own, over HTTP: the key check, /health and /props, native
// completions streamed and not, GBNF grammars, stop words, the chat stream's framing, and its
// command line. The model's words are random; only structure is checked.

#include "testing/llama-engine/engine.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <regex>

namespace qc::llama_engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The key test also sends "engine" alone, which must stay a proper prefix of this value for that
// case to mean anything.
constexpr char const* kKey = "engine-key";

// A request that got no response leaves status 0, an empty body and a null value, so a check of
// the status fails instead of the helper throwing.
struct Reply {
  int status = 0;
  std::string body;
  json value;  // discarded when the body is not JSON
};

// Any method but GET is sent as a POST, and a GET ignores `body`. The key is sent unless the
// caller passes headers of its own; an empty set sends none.
Reply exchange(std::uint16_t port, std::string const& method, std::string const& path, std::optional<json> const& body,
               httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kKey}}) {
  httplib::Client client("127.0.0.1", port);
  // The wait is long because a completion that is not streamed answers only once the whole text is
  // generated.
  client.set_read_timeout(120s);
  httplib::Result res = method == "GET" ? client.Get(path, headers)
                                        : client.Post(path, headers, body ? body->dump() : "", "application/json");
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  // Parsing without exceptions lets event streams through as well: their value is discarded and
  // the test reads `body` instead.
  r.value = json::parse(r.body, nullptr, false);
  return r;
}

// One engine, started with one key and a 512-token context, serves the whole suite. The tests
// therefore must not stop it or depend on what an earlier test sent.
class LlamaEngine : public ::testing::Test {
 protected:
  // A missing install or a failed start is kept in s_problem and not asserted here, so that SetUp
  // can report the reason in each test.
  static void SetUpTestSuite() {
    if (auto missing = missing_install()) {
      s_problem = *missing;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "qc-llama-engine-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    s_dir = pattern;
    s_model = s_dir / "tiny.gguf";
    auto written = write_tiny_model(s_model);
    ASSERT_TRUE(written) << written.error();
    EngineOptions options;
    options.model = s_model;
    options.api_key = kKey;
    // The props test expects this number back as n_ctx.
    options.ctx_size = 512;
    options.log = s_dir / "engine.log";
    auto started = Engine::start(std::move(options));
    if (!started) {
      s_problem = started.error();
      return;
    }
    // The engine is held by pointer because it can exist only after a successful start, and
    // because the teardown must choose when it ends.
    s_engine = new Engine(std::move(*started));
  }
  // The server goes first, since it uses the model and the log in the folder removed next. The
  // check on s_dir covers a suite that ended before the folder was made.
  static void TearDownTestSuite() {
    delete s_engine;
    s_engine = nullptr;
    std::error_code ec;
    if (!s_dir.empty()) fs::remove_all(s_dir, ec);
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies and post() may use
  // s_engine without checking it.
  void SetUp() override { ASSERT_TRUE(s_engine) << s_problem; }

  static Reply post(std::string const& path, json const& body) {
    return exchange(s_engine->port(), "POST", path, body);
  }

  // Null until the server has answered /health, and null again after the teardown; s_problem says
  // why it was never set.
  static inline Engine* s_engine = nullptr;
  static inline std::string s_problem;
  static inline fs::path s_dir;
  static inline fs::path s_model;
};

TEST_F(LlamaEngine, HealthIsOpenAndEveryOtherRouteWantsTheKey) {
  struct Case {
    std::string_view name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // The prefix row fails a server that compares only as many characters as the client sent. The
  // last row carries the right key, so its 404 comes from the routing and not from the key check.
  std::vector<Case> const cases = {
      {"health without a key", "GET", "/health", {}, 200},
      {"props without a key", "GET", "/props", {}, 401},
      {"props with another key", "GET", "/props", {{"Authorization", "Bearer other"}}, 401},
      {"props with the key's prefix", "GET", "/props", {{"Authorization", "Bearer engine"}}, 401},
      {"props with the bearer key", "GET", "/props", {{"Authorization", std::string("Bearer ") + kKey}}, 200},
      {"props with X-Api-Key", "GET", "/props", {{"X-Api-Key", kKey}}, 200},
      {"completion without a key", "POST", "/completion", {}, 401},
      {"chat without a key", "POST", "/v1/chat/completions", {}, 401},
      {"unknown route with the key", "GET", "/nowhere", {{"Authorization", std::string("Bearer ") + kKey}}, 404},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets the same body, which only the POST rows send. The chat row thus has a prompt
    // and no messages, and its 401 shows that the key is checked before the body.
    Reply const r = exchange(s_engine->port(), c.method, c.path, json{{"prompt", "x"}}, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.value,
                (json{{"error", {{"code", 401}, {"message", "Invalid API Key"}, {"type", "authentication_error"}}}}));
    }
  }
  // With an explicit empty header set even the default key is left out.
  EXPECT_EQ(exchange(s_engine->port(), "GET", "/health", std::nullopt, {}).value, (json{{"status", "ok"}}));

  Reply const props = exchange(s_engine->port(), "GET", "/props", std::nullopt);
  ASSERT_EQ(props.status, 200);
  // This is the -c value from the suite's options, which the server must report back.
  EXPECT_EQ(props.value["default_generation_settings"]["n_ctx"], 512);
  EXPECT_EQ(props.value["total_slots"], 1);
  EXPECT_EQ(props.value["model_path"], s_model.string());
  EXPECT_TRUE(props.value["build_info"].is_string() && !props.value["build_info"].get<std::string>().empty());
  EXPECT_EQ(props.value["modalities"], (json{{"vision", false}, {"audio", false}}));
}

// The whole answer is taken first and serves as the reference for the repeated and the streamed
// request, which differ from it in nothing but the stream flag.
TEST_F(LlamaEngine, CompletionAnswersTheSameTextWholeAndStreamedForOneSeed) {
  json const request = {{"prompt", "Hello there"}, {"n_predict", 10}, {"seed", 42}, {"temperature", 0.8}};
  Reply const whole = post("/completion", request);
  ASSERT_EQ(whole.status, 200) << whole.body;
  json const& w = whole.value;
  ASSERT_TRUE(w["content"].is_string());
  EXPECT_EQ(w["stop"], true);
  EXPECT_GT(w["tokens_evaluated"].get<int>(), 0);
  int const predicted = w["tokens_predicted"].get<int>();
  EXPECT_GT(predicted, 0);
  // Random weights may sample the end token early, so fewer than 10 tokens are fine as long as the
  // stop type is eos; a stop at the limit must have used all 10.
  if (w["stop_type"] == "limit") {
    EXPECT_EQ(predicted, 10);
  } else {
    EXPECT_EQ(w["stop_type"], "eos");
  }
  EXPECT_EQ(w["timings"]["predicted_n"], predicted);
  EXPECT_EQ(w["generation_settings"]["seed"], 42);

  // The same seed samples the same tokens again.
  EXPECT_EQ(post("/completion", request).value["content"], w["content"]);

  json streamed_request = request;
  streamed_request["stream"] = true;
  Reply const streamed = post("/completion", streamed_request);
  ASSERT_EQ(streamed.status, 200);
  std::vector<std::string> const records = sse_data(streamed.body);
  // A stream has at least one piece of text and the closing record.
  ASSERT_GE(records.size(), 2u) << streamed.body;
  std::string joined;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i]);
    // This comes before the parse because [DONE] is not valid JSON and would throw there.
    ASSERT_NE(records[i], "[DONE]") << "the native stream has no [DONE]";
    json const r = json::parse(records[i]);
    // Only the closing record may say stop: of three records, index 2 is the last, and indexes 0
    // and 1 must carry text and stop false.
    bool const last = i + 1 == records.size();
    EXPECT_EQ(r["stop"], last);
    if (!last) {
      EXPECT_FALSE(r["content"].get<std::string>().empty());
    }
    // The closing record's content is added too, so text held back until the end is not lost from
    // the comparison.
    joined += r["content"].get<std::string>();
    if (last) {
      EXPECT_EQ(r["tokens_predicted"], predicted);
      EXPECT_EQ(r["stop_type"], w["stop_type"]);
    }
  }
  EXPECT_EQ(joined, w["content"].get<std::string>());
}

// No seed is given, so the text may differ from run to run; each case checks only its shape and
// why it ended.
TEST_F(LlamaEngine, GrammarConstrainsWhatIsSampled) {
  struct Case {
    std::string_view name;
    std::string grammar;
    std::string pattern;  // the whole content must match
    // A case without a value here leaves the reason for stopping unchecked.
    std::optional<std::string> stop_type;
  };
  // After "yes" or "no" the grammar allows nothing more, so the generation has to end by itself.
  // The third grammar allows at most five letters and a full stop, six characters, which fits in
  // the 12 tokens asked for.
  std::vector<Case> const cases = {
      {"digits only", "root ::= [0-9]+", "[0-9]+", "limit"},
      {"a closed choice ends the generation", R"(root ::= "yes" | "no")", "yes|no", "eos"},
      {"letters then a full stop", R"(root ::= [a-z]{1,5} ".")", "[a-z]{1,5}\\.", "eos"},
  };
  for (Case const& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ""));
      Reply const r =
          post("/completion", {{"prompt", "Answer:"}, {"n_predict", 12}, {"grammar", c.grammar}, {"stream", stream}});
      ASSERT_EQ(r.status, 200) << r.body;
      std::string content;
      json last;
      if (stream) {
        for (auto const& d : sse_data(r.body)) {
          // After the loop `last` is the closing record, the one that carries stop_type, so the
          // checks below serve both forms of answer.
          last = json::parse(d);
          content += last["content"].get<std::string>();
        }
      } else {
        last = r.value;
        content = last["content"].get<std::string>();
      }
      // regex_match has to cover the whole content, so a stray character before or after the
      // allowed text fails the case.
      EXPECT_TRUE(std::regex_match(content, std::regex(c.pattern))) << content;
      if (c.stop_type) {
        EXPECT_EQ(last["stop_type"], *c.stop_type);
      }
    }
  }
}

// The grammar forces "ab" and then digits. With "b" as the stop word only "a" may remain, even if
// the model's vocabulary yields both letters in one token.
TEST_F(LlamaEngine, StopWordEndsTheTextBeforeIt) {
  // The grammar makes the stop word certain to come.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    Reply const r = post("/completion", {{"prompt", "Q"},
                                         {"n_predict", 12},
                                         {"grammar", R"(root ::= "ab" [0-9]+)"},
                                         {"stop", {"b"}},
                                         {"stream", stream}});
    ASSERT_EQ(r.status, 200) << r.body;
    // For a stream this value is the discarded parse of the whole body, and the loop below
    // replaces it with each record in turn.
    json last = r.value;
    std::string content;
    if (stream) {
      for (auto const& d : sse_data(r.body)) {
        last = json::parse(d);
        // Adding up the records shows that no piece sent along the way already held the stop word.
        content += last["content"].get<std::string>();
      }
    } else {
      content = last["content"].get<std::string>();
    }
    EXPECT_EQ(content, "a");
    EXPECT_EQ(last["stop_type"], "word");
    EXPECT_EQ(last["stopping_word"], "b");
  }
}

TEST_F(LlamaEngine, BrokenGrammarIsRefusedAndTheServerGoesOn) {
  // The three fail in different ways: a character class left open, a reference to a rule that is
  // not defined, and text that holds no rule at all.
  for (std::string grammar : {"root ::= [0-9", "root ::= missing-rule", "this is not a grammar"}) {
    SCOPED_TRACE(grammar);
    Reply const r = post("/completion", {{"prompt", "x"}, {"n_predict", 4}, {"grammar", grammar}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(
        r.value,
        (json{{"error", {{"code", 400}, {"message", "Failed to parse grammar"}, {"type", "invalid_request_error"}}}}));
  }
  // This goes to the same process as the refused requests, so it fails if one of them brought the
  // server down or left it stuck.
  Reply const after = post("/completion", {{"prompt", "x"}, {"n_predict", 3}});
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.value["tokens_predicted"], 3);
}

// The bodies are raw text sent with a client of its own, because exchange() takes a JSON value and
// could not send the broken "{".
TEST_F(LlamaEngine, BadRequestsAnswer400) {
  struct Case {
    std::string_view name;
    std::string path;
    std::string body;
  };
  std::vector<Case> const cases = {
      {"not JSON", "/completion", "{"},
      {"no prompt", "/completion", R"({"n_predict":2})"},
      {"prompt of another type", "/completion", R"({"prompt":{"a":1}})"},
      {"no messages", "/v1/chat/completions", R"({"messages":[]})"},
      {"message without a role", "/v1/chat/completions", R"({"messages":[{"content":"hi"}]})"},
      {"two choices", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"n":2})"},
      {"temperature as text", "/completion", R"({"prompt":"x","temperature":"hot"})"},
  };
  httplib::Client client("127.0.0.1", s_engine->port());
  client.set_read_timeout(60s);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Post(c.path, {{"Authorization", std::string("Bearer ") + kKey}}, c.body, "application/json");
    // No response at all, as from a server that crashed on the request, is a fatal failure here,
    // since `res` is used below.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    json const e = json::parse(res->body, nullptr, false);
    EXPECT_EQ(e["error"]["type"], "invalid_request_error") << res->body;
  }
}

TEST_F(LlamaEngine, ChatStreamIsFramedLikeOpenAisAndEndsWithDone) {
  json const request = {
      {"model", "tiny"},
      {"messages", {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hi!"}}}},
      {"max_tokens", 8},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}}};
  Reply const r = post("/v1/chat/completions", request);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> const records = sse_data(r.body);
  // An opening chunk, a finishing one, the usage chunk and [DONE] make four.
  ASSERT_GE(records.size(), 4u) << r.body;
  EXPECT_EQ(records.back(), "[DONE]");
  std::string id;
  std::optional<std::string> finish;
  std::string content;
  int usage_records = 0;
  // The bound leaves out the final [DONE], which is not JSON: with four records the loop parses
  // indexes 0 to 2.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    SCOPED_TRACE(records[i]);
    json const c = json::parse(records[i]);
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    if (i == 0) {
      // The first chunk sets the id that each later one has to repeat. The rfind from position 0
      // is a test for the prefix.
      id = c["id"].get<std::string>();
      EXPECT_EQ(id.rfind("chatcmpl-", 0), 0u);
      EXPECT_EQ(c["choices"][0]["delta"]["role"], "assistant");
    }
    EXPECT_EQ(c["id"], id);
    // The usage chunk has an empty list of choices, so it is counted and left before the check
    // that wants exactly one choice.
    if (c.contains("usage")) {
      ++usage_records;
      EXPECT_TRUE(c["choices"].empty());
      EXPECT_EQ(c["usage"]["total_tokens"].get<int>(),
                c["usage"]["prompt_tokens"].get<int>() + c["usage"]["completion_tokens"].get<int>());
      continue;
    }
    ASSERT_EQ(c["choices"].size(), 1u);
    json const& choice = c["choices"][0];
    // `finish` is tested before this chunk can set it. The finishing chunk itself passes, and any
    // later chunk with a choice fails; only the usage chunk may follow.
    EXPECT_FALSE(finish) << "a chunk after the finishing one";
    if (!choice["finish_reason"].is_null()) finish = choice["finish_reason"].get<std::string>();
    // A delta may lack content or hold null, as chunks that bring only the role or the finish
    // reason can, and get<std::string>() would throw on those.
    if (choice["delta"].contains("content") && choice["delta"]["content"].is_string())
      content += choice["delta"]["content"].get<std::string>();
  }
  ASSERT_TRUE(finish);
  EXPECT_TRUE(*finish == "length" || *finish == "stop") << *finish;
  EXPECT_EQ(usage_records, 1);
  EXPECT_FALSE(content.empty());

  json whole_request = request;
  // Only the flag changes, so the same messages and limit are answered as one object. Its text is
  // not compared with the stream, because no seed ties the two together.
  whole_request["stream"] = false;
  Reply const whole = post("/v1/chat/completions", whole_request);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.value["object"], "chat.completion");
  EXPECT_EQ(whole.value["choices"][0]["message"]["role"], "assistant");
  EXPECT_TRUE(whole.value["choices"][0]["message"]["content"].is_string());
  // The model may end before the limit, so 8 is an upper bound and not the expected count.
  EXPECT_LE(whole.value["usage"]["completion_tokens"].get<int>(), 8);
}

TEST_F(LlamaEngine, CommandLineAsLlamaServerTakesIt) {
  // EXPECT is used because ASSERT returns without a value, which a lambda with a result does not
  // allow. A run that failed is recorded and gives an empty result, so the checks after it still
  // work.
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), wrapper_path().string());
    auto r = utils::run_capture(args, 60s);
    EXPECT_TRUE(r);
    return r ? *r : utils::CaptureResult{};
  };
  auto const version = run({"--version"});
  EXPECT_EQ(version.status.code, 0);
  // The version may stand on a later line of standard error, hence the choice of text start or
  // newline. A line such as "version: 12 (" matches.
  std::regex const version_line("(^|\n)version: [0-9]+ [(]");
  EXPECT_TRUE(std::regex_search(version.stderr_bytes, version_line)) << version.stderr_bytes;

  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string error;
  };
  // Each of these must end by itself with an error. A server that accepted the arguments would
  // keep running until the 60 s limit of run().
  std::vector<Case> const refused = {
      {"unknown flag", {"-m", s_model.string(), "--no-such-flag"}, "error: invalid argument: --no-such-flag"},
      {"flag without its value", {"-m", s_model.string(), "--port"}, "error: expected value for argument: --port"},
      {"no model", {"--port", "0"}, "error: no model given"},
      {"model that is not there",
       {"-m", (s_dir / "missing.gguf").string(), "--port", "0"},
       "error: failed to load model"},
      {"key file that is not there",
       {"-m", s_model.string(), "--api-key-file", (s_dir / "none.key").string()},
       "error: failed to open api key file"},
  };
  for (Case const& c : refused) {
    SCOPED_TRACE(c.name);
    auto const r = run(c.args);
    EXPECT_EQ(r.status.code, 1);
    // The message may stand anywhere in standard error, so other output around it does no harm.
    EXPECT_NE(r.stderr_bytes.find(c.error), std::string::npos) << r.stderr_bytes;
  }

  // Flags it takes and ignores, and the key from a file, as the core passes it.
  fs::path const key_file = s_dir / "session.key";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server reads it. The key accepted below has no newline, so the one written here must not
  // count as part of it.
  std::ofstream(key_file) << "from-file\n";
  // api_key stays unset, so no --api-key is passed and the file is the only source of the key.
  EngineOptions options;
  options.model = s_model;
  // Half of the model's 512 tokens, so the n_ctx read back shows that -c was obeyed and not just
  // the model's own limit.
  options.ctx_size = 256;
  options.extra_args = {"--api-key-file", key_file.string(), "-ngl", "0", "--jinja", "-t", "1"};
  auto second = Engine::start(std::move(options));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(exchange(second->port(), "GET", "/props", std::nullopt, {{"Authorization", "Bearer from-file"}})
                .value["default_generation_settings"]["n_ctx"],
            256);
  // The default headers carry the suite's key, which this second server must refuse: it knows only
  // the key from its file.
  EXPECT_EQ(exchange(second->port(), "GET", "/props", std::nullopt).status, 401);
  auto stopped = second->stop();
  ASSERT_TRUE(stopped);
  // An exit code is present only if the process exited by itself; one killed by a signal has none,
  // so 0 shows that it handled SIGTERM within the grace.
  EXPECT_EQ(stopped->code, 0) << "SIGTERM ends it cleanly";
}

}  // namespace
}  // namespace qc::llama_engine
