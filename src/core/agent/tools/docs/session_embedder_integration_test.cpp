/*
 * Runs the embedding lookup and request against a real child process, the scripted model server,
 * over a loopback port. SetUp starts the server and waits until it answers. The tests then fill
 * the registry by hand and compare the returned vector or error text with the exact expected
 * value. The registry starts empty for each test, so a test decides which sessions can be found.
 */
#include "core/agent/tools/docs/session_embedder.h"

#include "testing/model-server/script.h"
#include "utils/port.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace qc::agent::tools::docs {
namespace {

constexpr char kUnavailable[] =
    "The document index is unavailable: the embedding model is not running. Answer from the conversation, or tell "
    "the user the documents cannot be searched right now; do not retry this tool.";

// The scripted model server started with --embeddings, mirrored as the core would mirror it.
class EmbeddingSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto free = utils::pick_free_port();
    ASSERT_TRUE(free);
    port = *free;
    std::filesystem::path const model = dir.path() / "sentence-transformer-mini.gguf";
    std::ofstream(model) << "GGUF";
    utils::SpawnOptions options;
    options.argv = {std::string(QC_BINARY_DIR) + "/testing/model-server/qc-model-server",
                    "-m",
                    model.string(),
                    "--port",
                    std::to_string(port),
                    "--api-key",
                    "secret-key",
                    "--embeddings"};
    options.stdout_mode = utils::Stdio::Null;
    auto child = utils::spawn_process(options);
    ASSERT_TRUE(child);
    server.emplace(std::move(*child));
    // Ready once /health answers (the state the test needs), or failed once the server ended.
    http::ClientOptions plain;
    plain.proxy.mode = http::ProxyMode::Direct;
    auto client = http::Client::create(engine, plain);
    // The loop has no time limit of its own: it ends on a 200 answer, or through the assertion
    // once `try_wait` fails or reports that the child has ended. A refused connection while the
    // server is still starting just leads to another round after 10 ms.
    for (;;) {
      auto health = client->perform({.url = fmt::format("http://127.0.0.1:{}/health", port)});
      if (health && health->status == 200) break;
      auto ended = server->try_wait();
      ASSERT_TRUE(ended && !*ended) << "the model server ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    // `server` is still empty when SetUp failed before the spawn, hence the test.
    if (server) (void)server->kill_tree(std::chrono::milliseconds(2000));
  }
  // The defaults describe a session that should be found and accepted, so a test names just the
  // property it wants to be different.
  sessions::CoreSession session(std::string model_id, bool embedding = true, std::string key = "secret-key") const {
    sessions::CoreSession s;
    s.port = port;
    s.model_id = std::move(model_id);
    s.is_embedding = embedding;
    s.api_key = std::move(key);
    s.provider = "llamacpp";
    return s;
  }

  utils::TempDir dir{"qc-embed"};
  std::uint16_t port = 0;
  std::optional<utils::Child> server;
  http::Engine engine;
  sessions::CoreSessionRegistry registry;
};

TEST_F(EmbeddingSessionTest, OnlyARunningEmbeddingSessionOfTheModelIsAsked) {
  EXPECT_EQ(embed_with_session(registry, engine, "q", {}).error(), kUnavailable);
  // Neither of these two may be chosen: the first differs from the wanted id in letter case, the
  // second has a longer id and is not an embedding session.
  registry.upsert_session(session("Sentence-Transformer-Mini"));
  registry.upsert_session(session("sentence-transformer-mini-chat", false));
  EXPECT_EQ(embed_with_session(registry, engine, "q", {}).error(), kUnavailable);

  registry.upsert_session(session("sentence-transformer-mini"));
  auto const vector = embed_with_session(registry, engine, "what is in the report", {});
  ASSERT_TRUE(vector) << vector.error();
  // The expected values come from the server's own generator with 8 dimensions; they are doubles,
  // so they are narrowed to float before the comparison, as the client keeps floats.
  std::vector<double> const expected = model_server::embedding_for("what is in the report", 8);
  ASSERT_EQ(vector->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ((*vector)[i], static_cast<float>(expected[i]));
}

TEST_F(EmbeddingSessionTest, TheServersRefusalAndCancellationAreTheToolsTexts) {
  registry.upsert_session(session("sentence-transformer-mini", true, "wrong-key"));
  auto const refused = embed_with_session(registry, engine, "q", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Embedding request failed with HTTP 401 Unauthorized; do not retry this tool");

  std::stop_source stop;
  // The stop is requested before the call while the wrong key is still registered, so a request
  // that went through would give the 401 text instead of the cancellation.
  stop.request_stop();
  EXPECT_EQ(embed_with_session(registry, engine, "q", stop.get_token()).error(), "Tool call cancelled");
}

}  // namespace
}  // namespace qc::agent::tools::docs
