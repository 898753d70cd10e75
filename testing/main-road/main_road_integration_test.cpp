// The main road of a chat with a local model, through the whole program: a headless host whose
// setup launches the real core process, the core starting the real llama.cpp engine from a
// backend folder in the data folder, the host resolving the session and streaming a chat
// completion from the engine, the thread commands keeping the exchange, and a second host on the
// same data folder finding the thread again.

#include "platform/headless/headless.h"
#include "testing/core-contract/harness.h"
#include "testing/harness/temp_host.h"
#include "testing/llama-engine/engine.h"
#include "testing/main-road/main_road.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fstream>

namespace qc::main_road {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using namespace std::chrono_literals;

constexpr char const* kModelId = "qc-tiny";
constexpr char const* kProvider = "llamacpp";

struct Streamed {
  shell::Answer answer = shell::Answer::value();
  std::vector<Json> messages;  // the onChunk messages, in order
};

void shut_down(harness::TempHost& h) {
  // The exit's part of the link: the core this host launched goes with it, and its model servers.
  if (h.host) shut_down_core_link(*h.host);
  if (h.host) h.host->shutdown();
  h.host.reset();
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path const server = llama_engine::shipped_llama_server(QC_BINARY_DIR);
    ASSERT_TRUE(fs::exists(server)) << "the shipped llama-server is not built: scripts/build.sh builds it";
    ASSERT_EQ(m_first.start("qc-main-road",
                            [this, &server](lib::HostOptions& options) {
                              install_core(options);
                              // What a user has put in place before the start: a llama.cpp
                              // backend and a GGUF model in the engine's folders.
                              m_data = m_first.tmp / "profile" / "data";
                              // llama.cpp's own llama-server, the one the program ships.
                              auto backend = llama_engine::install_backend(m_data / kProvider / "backends", "b1",
                                                                           "linux-cpu", server);
                              ASSERT_TRUE(backend) << backend.error();
                              m_backend = *backend;
                              fs::create_directories(m_data / kProvider / "models");
                              m_model = m_data / kProvider / "models" / (std::string(kModelId) + ".gguf");
                              auto written = llama_engine::write_tiny_model(m_model);
                              ASSERT_TRUE(written) << written.error();
                            }),
              "");
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override {
    shut_down(m_second);
    m_second.stop();
    shut_down(m_first);
    m_first.stop();
  }

  Streamed stream(harness::TempHost& h, Json args) {
    std::uint64_t const channel = ++m_channel;
    args["onChunk"] = "__CHANNEL__:" + std::to_string(channel);
    harness::CallResult const result = harness::call(*h.host, "stream_local_http", args.dump());
    Streamed out;
    out.answer = result.answer;
    for (auto const& line : result.lines) {
      Json const j = Json::parse(line);
      if (j.value("kind", "") == "channel" && j.value("id", 0u) == channel) out.messages.push_back(j["message"]);
    }
    return out;
  }

  harness::TempHost m_first;
  harness::TempHost m_second;
  fs::path m_data;
  fs::path m_backend;
  fs::path m_model;
  std::uint64_t m_channel = 0;
};

TEST_F(MainRoad, ChatWithALocalModelIsStreamedKeptAndFoundAgainAfterARestart) {
  // 1. The core loads the model on a control request through the host.
  shell::Answer const loaded = m_first.call("quorix_core_call", {{"method", "POST"},
                                                                 {"path", std::string("/models/") + kModelId + "/load"},
                                                                 {"body",
                                                                  {{"model_path", m_model.string()},
                                                                   {"backend_path", m_backend.string()},
                                                                   {"provider", kProvider},
                                                                   {"ctx_size", 512}}}});
  ASSERT_FALSE(loaded.is_error()) << loaded.json().dump();
  Json const session = loaded.json();
  ASSERT_TRUE(session["port"].is_number_unsigned()) << session.dump();
  ASSERT_TRUE(session["api_key"].is_string() && !session["api_key"].get<std::string>().empty());
  ASSERT_TRUE(session["pid"].is_number_unsigned());
  pid_t const engine_pid = session["pid"].get<pid_t>();
  EXPECT_TRUE(core_contract::process_alive(engine_pid));

  // 2. The front end finds the session by provider and model: from the mirror, or from a fresh
  // snapshot when the relay has not brought the event yet.
  shell::Answer const resolved =
      m_first.call("resolve_local_session", {{"provider", kProvider}, {"modelId", kModelId}});
  ASSERT_FALSE(resolved.is_error()) << resolved.json().dump();
  ASSERT_TRUE(resolved.json().is_object()) << resolved.json().dump();
  EXPECT_EQ(resolved.json()["port"], session["port"]);
  EXPECT_EQ(resolved.json()["api_key"], session["api_key"]);
  EXPECT_EQ(resolved.json()["model_path"], m_model.string());
  EXPECT_EQ(resolved.json()["provider"], kProvider);
  EXPECT_TRUE(m_first.call("resolve_local_session", {{"provider", "llamacpp-upstream"}, {"modelId", kModelId}})
                  .json()
                  .is_null());
  shell::Answer const listed = m_first.call("list_local_sessions");
  ASSERT_TRUE(listed.json().is_array());
  ASSERT_EQ(listed.json().size(), 1u) << listed.json().dump();
  EXPECT_EQ(listed.json()[0]["model_id"], kModelId);

  // 3. A chat completion streamed from the engine through the host, chunk by chunk.
  std::string const url = "http://127.0.0.1:" + std::to_string(session["port"].get<int>()) + "/v1/chat/completions";
  Json const chat = {{"model", kModelId},
                     {"stream", true},
                     {"max_tokens", 24},
                     {"messages", Json::array({{{"role", "user"}, {"content", "Hello, model!"}}})}};
  Json const stream_args = {
      {"url", url},
      {"headers",
       {{"Authorization", "Bearer " + session["api_key"].get<std::string>()}, {"Content-Type", "application/json"}}},
      {"body", chat.dump()},
      {"timeoutSecs", 600},
      {"requestId", "main-road-1"}};
  Streamed const streamed = stream(m_first, stream_args);
  ASSERT_FALSE(streamed.answer.is_error()) << streamed.answer.error_message();
  EXPECT_EQ(streamed.answer.json(), 200);
  ASSERT_GE(streamed.messages.size(), 3u) << "the reply came in one piece";
  std::string body;
  for (std::size_t i = 0; i < streamed.messages.size(); ++i) {
    Json const& m = streamed.messages[i];
    bool const last = i + 1 == streamed.messages.size();
    EXPECT_EQ(m.contains("done"), last) << m.dump();
    if (!last) {
      EXPECT_FALSE(m["data"].get<std::string>().empty());
    }
    body += m["data"].get<std::string>();
  }
  std::vector<std::string> const records = llama_engine::sse_data(body);
  ASSERT_GE(records.size(), 3u) << body;
  EXPECT_EQ(records.back(), "[DONE]");
  std::string reply;
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    Json const c = Json::parse(records[i]);
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    Json const& delta = c["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) reply += delta["content"].get<std::string>();
  }
  EXPECT_FALSE(reply.empty());

  // The session key is what lets the host in.
  Json wrong_key = stream_args;
  wrong_key["headers"]["Authorization"] = "Bearer not-the-key";
  wrong_key["requestId"] = "main-road-2";
  Streamed const refused = stream(m_first, wrong_key);
  ASSERT_TRUE(refused.answer.is_error());
  EXPECT_EQ(refused.answer.error_message().rfind("HTTP 401: ", 0), 0u) << refused.answer.error_message();
  EXPECT_TRUE(refused.messages.empty());

  // 4. The exchange is kept in a thread.
  shell::Answer const thread =
      m_first.call("create_thread", {{"thread", {{"title", "Main road"}, {"assistants", Json::array()}}}});
  ASSERT_FALSE(thread.is_error()) << thread.error_message();
  std::string const thread_id = thread.json()["id"].get<std::string>();
  ASSERT_EQ(thread_id.size(), 36u);
  auto message = [&](std::string role, std::string text) {
    return Json{{"thread_id", thread_id},
                {"role", std::move(role)},
                {"content", Json::array({{{"type", "text"}, {"text", {{"value", std::move(text)}}}}})}};
  };
  for (Json const& m : {message("user", "Hello, model!"), message("assistant", reply)}) {
    shell::Answer const created = m_first.call("create_message", {{"message", m}});
    ASSERT_FALSE(created.is_error()) << created.error_message();
    EXPECT_EQ(created.json()["id"].get<std::string>().size(), 36u);
  }
  fs::path const thread_folder = m_data / "threads" / thread_id;
  EXPECT_TRUE(fs::is_regular_file(thread_folder / "thread.json"));
  std::ifstream log(thread_folder / "messages.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[1])["content"][0]["text"]["value"], reply);

  // Stop the host: its core goes, and the model server with it.
  shut_down(m_first);
  EXPECT_TRUE(core_contract::eventually([&] { return !core_contract::process_alive(engine_pid); }));

  // A second host on the same data folder lists the thread with its messages.
  ASSERT_EQ(m_second.start("qc-main-road-again",
                           [this](lib::HostOptions& options) {
                             m_second.env.set("QUORIX_CHAT_PROFILE_DIR", (m_first.tmp / "profile").string());
                             install_core(options);
                           }),
            "");
  shell::Answer const threads = m_second.call("list_threads");
  ASSERT_FALSE(threads.is_error()) << threads.error_message();
  ASSERT_EQ(threads.json().size(), 1u) << threads.json().dump();
  EXPECT_EQ(threads.json()[0]["id"], thread_id);
  EXPECT_EQ(threads.json()[0]["title"], "Main road");
  shell::Answer const messages = m_second.call("list_messages", {{"threadId", thread_id}});
  ASSERT_FALSE(messages.is_error()) << messages.error_message();
  ASSERT_EQ(messages.json().size(), 2u);
  EXPECT_EQ(messages.json()[0]["role"], "user");
  EXPECT_EQ(messages.json()[1]["role"], "assistant");
  EXPECT_EQ(messages.json()[1]["content"][0]["text"]["value"], reply);
  // The new core runs no model until one is loaded again.
  EXPECT_EQ(m_second.call("list_local_sessions").json(), Json::array());
}

}  // namespace
}  // namespace qc::main_road
