// The setup step of a real headless host: its steps in their order with the real update installer,
// notification identity, tray and MCP start-up; and the close-to-tray notice, once per data folder.

#include "core/setup/setup.h"
#include "core/tray_status/tray_status.h"
#include "platform/headless/headless.h"
#include "platform/known_folders/known_folders.h"
#include "platform/shell/store.h"
#include "testing/harness/temp_host.h"
#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

namespace qc::setup {
namespace {

namespace fs = std::filesystem;
using log::testing::write_file;

// A session with a tray host: it has shown the icon "tray".
class ShownIcon final : public shell::TrayIcon {
 public:
  std::string const& id() const override { return m_id; }
  tl::expected<void, std::string> set_tooltip(std::string_view) override { return {}; }
  tl::expected<void, std::string> set_menu(std::vector<shell::MenuItem>) override { return {}; }
  tl::expected<void, std::string> set_item_text(std::string_view, std::string_view) override { return {}; }
  tl::expected<void, std::string> set_item_enabled(std::string_view, bool) override { return {}; }
  tl::expected<void, std::string> set_item_icon(std::string_view, shell::Image) override { return {}; }
  tl::expected<void, std::string> set_icon(int, int, std::vector<unsigned char>) override { return {}; }

 private:
  std::string m_id{kTrayIconId};
};

class ShownTray final : public shell::Tray {
 public:
  tl::expected<std::shared_ptr<shell::TrayIcon>, std::string> create(std::string) override { return m_icon; }
  std::shared_ptr<shell::TrayIcon> get(std::string_view id) const override {
    return id == kTrayIconId ? m_icon : nullptr;
  }

 private:
  std::shared_ptr<shell::TrayIcon> m_icon = std::make_shared<ShownIcon>();
};

struct SetupHost : ::testing::Test, harness::TempHost {
  void TearDown() override { stop(); }
  fs::path data() const { return tmp / "profile" / "data"; }
  headless::RecordingNotifier& notifier() {
    auto* n = dynamic_cast<headless::RecordingNotifier*>(host->app().notifier());
    EXPECT_NE(n, nullptr);
    return *n;
  }
};

TEST_F(SetupHost, TheStepsRunInTheirOrderWithTheirRealServices) {
  ASSERT_EQ(start("qc-setup-host",
                  [this](lib::HostOptions& options) {
                    options.start_mcp_servers = true;
                    // No server to start, and no migration that brings the hosted one back.
                    fs::create_directories(data());
                    write_file(data() / "store.json", R"({"mcp_version":4})");
                    write_file(data() / "mcp_config.json", R"({"mcpServers":{}})");
                  }),
            "");
  EXPECT_EQ(host->setup_trace().steps,
            (std::vector<std::string>{"logging", "model-server reaper", "error mode", "core supervisor",
                                      "agent terminal reaper", "agent terminal journal path", "notification identity",
                                      "update installer", "store", "version change", "extensions", "mcp migrations",
                                      "agent workspace", "built-in skills", "store version", "tray", "mcp startup",
                                      "window handler", "show main"}));
  auto identity = notifier().identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->identifier, platform::kAppIdentifier);
  EXPECT_EQ(identity->display_name, "Quorix Chat");
  EXPECT_TRUE(host->app().plugins().has("updater"));
  EXPECT_FALSE(host->app().tray()->get(kTrayIconId)) << "a headless session has no tray host";
  // ...which is how it runs, not a failure to warn of (it used to warn that the tray failed).
  log::flush();
  auto const log_file = log::app_log_path();
  ASSERT_TRUE(log_file);
  std::string const logged = log::testing::read_file(*log_file);
  EXPECT_NE(logged.find("Enabling system tray icon"), std::string::npos) << *log_file;
  EXPECT_EQ(logged.find("Failed to set up system tray"), std::string::npos);
  EXPECT_TRUE(host->app().windows().get("main")->is_visible());

  // The configured version, as the page asks for it and as the store keeps it.
  EXPECT_EQ(call("plugin:app|version").json(), "2.3.5");
  auto store = shell::Store::open(data() / "store.json");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("version"), shell::Json("2.3.5"));
}

// A fresh start of the real host: the data folder, and every folder the start made in it, are
// for this user alone, whichever part of the program made them.
TEST_F(SetupHost, AFreshStartsDataFolderIsForThisUserAlone) {
  ASSERT_EQ(start("qc-setup-private"), "");
  auto mode = [](fs::path const& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  EXPECT_EQ(mode(data()), 0700);
  std::vector<std::string> folders;
  for (auto const& e : fs::recursive_directory_iterator(data())) {
    if (!e.is_directory() || e.is_symlink()) continue;
    folders.push_back(e.path().lexically_relative(data()).string());
    EXPECT_EQ(mode(e.path()), 0700) << folders.back();
  }
  // The plugins' and the setup's own folders are among them.
  for (char const* made : {"db", "extensions", "agent-workspace"})
    EXPECT_NE(std::find(folders.begin(), folders.end(), made), folders.end()) << made;
}

TEST_F(SetupHost, ClosingWhileAReplyStreamsShowsTheTrayNoticeOnce) {
  std::atomic<std::size_t> streams{1};
  ASSERT_EQ(start("qc-setup-notice",
                  [&](lib::HostOptions& options) {
                    options.window_events.active_streams = [&streams] { return streams.load(); };
                  }),
            "");
  shell::App& app = host->app();
  app.set_tray(std::make_unique<ShownTray>());
  auto main = app.windows().get("main");
  ASSERT_TRUE(main);

  (void)app.close_window("main");
  EXPECT_FALSE(main->is_visible()) << "the window hides to the tray";
  EXPECT_TRUE(app.windows().get("main")) << "and is not destroyed";
  auto notice_recorded = [&] {
    auto store = shell::Store::open(data() / "store.json");
    return store && (*store)->get(std::string(tray_status::kNoticeStoreKey)) == shell::Json(true);
  };
  for (int i = 0; i < 6000 && !notice_recorded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(notice_recorded());
  auto notices = notifier().notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Quorix Chat is still running");
  EXPECT_EQ(notices[0].body,
            "Quorix Chat keeps finishing your reply in the tray. Choose Quit in the tray menu to exit.");

  // A second close once the notice was shown: the window hides again, silently.
  ASSERT_TRUE(main->show());
  (void)app.close_window("main");
  EXPECT_FALSE(main->is_visible());
  host->shutdown();  // the blocking pool runs what the close queued to its end
  EXPECT_EQ(notifier().notices().size(), 1u);
}

}  // namespace
}  // namespace qc::setup
