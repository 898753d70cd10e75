// change_app_data_folder and factory_reset through the real dispatcher of a headless host.

#include "core/app/data_folder_change.h"
#include "platform/headless/headless.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::app {
namespace {

namespace fs = std::filesystem;

// Both the fixture's settings and the host work from the harness's env object, so a test can call
// the settings functions directly and see what a dispatched command has just changed.
struct DataFolderHost : ::testing::Test, harness::TempHost {
  SettingsContext settings;

  void SetUp() override {
    settings.environment = &env;
    // start reports failure as text, so an empty string means the host is up; the callback drops
    // XDG_CONFIG_HOME from the environment as part of that start.
    ASSERT_EQ(start("qc-datafolder-host", [this](lib::HostOptions&) { env.unset("XDG_CONFIG_HOME"); }), "");
  }
  void TearDown() override { stop(); }
};

TEST_F(DataFolderHost, ChangeThenResetThroughTheDispatcher) {
  fs::path const data = *get_velmo_data_folder_path(settings);
  // One entry the reset has to delete and, below, one engine binary it has to carry through.
  std::ofstream(data / "store.json") << "{}";
  fs::create_directories(data / "llamacpp" / "backends" / "b1");
  std::ofstream(data / "llamacpp" / "backends" / "b1" / "llama-server") << "bin";

  shell::Answer const inside = call("change_app_data_folder", {{"newDataFolder", (data / "sub").string()}});
  ASSERT_TRUE(inside.is_error());
  EXPECT_EQ(inside.error_message(), "New data folder cannot be a subdirectory of the current data folder");
  EXPECT_TRUE(call("change_app_data_folder", shell::Json::object()).is_error());

  fs::path const moved = tmp / "moved";
  shell::Answer const changed = call("change_app_data_folder", {{"newDataFolder", moved.string()}});
  ASSERT_FALSE(changed.is_error()) << changed.error_message();
  EXPECT_EQ(changed.json(), nullptr);
  EXPECT_TRUE(fs::exists(moved / "store.json"));
  EXPECT_EQ(*get_velmo_data_folder_path(settings), moved);

  // The reset now works on the moved folder, while the settings it writes name the default folder
  // again.
  shell::Answer const reset = call("factory_reset");
  ASSERT_FALSE(reset.is_error()) << reset.error_message();
  EXPECT_EQ(reset.json(), nullptr);
  EXPECT_FALSE(fs::exists(moved / "store.json"));
  EXPECT_TRUE(fs::exists(moved / "llamacpp" / "backends" / "b1" / "llama-server"));
  EXPECT_EQ(*get_velmo_data_folder_path(settings), data) << "fresh settings name the default folder";
  EXPECT_TRUE(host->app().windows().labels().empty()) << "the windows are closed";
  // run returns the restart code because the reset has already requested the restart.
  EXPECT_EQ(host->run(), shell::kRestartExitCode);
}

TEST_F(DataFolderHost, ARefusedResetIsAnErrorAndTheAppKeepsRunning) {
  auto config = *get_app_configurations(settings);
  // "/proc" exists and has two components, "/" and "proc", one short of the three a reset demands.
  config.data_folder = "/proc";
  ASSERT_TRUE(update_app_configuration(settings, config));
  std::size_t const windows = host->app().windows().labels().size();
  // Without an open window the later comparison would hold even if the refusal had closed them
  // all.
  ASSERT_GT(windows, 0u);
  shell::Answer const reset = call("factory_reset");
  ASSERT_TRUE(reset.is_error());
  EXPECT_EQ(reset.error_message(), "Refusing factory reset: path is too close to filesystem root: /proc");
  EXPECT_EQ(host->app().windows().labels().size(), windows);
  EXPECT_EQ(*get_velmo_data_folder_path(settings), fs::path("/proc"));
}

}  // namespace
}  // namespace qc::app
