// What the program lends an agent turn: the document bridge over real collection files and the
// desktop services over the host's shell, reached through the program's own dispatcher.

#include "core/agent/runtime/llm_client.h"
#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/dispatcher/scripted_gates.h"
#include "lib/commands/agent.h"
#include "lib/commands/agent_documents.h"
#include "plugins/vector-db/commands.h"
#include "plugins/vector-db/vector_db.h"
#include "testing/harness/temp_host.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::lib {
namespace {

namespace tools = agent::tools;
using tools::Json;
using tools::ToolOutcomeStatus;

// Holds one turn's context and calls tools with it through the program's dispatcher. The
// documents, desktop and model_client services start out unset; a test puts them into the context
// when it needs them, so the answer without a service can be checked first.
class TurnServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.gate = &gate;
    context.working_folder = dir.path();
    // The root is stored in canonical form, so links in the path of the temporary folder are
    // already resolved.
    context.connected_roots = std::make_shared<tools::ConnectedRoots>(
        std::vector<tools::ConnectedRoot>{{std::filesystem::canonical(dir.path()), true}});
  }
  // The default is an empty object because a default-made Json would be null.
  tools::ToolOutcome use(std::string tool, Json args = Json::object()) {
    return turn.dispatcher->dispatch_agent_tool({std::move(tool), std::move(args)}, context);
  }

  // Declared first and so destroyed last, after the members that were given its path.
  utils::TempDir dir{"qc-turn-services"};
  CommandServices::AgentTurn turn = make_program_agent_turn();
  tools::testing::ScriptedApprovalGate gate;
  tools::ToolContext context;
  http::Engine engine;
};

TEST_F(TurnServicesTest, TheDocumentToolsReadTheTurnsCollections) {
  // The context has no document bridge yet, and the tool reports that as its answer.
  EXPECT_EQ(use("docs.list").summary, "Document tools are not available this turn");

  vector_db::VectorDbState store{dir.path() / "db"};
  std::filesystem::create_directories(store.db_folder);
  ASSERT_TRUE(vector_db::create_collection(store, "thread-1", 2));
  auto file = vector_db::create_file(store, "thread-1", {"/notes/cats.md", "Cats", "md", 12});
  ASSERT_TRUE(file);
  ASSERT_TRUE(vector_db::insert_chunks(store, "thread-1", file->id, {{"cats purr", {1, 0}}, {"cats sleep", {0, 1}}}));
  // The project's collection file does not exist yet: that scope holds nothing.
  context.documents = make_collection_bridge(store.db_folder, {"thread-1", "project-1", {}},
                                             std::make_shared<sessions::CoreSessionRegistry>(), engine);

  tools::ToolOutcome const listed = use("docs.list");
  ASSERT_EQ(listed.status, ToolOutcomeStatus::Ok) << listed.summary;
  Json const attachments = Json::parse(listed.summary)["attachments"];
  // Two scopes give one entry: thread-1 has its file, and project-1, without a collection file,
  // adds nothing and causes no error.
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["id"], file->id);
  EXPECT_EQ(attachments[0]["name"], "Cats");
  EXPECT_EQ(attachments[0]["chunk_count"], 2);
  EXPECT_EQ(attachments[0]["scope"], "thread");

  // The end counts too: orders 0 to 1 cover both chunks, and cats sleep, inserted second, would be
  // missing if the end were left out.
  tools::ToolOutcome const chunks = use("docs.chunks", {{"file_id", file->id}, {"start_order", 0}, {"end_order", 1}});
  ASSERT_EQ(chunks.status, ToolOutcomeStatus::Ok) << chunks.summary;
  EXPECT_NE(chunks.summary.find("cats sleep"), std::string::npos) << chunks.summary;

  // No embedding session runs: the search says so and asks nothing of any model.
  tools::ToolOutcome const searched = use("docs.retrieve", {{"query", "purring"}});
  EXPECT_EQ(searched.status, ToolOutcomeStatus::Error);
  EXPECT_TRUE(searched.summary.starts_with("The document index is unavailable: the embedding model is not running."))
      << searched.summary;
}

// Answers every image question with one text.
class FakeVision final : public agent::runtime::AgentLlmClient {
 public:
  agent::runtime::AgentLlmCapabilities capabilities() const override { return {}; }
  std::string target_model_id() const override { return "turn-model"; }
  bool supports_vision() const override { return true; }
  bool probe_chat_profile(std::stop_token) override { return true; }
  tl::expected<std::optional<std::uint64_t>, agent::runtime::LlmClientError> probe_context_window(
      std::stop_token) override {
    return std::nullopt;
  }
  tl::expected<agent::runtime::AgentCompletionResult, agent::runtime::LlmClientError> complete(
      agent::runtime::AgentCompletionRequest const&, std::stop_token) override {
    // An image question must not arrive here; if the tool took this way, the error would fail the
    // test.
    return tl::make_unexpected(agent::runtime::LlmClientError::invalid_response("not used"));
  }
  tl::expected<agent::runtime::AgentCompletionResult, agent::runtime::LlmClientError> complete_streaming(
      agent::runtime::AgentCompletionRequest const&, std::stop_token, agent::runtime::AgentStreamSink&) override {
    return tl::make_unexpected(agent::runtime::LlmClientError::invalid_response("not used"));
  }
  tl::expected<std::string, agent::runtime::LlmClientError> describe_images(
      std::vector<agent::runtime::AgentVisionImage> const& images, std::string const& prompt,
      std::stop_token) override {
    // The count and the question go into the answer, so the test can see that both reached the
    // client. The text converts to the success value of the expected.
    return "asked about " + std::to_string(images.size()) + " image: " + prompt;
  }
};

// Adds a host to the turn's fixture. The inherited SetUp does not start it, so a test calls start
// itself.
class TurnDesktopTest : public TurnServicesTest, public harness::TempHost {
 protected:
  void TearDown() override { stop(); }
};

TEST_F(TurnDesktopTest, TheDesktopToolsUseTheHostsServicesAndTheTurnsModel) {
  ASSERT_EQ(start("qc-turn-desktop"), "");
  // Both variables, one for X11 and one for Wayland, are removed before the desktop services are
  // made from env; one left in place could still name a display.
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  context.desktop = make_desktop_services(host->app(), env);

  // Without a display there is no clipboard program to hand the text to.
  tools::ToolOutcome const copied = use("os.clipboard.write", {{"text", "hello"}});
  EXPECT_EQ(copied.status, ToolOutcomeStatus::Error);
  EXPECT_TRUE(copied.summary.starts_with("Could not write clipboard: ")) << copied.summary;

  // The headless host's notifier stands for the desktop's.
  tools::ToolOutcome const notified = use("os.notify", {{"title", "Done"}, {"body", "The build passed"}});
  EXPECT_EQ(notified.status, ToolOutcomeStatus::Ok) << notified.summary;
  EXPECT_EQ(notified.summary, "Notification delivered");

  // The length 8 covers the PNG signature exactly, without the literal's closing zero byte. No
  // image data follows, which is enough because the fake client does not look at the bytes.
  std::string const png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  // The file lies in the working folder, so the calls below can name it by the relative path
  // x.png.
  std::ofstream(dir.path() / "x.png", std::ios::binary) << png;
  // The same call is made before and after the client is set, so the client is the only difference
  // between the two answers.
  EXPECT_EQ(use("vision.describe", {{"prompt", "what is it?"}, {"paths", {"x.png"}}}).summary,
            "Vision client is unavailable");
  context.model_client = std::make_shared<FakeVision>();
  tools::ToolOutcome const described = use("vision.describe", {{"prompt", "what is it?"}, {"paths", {"x.png"}}});
  ASSERT_EQ(described.status, ToolOutcomeStatus::Ok) << described.summary;
  EXPECT_EQ(described.summary, "asked about 1 image: what is it?");
}

}  // namespace
}  // namespace qc::lib
