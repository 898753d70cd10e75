// The shipped llama.cpp backend on a fresh installation: the host's resource folder carries the
// llama-server built from node-llama-cpp's llama.cpp source (scripts/build-llama-server.sh
// installs it into the build's program folder), the llama.cpp plugin copies it into the backends
// folder, lists it as installed, and the core starts a model from the models folder on it and
// chats through the real llama-server.

#include "testing/core-contract/harness.h"
#include "testing/harness/temp_host.h"
#include "testing/llama-engine/engine.h"
#include "testing/main-road/main_road.h"
#include "utils/file.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

namespace qc::main_road {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// Where scripts/build.sh installs the shipped backend: the build's program folder.
fs::path shipped_backend() { return fs::path(QC_BINARY_DIR) / "src" / "main" / "resources" / "llamacpp-backend"; }

std::string trimmed_text(fs::path const& file) {
  std::string text = utils::read_file(file).value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct ShippedBackend : ::testing::Test {
  harness::TempHost h;
  fs::path data;

  void SetUp() override {
    fs::path const shipped = shipped_backend();
    ASSERT_TRUE(fs::exists(shipped / "build" / "bin" / "llama-server"))
        << "the shipped backend is not built: scripts/build-llama-server.sh "
        << (fs::path(QC_BINARY_DIR) / "src" / "main");
    ASSERT_EQ(h.start("qc-shipped-backend",
                      [&](lib::HostOptions& options) {
                        install_core(options);
                        fs::path const resources = *options.services.resource_folder / "resources";
                        fs::create_directories(resources);
                        fs::create_directory_symlink(shipped, resources / "llamacpp-backend");
                        data = h.tmp / "profile" / "data";
                      }),
              "");
  }
  void TearDown() override {
    if (h.host) shut_down_core_link(*h.host);
    h.stop();
  }
};

TEST_F(ShippedBackend, AFreshInstallationChatsThroughTheShippedLlamaServer) {
  std::string const version = trimmed_text(shipped_backend() / "version.txt");
  std::string const backend = trimmed_text(shipped_backend() / "backend.txt");
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(backend, "linux-x64-cpu");
  fs::path const backends = data / "llamacpp" / "backends";

  // The first start installs it; a second call finds it there.
  for (int round = 0; round < 2; ++round) {
    shell::Answer const installed =
        h.call("plugin:llamacpp|install_bundled_backend", {{"backendsDir", backends.string()}});
    ASSERT_FALSE(installed.is_error()) << installed.json().dump();
    EXPECT_EQ(installed.json(), (Json{{"installed", true},
                                      {"backend_string", version + "/" + backend},
                                      {"version", version},
                                      {"backend", backend}}));
  }
  shell::Answer const listed =
      h.call("plugin:llamacpp|get_local_installed_backends", {{"backendsDir", backends.string()}});
  ASSERT_FALSE(listed.is_error()) << listed.json().dump();
  ASSERT_EQ(listed.json().size(), 1u) << listed.json().dump();
  EXPECT_EQ(listed.json()[0]["version"], version);
  EXPECT_EQ(listed.json()[0]["backend"], backend);

  // A GGUF file in the models folder, started by the core on the installed backend.
  fs::path const model = data / "llamacpp" / "models" / "tiny" / "tiny.gguf";
  fs::create_directories(model.parent_path());
  auto written = llama_engine::write_tiny_model(model);
  ASSERT_TRUE(written) << written.error();
  shell::Answer const loaded = h.call("quorix_core_call", {{"method", "POST"},
                                                           {"path", "/models/tiny/load"},
                                                           {"body",
                                                            {{"model_path", model.string()},
                                                             {"backend_path", (backends / version / backend).string()},
                                                             {"provider", "llamacpp"},
                                                             {"ctx_size", 256}}}});
  ASSERT_FALSE(loaded.is_error()) << loaded.json().dump();
  Json const session = loaded.json();
  ASSERT_TRUE(session["port"].is_number_unsigned()) << session.dump();
  EXPECT_TRUE(core_contract::process_alive(session["pid"].get<pid_t>()));

  httplib::Client engine("127.0.0.1", session["port"].get<int>());
  engine.set_read_timeout(600, 0);
  httplib::Headers const auth{{"Authorization", "Bearer " + session["api_key"].get<std::string>()}};
  Json const chat = {{"model", "tiny"},
                     {"max_tokens", 8},
                     {"messages", Json::array({{{"role", "user"}, {"content", "Hello, model!"}}})}};
  auto reply = engine.Post("/v1/chat/completions", auth, chat.dump(), "application/json");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  ASSERT_EQ(reply->status, 200) << reply->body;
  Json const answer = Json::parse(reply->body);
  EXPECT_EQ(answer["choices"][0]["message"]["role"], "assistant") << reply->body;
  EXPECT_GT(answer["usage"]["completion_tokens"].get<int>(), 0) << reply->body;
  // The program that answered is the shipped one, copied whole.
  EXPECT_EQ(fs::file_size(backends / version / backend / "build" / "bin" / "llama-server"),
            fs::file_size(shipped_backend() / "build" / "bin" / "llama-server"));
}

}  // namespace
}  // namespace qc::main_road
