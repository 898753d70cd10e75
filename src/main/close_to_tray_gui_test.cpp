// Closing the main window of a real desktop host while a download runs: on a private session
// bus with a StatusNotifier watcher (so the tray exists) and a notification server, the
// window hides, the host goes on in the tray and says so once in a desktop notification, which
// the store remembers (a notice the server refuses is not remembered, so a later close offers it
// again); once nothing runs any more, a close ends the host.

#include "core/downloads/cancel.h"
#include "lib/commands/downloads.h"
#include "lib/host.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/facilities.h"
#include "platform/known_folders/environment.h"
#include "testing/dbus-fakes/dbus_fakes.h"
#include "testing/file-server/file_server.h"
#include "testing/processes/processes.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace qc::lib {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using qc::testing::Content;
using qc::testing::Fault;

constexpr char const* kDownloadNotice =
    "Quorix Chat keeps finishing your download in the tray. Choose Quit in the tray menu to exit.";

// The id of the bus this process's GLib session connection talks to.
std::string session_bus_id() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return {};
  std::string id;
  if (GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr)) {
    gchar const* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    id = text;
    g_variant_unref(reply);
  }
  // The private bus ends before the process does: its end must not end the process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  return id;
}

// The JSON document in a file, or null while it is missing or unreadable.
Json read_json_file(fs::path const& file) {
  std::ifstream in(file);
  if (!in) return nullptr;
  Json doc = Json::parse(in, nullptr, false);
  return doc.is_discarded() ? Json(nullptr) : doc;
}

bool notice_recorded(fs::path const& store) {
  Json const doc = read_json_file(store);
  return doc.is_object() && doc.value("close_to_tray_notice_shown", Json()) == true;
}

// The session bus of this process, started by its first test and ended with the process: GLib
// keeps one session connection per process, which outlives a test (the notification library and
// the tray hold it).
struct ProcessBus {
  fs::path folder;
  std::unique_ptr<qc::testing::PrivateBus> bus;
  GDBusConnection* session = nullptr;
  std::string error;

  ProcessBus() {
    std::string pattern = (fs::temp_directory_path() / "qc-session-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    folder = pattern;
    auto started = qc::testing::PrivateBus::start(folder);
    if (!started) {
      error = started.error();
      return;
    }
    bus = std::move(*started);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    // Held for the process, so that the tray's own asynchronous get finds this connection made:
    // a fresh connection made by the tray under a loaded machine once came back without one,
    // and the tray item never registered.
    GError* failure = nullptr;
    session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (!session) {
      error = std::string("no session connection: ") + (failure ? failure->message : "unknown");
      if (failure) g_error_free(failure);
      return;
    }
    // The private bus ends before the process does: its end must not end the process.
    g_dbus_connection_set_exit_on_close(session, FALSE);
  }
  ~ProcessBus() {
    if (session) g_object_unref(session);
    bus.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

qc::testing::PrivateBus* process_bus(std::string& error) {
  static ProcessBus bus;
  error = bus.error;
  return bus.error.empty() ? bus.bus.get() : nullptr;
}

struct CloseToTrayTest : ::testing::Test {
  fs::path dir;
  qc::testing::PrivateBus* bus = nullptr;
  std::unique_ptr<qc::testing::FakeStatusNotifierWatcher> watcher;
  std::unique_ptr<qc::testing::FakeNotificationServer> notices;
  platform::FakeEnvironment env;
  std::unique_ptr<Host> host;
  qc::testing::FileServer server;
  std::atomic<int> shutting_down{0};
  std::uint64_t listener = 0;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qc-close-tray-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = fs::canonical(pattern);
    std::string why;
    bus = process_bus(why);
    ASSERT_NE(bus, nullptr) << "no private session bus: " << why;
    ASSERT_EQ(session_bus_id(), bus->id())
        << "a test before this one reached another session bus: run this test in a process of its own "
           "(ctest does)";
    ASSERT_TRUE(desktop::display_available()) << "the window tests need a display (run them under xvfb-run)";
    auto watching = qc::testing::FakeStatusNotifierWatcher::start(bus->address());
    ASSERT_TRUE(watching) << watching.error();
    watcher = std::move(*watching);
    auto serving = qc::testing::FakeNotificationServer::start(bus->address());
    ASSERT_TRUE(serving) << serving.error();
    notices = std::move(*serving);

    env.set("HOME", (dir / "home").string())
        .set("XDG_CONFIG_HOME", (dir / "config").string())
        .set("QUORIX_CHAT_PROFILE_DIR", (dir / "profile").string());
    HostOptions options;
    options.services.settings.environment = &env;
    options.services.resource_folder = dir / "resources";
    options.adjust_logger = [](log::LoggerConfig& c) { c.stdout_output = false; };
    // One blocking thread: work queued there after the notice runs after it.
    options.runtime = utils::Runtime::Options{2, 1};
    options.backend = BackendKind::Desktop;
    options.start_mcp_servers = false;
    auto created = Host::create(std::move(options));
    ASSERT_TRUE(created) << created.error();
    host = std::move(*created);
    listener = host->app().events().listen_host(
        "app-shutting-down",
        [this](std::string_view, std::optional<std::string_view>, shell::Json const&) { shutting_down.fetch_add(1); });
    // A held download waits for the test, not for the engine's idle limit.
    auto settings = std::make_shared<DownloadsCommandSettings>();
    downloads::DownloadTuning tuning;
    tuning.read_idle_timeout = std::chrono::minutes(10);
    tuning.stall_after = std::chrono::minutes(10);
    settings->tuning = tuning;
    ASSERT_TRUE(
        host->app().state().manage<DownloadsCommandSettings>(std::string(kDownloadsCommandSettingsName), settings));
    ASSERT_TRUE(server.start());
  }

  void TearDown() override {
    server.release_stalls();
    if (host) {
      host->app().events().unlisten_host(listener);
      host->shutdown();
    }
    desktop::iterate_until([] { return !g_main_context_pending(nullptr); }, 5000);
    host.reset();
    desktop::iterate_until([] { return !g_main_context_pending(nullptr); }, 5000);
    server.stop();
    notices.reset();
    watcher.reset();
    for (auto const& left : qc::testing::end_processes_below(dir))
      std::fprintf(stderr, "[close-to-tray] ended a process left below %s: %s\n", dir.c_str(), left.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A command call as the main window makes it; the answer arrives on the main loop.
  std::shared_ptr<std::optional<shell::Answer>> invoke(std::string const& command, shell::Json const& args) {
    auto answer = std::make_shared<std::optional<shell::Answer>>();
    shell::CommandCall c;
    c.name = command;
    c.payload = args;
    c.caller = shell::CallerInfo{"main", ""};
    c.reply = shell::Reply([answer](shell::Answer a) { *answer = std::move(a); });
    host->app().invoke(std::move(c));
    return answer;
  }

  shell::Answer call(std::string const& command, shell::Json const& args = shell::Json::object()) {
    auto answer = invoke(command, args);
    if (!desktop::iterate_until([&] { return answer->has_value(); }, 30000))
      return shell::Answer::error_text(command + " did not answer");
    return std::move(**answer);
  }

  std::shared_ptr<desktop::DesktopWindow> main_window() {
    return std::dynamic_pointer_cast<desktop::DesktopWindow>(host->app().windows().get("main"));
  }

  // The close button: the window's delete event, as the window manager sends it.
  static void press_close(desktop::DesktopWindow& window) { gtk_window_close(GTK_WINDOW(window.gtk_window())); }

  // The tray menu's Open item, activated as a click on it.
  void open_from_tray() {
    auto icon = host->app().tray()->get("tray");
    ASSERT_TRUE(icon);
    GtkWidget* open = desktop::indicator_item_for_testing(*icon, "open");
    ASSERT_NE(open, nullptr);
    gtk_menu_item_activate(GTK_MENU_ITEM(open));
  }

  std::size_t running_downloads() { return host->app_state()->member<downloads::DownloadTaskRegistry>()->count(); }

  // A download whose body stops after its first bytes until the test lets it go on (the server's
  // release_stalls); its answer, once it ends. Null when it did not get to the held state.
  std::shared_ptr<std::optional<shell::Answer>> start_held_download() {
    constexpr std::uint64_t kSize = 256 * 1024;
    server.add_file("/model.gguf", {Content::generated(kSize, 21)});
    EXPECT_TRUE(
        server.add_fault("/model.gguf", Fault{.match = Fault::Match::Get, .times = 1, .stall_after = 16 * 1024}));
    shell::Json const item{{"url", server.url("/model.gguf")}, {"save_path", "models/held/model.gguf"}};
    auto download = invoke("download_files", {{"items", shell::Json::array({item})},
                                              {"taskId", "held"},
                                              {"headers", shell::Json::object()},
                                              {"resume", false}});
    bool const held =
        desktop::iterate_until([&] { return server.stalled_count() == 1 && running_downloads() == 1; }, 30000);
    EXPECT_TRUE(held) << "stalled " << server.stalled_count() << ", running " << running_downloads()
                      << (download->has_value() ? ", answered: " + (*download)->error_message() : std::string());
    return held ? download : nullptr;
  }

  // Waits until the work queued on the (one) blocking thread before this call has run.
  static bool blocking_work_done(shell::App& app) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    app.spawn_blocking([done] { done->store(true); });
    return desktop::iterate_until([&] { return done->load(); }, 20000);
  }

  fs::path store_file() {
    shell::Answer const folder = call("get_velmo_data_folder_path");
    EXPECT_FALSE(folder.is_error()) << folder.error_message();
    return folder.is_error() ? fs::path() : fs::path(folder.json().get<std::string>()) / "store.json";
  }
};

TEST_F(CloseToTrayTest, ClosingDuringADownloadHidesToTheTrayAndSaysSoOnceThenAnIdleCloseExits) {
  auto main = main_window();
  ASSERT_TRUE(main);
  ASSERT_TRUE(desktop::wait_loaded_for_testing(*main));
  ASSERT_TRUE(main->is_visible());
  // The tray exists and its item registered with the session's watcher.
  ASSERT_TRUE(host->app().tray()->get("tray")) << "setup built no tray icon";
  ASSERT_TRUE(desktop::iterate_until([&] { return !watcher->registered_items().empty(); }, 20000))
      << "the tray item never registered with the StatusNotifier watcher";

  fs::path const store = store_file();
  ASSERT_FALSE(store.empty());

  auto download = start_held_download();
  ASSERT_TRUE(download);

  // Closed while it runs: hidden, still there, one notice with the download's text, remembered.
  press_close(*main);
  ASSERT_TRUE(
      desktop::iterate_until([&] { return !notices->notifications().empty() && notice_recorded(store); }, 20000))
      << "notifications: " << notices->notifications().size() << ", store: " << read_json_file(store).dump();
  EXPECT_FALSE(main->is_visible());
  EXPECT_EQ(main_window(), main) << "the window is hidden, not destroyed";
  EXPECT_EQ(read_json_file(store)["close_to_tray_notice_shown"], true);
  auto const shown = notices->notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Quorix Chat is still running");
  EXPECT_EQ(shown[0].body, kDownloadNotice);
  EXPECT_EQ(shown[0].app_name, "Quorix Chat");
  EXPECT_EQ(shown[0].string_hints.count("desktop-entry") ? shown[0].string_hints.at("desktop-entry") : "",
            host->context().identifier)
      << "the notification names the application's desktop entry";

  // Opened from the tray and closed again: hidden once more, and no second notice.
  open_from_tray();
  ASSERT_TRUE(main->is_visible()) << "the tray's Open item shows the window";
  press_close(*main);
  ASSERT_TRUE(desktop::iterate_until([&] { return !main->is_visible(); }, 20000));
  ASSERT_TRUE(blocking_work_done(host->app())) << "the notice task has run";
  EXPECT_EQ(notices->notifications().size(), 1u) << "the notice is shown once per data folder";
  EXPECT_EQ(shutting_down.load(), 0) << "the host went on in the tray";
  EXPECT_FALSE(download->has_value()) << "the download still runs";

  // The download ends; with nothing running, a close ends the host.
  server.release_stalls();
  ASSERT_TRUE(desktop::iterate_until([&] { return download->has_value(); }, 60000));
  ASSERT_FALSE((*download)->is_error()) << (*download)->error_message();
  ASSERT_EQ(running_downloads(), 0u);
  open_from_tray();
  ASSERT_TRUE(main->is_visible());
  press_close(*main);
  ASSERT_TRUE(desktop::iterate_until([&] { return shutting_down.load() == 1; }, 20000))
      << "an idle close announces the exit";
  EXPECT_FALSE(main->is_visible());
  // The exit comes after its short announcement; run() answers once the loop has ended. A host
  // that never exits is stopped by this guard and fails the test.
  struct Guard {
    shell::MainLoop* loop;
    bool fired = false;
  } guard{&host->app().main_loop()};
  guint const timer = g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        auto* g = static_cast<Guard*>(data);
        g->fired = true;
        g->loop->quit();
        return G_SOURCE_REMOVE;
      },
      &guard);
  int const code = host->run();
  if (!guard.fired) g_source_remove(timer);
  EXPECT_FALSE(guard.fired) << "the host did not exit after the idle close";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(notices->notifications().size(), 1u);
}

TEST_F(CloseToTrayTest, ANoticeTheServerRefusesIsNotRecordedAndTheNextCloseShowsIt) {
  auto main = main_window();
  ASSERT_TRUE(main);
  ASSERT_TRUE(desktop::wait_loaded_for_testing(*main));
  fs::path const store = store_file();
  ASSERT_FALSE(store.empty());
  auto download = start_held_download();
  ASSERT_TRUE(download);

  notices->refuse_notifications(true);
  press_close(*main);
  ASSERT_TRUE(desktop::iterate_until([&] { return notices->notifications().size() == 1; }, 20000));
  ASSERT_TRUE(blocking_work_done(host->app())) << "the notice task has run";
  EXPECT_FALSE(notice_recorded(store)) << "a refused notice is not remembered: " << read_json_file(store).dump();
  EXPECT_FALSE(main->is_visible());
  EXPECT_EQ(shutting_down.load(), 0) << "the host goes on in the tray all the same";

  // The server shows notifications again: the next close offers the notice once more.
  notices->refuse_notifications(false);
  open_from_tray();
  ASSERT_TRUE(main->is_visible());
  press_close(*main);
  ASSERT_TRUE(
      desktop::iterate_until([&] { return notices->notifications().size() == 2 && notice_recorded(store); }, 20000))
      << "notifications: " << notices->notifications().size() << ", store: " << read_json_file(store).dump();
  EXPECT_EQ(notices->notifications()[1].body, kDownloadNotice);

  server.release_stalls();
  ASSERT_TRUE(desktop::iterate_until([&] { return download->has_value(); }, 60000));
  EXPECT_FALSE((*download)->is_error()) << (*download)->error_message();
}

}  // namespace
}  // namespace qc::lib
