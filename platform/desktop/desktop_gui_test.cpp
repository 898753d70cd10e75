// The desktop back-end in a real WebKitGTK web view (run under Xvfb): pages from the fixture
// table with their policy, IPC round trips, events to two windows, the permission sets, and the
// artifact scheme's frames, which get no bridge and whose calls never reach the dispatcher.

#include "platform/desktop/desktop.h"

#include "core/app_context/capabilities.h"
#include "core/app_context/page_server.h"
#include "core/artifact/artifact.h"
#include "core/tray_status/tray_status.h"
#include "embedded/fixture_assets.h"
#include "platform/desktop/facilities.h"
#include "platform/shell/plugins/shell_plugins.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace qc::desktop {
namespace {

using shell::Answer;
using shell::Json;
// Values read back from the page: compared as JSON values, whatever the member order.
using PageJson = nlohmann::json;

// Copies the page server's answer field by field into the type the scheme callback returns.
// Headers and body are moved out of the by-value parameter. static_body has to be carried over
// beside body, while from_artifact below has no such field to copy and leaves it at its default.
SchemeResponse from_page(app_context::PageResponse r) {
  SchemeResponse s;
  s.status = r.status;
  s.headers = std::move(r.headers);
  s.body = std::move(r.body);
  s.static_body = r.static_body;
  return s;
}

SchemeResponse from_artifact(artifact::SchemeResponse r) {
  SchemeResponse s;
  s.status = r.status;
  s.headers = std::move(r.headers);
  s.body = std::move(r.body);
  return s;
}

// Turns the outcome of a script evaluation into JSON. An evaluation error is recorded with its
// text but does not end the test, and the caller goes on with an empty object. Text that is not
// JSON makes the parser throw, which also fails the test.
PageJson parse(tl::expected<std::string, std::string> const& text) {
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  if (!text) return PageJson::object();
  return PageJson::parse(*text);
}

// Gives each test its own storage folder, backend, app, artifact store and call counters, so
// nothing carries over between tests. SetUp builds main loop, backend and app in that order
// because the app is constructed from references to the other two, and TearDown takes them apart
// the other way round. The callbacks installed here capture the fixture and read its members while
// pages run.
class DesktopGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs. Its resets then meet null
    // pointers, which they accept.
    ASSERT_TRUE(display_available()) << "the window tests need a display (run them under xvfb-run)";
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qc-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_loop = shell::make_glib_main_loop();

    DesktopOptions options;
    options.storage_folder = m_dir / "webview";
    options.serve_page = [](std::string_view path) {
      return from_page(app_context::serve_app_page(embedded::fixture_assets(), app_context::configured_csp(), path));
    };
    options.serve_artifact = [this](std::string_view uri) {
      // Counts requests that reach the artifact handler, so a test can tell that the frame was
      // really asked for.
      ++m_artifact_requests;
      SchemeResponse r = from_artifact(artifact::serve_artifact(m_artifacts, uri));
      // A page served without any policy, to show that the host itself refuses its calls.
      if (std::string(uri).find("/open-") != std::string::npos)
        std::erase_if(r.headers, [](auto const& h) { return h.first == "Content-Security-Policy"; });
      return r;
    };
    auto backend = Backend::create(std::move(options));
    ASSERT_TRUE(backend) << backend.error();
    m_backend = std::move(*backend);
    // Both executors start a detached thread for each task, so tasks may overlap and TearDown has
    // no handle to join them by.
    m_app = std::make_unique<shell::App>(*m_loop, *m_backend,
                                         shell::Executors{[](shell::Task t) { std::thread(std::move(t)).detach(); },
                                                          [](shell::Task t) { std::thread(std::move(t)).detach(); }});
    m_backend->install(*m_app);
    shell::register_event_plugin(*m_app);
    // Resolved before the authority callback is set, because that callback reads the table on each
    // plugin call it is asked about.
    m_table = app_context::resolve_permission_table();
    m_app->plugins().set_authority(
        [this](shell::CallerInfo const& caller, std::string_view plugin, std::string_view command) {
          return app_context::admit(m_table, caller, plugin, command);
        });
    m_app->set_command_routine([this](shell::CommandCall&& call) { return route(std::move(call)); });
  }

  void TearDown() override {
    // What the windows posted runs while they exist: the next test iterates the same context.
    iterate_until([] { return !g_main_context_pending(nullptr); }, 5000);
    // The app goes while the backend it refers to still exists. The second drain then runs
    // whatever its destruction left pending, and only after that is the backend released.
    m_app.reset();
    iterate_until([] { return !g_main_context_pending(nullptr); }, 5000);
    m_backend.reset();
    // With an error code remove_all does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  // The test's application commands; every call is counted by name.
  bool route(shell::CommandCall&& call) {
    {
      // The lock covers the count alone and is released before any reply is sent. Names that route
      // does not know are counted too.
      std::lock_guard const lock(m_mutex);
      ++m_calls[call.name];
    }
    if (call.name == "echo") {
      Json answer = Json::object();
      // std::get throws if the payload is raw bytes, so echo must be called with JSON arguments.
      answer["args"] = std::get<Json>(call.payload);
      answer["window"] = call.caller.window_label;
      answer["origin"] = call.caller.origin;
      call.reply.send(Answer::value(std::move(answer)));
      return true;
    }
    if (call.name == "fail") {
      call.reply.send(Answer::error_text("it failed"));
      return true;
    }
    if (call.name == "raw_size") {
      // get_if yields null for a JSON payload, which becomes an error answer instead of an
      // exception.
      auto const* raw = std::get_if<shell::Bytes>(&call.payload);
      call.reply.send(raw ? Answer::value(raw->size()) : Answer::error_text("not a raw payload"));
      return true;
    }
    if (call.name == "bytes") {
      call.reply.send(Answer::bytes({1, 2, 3, 4, 5}));
      return true;
    }
    if (call.name == "count_to") {
      // Three messages on the page's channel from another thread, then the answer.
      Json const args = std::get<Json>(call.payload);
      // The page's channel object arrives as a string argument from which the id is parsed. A
      // missing onEvent throws, and a string that does not parse falls back to id 0.
      auto id = shell::parse_channel_argument(args.at("onEvent").get<std::string>());
      shell::Channel channel = m_app->channels().open(call.caller.window_label, id.value_or(0));
      // The thread outlives this call, so it gets its own copies of the reply and the channel and
      // nothing that refers to call.
      shell::Reply reply = call.reply;
      std::thread([channel, reply] {
        for (int i = 1; i <= 3; ++i) channel.send(i);
        reply.send(Answer::value("done"));
      }).detach();
      return true;
    }
    // False tells the app that the name is not a command. The app then answers the page with an
    // error containing the name, which the round-trip test checks with no_such_command.
    return false;
  }

  int calls(std::string const& name) {
    std::lock_guard const lock(m_mutex);
    // A name that was never called is inserted with count 0, so tests can compare against zero
    // without a lookup first.
    return m_calls[name];
  }

  // Creates a window straight through the backend and waits until its page has loaded, so callers
  // can evaluate scripts at once. A failure is recorded and answered with null, which is why tests
  // assert the pointer before using it. The size, minimum and title set here are the values the
  // entry page test reads back.
  std::shared_ptr<DesktopWindow> open(std::string label, std::string url = "index.html") {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.title = "Quorix Chat";
    config.width = 1200;
    config.height = 800;
    config.min_width = 1024;
    config.min_height = 740;
    config.url = std::move(url);
    config.visible = true;
    auto w = m_backend->create_window(config);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (!w) return nullptr;
    EXPECT_TRUE(wait_loaded_for_testing(**w));
    return *w;
  }

  // Awaits a page expression and answers {"ok": true, "v": value} or {"ok": false, "e": error}.
  PageJson await(DesktopWindow& w, std::string const& expression) {
    // The text is pasted inside "await ( ... )", so it must be a single expression, though it need
    // not be a promise. An Error is reduced to its message because it would serialise as an empty
    // object. Other rejection values pass unchanged, so invoke('fail') gives {"ok": false, "e":
    // "it failed"}.
    return parse(call_async_for_testing(
        w, "try { return { ok: true, v: await (" + expression +
               ") }; } catch (e) { return { ok: false, e: e instanceof Error ? e.message : e }; }"));
  }

  std::filesystem::path m_dir;
  std::unique_ptr<shell::MainLoop> m_loop;
  std::unique_ptr<Backend> m_backend;
  // Declared after the loop and the backend it refers to, so plain member destruction would also
  // drop it first.
  std::unique_ptr<shell::App> m_app;
  // Filled by the tests and read by the artifact callback on each request, so a page can be added
  // after the backend has been created.
  artifact::ArtifactStore m_artifacts;
  app_context::PermissionTable m_table;
  std::mutex m_mutex;
  std::map<std::string, int> m_calls;
  std::atomic<int> m_artifact_requests{0};
};

TEST_F(DesktopGuiTest, EntryPageComesFromTheTableUnderItsPolicy) {
  auto main = open("main");
  ASSERT_TRUE(main);
  // The label is read behind a check of the bridge, so a missing bridge shows up as failed
  // comparisons and not as a script error that hides the other values.
  PageJson const page = parse(evaluate_for_testing(
      *main,
      "({ href: location.href, title: document.title, root: !!document.getElementById('root'),"
      "   bridge: typeof window.__QUORIX__, label: window.__QUORIX__ && window.__QUORIX__.label })"));
  // The entry document opens as the main page "/" (as /index.html the router showed "does not exist").
  EXPECT_EQ(page["href"], "quorix://localhost/");
  EXPECT_EQ(page["title"], "Fixture");
  EXPECT_EQ(page["root"], true);
  EXPECT_EQ(page["bridge"], "object");
  EXPECT_EQ(page["label"], "main");

  // The module script came from the table with a JavaScript type and ran under the policy.
  PageJson const module = await(*main, "import('/assets/a.js').then(m => m.a)");
  EXPECT_EQ(module["v"], 1) << module.dump();

  // The policy applies: a script without an admitted hash does not run, and the page is told.
  PageJson const inline_script = await(*main, R"JS(new Promise(resolve => {
      let violated = '';
      document.addEventListener('securitypolicyviolation', e => { violated = e.violatedDirective; });
      const s = document.createElement('script');
      s.textContent = 'window.__injected = 1;';
      document.head.appendChild(s);
      setTimeout(() => resolve({ ran: window.__injected === 1, violated }), 200);
    }))JS");
  EXPECT_EQ(inline_script["v"]["ran"], false) << inline_script.dump();
  // The directive may be reported as script-src or as a longer form such as script-src-elem, so
  // only the start is compared. The page waits 200 ms before it answers, which gives the violation
  // event time to arrive.
  EXPECT_TRUE(inline_script["v"]["violated"].get<std::string>().starts_with("script-src")) << inline_script.dump();

  // A document's own inline script whose hash the table lists does run.
  main->load("/docs");
  // load only starts the navigation. Without the wait the next script could still be answered by
  // the old document.
  ASSERT_TRUE(wait_loaded_for_testing(*main));
  EXPECT_EQ(parse(evaluate_for_testing(*main, "window.inline === 1")), true);

  // The window has its configured size and minimum.
  EXPECT_EQ(main->min_size(), (std::pair<int, int>{1024, 740}));
  EXPECT_EQ(main->title(), "Quorix Chat");
  EXPECT_TRUE(main->is_visible());
}

TEST_F(DesktopGuiTest, ScreenshotShowsThePageText) {
  auto main = open("main", "about.html");
  ASSERT_TRUE(main);
  (void)iterate_until([] { return false; }, 300);  // lets the first frame paint
  auto snap = snapshot_for_testing(*main);
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_GT(snap->width, 0);
  ASSERT_GT(snap->height, 0);
  // The page is white with the word "about" in black: some pixels are dark, most are not.
  std::size_t dark = 0;
  // Each pixel holds red, green and blue in its low 24 bits, with red highest. 0x101010 sums to 48
  // and counts as dark, while white sums to 765 and does not.
  for (std::uint32_t p : snap->pixels) {
    unsigned const r = (p >> 16) & 0xff;
    unsigned const g = (p >> 8) & 0xff;
    unsigned const b = p & 0xff;
    if (r + g + b < 200) ++dark;
  }
  EXPECT_GT(dark, 10u);
  // The upper bound catches a frame that is mostly black, which would pass the check above. In a
  // snapshot of 1200 by 800, for example, fewer than 240000 of the 960000 pixels may be dark.
  EXPECT_LT(dark, snap->pixels.size() / 4);
}

TEST_F(DesktopGuiTest, CommandsRoundTripWithValuesErrorsBytesAndChannels) {
  auto main = open("main");
  ASSERT_TRUE(main);
  // The umlauts show that text outside ASCII survives the way to the host and back, and the null
  // inside the list that it is not dropped.
  PageJson const echo = await(*main, R"(window.__QUORIX__.invoke('echo', { text: 'grüße', n: 3, list: [1, null] }))");
  ASSERT_EQ(echo["ok"], true) << echo.dump();
  EXPECT_EQ(echo["v"]["args"], PageJson::parse(R"({"text":"grüße","n":3,"list":[1,null]})"));
  // The caller is the web view's window and the application origin, whatever the page says.
  EXPECT_EQ(echo["v"]["window"], "main");
  EXPECT_EQ(echo["v"]["origin"], "quorix://localhost");

  PageJson const failed = await(*main, "window.__QUORIX__.invoke('fail')");
  EXPECT_EQ(failed, PageJson::parse(R"({"ok":false,"e":"it failed"})"));

  PageJson const unknown = await(*main, "window.__QUORIX__.invoke('no_such_command', {})");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_NE(unknown["e"].get<std::string>().find("no_such_command"), std::string::npos) << unknown.dump();

  // Sent with a plain fetch because a JavaScript object cannot hold the same key twice, so invoke
  // could not produce this body.
  PageJson const duplicate = await(*main, R"(fetch('ipc://localhost/echo', { method: 'POST', body: '{"a":1,"a":2}' })
      .then(r => r.text().then(t => ({ status: r.status, body: JSON.parse(t) }))))");
  EXPECT_EQ(duplicate["v"]["status"], 400) << duplicate.dump();
  // The one counted call is the invoke at the top of the test. The body with the repeated key was
  // refused before it reached route.
  EXPECT_EQ(calls("echo"), 1);

  PageJson const bytes = await(*main, "window.__QUORIX__.invoke('bytes').then(b => Array.from(new Uint8Array(b)))");
  EXPECT_EQ(bytes["v"], PageJson::parse("[1,2,3,4,5]")) << bytes.dump();

  // A Uint8Array travels as raw bytes and not as JSON, so raw_size finds the Bytes alternative and
  // answers 3.
  PageJson const raw = await(*main, "window.__QUORIX__.invoke('raw_size', new Uint8Array([7, 8, 9]))");
  EXPECT_EQ(raw["v"], 3) << raw.dump();

  // The answer and the channel messages may reach the page in either order, so the script polls
  // until three messages are there before it resolves. The list then also shows that they kept the
  // order in which the thread sent them.
  PageJson const channel = await(*main, R"(new Promise((resolve, reject) => {
      const got = [];
      const ch = window.__QUORIX__.channel(m => got.push(m));
      window.__QUORIX__.invoke('count_to', { onEvent: ch }).then(answer => {
        const wait = () => got.length === 3 ? resolve({ answer, got }) : setTimeout(wait, 10);
        wait();
      }, reject);
    }))");
  EXPECT_EQ(channel["v"], PageJson::parse(R"({"answer":"done","got":[1,2,3]})")) << channel.dump();
}

TEST_F(DesktopGuiTest, EventsReachEveryListeningWindow) {
  auto main = open("main");
  auto logs = open("logs-app-window");
  ASSERT_TRUE(main && logs);
  // Each registration is awaited before anything is emitted, since an event sent earlier could
  // miss a window that is not yet listening.
  for (auto* w : {main.get(), logs.get()}) {
    PageJson const listening = await(*w, R"(window.__QUORIX__.listen('ping', p => {
        (window.__pings = window.__pings || []).push(p);
      }).then(() => true))");
    ASSERT_EQ(listening["v"], true) << listening.dump();
  }
  // The first event goes to both windows and the second to the logs window alone. With the page's
  // own emit, main collects 1 and 3 while the logs window collects 1, 2 and 3.
  m_app->events().emit("ping", Json::parse(R"({"n":1})"));
  m_app->events().emit_to("logs-app-window", "ping", Json::parse(R"({"n":2})"));
  // A page's emit goes to every window as well.
  ASSERT_EQ(await(*main, "window.__QUORIX__.emit('ping', { n: 3 }).then(() => true)")["v"], true);

  auto pings = [](DesktopWindow& w) { return parse(evaluate_for_testing(w, "window.__pings || []")); };
  // Delivery is asynchronous, so the loop is run until both counts are reached. The contents and
  // their order are compared only afterwards.
  ASSERT_TRUE(iterate_until([&] { return pings(*main).size() == 2 && pings(*logs).size() == 3; }, 10000))
      << pings(*main).dump() << " / " << pings(*logs).dump();
  EXPECT_EQ(pings(*main), PageJson::parse(R"([{"n":1},{"n":3}])"));
  EXPECT_EQ(pings(*logs), PageJson::parse(R"([{"n":1},{"n":2},{"n":3}])"));
}

TEST_F(DesktopGuiTest, PermissionSetsDecideWhatAWindowMayCall) {
  auto main = open("main");
  auto logs = open("logs-app-window");
  ASSERT_TRUE(main && logs);
  struct Case {
    std::string_view name;
    DesktopWindow* window;
    std::string_view command;
    bool admitted;
  };
  // SetUp registers no window plugin, so even an admitted call ends in an error. The text tells
  // the two outcomes apart: a refused call names the ACL, while an admitted one gets past the
  // permission check and fails because the plugin is not found.
  Case const cases[] = {
      {"close from logs-app-window", logs.get(), "plugin:window|close", false},
      {"notify from logs-app-window", logs.get(), "plugin:notification|notify", false},
      {"set_title from main", main.get(), "plugin:window|set_title", false},
      {"close from main reaches the missing plugin", main.get(), "plugin:window|close", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    PageJson const r = await(*c.window, "window.__QUORIX__.invoke('" + std::string(c.command) + "', {})");
    ASSERT_EQ(r["ok"], false) << r.dump();
    std::string const refusal = "Command " + std::string(c.command) + " not allowed by ACL";
    if (c.admitted)
      EXPECT_EQ(r["e"], "plugin window not found");
    else
      EXPECT_EQ(r["e"], refusal);
  }
}

TEST_F(DesktopGuiTest, ArtifactFramesGetNoBridgeAndTheirCallsNeverReachTheDispatcher) {
  auto main = open("main");
  ASSERT_TRUE(main);
  // The page reports twice to its parent: first whether it sees a bridge of its own or can read
  // the top window's, then how its direct IPC request ended. Reading window.top across origins
  // throws, and the script reports that as 'blocked'.
  std::string const page = R"(<!doctype html><html><body>artifact<script>
      let parentBridge = 'readable';
      try { parentBridge = typeof window.top.__QUORIX__; } catch (e) { parentBridge = 'blocked'; }
      parent.postMessage({ kind: 'bridge', bridge: typeof window.__QUORIX__, top: parentBridge }, '*');
      fetch('ipc://localhost/echo', { method: 'POST', body: '{}' })
        .then(r => 'status ' + r.status, e => 'failed')
        .then(s => parent.postMessage({ kind: 'ipc', result: s }, '*'));
    </script></body></html>)";
  // Both ids hold the same page. Only the second matches "/open-" in the artifact callback and is
  // served without its policy.
  artifact::set_artifact_html(m_artifacts, "abc", page);
  artifact::set_artifact_html(m_artifacts, "open-abc", page);

  for (std::string_view id : {"abc", "open-abc"}) {
    SCOPED_TRACE(id);
    // The counter keeps growing over the backend's life, so it is compared with its value before
    // this frame and not with zero.
    std::uint64_t const refused_before = m_backend->refused_ipc_requests();
    // The listener is in place before the frame is added, so neither message can be missed. After
    // five seconds the script answers with whatever has arrived, so a silent frame does not leave
    // the test waiting for ever.
    PageJson const messages = await(*main, R"(new Promise(resolve => {
        const got = [];
        const onMessage = e => { got.push(e.data); if (got.length === 2) resolve(got); };
        setTimeout(() => resolve(got), 5000);
        addEventListener('message', onMessage);
        const f = document.createElement('iframe');
        f.src = 'artifact://localhost/)" + std::string(id) +
                                               R"(?v=1';
        document.body.appendChild(f);
      }))");
    ASSERT_EQ(messages["ok"], true) << messages.dump();
    EXPECT_GT(m_artifact_requests.load(), 0);
    Json bridge;
    Json ipc;
    // The messages are sorted by their kind, so the checks below do not depend on the order of
    // arrival.
    for (PageJson const& m : messages["v"]) (m["kind"] == "bridge" ? bridge : ipc) = m;
    EXPECT_EQ(bridge["bridge"], "undefined") << messages.dump();
    EXPECT_EQ(bridge["top"], "blocked") << messages.dump();
    EXPECT_NE(ipc["result"], "status 200") << messages.dump();
    if (id == "open-abc") {
      // Without a policy of its own the request gets to the host, which refuses it unread (the
      // refusal carries no grant for that origin, so the page only sees a failed fetch).
      EXPECT_GT(m_backend->refused_ipc_requests(), refused_before);
    }
  }
  EXPECT_EQ(calls("echo"), 0);

  // The same page as a top-level document: no bridge, and its call is refused as well.
  main->load("/");
  // The return to the main page has to finish first, or the wait after the next load could be
  // satisfied by this one.
  ASSERT_TRUE(wait_loaded_for_testing(*main));
  webkit_web_view_load_uri(main->web_view(), "artifact://localhost/open-abc");
  ASSERT_TRUE(wait_loaded_for_testing(*main));
  // A fetch that fails outright is mapped to status 0, so the check below accepts a refusal in
  // either form: an error status or no readable response.
  PageJson const top = await(*main, R"(fetch('ipc://localhost/echo', { method: 'POST', body: '{}' })
      .then(r => ({ bridge: typeof window.__QUORIX__, status: r.status }), e => ({ bridge: typeof window.__QUORIX__, status: 0 })))");
  EXPECT_EQ(top["v"]["bridge"], "undefined") << top.dump();
  EXPECT_NE(top["v"]["status"], 200) << top.dump();
  EXPECT_EQ(calls("echo"), 0);
}

TEST_F(DesktopGuiTest, WebViewStorageIsPrivateAndKeepsLocalStorage) {
  auto main = open("main");
  ASSERT_TRUE(main);
  struct stat st {};
  ASSERT_EQ(::stat(m_backend->storage_folder().c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // IndexedDB is opened for real, since its presence as an object would not show that it can store
  // anything. The fresh folder has no such database, so the upgrade handler runs and creates the
  // store before success is reported.
  PageJson const stored = await(*main, R"((() => {
      localStorage.setItem('k', 'v');
      return new Promise((resolve, reject) => {
        const open = indexedDB.open('qc-test', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('s');
        open.onsuccess = () => resolve({ local: localStorage.getItem('k'), idb: true,
                                          gzip: typeof DecompressionStream === 'function' });
        open.onerror = () => reject(String(open.error));
      });
    })())");
  EXPECT_EQ(stored["v"], PageJson::parse(R"({"local":"v","idb":true,"gzip":true})")) << stored.dump();
}

TEST_F(DesktopGuiTest, ClosingAWindowAsksFirstAndForgetsItsListeners) {
  auto aux = open("system-monitor-window");
  ASSERT_TRUE(aux);
  ASSERT_EQ(await(*aux, "window.__QUORIX__.listen('x', () => {}).then(() => true)")["v"], true);
  EXPECT_EQ(m_app->events().listener_count("x"), 1u);
  // The handler captures this by reference and reads it at each close request, so changing the
  // variable changes the outcome of the next close without a new handler.
  bool keep = true;
  aux->on_event([&](shell::Window&, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::CloseRequested) e.prevent_close = keep;
  });
  // A prevented close still reports success. Only the lookup that follows shows that the window is
  // still there.
  ASSERT_TRUE(m_app->close_window("system-monitor-window"));
  EXPECT_TRUE(m_app->windows().get("system-monitor-window"));
  keep = false;
  // The test gives up its own reference before the second close. From here the window is reached
  // by its label alone.
  aux.reset();
  ASSERT_TRUE(m_app->close_window("system-monitor-window"));
  EXPECT_FALSE(m_app->windows().get("system-monitor-window"));
  // The page never removed its listener, so the count can only have dropped from 1 to 0 because
  // the window was closed.
  EXPECT_EQ(m_app->events().listener_count("x"), 0u);
}

// The JSON document in a file, or null while it is missing or unreadable.
PageJson read_json_file(std::filesystem::path const& file) {
  std::ifstream in(file);
  if (!in) return nullptr;
  // Parsing without exceptions marks broken text as discarded. That becomes null as well, so a
  // poll that meets a half-written file simply compares unequal and tries again.
  PageJson doc = PageJson::parse(in, nullptr, false);
  return doc.is_discarded() ? PageJson(nullptr) : doc;
}

// Builds an entry in the form the state file uses. The comparison covers the whole object, so a
// missing or additional key in the file fails it as well.
PageJson place(int x, int y, int width, int height) {
  return {{"width", width}, {"height", height}, {"x", x}, {"y", y}, {"maximized", false}};
}

TEST_F(DesktopGuiTest, WindowPlacesAreSavedAndComeBackWhenTheWindowIsMadeAgain) {
  // Xvfb runs no window manager: GTK places and sizes the windows itself, so the place asked for
  // is the place the screen shows. Maximising is the window manager's act and is not seen here.
  std::filesystem::path const data = m_dir / "data";
  std::filesystem::path const file = data / std::string(shell::plugins::kWindowStateFile);
  std::filesystem::create_directories(data);
  // A place kept from an earlier run, smaller than that window's minimum.
  std::ofstream(file)
      << R"({"system-monitor-window": {"width": 500, "height": 300, "x": 10, "y": 20, "maximized": false}})";
  // The file with the kept entry is written before the plugin is installed, so the entry is there
  // whenever the plugin first reads it.
  shell::plugins::install_window_state_plugin(
      *m_app, [data] { return tl::expected<std::filesystem::path, std::string>(data); });

  // "main" as the configuration has it: created hidden, centred, 1200 x 800, shown afterwards.
  shell::WindowConfig config;
  config.label = "main";
  config.title = "Quorix Chat";
  config.url = "about.html";
  config.width = 1200;
  config.height = 800;
  config.min_width = 1024;
  config.min_height = 740;
  config.center = true;
  config.visible = false;
  // Unlike open, this creates the window through the app and shows it as a separate step, because
  // the configuration starts hidden. It is called twice with the same configuration, so a
  // different place the second time must come from the saved state.
  auto make_main = [&] {
    auto made = m_app->create_window(config);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    auto w = made ? std::dynamic_pointer_cast<DesktopWindow>(*made) : nullptr;
    if (w) {
      EXPECT_TRUE(w->show());
    }
    return w;
  };
  // Moves and resizes take effect only as the loop runs, so the geometry is polled for up to ten
  // seconds. A window that has no geometry yet counts as not there.
  auto at = [](DesktopWindow& w, shell::WindowGeometry const& g) {
    return iterate_until([&] { return w.geometry() == std::optional<shell::WindowGeometry>(g); }, 10000);
  };

  auto main = make_main();
  ASSERT_TRUE(main);
  // Nothing kept for "main": its first place is centred on the screen at the configured size.
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  // On a screen of 1920 by 1080 at the origin this gives x = (1920 - 1200) / 2 = 360 and y = (1080
  // - 800) / 2 = 140.
  shell::WindowGeometry const centred{screen.x + (screen.width - 1200) / 2, screen.y + (screen.height - 800) / 2, 1200,
                                      800};
  ASSERT_TRUE(at(*main, centred)) << "placed at " << main->geometry()->x << "," << main->geometry()->y << " "
                                  << main->geometry()->width << "x" << main->geometry()->height;

  // Moved and resized: the place reaches the file shortly after, and the other window's entry stays.
  ASSERT_TRUE(main->set_geometry({60, 40, 1100, 760}));
  ASSERT_TRUE(at(*main, {60, 40, 1100, 760}));
  ASSERT_TRUE(iterate_until([&] { return read_json_file(file)["main"] == place(60, 40, 1100, 760); }, 10000))
      << read_json_file(file).dump();
  EXPECT_EQ(read_json_file(file)["system-monitor-window"], place(10, 20, 500, 300));

  // Moved again and closed at once: the close request writes the last place itself.
  ASSERT_TRUE(main->set_geometry({80, 70, 1050, 750}));
  ASSERT_TRUE(at(*main, {80, 70, 1050, 750}));
  ASSERT_TRUE(m_app->close_window("main"));
  EXPECT_FALSE(m_app->windows().get("main"));
  // Read once without running the loop in between, so a delayed save could not make this pass.
  EXPECT_EQ(read_json_file(file)["main"], place(80, 70, 1050, 750)) << read_json_file(file).dump();
  // The old window is released and its pending work run before another one is made under the same
  // label.
  main.reset();
  ASSERT_TRUE(iterate_until([] { return !g_main_context_pending(nullptr); }, 5000));

  // Made again, the window comes back where it was, not centred.
  main = make_main();
  ASSERT_TRUE(main);
  EXPECT_TRUE(at(*main, {80, 70, 1050, 750})) << "placed at " << main->geometry()->x << "," << main->geometry()->y
                                              << " " << main->geometry()->width << "x" << main->geometry()->height;
  EXPECT_TRUE(main->is_visible());

  // A kept size under the window's minimum comes back at the minimum, at the kept position.
  shell::WindowConfig monitor = config;
  monitor.label = "system-monitor-window";
  auto made = m_app->create_window(monitor);
  ASSERT_TRUE(made) << made.error();
  auto other = std::dynamic_pointer_cast<DesktopWindow>(*made);
  ASSERT_TRUE(other && other->show());
  EXPECT_TRUE(at(*other, {10, 20, 1024, 740})) << other->geometry()->width << "x" << other->geometry()->height;
}

TEST_F(DesktopGuiTest, IndicatorMenuItemsReportTheirIdsWhenActivated) {
  // Made directly and not through the app's tray, whose create fails when the session has no
  // StatusNotifier host.
  auto icon = make_indicator_icon(*m_app, "tray");
  std::vector<std::string> chosen;
  icon->on_menu = [&](std::string_view id) { chosen.emplace_back(id); };
  // The first item carries an image of 2 by 1 pixels in 8 bytes, four for each pixel. The entry
  // with empty id and label still takes a place in the menu, which makes three children.
  std::vector<shell::MenuItem> items{
      {"status_server", "Server Stopped", true, {}, shell::Image{2, 1, {0, 0, 0, 255, 9, 9, 9, 255}}},
      {"", "", true, {}},
      {"quit", "Quit", true, {}}};
  ASSERT_TRUE(icon->set_menu(items));
  ASSERT_TRUE(icon->set_item_text("status_server", "Server Running"));
  ASSERT_TRUE(icon->set_item_enabled("quit", false));
  EXPECT_FALSE(icon->set_item_text("nope", "x"));
  GtkWidget* menu = indicator_menu_for_testing(*icon);
  ASSERT_NE(menu, nullptr);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  EXPECT_EQ(g_list_length(children), 3u);
  // The list is a new allocation owned by the caller, but the widgets in it still belong to the
  // menu. Only the list is freed.
  g_list_free(children);
  GtkWidget* quit = indicator_item_for_testing(*icon, "quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(quit));
  gtk_menu_item_activate(GTK_MENU_ITEM(indicator_item_for_testing(*icon, "status_server")));
  // Activating the item from code emits its signal even though it is insensitive, so "quit" is
  // reported too. Being disabled only stops the user's clicks.
  gtk_menu_item_activate(GTK_MENU_ITEM(quit));
  EXPECT_EQ(chosen, (std::vector<std::string>{"status_server", "quit"}));
  ASSERT_TRUE(icon->set_icon(1, 1, {255, 0, 0, 255}));
  // Four bytes are enough for 1 by 1, but 2 by 2 needs 16, so the mismatch is refused.
  EXPECT_FALSE(icon->set_icon(2, 2, {255, 0, 0, 255}));
}

TEST_F(DesktopGuiTest, TheTrayMenuBuildsOnARealIndicatorAndItsClicksReachTheHandler) {
  auto main = open("main");
  ASSERT_TRUE(main);
  // Both listeners are registered before any item is activated. The first records whether its
  // payload is null and the second keeps the payload itself.
  ASSERT_EQ(await(*main, R"(window.__QUORIX__.listen('tray-start-server', p => { window.__started = p === null; })
      .then(() => window.__QUORIX__.listen('tray-open-model-config', p => { window.__config = p; })).then(() => true))")
                ["v"],
            true);
  auto icon = make_indicator_icon(*m_app, "tray");
  ASSERT_TRUE(icon->set_menu(tray_status::tray_menu_items()));
  icon->on_menu = [this](std::string_view id) { tray_status::handle_tray_menu_event(*m_app, id); };
  GtkWidget* menu = indicator_menu_for_testing(*icon);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  // Counts every child of the menu, including entries that are not clickable, so adding or
  // removing a tray item means changing this number.
  EXPECT_EQ(g_list_length(children), 14u);
  g_list_free(children);
  GtkWidget* url = indicator_item_for_testing(*icon, "status_server_url");
  ASSERT_NE(url, nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(url)) << "the address line starts disabled";
  (void)main->hide();
  // Whatever its id suggests, status_stop has to raise tray-start-server here, where no server has
  // been reported as running. The window was hidden just before, so the visibility check at the
  // end proves that the runtime item showed it again.
  gtk_menu_item_activate(GTK_MENU_ITEM(indicator_item_for_testing(*icon, "status_stop")));
  gtk_menu_item_activate(GTK_MENU_ITEM(indicator_item_for_testing(*icon, "status_runtime_value")));
  ASSERT_TRUE(iterate_until(
      [&] {
        // Until the events arrive the script yields false and null, which compares unequal and
        // keeps the loop polling.
        return parse(evaluate_for_testing(*main, "[window.__started === true, window.__config || null]")) ==
               PageJson::parse(R"([true,"runtime"])");
      },
      10000));
  EXPECT_TRUE(main->is_visible()) << "the runtime entry brings the main window back";
}

TEST_F(DesktopGuiTest, NotificationsFailVisiblyWithoutANotificationService) {
  // The test session bus has no notification daemon: the close-to-tray notice must see a failure
  // (and so not record itself as shown).
  ASSERT_NE(m_app->notifier(), nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  bool service = false;
  // A service that is not running but can be started on demand counts as well, since a
  // notification would start it.
  for (char const* method : {"ListNames", "ListActivatableNames"}) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // A failed query returns null and adds no names, so the other list alone decides.
    if (!names) continue;
    GVariantIter* it = nullptr;
    char const* name = nullptr;
    g_variant_get(names, "(as)", &it);
    // The "&s" format borrows each string from the variant, so the names are not freed and must
    // not be used after the variant is released below.
    while (g_variant_iter_next(it, "&s", &name))
      if (std::string_view(name) == "org.freedesktop.Notifications") service = true;
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  g_object_unref(bus);
  // With a real service the notification could succeed, and the failure checked below would not
  // occur.
  if (service) GTEST_SKIP() << "this session has a notification service";
  auto shown = m_app->notifier()->notify("Quorix Chat is still running", "body");
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().empty());
}

TEST_F(DesktopGuiTest, NoTrayWithoutAStatusNotifierHost) {
  // The test session bus has no StatusNotifier watcher.
  ASSERT_FALSE(status_notifier_host_present());
  auto tray = m_app->tray()->create("tray");
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().find("StatusNotifier"), std::string::npos);
  // The failed create leaves nothing registered under the id.
  EXPECT_EQ(m_app->tray()->get("tray"), nullptr);
}

}  // namespace
}  // namespace qc::desktop
