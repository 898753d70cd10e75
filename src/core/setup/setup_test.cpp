/*
 * Runs the start-up step, the data-folder rules, the version rule and the window-event handler
 * against fake windows, notifier, tray and companion, but with real files. SetupFixture points the
 * environment at one temporary folder, so the settings, the data folder and store.json land there.
 * A Start is one application, and a second Start over the same folder acts as a restart. The setup
 * tests compare the whole list of steps in the trace, so a missing, extra or misplaced step fails
 * them, and then look at the files and the main window. The window tests call the handler directly
 * and run the loop by hand before they read the outcome.
 */
#include "core/setup/setup.h"

#include "core/state/app_state.h"
#include "platform/known_folders/environment.h"
#include "platform/shell/notification_identity.h"
#include "platform/shell/store.h"
#include "platform/shell/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

namespace qc::setup {
namespace {

// A window whose only state is its visibility. The other operations succeed without effect, so a
// test reads visible to learn whether setup showed the window or the close handler hid it.
class TestWindow final : public shell::Window {
 public:
  explicit TestWindow(std::string label) : m_label(std::move(label)) {}
  std::string const& label() const override { return m_label; }
  shell::WindowResult show() override {
    visible = true;
    return {};
  }
  shell::WindowResult hide() override {
    visible = false;
    return {};
  }
  shell::WindowResult set_focus() override { return {}; }
  shell::WindowResult unminimize() override { return {}; }
  shell::WindowResult minimize() override { return {}; }
  shell::WindowResult toggle_maximize() override { return {}; }
  shell::WindowResult destroy() override { return {}; }
  shell::WindowResult set_theme(std::optional<shell::Theme>) override { return {}; }
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return false; }
  bool is_maximized() const override { return false; }
  bool is_focused() const override { return false; }
  std::string title() const override { return m_label; }
  shell::Theme theme() const override { return shell::Theme::Light; }
  bool visible = false;

 private:
  std::string m_label;
};

// Answers "not installed" and counts the questions, which is how a test sees that the update check
// ran. The count is atomic, so it may be raised on a thread other than the test's.
struct FakeCli final : CliCompanion {
  std::atomic<int> checks{0};
  bool installed() override {
    ++checks;
    return false;
  }
  tl::expected<std::optional<std::string>, std::string> stage_install(shell::App&) override { return std::nullopt; }
};

// The folder name carries the process id, so test processes running side by side do not delete
// each other's files: process 4711 works in qc-setup-4711. Tests within one process use the same
// folder one after the other.
struct SetupFixture : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qc-setup-" + std::to_string(::getpid()));
  platform::FakeEnvironment env;
  FakeCli cli;

  void SetUp() override {
    // A folder left by an earlier run that was killed could hold a store.json, and the first start
    // would then look like a second one.
    std::filesystem::remove_all(dir);
    // HOME points at the same folder, so that a path derived from it through this environment also
    // stays inside the test's files.
    env.set("QUORIX_CHAT_PROFILE_DIR", dir.string()).set("HOME", dir.string());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The plain options: the hooks for the core link, the update installer, the tray and the MCP
  // start-up stay empty, so those steps are absent from the trace. The result points at env and
  // cli of the fixture and must not outlive it.
  SetupOptions options(std::string version = "1.2.3") {
    SetupOptions o;
    o.settings.environment = &env;
    o.app_version = std::move(version);
    o.windows = {shell::WindowConfig{"main", "Quorix Chat", 1200, 800, 1024, 740, true}};
    o.adjust_logger = [](log::LoggerConfig& c) { c.stdout_output = false; };
    o.cli = &cli;
    return o;
  }

  // One start: a fresh application with its state and the shell-made main window.
  struct Start {
    // The loop and the sink are declared before the application that is built on them, so they are
    // destroyed after it. Keep this order.
    shell::ManualLoop loop;
    shell::RecordingSink sink;
    shell::App app{loop, sink, shell::Executors{}};
    // Shared with the application's window list; the test keeps this handle to read the visibility
    // after setup has run.
    std::shared_ptr<TestWindow> main = std::make_shared<TestWindow>("main");
    std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
    // Without a window the application starts with an empty window list, as a profile start needs:
    // there the window builder has to add "main".
    explicit Start(bool with_window = true) {
      (void)app.state().manage("AppState", state);
      if (with_window) app.windows().add(main);
    }
  };
};

// Two starts over one folder. The first finds no stored version, so the empty text differs from
// "1.2.3", the companion is checked and "1.2.3" is saved. The second compares "1.2.3" with
// "1.2.3", finds no change and leaves out the update check; its other steps are the same.
TEST_F(SetupFixture, FirstStartThenASameVersionStart) {
  std::vector<std::string> const common_head = {"logging",
                                                "model-server reaper",
                                                "error mode",
                                                "agent terminal reaper",
                                                "agent terminal journal path",
                                                "notification identity",
                                                "store",
                                                "version change",
                                                "extensions",
                                                "mcp migrations",
                                                "agent workspace",
                                                "built-in skills",
                                                "store version"};
  {
    // The inner block ends the first application before the second one opens the same data folder
    // and store.
    Start s;
    auto trace = setup_app(s.app, std::nullopt, options());
    ASSERT_TRUE(trace) << trace.error();
    std::vector<std::string> expected = common_head;
    expected.insert(expected.end(), {"cli update check", "window handler", "show main"});
    EXPECT_EQ(trace->steps, expected);
    EXPECT_TRUE(trace->version_changed) << "no store.json: first start";
    EXPECT_EQ(trace->data_folder, dir / "data");
    // An exact comparison with 0700: one extra bit for the group or for others fails it.
    EXPECT_EQ(std::filesystem::status(dir / "data").permissions(), std::filesystem::perms::owner_all)
        << "the data folder is for this user alone";
    EXPECT_EQ(cli.checks.load(), 1);
    EXPECT_TRUE(s.main->visible);
    EXPECT_EQ(s.state->agent_terminal_journal_path()->get(), dir / "data" / "agent-pty.json");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "agent-workspace"));
    // Opened by its path instead of taken from the application's state, so that the check concerns
    // the saved version.
    auto store = shell::Store::open(dir / "data" / "store.json");
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->get("version"), shell::Json("1.2.3"));
    EXPECT_TRUE(s.app.state().try_get<shell::Store>()) << "the store is managed for later steps";
  }
  {
    Start s;
    auto trace = setup_app(s.app, std::nullopt, options());
    ASSERT_TRUE(trace) << trace.error();
    std::vector<std::string> expected = common_head;
    expected.insert(expected.end(), {"window handler", "show main"});
    EXPECT_EQ(trace->steps, expected);
    EXPECT_FALSE(trace->version_changed);
    // The counter belongs to the fixture and still holds the 1 of the first start, so an unchanged
    // 1 means that no further check was made.
    EXPECT_EQ(cli.checks.load(), 1) << "no update check on a same-version start";
  }
}

// With a profile, setup calls the window builder before any other step. The first half lets the
// builder add "main", which the last step then shows; the second half makes the builder fail and
// expects its text, unchanged, as the error of the whole start.
TEST_F(SetupFixture, ProfileStartBuildsTheWindowsFirst) {
  Start s(false);
  std::vector<std::string> built;
  SetupOptions o = options();
  o.create_profile_window = [&](shell::App& app, shell::WindowConfig const& w,
                                WebviewProfile const& p) -> tl::expected<void, std::string> {
    // One text holds both the window's label and the storage folder, so a single comparison shows
    // which window was built, with which profile, and that it was built once.
    built.push_back(w.label + " " + p.data_folder.string());
    app.windows().add(s.main);
    return {};
  };
  auto trace = setup_app(s.app, WebviewProfile{dir / "webview", {}}, o);
  ASSERT_TRUE(trace) << trace.error();
  EXPECT_EQ(trace->steps.front(), "profile windows");
  EXPECT_EQ(built, (std::vector<std::string>{"main " + (dir / "webview").string()}));
  EXPECT_TRUE(s.main->visible);

  Start t(false);
  o.create_profile_window = [](shell::App&, shell::WindowConfig const&,
                               WebviewProfile const&) -> tl::expected<void, std::string> {
    return tl::make_unexpected(std::string("no display"));
  };
  // This profile has an empty folder. That a profile is given at all is what selects the step, not
  // what it contains.
  auto failed = setup_app(t.app, WebviewProfile{}, o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no display");
}

// The log lines that reach the front end of one application ("log://log"), from step 1 on.
struct FrontEndLines {
  // Create it before calling setup_app, so that the listener is in place when the first line is
  // sent.
  explicit FrontEndLines(shell::App& app) {
    app.events().listen_host("log://log", [this](auto, auto, shell::Json const& p) {
      // Lines may arrive on a thread other than the one that asks contains(), so both sides take
      // the lock.
      std::lock_guard const g(lock);
      // A payload object without "message" adds an empty text instead of throwing.
      lines.push_back(p.value("message", ""));
    });
  }
  // Whether a line so far contains the given part; text around it, such as a time, does not
  // matter. The flush comes before the lock: delivery ends in the listener, which takes the same
  // lock, so flushing while holding it could block for good.
  bool contains(std::string_view part) {
    log::flush();
    std::lock_guard const g(lock);
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& l) { return l.find(part) != l.npos; });
  }
  std::mutex lock;
  std::vector<std::string> lines;  // guarded by lock
};

// Records the identity and counts what it shows.
class IdentityNotifier final : public shell::Notifier, public shell::NotificationIdentity {
 public:
  tl::expected<void, std::string> register_identity(std::string_view identifier,
                                                    std::string_view display_name) override {
    // The call is recorded before the failure is answered, so a failed registration also leaves
    // its entry. The two names are joined by a space: "app.quorix.chat Quorix Chat".
    registered.emplace_back(std::string(identifier) + " " + std::string(display_name));
    if (fail) return tl::make_unexpected(std::string("no notification server"));
    return {};
  }
  tl::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }
  // Set it before setup_app runs; it makes the registration answer an error.
  bool fail = false;
  std::vector<std::string> registered;
};

// Every step a full host runs, with its own service where setup calls one, in the order they ran.
TEST_F(SetupFixture, EveryStepRunsInItsOrder) {
  Start s;
  auto notifier = std::make_unique<IdentityNotifier>();
  // Taken before the ownership moves to the application, to read the recorded names afterwards. It
  // stays valid as long as the application keeps this notifier.
  IdentityNotifier* identity = notifier.get();
  s.app.set_notifier(std::move(notifier));
  std::vector<std::string> calls;
  SetupOptions o = options();
  o.app_identifier = "app.quorix.chat";
  o.start_core_link = [&](shell::App&, std::filesystem::path const& data, std::optional<std::filesystem::path> const&) {
    // Only the last part of the path is kept, so the expected text "core link data" does not
    // depend on the temporary folder, yet shows that the data folder was handed over.
    calls.push_back("core link " + data.filename().string());
  };
  o.register_update_installer = [&](shell::App&) -> tl::expected<void, std::string> {
    calls.emplace_back("update installer");
    return {};
  };
  o.setup_tray = [&](shell::App&) -> tl::expected<void, std::string> {
    calls.emplace_back("tray");
    // The tray fails on purpose. Its step must still be in the trace and the steps after it must
    // run, which shows that this failure only costs the tray.
    return tl::make_unexpected(std::string("no tray host"));
  };
  o.start_mcp_startup = [&](shell::App&) { calls.emplace_back("mcp startup"); };
  // Declared before the call to setup_app, since lines sent earlier than the subscription would be
  // missed.
  FrontEndLines lines(s.app);
  auto trace = setup_app(s.app, std::nullopt, o);
  ASSERT_TRUE(trace) << trace.error();
  EXPECT_EQ(trace->steps, (std::vector<std::string>{"logging",
                                                    "model-server reaper",
                                                    "error mode",
                                                    "core supervisor",
                                                    "agent terminal reaper",
                                                    "agent terminal journal path",
                                                    "notification identity",
                                                    "update installer",
                                                    "store",
                                                    "version change",
                                                    "extensions",
                                                    "mcp migrations",
                                                    "agent workspace",
                                                    "built-in skills",
                                                    "store version",
                                                    "tray",
                                                    "mcp startup",
                                                    "cli update check",
                                                    "window handler",
                                                    "show main"}));
  // The trace names the steps; this list shows that the host's services were really called, once
  // each and in the same order.
  EXPECT_EQ(calls, (std::vector<std::string>{"core link data", "update installer", "tray", "mcp startup"}));
  // The identifier comes from the options, the display name from kNotificationDisplayName.
  EXPECT_EQ(identity->registered, std::vector<std::string>{"app.quorix.chat Quorix Chat"});
  EXPECT_TRUE(lines.contains("[app_lib][INFO] Enabling system tray icon"));
  EXPECT_TRUE(lines.contains("[app_lib][WARN] Failed to set up system tray: no tray host"))
      << "the application runs on without a tray";
  EXPECT_TRUE(s.main->visible);
}

// Two failures of different weight. A failed identity leaves a warning and the start goes on to
// show the window; a failed update installer ends the start with its own text and the window stays
// hidden.
TEST_F(SetupFixture, ANotificationIdentityThatFailsIsLoggedAndAnUpdateInstallerThatFailsIsFatal) {
  {
    Start s;
    auto notifier = std::make_unique<IdentityNotifier>();
    notifier->fail = true;
    s.app.set_notifier(std::move(notifier));
    FrontEndLines lines(s.app);
    auto trace = setup_app(s.app, std::nullopt, options());
    ASSERT_TRUE(trace) << trace.error();
    EXPECT_TRUE(
        lines.contains("[app_lib][WARN] Failed to register AUMID for toast notifications: no notification server"));
    EXPECT_TRUE(s.main->visible);
  }
  // The first part has written a store.json. It must go, or its absence at the end could not show
  // that the second start stopped before the store step.
  std::filesystem::remove_all(dir);
  Start s;
  SetupOptions o = options();
  o.register_update_installer = [](shell::App&) -> tl::expected<void, std::string> {
    return tl::make_unexpected(std::string("the plugin updater is registered already"));
  };
  auto trace = setup_app(s.app, std::nullopt, o);
  ASSERT_FALSE(trace);
  EXPECT_EQ(trace.error(), "the plugin updater is registered already");
  EXPECT_FALSE(s.main->visible);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "store.json")) << "nothing after the installer ran";
}

// The file exists but is not JSON. Setup must not replace it by an empty store and go on: it
// answers the fixed text of kStoreNotInitialized, without the parser's message, and does not show
// the window.
TEST_F(SetupFixture, UnreadableStoreIsFatal) {
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "data" / "store.json") << "{not json";
  Start s;
  auto trace = setup_app(s.app, std::nullopt, options());
  ASSERT_FALSE(trace);
  EXPECT_EQ(trace.error(), "Store not initialized");
  EXPECT_FALSE(s.main->visible);
}

// The data folder's modes: 0700 when made, narrowed when the program's own, left (with the
// reason) when it is a folder of the user's elsewhere; the folders made in it during the start
// are made private at its end, those that were there stay as they are.
TEST_F(SetupFixture, TheDataFolderIsForThisUserAlone) {
  namespace fs = std::filesystem;
  // The permission bits with setuid, setgid and sticky, but without the file type: a folder's
  // st_mode of 040755 gives 0755. A path that cannot be read gives -1, which equals no expected
  // mode.
  auto mode = [](fs::path const& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  auto folder_with_mode = [](fs::path const& p, int m) {
    // The folder is made first and its mode set afterwards, because the umask limits the mode at
    // creation: under a umask of 077 a new folder would be 0700 and not the wanted 0755.
    fs::create_directories(p);
    ::chmod(p.c_str(), static_cast<mode_t>(m));
  };
  // Two levels below the folder of settings.json. Neither this folder nor the one above it,
  // documents, holds that file, so it does not count as the program's own. The usual data folder
  // lies directly beside settings.json and does.
  fs::path const elsewhere = dir / "documents" / "chat-data";
  struct Case {
    std::string_view name;
    // Runs after the test folder was wiped and builds what the start will find.
    std::function<void()> arrange;
    fs::path data;
    int mode;  // after the start
    bool warned;
  };
  Case const cases[] = {
      {"a fresh start", [] {}, dir / "data", 0700, false},
      {"its own folder, made wider before", [&] { folder_with_mode(dir / "data", 0755); }, dir / "data", 0700, false},
      {"its own folder, private already", [&] { folder_with_mode(dir / "data", 0700); }, dir / "data", 0700, false},
      {"its own folder with sticky and group bits", [&] { folder_with_mode(dir / "data", 01770); }, dir / "data", 01700,
       false},
      {"a folder of the user's elsewhere",
       [&] {
         folder_with_mode(elsewhere, 0755);
         fs::create_directories(dir);
         // The settings file names the folder, which is how the data folder comes to lie outside
         // the usual place.
         std::ofstream(dir / "settings.json") << R"({"data_folder":")" << elsewhere.string() << R"("})";
       },
       elsewhere, 0755, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    c.arrange();
    // Asked before the PrivateDataFolder is built, because building it makes a missing folder.
    bool const existed = fs::exists(c.data);
    // Made before the start, so its name is among those remembered, and finish() has to leave it
    // alone.
    if (existed) folder_with_mode(c.data / "kept", 0755);
    // The settings belong to a temporary that ends with this statement. That is enough, since the
    // object keeps only the folder, the names and the warning.
    PrivateDataFolder const data(options().settings);
    EXPECT_EQ(data.folder(), c.data);
    EXPECT_EQ(mode(c.data), c.mode);
    EXPECT_EQ(data.warning().has_value(), c.warned);
    if (c.warned) {
      // The mode appears in octal without a leading zero: 0755 is written as 755.
      EXPECT_EQ(*data.warning(), "The data folder '" + c.data.string() +
                                     "' can be read by other users (mode 755); it is not the app's own folder (its "
                                     "settings file is elsewhere), so its modes are left as they are");
    }
    // What the start makes in it next, as a plugin makes its folders.
    fs::create_directories(c.data / "db" / "collections");
    // This folder is new, but it lies below an entry that was there before. What counts is the
    // entry directly in the data folder, so inner keeps its 0755.
    if (existed) folder_with_mode(c.data / "kept" / "inner", 0755);
    data.finish();
    // db is a new entry, so it and the folder below it become private, even where the data folder
    // itself was left with wider modes.
    EXPECT_EQ(mode(c.data / "db"), 0700);
    EXPECT_EQ(mode(c.data / "db" / "collections"), 0700);
    if (existed) {
      EXPECT_EQ(mode(c.data / "kept"), 0755) << "it was there before the start";
      EXPECT_EQ(mode(c.data / "kept" / "inner"), 0755);
    }
    // finish() works on what lies in the data folder; the folder's own mode stays as the
    // constructor left it.
    EXPECT_EQ(mode(c.data), c.mode);
  }
}

// A missing value and a value that is not a string both count as the empty text, so the number 100
// differs from "1.0.0" but not from "". The trailing space in "1.0.0 " shows that nothing is
// trimmed before the comparison.
TEST(VersionChangeTest, StoredVersionRule) {
  EXPECT_TRUE(version_changed(std::nullopt, "1.0.0"));
  EXPECT_TRUE(version_changed(shell::Json(100), "1.0.0")) << "a number counts as the empty text";
  EXPECT_FALSE(version_changed(shell::Json(100), "")) << "both empty";
  EXPECT_TRUE(version_changed(shell::Json("1.0.0 "), "1.0.0"));
  EXPECT_FALSE(version_changed(shell::Json("1.0.0"), "1.0.0"));
}

// ---------------------------------------------------------------------------------------------

class OneIconTray final : public shell::Tray {
 public:
  tl::expected<std::shared_ptr<shell::TrayIcon>, std::string> create(std::string) override {
    return tl::make_unexpected(std::string("unused"));
  }
  // Knows the one id "tray" and answers null while no icon is set. The "no tray" row uses this:
  // the application has a tray object but no icon in it.
  std::shared_ptr<shell::TrayIcon> get(std::string_view id) const override { return id == "tray" ? icon : nullptr; }
  std::shared_ptr<shell::TrayIcon> icon;
};

// Only its existence matters: the close handler tests the pointer and calls none of these methods.
class NullIcon final : public shell::TrayIcon {
 public:
  std::string const& id() const override { return m_id; }
  tl::expected<void, std::string> set_tooltip(std::string_view) override { return {}; }
  tl::expected<void, std::string> set_menu(std::vector<shell::MenuItem>) override { return {}; }
  tl::expected<void, std::string> set_item_text(std::string_view, std::string_view) override { return {}; }
  tl::expected<void, std::string> set_item_enabled(std::string_view, bool) override { return {}; }
  tl::expected<void, std::string> set_item_icon(std::string_view, shell::Image) override { return {}; }
  tl::expected<void, std::string> set_icon(int, int, std::vector<unsigned char>) override { return {}; }

 private:
  std::string m_id = "tray";
};

// Each row gives the running work and whether the icon exists. A row that stays expects exactly
// one notice and no exit; the others expect one exit request with code 0 and no notice. The window
// is hidden in both.
TEST(WindowEventTest, CloseHidesAndStaysInTheTrayOnlyWhileWorkRuns) {
  struct Case {
    std::string_view name;
    std::size_t streams;
    std::optional<std::size_t> downloads;  // nullopt: the lock is busy
    bool tray;
    bool stays;
    std::string_view notice;
  };
  Case const cases[] = {
      {"nothing runs", 0, 0, true, false, ""},
      {"a reply streams", 1, 0, true, true,
       "Quorix Chat keeps finishing your reply in the tray. Choose Quit in the tray menu to exit."},
      {"a download runs", 0, 2, true, true,
       "Quorix Chat keeps finishing your download in the tray. Choose Quit in the tray menu to exit."},
      {"both", 3, 1, true, true,
       "Quorix Chat keeps finishing your reply and download in the tray. Choose Quit in the tray menu to exit."},
      {"busy downloads lock", 0, std::nullopt, true, true,
       "Quorix Chat keeps finishing your download in the tray. Choose Quit in the tray menu to exit."},
      {"no tray", 1, 1, false, false, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    shell::ManualLoop loop;
    shell::RecordingSink sink;
    shell::App app(loop, sink, shell::Executors{});
    auto tray = std::make_unique<OneIconTray>();
    if (c.tray) tray->icon = std::make_shared<NullIcon>();
    app.set_tray(std::move(tray));
    std::vector<std::optional<int>> exits;
    // Records the exit code and then refuses the exit, so that the request can be inspected
    // without ending the application.
    app.set_run_event_handler([&](shell::App&, shell::RunEvent& e) {
      if (e.kind == shell::RunEvent::Kind::ExitRequested) {
        exits.push_back(e.code);
        e.prevent_exit = true;
      }
    });
    TestWindow window("main");
    // Visible at first, so that the check for a hidden window below can only pass if the handler
    // hid it.
    window.visible = true;
    std::vector<std::string> notices;
    WindowEventServices services;
    services.active_streams = [&] { return c.streams; };
    services.running_downloads = [&] { return c.downloads; };
    services.show_close_to_tray_notice = [&](shell::App&, std::string text) { notices.push_back(std::move(text)); };

    shell::WindowEvent e;
    e.kind = shell::WindowEvent::Kind::CloseRequested;
    handle_window_event(app, services, window, e);
    // The handler may put off work, such as the notice; it gets its turn here, before the outcome
    // is read.
    loop.run_pending();
    EXPECT_TRUE(e.prevent_close) << "the close button always hides";
    EXPECT_FALSE(window.visible);
    if (c.stays) {
      EXPECT_TRUE(exits.empty());
      EXPECT_EQ(notices, (std::vector<std::string>{std::string(c.notice)}));
    } else {
      EXPECT_EQ(exits, (std::vector<std::optional<int>>{0}));
      EXPECT_TRUE(notices.empty());
    }
  }
}

// The services are left empty, as a theme change uses none of them. Two different themes in a row
// show that the payload follows each event and is not a fixed text.
TEST(WindowEventTest, ThemeChangeIsEmitted) {
  shell::ManualLoop loop;
  shell::RecordingSink sink;
  shell::App app(loop, sink, shell::Executors{});
  std::vector<shell::Json> payloads;
  app.events().listen_host("theme-changed", [&](auto, auto, shell::Json const& p) { payloads.push_back(p); });
  TestWindow window("main");
  for (auto theme : {shell::Theme::Dark, shell::Theme::Light}) {
    shell::WindowEvent e;
    e.kind = shell::WindowEvent::Kind::ThemeChanged;
    e.theme = theme;
    handle_window_event(app, {}, window, e);
  }
  EXPECT_EQ(payloads, (std::vector<shell::Json>{"dark", "light"}));
}

}  // namespace
}  // namespace qc::setup
