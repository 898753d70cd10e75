// The scripted model server on its own: the answers the core and the host's tests rely on.

#include "testing/core-contract/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace qc::core_contract {
namespace {

// Binds to port 0 so that the kernel picks a number, reads it back and closes the socket, because
// the server under test has to bind that port itself.
int free_port() {
  int const s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

class ModelServerTest : public ::testing::Test {
 protected:
  // Starts the server with a script in its environment and waits for /health.
  void run(std::optional<std::string> script, std::vector<std::string> extra = {}, bool wait_healthy = true) {
    // The model gets no script file beside it; a script reaches the server through the environment
    // variable set below.
    m_model = make_model(m_tmp.path(), "tiny.gguf");
    m_port = free_port();
    std::vector<std::string> argv{model_server_binary().string(),
                                  "-m",
                                  m_model.string(),
                                  "--port",
                                  std::to_string(m_port),
                                  "--api-key",
                                  "key-1",
                                  "-c",
                                  "1024"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env;
    // Child drops an inherited QC_MODEL_SERVER_SCRIPT, so without a script here the server sees
    // none at all.
    if (script) env["QC_MODEL_SERVER_SCRIPT"] = *script;
    m_child = std::make_unique<Child>(argv, env, m_tmp.path() / "server.log");
    if (wait_healthy) {
      // While nothing listens yet, http() answers status 0 and the poll goes on. A failed ASSERT
      // leaves only run(), not the test that called it; the server's log is printed as the reason.
      ASSERT_TRUE(eventually([&] { return http(m_port, "GET", "/health", std::nullopt).status == 200; }))
          << read_text(m_tmp.path() / "server.log");
    }
  }

  // The key is the one run() passes with --api-key, so a 401 from here would mean that the
  // server's check has changed.
  Answer post(std::string const& path, json const& body, std::chrono::seconds timeout = 30s) {
    return http(m_port, "POST", path, body, {{"Authorization", "Bearer key-1"}}, timeout);
  }

  // The content "hi" is chosen to hold none of the words the scripted rules match on, such as
  // "boom".
  static json chat(bool stream) {
    return json{
        {"model", "tiny"}, {"stream", stream}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  }

  TempDir m_tmp;
  std::filesystem::path m_model;
  int m_port = 0;
  // Declared after m_tmp and therefore destroyed before it: the server is killed and reaped before
  // its folder goes.
  std::unique_ptr<Child> m_child;
};

TEST_F(ModelServerTest, DefaultScriptAnswersEveryEndpoint) {
  run(std::nullopt, {"--embedding"});
  Answer const whole = post("/v1/chat/completions", chat(false));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.json_body["choices"][0]["message"]["content"], "Hello from the scripted model.");
  // The scripted sentence has five words, and the usage counts five tokens.
  EXPECT_EQ(whole.json_body["usage"]["completion_tokens"], 5);

  // include_usage asks for the usage part that is looked for below. The message list is empty,
  // which the server has to accept.
  Answer const streamed = post("/v1/chat/completions", json{{"model", "tiny"},
                                                            {"stream", true},
                                                            {"stream_options", {{"include_usage", true}}},
                                                            {"messages", json::array()}});
  ASSERT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("\"role\":\"assistant\""), std::string::npos);
  EXPECT_NE(streamed.body.find("\"finish_reason\":\"stop\""), std::string::npos);
  EXPECT_NE(streamed.body.find("\"usage\""), std::string::npos);
  // Checks the end of the body, not just its presence, so a stream cut short or followed by more
  // data fails.
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));

  Answer const native = post("/completion", json{{"prompt", "a b"}, {"stream", true}});
  ASSERT_EQ(native.status, 200);
  // The closing quote matters: it shows that "Hello" arrives as a piece of its own and not as the
  // start of the whole sentence.
  EXPECT_NE(native.body.find("\"content\":\"Hello\""), std::string::npos);
  EXPECT_NE(native.body.find("\"stop\":true"), std::string::npos);
  // This endpoint marks its end with "stop":true, so the [DONE] line of the chat stream must not
  // appear.
  EXPECT_EQ(native.body.find("[DONE]"), std::string::npos);
  EXPECT_EQ(post("/completion", json{{"prompt", "x"}}).json_body["content"], "Hello from the scripted model.");
  EXPECT_EQ(post("/v1/completions", json{{"prompt", "x"}}).json_body["choices"][0]["text"],
            "Hello from the scripted model.");

  Answer const props = http(m_port, "GET", "/props", std::nullopt, {{"Authorization", "Bearer key-1"}});
  // 1024 is the value run() passes with -c, so this shows that the option reaches the reported
  // settings.
  EXPECT_EQ(props.json_body["default_generation_settings"]["n_ctx"], 1024);
  Answer const emb = post("/v1/embeddings", json{{"input", "x"}});
  ASSERT_EQ(emb.status, 200);
  EXPECT_EQ(emb.json_body["data"][0]["embedding"].size(), 8u);
}

TEST_F(ModelServerTest, ChecksTheKeyEverywhereButHealth) {
  run(std::nullopt);
  EXPECT_EQ(http(m_port, "GET", "/health", std::nullopt).status, 200);
  // Each path is tried without a key and with a wrong one. The chat body is passed for the GET
  // paths too, where http() ignores it.
  for (auto const& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/chat/completions"}, {"POST", "/completion"}, {"GET", "/props"}, {"GET", "/v1/models"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(http(m_port, method, path, chat(false)).status, 401);
    EXPECT_EQ(http(m_port, method, path, chat(false), {{"Authorization", "Bearer key-2"}}).status, 401);
  }
  // Embeddings need the flag.
  EXPECT_EQ(post("/v1/embeddings", json{{"input", "x"}}).status, 501);
}

TEST_F(ModelServerTest, ScriptedStatusesApplyAsOftenAsSaid) {
  // The rule holds for one request: the first "boom" gets 500, the second finds the rule used up
  // and gets the ordinary 200, and a text without the word isn't matched anyway.
  run(R"({"responses": [{"path": "/v1/chat/completions", "match": "boom", "status": 500, "body": "bad", "times": 1}]})");
  json const boom{{"model", "tiny"}, {"messages", json::array({{{"role", "user"}, {"content", "boom"}}})}};
  Answer const first = post("/v1/chat/completions", boom);
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "bad");
  EXPECT_EQ(post("/v1/chat/completions", boom).status, 200);
  EXPECT_EQ(post("/v1/chat/completions", chat(false)).status, 200);
}

TEST_F(ModelServerTest, ScriptedNoContentAndRedirects) {
  run(R"({"responses": [{"path": "/v1/chat/completions", "match": "empty", "status": 204},
                         {"path": "/v1/chat/completions", "match": "moved", "status": 302, "body": "",
                          "headers": {"Location": "http://127.0.0.1:1/elsewhere"}}]})");
  auto with = [](std::string const& word) {
    return json{{"model", "tiny"}, {"messages", json::array({{{"role", "user"}, {"content", word}}})}};
  };
  Answer const none = post("/v1/chat/completions", with("empty"));
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  // The client doesn't follow redirects by default, so the 302 itself comes back and nothing is
  // asked of the address in Location.
  EXPECT_EQ(post("/v1/chat/completions", with("moved")).status, 302);
}

TEST_F(ModelServerTest, HealthSaysLoadingFirst) {
  // Doesn't wait for health in run(), which would sit out the very phase this test looks at.
  run(R"({"health_delay_ms": 5000})", {}, false);
  // Any status but 0 proves that the server listens. The next request then has to fall within the
  // 5000 ms delay to see 503, and the last poll has the default 20 s to see 200.
  ASSERT_TRUE(eventually([&] { return http(m_port, "GET", "/health", std::nullopt).status != 0; }));
  EXPECT_EQ(http(m_port, "GET", "/health", std::nullopt).status, 503);
  EXPECT_TRUE(eventually([&] { return http(m_port, "GET", "/health", std::nullopt).status == 200; }));
}

TEST_F(ModelServerTest, StallsHoldTheStreamBack) {
  // The rule names no path, word or number of times, so it is meant for both requests below. The
  // 4000 ms pause is longer than the first client's read timeout of 1 s and shorter than the
  // second's 30 s.
  run(R"({"responses": [{"stall_after_chunks": 1, "stall_ms": 4000}]})");
  // A client that waits one second for the next bytes gives up; one that waits longer gets all.
  EXPECT_EQ(post("/v1/chat/completions", chat(true), 1s).status, 0);
  Answer const patient = post("/v1/chat/completions", chat(true), 30s);
  EXPECT_EQ(patient.status, 200);
  EXPECT_TRUE(patient.body.ends_with("data: [DONE]\n\n"));
}

TEST_F(ModelServerTest, ResetsTheConnectionMidStream) {
  run(R"({"responses": [{"reset_after_chunks": 2}]})");
  // A plain socket is used because http() would turn the broken exchange into status 0 and lose
  // both the bytes received so far and the error number.
  int const s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string const body = chat(true).dump();
  std::string const request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer key-1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(s, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string received;
  int error = 0;
  char buffer[4096];
  // The loop ends in two ways: an orderly close gives 0 and leaves `error` at 0, while a reset
  // gives -1 and its errno. Only the reset passes the check below.
  while (true) {
    ssize_t const n = ::recv(s, buffer, sizeof buffer, 0);
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(s);
  EXPECT_EQ(error, ECONNRESET);
  // The text before the reset must have arrived, which shows that the break came in mid-stream and
  // not before the answer.
  EXPECT_NE(received.find("Hello"), std::string::npos);
  EXPECT_EQ(received.find("[DONE]"), std::string::npos);
}

TEST_F(ModelServerTest, EndsByItselfWhenScriptedAndReportsItsVersion) {
  // The server may be gone after 300 ms, so waiting for its health could fail by chance.
  run(R"({"exit_after_ms": 300, "exit_code": 7})", {}, false);
  auto out = m_child->wait(20s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 7);

  // The version is looked for in the log because Child keeps only stderr; stdout goes to
  // /dev/null.
  Child version({model_server_binary().string(), "--version"}, {}, m_tmp.path() / "version.log");
  ASSERT_TRUE(version.wait(20s));
  // The number agrees with the folder name b6325 in install_backend(). The text stops at the
  // bracket, so what follows it may vary.
  EXPECT_NE(read_text(m_tmp.path() / "version.log").find("version: 6325 ("), std::string::npos);

  Child missing({model_server_binary().string(), "-m", (m_tmp.path() / "none.gguf").string(), "--port",
                 std::to_string(free_port())},
                {}, m_tmp.path() / "missing.log");
  auto failed = missing.wait(20s);
  ASSERT_TRUE(failed);
  // Exit code 1 is the server's own refusal of a model file that doesn't exist; a binary that
  // couldn't be started would give 127 from Child.
  EXPECT_EQ(failed->exit_code, 1);
}

}  // namespace
}  // namespace qc::core_contract
