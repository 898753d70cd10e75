// The desktop commands against real peers: a clipboard program fed through its pipe, an opener
// program, a private D-Bus with a FileManager1 service, and the page cache of real files.

#include "core/system/page_cache.h"
#include "core/system/system_commands.h"

#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace qc::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = ::qc::utils::TempDir;

// A file that cannot be opened reads as an empty text, so callers that must tell the two apart
// check for existence first.
std::string slurp(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The content of a file that a detached program writes, once it is there.
std::optional<std::string> wait_for_file(fs::path const& p) {
  // The limit only keeps a failed start from hanging the test; normally the file appears within a
  // few rounds of 10 ms.
  auto const deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(p)) {
      // The shell creates the file before printf fills it, so its existence alone does not mean
      // that the content is there. The pause gives the writer time to finish.
      std::this_thread::sleep_for(50ms);
      return slurp(p);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// An opener that writes its argument to a file instead of showing a window.
std::vector<std::string> recording_opener(fs::path const& out) {
  // With sh -c, the first word after the script becomes $0, here the output file. The folder that
  // open_folder appends becomes $1, and the quotes in the script keep spaces in either one intact.
  return {"sh", "-c", "printf '%s' \"$1\" > \"$0\"", out.string()};
}

// Stands in for the file manager and keeps the paths in call order. An item is recorded before the
// failure is returned, so a refused reveal also shows up in the list.
class RecordingDesktop final : public DesktopActions {
 public:
  tl::expected<void, std::string> open_folder(fs::path const& folder) override {
    opened.push_back(folder);
    return {};
  }
  tl::expected<void, std::string> reveal_item(fs::path const& item) override {
    revealed.push_back(item);
    if (fail) return tl::make_unexpected(std::string("no file manager"));
    return {};
  }
  std::vector<fs::path> opened, revealed;
  bool fail = false;
};

TEST(ClipboardIntegrationTest, TextReachesTheProgramUnchanged) {
  TempDir tmp;
  fs::path const out = tmp.path() / "clip";
  // Non-ASCII letters, quotes, a newline and a final tab would each show a change made by a shell
  // or by trimming.
  std::string const text = "naïve \"quoted\"\nsecond line\t";
  ASSERT_TRUE(copy_to_clipboard(text, std::vector<std::string>{"sh", "-c", "cat > \"$0\"", out.string()}));
  EXPECT_EQ(slurp(out), text) << "the routine waits for the program";
  // The file still holds the first text, so reading it back empty proves that the second program
  // ran and truncated it.
  ASSERT_TRUE(copy_to_clipboard("", std::vector<std::string>{"sh", "-c", "cat > \"$0\"", out.string()}));
  EXPECT_EQ(slurp(out), "") << "an empty text still closes the pipe and waits";
  // The program reads all its input before it exits with 3, so the write succeeds and only the
  // status could make the call fail.
  EXPECT_TRUE(copy_to_clipboard("x", std::vector<std::string>{"sh", "-c", "cat > /dev/null; exit 3"}))
      << "the exit status is not examined";
  auto missing = copy_to_clipboard("x", std::vector<std::string>{"no-such-clipboard-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "spawn clip: No such file or directory (os error 2)");
}

TEST(DesktopCommandsTest, FoldersOpenOtherPathsAreRevealed) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "folder");
  // Running this script would leave a file named "ran" behind; the execute permission set next
  // makes its absence meaningful.
  std::ofstream(tmp.path() / "run-me.sh") << "#!/bin/sh\ntouch " << (tmp.path() / "ran").string() << "\n";
  fs::permissions(tmp.path() / "run-me.sh", fs::perms::owner_all);
  fs::create_symlink(tmp.path() / "folder", tmp.path() / "alias");
  RecordingDesktop desktop;

  ASSERT_TRUE(open_file_explorer((tmp.path() / "alias").string(), desktop));
  ASSERT_TRUE(open_file_explorer((tmp.path() / "run-me.sh").string(), desktop));
  ASSERT_TRUE(open_file_explorer((tmp.path() / "missing").string(), desktop)) << "null, nothing opened";
  // Only the link's target is listed, since the path is resolved before it is opened. The
  // comparison needs the temporary folder's own path to be free of links.
  EXPECT_EQ(desktop.opened, (std::vector<fs::path>{tmp.path() / "folder"}));
  EXPECT_EQ(desktop.revealed, (std::vector<fs::path>{tmp.path() / "run-me.sh"})) << "a program is shown, not run";
  EXPECT_FALSE(fs::exists(tmp.path() / "ran"));

  auto missing = reveal_in_file_manager((tmp.path() / "missing").string(), desktop);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The one entry is still run-me.sh from above; the failed call added nothing.
  EXPECT_EQ(desktop.revealed.size(), 1u) << "no window for a missing path";
  desktop.fail = true;
  EXPECT_EQ(reveal_in_file_manager((tmp.path() / "run-me.sh").string(), desktop).error(), "no file manager");
  // The same failure carries a prefix here but not from reveal_in_file_manager, which passes the
  // desktop's text on as it is.
  EXPECT_EQ(open_file_explorer((tmp.path() / "run-me.sh").string(), desktop).error(),
            "Failed to open file explorer: no file manager");

  platform::FakeEnvironment env;
  // Places the configuration folder inside the temporary folder, under the identifier given below.
  env.set("XDG_CONFIG_HOME", tmp.path().string());
  desktop.opened.clear();
  ASSERT_TRUE(open_app_directory(env, "app.quorix.chat", desktop));
  EXPECT_TRUE(desktop.opened.empty()) << "a missing configuration folder is not created";
  fs::create_directories(tmp.path() / "app.quorix.chat");
  ASSERT_TRUE(open_app_directory(env, "app.quorix.chat", desktop));
  EXPECT_EQ(desktop.opened, (std::vector<fs::path>{tmp.path() / "app.quorix.chat"}));
}

// A session bus of our own with a FileManager1 service that records what it is asked to show.
class FileManagerBus {
 public:
  FileManagerBus() {
    utils::SpawnOptions options;
    // Without forking, the daemon stays the child that was started, so the destructor can end it.
    // It prints its address on descriptor 1, which is the pipe set up next.
    options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    options.stdout_mode = utils::Stdio::Pipe;
    auto child = utils::spawn_process(options);
    // Leaves ready() false, with no thread to join, so a machine without dbus-daemon fails the
    // test's assertion.
    if (!child) return;
    m_daemon = std::move(*child);
    std::string line;
    // Reads single bytes up to the newline, since the daemon keeps its output open and reading to
    // the end would block.
    char c = 0;
    while (::read(m_daemon->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    // Must be set before the thread starts, because serve() connects to it.
    address = line;
    m_thread = std::thread([this] { serve(); });
    std::unique_lock lock(m_mutex);
    // The predicate covers a notification sent before the wait begins. A failed connection also
    // sets m_ready, so the full 30 seconds pass only when the setup hangs.
    m_cv.wait_for(lock, 30s, [this] { return m_ready; });
  }
  ~FileManagerBus() {
    if (m_loop != nullptr) g_main_loop_quit(m_loop);
    // The thread uses the members of this object, so it must end before they are destroyed. The
    // daemon is stopped last, while serve() no longer needs the bus.
    if (m_thread.joinable()) m_thread.join();
    if (m_daemon) (void)m_daemon->kill_tree(2s);
  }
  std::vector<std::string> shown() {
    // The serving thread adds to the list, so it is copied under the lock.
    std::lock_guard lock(m_mutex);
    return m_uris;
  }
  bool ready() {
    std::lock_guard lock(m_mutex);
    return m_owned;
  }
  std::string address;

 private:
  void serve() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default at registration, so
    // this must come before the object is registered. The calls are then handled on this thread by
    // the loop.
    g_main_context_push_thread_default(ctx);
    m_loop = g_main_loop_new(ctx, FALSE);
    // The message bus flag makes the connection greet the daemon and receive a unique name, which
    // a request for a well-known name needs.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'><arg type='as' name='uris' "
          "direction='in'/><arg type='s' name='startup' direction='in'/></method></interface></node>",
          nullptr);
      static GDBusInterfaceVTable const vtable = {
          [](GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer self) {
            auto* me = static_cast<FileManagerBus*>(self);
            GVariantIter* iter = nullptr;
            gchar const* startup = nullptr;
            // The "&s" lends a string that belongs to params and must not be freed, whereas the
            // iterator is newly allocated and freed below.
            g_variant_get(params, "(as&s)", &iter, &startup);
            gchar* uri = nullptr;
            // Each pass frees the previous string, and the last one frees the final string, so the
            // loop has to run to its end; each URI is copied into the list.
            while (g_variant_iter_loop(iter, "s", &uri)) {
              std::lock_guard lock(me->m_mutex);
              me->m_uris.emplace_back(uri);
            }
            g_variant_iter_free(iter);
            // Sent after the URIs are stored, so a caller that waits for the reply finds them in
            // shown().
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      // Registered before the name is requested, so nobody can reach the name while its object is
      // still missing.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
      {
        std::lock_guard lock(m_mutex);
        m_owned = reply != nullptr;
      }
      if (reply != nullptr) g_variant_unref(reply);
      g_dbus_node_info_unref(info);
    }
    {
      std::lock_guard lock(m_mutex);
      m_ready = true;
    }
    m_cv.notify_all();
    // A call that arrives before this point waits in the context and is handled once the loop
    // runs.
    g_main_loop_run(m_loop);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::optional<utils::Child> m_daemon;
  std::thread m_thread;
  GMainLoop* m_loop = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // Says that the setup has ended, well or badly; m_owned says that the name request was answered.
  bool m_ready = false;
  bool m_owned = false;
  std::vector<std::string> m_uris;
};

TEST(LinuxDesktopTest, RevealGoesThroughFileManager1) {
  TempDir tmp;
  // The space in the name checks the escaping: the URI expected below has %20 in its place.
  std::ofstream(tmp.path() / "a b.gguf") << "x";
  FileManagerBus bus;
  ASSERT_TRUE(bus.ready()) << "dbus-daemon with a FileManager1 service";
  fs::path const opened = tmp.path() / "opened";
  // The recording opener is there to expose a fallback: it would create the file whose absence is
  // checked at the end.
  auto desktop = make_linux_desktop_actions({recording_opener(opened), bus.address});
  ASSERT_TRUE(reveal_in_file_manager((tmp.path() / "a b.gguf").string(), *desktop));
  EXPECT_EQ(bus.shown(), (std::vector<std::string>{"file://" + tmp.path().string() + "/a%20b.gguf"}));
  EXPECT_FALSE(fs::exists(opened)) << "the file manager showed it; no folder was opened";
}

TEST(LinuxDesktopTest, WithoutAFileManagerTheFolderOpens) {
  TempDir tmp;
  std::ofstream(tmp.path() / "item.txt") << "x";
  fs::path const opened = tmp.path() / "opened";
  // No socket exists at this address, so the D-Bus call fails and reveal_item turns to the opener.
  auto desktop =
      make_linux_desktop_actions({recording_opener(opened), "unix:path=" + (tmp.path() / "no-bus").string()});
  ASSERT_TRUE(reveal_in_file_manager((tmp.path() / "item.txt").string(), *desktop));
  EXPECT_EQ(wait_for_file(opened), tmp.path().string()) << "the item's folder";

  // Otherwise wait_for_file would return at once with the answer of the previous step.
  fs::remove(opened);
  fs::create_directories(tmp.path() / "dir");
  ASSERT_TRUE(open_file_explorer((tmp.path() / "dir").string(), *desktop));
  EXPECT_EQ(wait_for_file(opened), (tmp.path() / "dir").string());

  // The empty bus address plays no part, since a folder goes straight to the opener.
  auto broken = make_linux_desktop_actions({{"no-such-opener"}, ""});
  EXPECT_EQ(open_file_explorer((tmp.path() / "dir").string(), *broken).error(),
            "Failed to open file explorer: No such file or directory (os error 2)");
}

TEST(PageCacheTest, ResidentFractionOfFiles) {
  TempDir tmp;
  fs::path const file = tmp.path() / "model.bin";
  {
    // The block closes the stream, so all 16 × 65,536 = 1,048,576 bytes are written out before the
    // file is read and measured.
    std::ofstream out(file, std::ios::binary);
    std::string const block(1 << 16, 'x');
    for (int i = 0; i < 16; ++i) out << block;
  }
  (void)slurp(file);  // read whole: every page is in the cache now
  auto fraction = page_cache_resident_fraction({file.string()});
  ASSERT_TRUE(fraction);
  // The kernel may drop pages at any time, so the test asks for more than half and not for exactly
  // 1.
  EXPECT_GT(*fraction, 0.5);
  EXPECT_LE(*fraction, 1.0);
  auto with_others =
      page_cache_resident_fraction({file.string(), tmp.path().string(), (tmp.path() / "missing").string()});
  ASSERT_TRUE(with_others);
  EXPECT_DOUBLE_EQ(*with_others, *page_cache_resident_fraction({file.string()}))
      << "folders and missing paths count nothing";
  std::ofstream(tmp.path() / "empty");
  // No path, a missing path and an empty file each add no page, so there is no total to divide by.
  EXPECT_EQ(page_cache_resident_fraction({}), std::nullopt);
  EXPECT_EQ(page_cache_resident_fraction({(tmp.path() / "missing").string(), (tmp.path() / "empty").string()}),
            std::nullopt);
}

}  // namespace
}  // namespace qc::system
