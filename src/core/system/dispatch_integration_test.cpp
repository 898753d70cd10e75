// The system and desktop commands through the real dispatcher of a headless host.

#include "core/system/system_commands.h"
#include "platform/headless/headless.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::system {
namespace {

namespace fs = std::filesystem;

// Stands in for the real desktop: it notes each path and reports success, so tests can see which
// action a command chose without a file manager opening.
class RecordingDesktop final : public DesktopActions {
 public:
  tl::expected<void, std::string> open_folder(fs::path const& folder) override {
    opened.push_back(folder);
    return {};
  }
  tl::expected<void, std::string> reveal_item(fs::path const& item) override {
    revealed.push_back(item);
    return {};
  }
  std::vector<fs::path> opened, revealed;
};

struct SystemHost : ::testing::Test, harness::TempHost {
  // Shared with the application state, so the test can read the recorded paths after the commands
  // have run.
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();

  void SetUp() override {
    // The host must be up before the recorder can be registered in its state, and an empty string
    // means that it started.
    ASSERT_EQ(start("qc-system-host"), "");
    ASSERT_TRUE(host->app().state().manage<DesktopActions>("DesktopActions", desktop));
  }
  void TearDown() override { stop(); }
};

TEST_F(SystemHost, DesktopCommandsNeverRunWhatTheyAreGiven) {
  fs::create_directories(tmp / "folder");
  std::ofstream(tmp / "script.sh") << "#!/bin/sh\ntouch " << (tmp / "ran").string() << "\n";
  // The script has to be executable; otherwise the missing "ran" file at the end would prove
  // nothing.
  fs::permissions(tmp / "script.sh", fs::perms::owner_all);

  EXPECT_EQ(call("open_file_explorer", {{"path", (tmp / "folder").string()}}).json(), nullptr);
  // A path to a file is revealed instead of opened, which is why the script appears twice in the
  // revealed list and not among the opened folders.
  EXPECT_EQ(call("open_file_explorer", {{"path", (tmp / "script.sh").string()}}).json(), nullptr);
  shell::Answer const revealed = call("reveal_in_file_manager", {{"path", (tmp / "script.sh").string()}});
  EXPECT_FALSE(revealed.is_error()) << revealed.error_message();
  // A missing path is answered with an error before the desktop is asked, so it adds no third
  // entry to that list.
  shell::Answer const missing = call("reveal_in_file_manager", {{"path", (tmp / "missing").string()}});
  ASSERT_TRUE(missing.is_error());
  EXPECT_EQ(missing.error_message(), "No such file or directory (os error 2)");
  fs::create_directories(tmp / "config" / "app.quorix.chat");
  EXPECT_EQ(call("open_app_directory").json(), nullptr);

  EXPECT_EQ(desktop->opened, (std::vector<fs::path>{tmp / "folder", tmp / "config" / "app.quorix.chat"}));
  EXPECT_EQ(desktop->revealed, (std::vector<fs::path>{tmp / "script.sh", tmp / "script.sh"}));
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST_F(SystemHost, SmallSystemCommands) {
  EXPECT_EQ(call("get_installer_type").json(), "unknown");
  EXPECT_EQ(call("is_library_available", {{"library", "libc.so.6"}}).json(), true);
  EXPECT_EQ(call("is_library_available", {{"library", "libdoes-not-exist.so.1"}}).json(), false);
  EXPECT_EQ(call("migrate_macos_autostart_launchagent").json(), false);
  // With no paths there are no pages to count, so the answer is null and not a fraction of 0.
  EXPECT_EQ(call("get_page_cache_resident_fraction", {{"paths", shell::Json::array()}}).json(), nullptr);
  // The temporary stream closes at the end of this statement, so the data is written out before
  // the query. Only a fraction above zero is expected, since the kernel may drop pages at any
  // time.
  std::ofstream(tmp / "blob") << std::string(100'000, 'x');
  shell::Answer const fraction = call("get_page_cache_resident_fraction", {{"paths", {(tmp / "blob").string()}}});
  ASSERT_TRUE(fraction.json().is_number()) << fraction.json().dump();
  EXPECT_GT(fraction.json().get<double>(), 0.0);

  EXPECT_EQ(call("show_desktop_notification", {{"title", "Quorix Chat"}, {"body", "Model ready"}}).json(), nullptr);
  // The cast succeeds only for the headless notifier, whose list holds the notice for inspection.
  auto* notifier = dynamic_cast<headless::RecordingNotifier*>(host->app().notifier());
  ASSERT_NE(notifier, nullptr);
  ASSERT_EQ(notifier->notices().size(), 1u);
  EXPECT_EQ(notifier->notices()[0].title, "Quorix Chat");
  EXPECT_EQ(notifier->notices()[0].body, "Model ready");
}

TEST_F(SystemHost, RelaunchEndsTheLoopWithTheRestartCode) {
  // The restart is requested before the loop starts, and run() must still honour it by returning
  // the restart code.
  EXPECT_EQ(call("relaunch").json(), nullptr);
  EXPECT_EQ(host->run(), shell::kRestartExitCode);
}

}  // namespace
}  // namespace qc::system
