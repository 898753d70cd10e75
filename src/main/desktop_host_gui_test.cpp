// The host with the desktop back-end under Xvfb: the real main window shows the embedded front
// end from the table under its policy, the permission sets refuse what a window may not call, and
// the page's artifact previews go through the artifact scheme without a bridge.

#include "lib/host.h"

#include "platform/desktop/desktop.h"
#include "platform/known_folders/environment.h"
#include "testing/processes/processes.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace qc::lib {
namespace {

using PageJson = nlohmann::json;

// Turns the answer of a page script into JSON. A failed script is recorded as a test failure and
// an empty object is returned; a fatal assertion cannot be used here because it returns without a
// value.
PageJson parse(tl::expected<std::string, std::string> const& text) {
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text ? PageJson::parse(*text) : PageJson::object();
}

// Each test gets a complete host of its own, with its folders below dir. The environment is
// declared before the host because members are destroyed in reverse order and the host's options
// hold a pointer to it.
struct DesktopHostTest : ::testing::Test {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qc-desktop-host-" + std::to_string(::getpid()));
  platform::FakeEnvironment env;
  std::unique_ptr<Host> host;

  void SetUp() override {
    ASSERT_TRUE(desktop::display_available()) << "the window tests need a display (run them under xvfb-run)";
    std::filesystem::remove_all(dir);
    // Home and configuration both point below dir, so the host works on a scratch tree that
    // TearDown can remove as a whole.
    env.set("HOME", dir.string()).set("XDG_CONFIG_HOME", (dir / "config").string());
    HostOptions options;
    options.services.settings.environment = &env;
    options.adjust_logger = [](log::LoggerConfig& c) { c.stdout_output = false; };
    options.runtime = utils::Runtime::Options{2, 2};
    options.backend = BackendKind::Desktop;
    options.start_mcp_servers = false;
    auto created = Host::create(std::move(options));
    ASSERT_TRUE(created) << created.error();
    host = std::move(*created);
  }

  void TearDown() override {
    // TearDown runs even when SetUp stopped at a fatal assertion, and then there may be no host to
    // shut down.
    if (host) host->shutdown();
    // Work the host posted to the process's main context runs while the host still exists: a
    // later test iterates the same context.
    desktop::iterate_until([] { return !g_main_context_pending(nullptr); }, 5000);
    // The log sink is set for the process rather than for this host, so it is emptied before the
    // host is destroyed.
    log::set_event_sink({});
    host.reset();
    desktop::iterate_until([] { return !g_main_context_pending(nullptr); }, 5000);
    // The core the host launched, when the host did not stop it.
    for (auto const& left : qc::testing::end_processes_below(dir))
      std::fprintf(stderr, "[desktop-host] ended a process left below %s: %s\n", dir.c_str(), left.c_str());
    // The folder goes last, once the host is destroyed and processes left below it have been
    // ended, so that they do not write into a tree being removed.
    std::filesystem::remove_all(dir);
  }

  // Gives null when the label is unknown or the window is not a desktop one, so callers assert on
  // the result before using it.
  std::shared_ptr<desktop::DesktopWindow> window(std::string const& label) {
    return std::dynamic_pointer_cast<desktop::DesktopWindow>(host->app().windows().get(label));
  }

  // Wraps the expression so that a rejected promise arrives as data instead of failing the script
  // call. Promise.resolve(3) gives {"ok":true,"v":3}; a thrown Error gives ok false with its
  // message in e, and any other rejected value, such as plain text, is passed on in e as it is.
  PageJson await(desktop::DesktopWindow& w, std::string const& expression) {
    return parse(desktop::call_async_for_testing(
        w, "try { return { ok: true, v: await (" + expression +
               ") }; } catch (e) { return { ok: false, e: e instanceof Error ? e.message : e }; }"));
  }
};

TEST_F(DesktopHostTest, MainWindowShowsTheEmbeddedEntryPageUnderItsPolicy) {
  auto main = window("main");
  ASSERT_TRUE(main) << "the main window is a desktop window";
  ASSERT_TRUE(desktop::wait_loaded_for_testing(*main));
  EXPECT_TRUE(main->is_visible()) << "setup showed the main window";
  EXPECT_EQ(main->title(), "Quorix Chat");
  EXPECT_EQ(main->min_size(), (std::pair<int, int>{1024, 740}));

  // Everything is read in one script, so the values describe the same moment of the page.
  PageJson const page = parse(desktop::evaluate_for_testing(
      *main,
      "({ href: location.href, title: document.title, root: !!document.getElementById('root'),"
      "   bridge: typeof window.__QUORIX__ })"));
  // The entry document opens as the main page "/" (as /index.html the router showed "does not exist").
  EXPECT_EQ(page["href"], "quorix://localhost/");
  EXPECT_EQ(page["title"], "Quorix Chat");
  EXPECT_EQ(page["root"], true);
  EXPECT_EQ(page["bridge"], "object");

  // The document came from the table with its policy header; a client route gets the same page.
  PageJson const served = await(*main, R"(Promise.all(['/index.html', '/threads/some-id'].map(p => fetch(p).then(r =>
      r.text().then(t => ({ csp: r.headers.get('Content-Security-Policy') || '', type: r.headers.get('Content-Type'),
                            same: t === document.documentElement.outerHTML || t.includes('initial-loader') }))))))");
  // Without ok there is no member v to walk through, so the test stops here and shows the reason.
  ASSERT_EQ(served["ok"], true) << served.dump();
  for (PageJson const& s : served["v"]) {
    // The policy is searched for the parts that matter, not compared as a whole: the hash entries
    // change whenever an inline script of the page does.
    EXPECT_NE(s["csp"].get<std::string>().find("script-src 'self' 'unsafe-eval'"), std::string::npos) << s.dump();
    EXPECT_NE(s["csp"].get<std::string>().find("'sha256-"), std::string::npos) << s.dump();
    EXPECT_EQ(s["type"], "text/html; charset=utf-8");
    EXPECT_EQ(s["same"], true);
  }
  // An inline script runs only if the policy lists the hash of its text. This text is made up here
  // and is on no such list, so the marker it would set on the window must still be absent after
  // 200 ms.
  PageJson const blocked = await(*main, R"(new Promise(resolve => {
      const s = document.createElement('script');
      s.textContent = 'window.__injected = 1;';
      document.head.appendChild(s);
      setTimeout(() => resolve(window.__injected === 1), 200);
    }))");
  EXPECT_EQ(blocked["v"], false) << "a script the policy does not list must not run";

  // What is on screen is not blank: the loader's logo or the page itself.
  desktop::iterate_until([] { return false; }, 500);
  auto snap = desktop::snapshot_for_testing(*main);
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_FALSE(snap->pixels.empty());
  // Counts the pixels whose colour differs from the first one. The mask drops the top byte, so
  // 0xff202020 and 0x00202020 count as equal. A window of a single colour gives 0, and the limit
  // of 50 also rules out a few stray pixels.
  std::size_t differing = 0;
  for (std::uint32_t p : snap->pixels)
    if ((p & 0xffffff) != (snap->pixels.front() & 0xffffff)) ++differing;
  EXPECT_GT(differing, 50u) << "the snapshot is one flat colour";

  // The web view keeps its storage in the data folder's web-view folder, for the user only.
  struct stat st {};
  // The loop checks only the folders it meets, so this flag is what fails the test when there is
  // no web-view folder at all.
  bool found = false;
  for (auto const& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_directory() && e.path().filename() == "webview" && ::stat(e.path().c_str(), &st) == 0) {
      found = true;
      // The mask strips the file type bits that stat puts in the same field, leaving only the
      // permissions to compare.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << e.path();
    }
  EXPECT_TRUE(found);
}

// Opens a second window beside the main one and calls commands through its own bridge. Two plugin
// commands must be refused by name while an event still goes out, which shows that the bridge
// works and that the refusals come from the permissions.
TEST_F(DesktopHostTest, LogsWindowIsRefusedWhatItsPermissionSetDoesNotGrant) {
  shell::WindowConfig config;
  config.label = "logs-app-window";
  config.title = "Logs";
  config.width = 800;
  config.height = 600;
  config.visible = true;
  ASSERT_TRUE(host->app().create_window(config));
  auto logs = window("logs-app-window");
  ASSERT_TRUE(logs);
  ASSERT_TRUE(desktop::wait_loaded_for_testing(*logs));
  PageJson const refused = await(*logs, "window.__QUORIX__.invoke('plugin:window|close', {})");
  // Comparing the whole object also proves that the refusal rejects the promise, not merely that
  // some text came back.
  EXPECT_EQ(refused, PageJson::parse(R"({"ok":false,"e":"Command plugin:window|close not allowed by ACL"})"));
  PageJson const notify = await(*logs, "window.__QUORIX__.invoke('plugin:notification|notify', {})");
  EXPECT_EQ(notify["e"], "Command plugin:notification|notify not allowed by ACL");
  // The event plugin is granted to every window.
  PageJson const emitted = await(*logs, "window.__QUORIX__.emit('logs-ready', {}).then(() => 'sent')");
  EXPECT_EQ(emitted["v"], "sent") << emitted.dump();
  EXPECT_TRUE(window("logs-app-window")) << "the refused close did nothing";
}

TEST_F(DesktopHostTest, ArtifactPreviewsAreServedFromTheStoreWithoutABridge) {
  auto main = window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(desktop::wait_loaded_for_testing(*main));
  // The preview reports from inside its own frame what type the bridge has there, and the main
  // page passes that message on. The listener is added before the frame gets its address, so the
  // message cannot arrive unheard.
  PageJson const shown = await(*main, R"((async () => {
      const html = '<!doctype html><body><script>parent.postMessage({ bridge: typeof window.__QUORIX__ }, "*")</script></body>';
      await window.__QUORIX__.invoke('set_artifact_html', { id: 'preview-1', html });
      return await new Promise(resolve => {
        addEventListener('message', e => resolve(e.data), { once: true });
        const f = document.createElement('iframe');
        f.src = 'artifact://localhost/preview-1?v=1';
        document.body.appendChild(f);
      });
    })())");
  EXPECT_EQ(shown["v"], PageJson::parse(R"({"bridge":"undefined"})")) << shown.dump();
  // A status and a failed fetch both resolve here, so ok tells whether the clear command itself
  // was accepted.
  PageJson const cleared = await(*main, R"(window.__QUORIX__.invoke('clear_artifact_html', { id: 'preview-1' })
      .then(() => fetch('artifact://localhost/preview-1').then(r => r.status, () => 'unreadable')))");
  EXPECT_EQ(cleared["ok"], true) << cleared.dump();
}

// An installed extension's module loads through the asset scheme; a file outside the data folder
// is refused.
TEST_F(DesktopHostTest, ExtensionModulesLoadThroughTheAssetSchemeAndNothingOutsideTheDataFolder) {
  auto main = window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(desktop::wait_loaded_for_testing(*main));
  // The folder is asked of the host, so the module is placed where this host keeps its data and no
  // path rule is repeated in the test.
  PageJson const data = await(*main, "window.__QUORIX__.invoke('get_velmo_data_folder_path', {})");
  ASSERT_EQ(data["ok"], true) << data.dump();
  std::filesystem::path const folder = data["v"].get<std::string>();
  std::filesystem::create_directories(folder / "extensions" / "probe");
  {
    std::FILE* f = std::fopen((folder / "extensions" / "probe" / "index.js").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("export const name = 'probe extension';\n", f);
    std::fclose(f);
  }
  // This file really exists and can be read, so its refusal cannot be mistaken for a missing file.
  std::filesystem::path const outside = dir / "outside.js";
  {
    std::FILE* f = std::fopen(outside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("export const name = 'outside';\n", f);
    std::fclose(f);
  }
  // Dumping the path as JSON yields a quoted and escaped script literal: a path holding a quote,
  // such as a"b, becomes "a\"b" and cannot end the string early.
  auto import_of = [&](std::filesystem::path const& file) {
    return await(*main, "import(window.__QUORIX__.assetUrl(" + PageJson(file.string()).dump() + ")).then(m => m.name)");
  };
  PageJson const loaded = import_of(folder / "extensions" / "probe" / "index.js");
  EXPECT_EQ(loaded, PageJson::parse(R"({"ok":true,"v":"probe extension"})"));
  PageJson const refused = import_of(outside);
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  // A failed import does not say why it failed. Fetching the same address gives the status, and
  // 403 shows that the file was refused.
  PageJson const status =
      await(*main, "fetch(window.__QUORIX__.assetUrl(" + PageJson(outside.string()).dump() + ")).then(r => r.status)");
  EXPECT_EQ(status["v"], 403) << status.dump();
}

// The desktop window has no address bar: its pages are reached through the navigation column.
// Each entry is found as a user finds it (shown, not covered by anything, "More" opened when it is
// folded away) and clicked at its centre.
TEST_F(DesktopHostTest, TheNavigationColumnReachesConnectorsSkillsAndLaunchByClicks) {
  auto main = window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(desktop::wait_loaded_for_testing(*main));
  struct Visit {
    std::string_view link;
    std::string_view path;
    std::string_view heading;
  };
  // The visits share one page and follow each other, so each starts from where the one before
  // ended.
  for (Visit const& v : {Visit{"Connectors", "/connectors/", "Connectors"}, Visit{"Skills", "/skills/", "Skills"},
                         Visit{"Coding agents", "/launch/", "Launch coding agents"}}) {
    SCOPED_TRACE(std::string(v.link));
    // The three values go into the script as JSON literals. Inside it, until looks at once and
    // then on every frame for up to 15 seconds, rejecting with the name of what it waited for. The
    // entry is a function, not a stored element, because it may exist only after "More" has been
    // clicked. The centre comes from the box: left 10 and width 200 give x = 110. The mouse events
    // go to the topmost element there and bubble up to the link.
    std::string const script = R"((async () => {
        const name = )" + PageJson(v.link).dump() +
                               R"(, path = )" + PageJson(v.path).dump() + R"(, heading = )" +
                               PageJson(v.heading).dump() + R"(;
        const until = (test, what) => new Promise((resolve, reject) => {
          const end = Date.now() + 15000;
          const look = () => {
            const found = test();
            if (found) return resolve(found);
            if (Date.now() > end) return reject(new Error('no ' + what));
            requestAnimationFrame(look);
          };
          look();
        });
        await until(() => !document.getElementById('initial-loader'), 'the page behind the loading screen');
        const nav = await until(() => document.querySelector('nav[aria-label="Navigation"]'), 'navigation');
        const entry = () => [...nav.querySelectorAll('a')].find((a) => a.textContent.trim() === name);
        if (!entry()) {
          const more = [...nav.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith('More'));
          if (!more) throw new Error('no More');
          more.click();
        }
        const link = await until(entry, 'entry ' + name);
        const box = link.getBoundingClientRect();
        const x = box.left + box.width / 2, y = box.top + box.height / 2;
        const hit = document.elementFromPoint(x, y);
        if (!hit || !link.contains(hit)) throw new Error('the entry is covered at its centre');
        const at = { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0 };
        hit.dispatchEvent(new MouseEvent('mousedown', at));
        hit.dispatchEvent(new MouseEvent('mouseup', at));
        hit.dispatchEvent(new MouseEvent('click', at));
        await until(() => location.pathname === path, 'the page ' + path);
        const h1 = await until(() => [...document.querySelectorAll('main h1')].find((h) => h.textContent.trim() === heading), 'its heading');
        return { path: location.pathname, heading: h1.textContent.trim(), current: link.getAttribute('aria-current') };
      })())";
    PageJson const reached = await(*main, script);
    // A step that threw or ran out of time arrives as ok false with its text in e, such as "no
    // navigation", and the dump shows which step it was.
    ASSERT_EQ(reached["ok"], true) << reached.dump();
    EXPECT_EQ(reached["v"]["path"], std::string(v.path));
    EXPECT_EQ(reached["v"]["heading"], std::string(v.heading));
    // The attribute is read from the clicked link after the new heading has appeared, so it shows
    // that the column marks the page just reached.
    EXPECT_EQ(reached["v"]["current"], "page");
  }
  // The clicks changed pages inside the one document the window loaded.
  PageJson const same =
      parse(desktop::evaluate_for_testing(*main, "performance.getEntriesByType('navigation').length"));
  EXPECT_EQ(same, 1);
}

}  // namespace
}  // namespace qc::lib
