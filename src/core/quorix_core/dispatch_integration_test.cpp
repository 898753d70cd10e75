// quorix_core_status and quorix_core_snapshot through the real dispatcher of a headless host,
// whose setup step starts the core link and, with it, the core installed in its resource folder.

#include "core/quorix_core/link.h"
#include "platform/headless/headless.h"
#include "testing/core-contract/harness.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

namespace qc::quorix_core {
namespace {

namespace fs = std::filesystem;

struct CoreHost : ::testing::Test, harness::TempHost {
  fs::path core;  // the installed core: a link to the build's core

  void SetUp() override {
    // The core is installed in the resource folder before the host starts.
    ASSERT_EQ(start("qc-core-host",
                    [this](lib::HostOptions& options) {
                      core = *options.services.resource_folder / "resources" / "bin" / "quorix-chat-app-core";
                      fs::create_directories(core.parent_path());
                      fs::create_symlink(core_contract::core_binary(), core);
                    }),
              "");
  }
  void TearDown() override {
    // The exit's part of the link: the core this host launched goes with it.
    if (host)
      if (auto link = host->app().state().try_get<CoreLinkState>()) shutdown_core_link(*link);
    stop();
  }
  fs::path data_folder() const { return tmp / "profile" / "data"; }
};

TEST_F(CoreHost, SnapshotAndStatusAnswerForTheLaunchedCore) {
  EXPECT_NE(std::find(host->setup_trace().steps.begin(), host->setup_trace().steps.end(), "core supervisor"),
            host->setup_trace().steps.end());

  shell::Answer snapshot = call("quorix_core_snapshot");
  ASSERT_FALSE(snapshot.is_error()) << snapshot.json().dump();
  shell::Json const& s = snapshot.json();
  EXPECT_EQ(s.begin().key(), "generation");
  EXPECT_GE(s["generation"].get<std::uint64_t>(), 1u);
  std::string const instance = s["snapshot"]["instance_id"].get<std::string>();
  EXPECT_EQ(s["snapshot"]["cursor"].get<std::string>().rfind(instance + ":", 0), 0u);
  auto const lock = nlohmann::json::parse(core_contract::read_text(data_folder() / "quorix-core" / "instance.lock"));
  EXPECT_EQ(lock["instance_id"], instance);

  shell::Answer status = call("quorix_core_status");
  ASSERT_FALSE(status.is_error());
  shell::Json const& st = status.json();
  EXPECT_TRUE(core_contract::eventually([&] { return call("quorix_core_status").json()["running"] == true; }));
  EXPECT_EQ(st["expected_version"], "0.21.2");
  EXPECT_EQ(st["command_error"], nullptr);
  EXPECT_EQ(st["command"].get<std::string>().rfind(core.string() + " daemon --data-folder " + data_folder().string(), 0),
            0u);
  EXPECT_EQ(st["attached"]["instance_id"], instance);
  EXPECT_EQ(st["attached"]["version"], "0.21.2");
  EXPECT_EQ(st["attached"]["pid"], lock["pid"]);
}

TEST_F(CoreHost, CommandsAnswerTheLinkErrorOnceItIsShutDown) {
  auto link = host->app().state().try_get<CoreLinkState>();
  ASSERT_TRUE(link);
  shutdown_core_link(*link);
  shell::Answer snapshot = call("quorix_core_snapshot");
  ASSERT_TRUE(snapshot.is_error());
  EXPECT_EQ(snapshot.json().dump(),
            R"({"code":"CORE_NOT_RUNNING","message":"The Quorix Chat core is not running.","details":"the app is starting up or shutting down"})");
  shell::Answer status = call("quorix_core_status");
  ASSERT_FALSE(status.is_error());
  EXPECT_EQ(status.json()["running"], false);
  EXPECT_EQ(status.json()["attached"], nullptr);
}

}  // namespace
}  // namespace qc::quorix_core
