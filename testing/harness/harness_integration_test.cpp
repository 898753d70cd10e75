// qc-harness as people and scripts use it: a real process, a data folder, one line per output.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

namespace {

struct HarnessRun {
  int status;
  std::vector<nlohmann::json> lines;
};

HarnessRun run_harness(std::string const& args) {
  std::string const cmd = std::string(QC_BINARY_DIR) + "/testing/harness/qc-harness " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  HarnessRun r{-1, {}};
  if (!p) return r;
  std::array<char, 65536> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) r.lines.push_back(nlohmann::json::parse(buf.data()));
  int const st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(HarnessTest, CallsCommandsAgainstAGivenDataFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("qc-harness-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string const data = " --data " + dir.string() + " ";

  HarnessRun config = run_harness(data + "call get_app_configurations '{}'");
  ASSERT_EQ(config.status, 0);
  ASSERT_FALSE(config.lines.empty());
  EXPECT_EQ(
      config.lines.back(),
      (nlohmann::json{{"kind", "answer"},
                      {"value", {{"data_folder", (dir / "data").string()}, {"autostart_preference", "unmanaged"}}}}));
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));

  HarnessRun folder = run_harness(data + "call default_data_folder_path");
  ASSERT_EQ(folder.status, 0);
  EXPECT_EQ(folder.lines.back()["value"], (dir / "data").string());

  HarnessRun token = run_harness(data + "call app_token");
  ASSERT_EQ(token.status, 0);
  EXPECT_EQ(token.lines.back()["value"].get<std::string>().size(), 32u);

  HarnessRun bad = run_harness(data + "call update_app_configuration '{\"configuration\":[]}'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.lines.back()["kind"], "error");

  HarnessRun events = run_harness(data + "call plugin:event\\|emit '{\"event\":\"tray-start-server\",\"payload\":1}'");
  ASSERT_EQ(events.status, 0);
  ASSERT_GE(events.lines.size(), 2u);
  EXPECT_EQ(events.lines[events.lines.size() - 2],
            (nlohmann::json{{"kind", "emit"}, {"event", "tray-start-server"}, {"target", nullptr}, {"payload", 1}}));

  EXPECT_EQ(run_harness("call").status, 2);
  std::filesystem::remove_all(dir);
}

TEST(HarnessTest, TemporaryFolderIsRemoved) {
  HarnessRun token = run_harness("call get_velmo_data_folder_path");
  ASSERT_EQ(token.status, 0);
  auto const folder = std::filesystem::path(token.lines.back()["value"].get<std::string>());
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path())) << "the temporary profile is gone";
}

}  // namespace
