// The shell plugins on an application handle of their own: argument and scope checks as tables,
// the store over real files, window places over a window double.

#include "platform/shell/plugins/shell_plugins.h"

#include "platform/headless/headless.h"
#include "platform/shell/plugins/desktop_entry.h"
#include "platform/shell/test_support.h"
#include "utils/file.h"
#include "utils/log_test_support.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace qc::shell::plugins {
namespace {

namespace fs = std::filesystem;

using TempDir = ::qc::utils::TempDir;

// Admits every plugin command, with the scopes a test sets.
struct PluginApp : ::testing::Test {
  // The loop and the sink must be declared before `app`, which is built from them and destroyed
  // before them.
  ManualLoop loop;
  RecordingSink sink;
  App app{loop, sink, Executors{}};
  // What the authority answers at each call. It starts without any scope, and a test may change it
  // between two calls.
  PluginScopes scopes;
  TempDir dir;

  // The events in the order they were sent, with copies of name and payload, so they can be looked
  // at after the call that caused them.
  std::vector<std::pair<std::string, Json>> emitted;

  PluginApp() {
    app.events().listen_host("", [this](std::string_view event, std::optional<std::string_view>, Json const& payload) {
      emitted.emplace_back(std::string(event), payload);
    });
    // Captures `this` and not the scopes, so a change that a test makes to `scopes` counts from
    // the next call on.
    app.plugins().set_authority([this](CallerInfo const&, std::string_view, std::string_view) {
      return tl::expected<PluginScopes, std::string>(scopes);
    });
  }

  // Sends one command and returns its answer. The reply callback refers to a local variable, so
  // the answer has to come before the function returns: from invoke() itself or from the tasks
  // that run_pending() works off. Otherwise the result is the error "no answer".
  Answer call(std::string name, Json args = Json::object(), std::string window = "main") {
    std::optional<Answer> got;
    CommandCall c;
    c.name = std::move(name);
    c.payload = std::move(args);
    // The calling window is set here and not in the arguments. A plugin that acts on "the" window
    // takes this label, so a test plays another page by giving another name.
    c.caller.window_label = std::move(window);
    c.reply = Reply([&](Answer a) { got = std::move(a); });
    app.invoke(std::move(c));
    loop.run_pending();
    return got ? *got : Answer::error_text("no answer");
  }

  // Filters by name and keeps the order of sending, so an index in the result is the how-manieth
  // event of that name.
  [[nodiscard]] std::vector<Json> events(std::string_view name) const {
    std::vector<Json> out;
    for (auto const& [event, payload] : emitted)
      if (event == name) out.push_back(payload);
    return out;
  }
};

TEST(StorePath, OnlyNamesInsideTheFolder) {
  struct Case {
    char const* name;
    bool ok;
  };
  // The refused names fail for different reasons: "a/../../b.json" climbs out although it starts
  // inside, "a//b.json" has an empty component in the middle, and "folder/" has one at its end and
  // so names no file. "a/./b.json" would stay inside but is refused for its "." component.
  for (auto const& c : std::vector<Case>{{"store.json", true},
                                         {"sub/ui.json", true},
                                         {"", false},
                                         {"/etc/passwd", false},
                                         {"../store.json", false},
                                         {"a/../../b.json", false},
                                         {"a/./b.json", false},
                                         {"a//b.json", false},
                                         {"a\\b.json", false},
                                         {"folder/", false},
                                         {"..", false}}) {
    auto const p = store_path_in("/data", c.name);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (p) {
      // An accepted name is appended as it stands: "sub/ui.json" gives "/data/sub/ui.json". The
      // folder does not have to exist for this.
      EXPECT_EQ(p->string(), std::string("/data/") + c.name);
    }
  }
}

TEST(UrlScopes, PatternDialect) {
  struct Case {
    char const* pattern;
    char const* url;
    bool match;
  };
  for (auto const& c : std::vector<Case>{
           {"https://*:*", "https://api.example.com:8443/v1/chat?x=1", true},
           {"https://*:*", "https://api.example.com/v1", true},
           {"http://*:*", "https://api.example.com/v1", false},
           {"https://*", "https://a.b/c", true},
           {"https://*", "HTTPS://A.B", true},
           {"http://127.0.0.1:*", "http://127.0.0.1:1337/v1", true},
           {"http://127.0.0.1:*", "http://127.0.0.1/", true},
           {"http://127.0.0.1:*", "http://127.0.0.2:80/", false},
           {"http://127.0.0.1:*", "http://127.0.0.1:80@evil.example/", false},
           {"http://0.0.0.0:*", "http://0.0.0.0:8080", true},
           {"https://*.example.com", "https://a.example.com/x", true},
           {"https://*.example.com", "https://a.com/.example.com/", false},
           {"https://*.example.com", "https://evil.com\\.example.com/", false},
           {"https://*", "https://evil.com\\@a.example.com/", false},
           {"https://example.com/api/*", "https://example.com/api/v1", true},
           {"https://example.com/api/*", "https://example.com/other", false},
           {"mailto:*", "mailto:someone@example.com", true},
           {"mailto:*", "https://example.com", false},
           {"tel:*", "tel:+123", true},
           {"https://*", "https://exa mple.com", false},
           {"https://*", "file:///etc/passwd", false},
       }) {
    EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlScopes, AllowAndDeny) {
  EXPECT_FALSE(url_allowed(nullptr, "https://a.b")) << "no scopes allow nothing";
  PluginScopes empty;
  // One scope with both lists empty, which differs from having no scopes at all; both must allow
  // nothing.
  empty.command.push_back({});
  EXPECT_FALSE(url_allowed(&empty, "https://a.b")) << "an empty scope allows nothing";
  PluginScopes s;
  // The first list of a scope holds the allow entries and the second the deny entries.
  s.command.push_back({{Json{{"url", "https://*:*"}}}, {}});
  EXPECT_TRUE(url_allowed(&s, "https://a.b/x"));
  EXPECT_FALSE(url_allowed(&s, "http://a.b/x"));
  // The deny entry stands in the global scope and the allow entry in the command's. The test shows
  // that both are weighed together: a deny entry in one beats an allow entry in the other.
  s.global = CommandScope{{}, {Json{{"url", "https://blocked.example/*"}}}};
  EXPECT_FALSE(url_allowed(&s, "https://blocked.example/x")) << "a deny entry wins";
  EXPECT_TRUE(url_allowed(&s, "https://other.example/x"));
}

TEST(DesktopEntry, ExecQuoting) {
  struct Case {
    char const* arg;
    char const* quoted;
  };
  // The expected texts pass through two layers. Quoting puts a backslash before '$' or a
  // backslash, and the escaping of desktop entry values then doubles each backslash. So '$' ends
  // up with two in front, and a single backslash becomes four. A space needs only the quotes. '%'
  // is doubled because it would start a field code such as %u, and needs no quotes.
  for (auto const& c : std::vector<Case>{{"/usr/bin/quorix-chat", "/usr/bin/quorix-chat"},
                                         {"/opt/Quorix Chat/app", "\"/opt/Quorix Chat/app\""},
                                         {"/opt/a$b", "\"/opt/a\\\\$b\""},
                                         {"/opt/100%", "/opt/100%%"},
                                         {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""}}) {
    auto q = exec_argument(c.arg);
    ASSERT_TRUE(q) << c.arg;
    EXPECT_EQ(*q, c.quoted) << c.arg;
  }
  // A newline would end the Exec line and start a new one in the entry, so the argument is refused
  // and not escaped.
  EXPECT_FALSE(exec_argument("/opt/a\nb"));
}

TEST(OsInfo, LocaleTags) {
  EXPECT_EQ(locale_tag("de_DE.UTF-8"), "de-DE");
  EXPECT_EQ(locale_tag("sr_RS@latin"), "sr-RS");
  EXPECT_EQ(locale_tag("fr"), "fr");
  // The encoding is cut off before the name is compared, so this counts as plain "C".
  EXPECT_EQ(locale_tag("C.UTF-8"), std::nullopt);
  EXPECT_EQ(locale_tag("POSIX"), std::nullopt);
}

TEST_F(PluginApp, StoreKeepsValuesInItsFileAndAnnouncesChanges) {
  // The folder is passed as a function, so the plugin gets the temporary directory by calling it,
  // as it would ask for a folder that may move.
  install_store_plugin(app, [this] { return tl::expected<fs::path, std::string>(dir.path()); });
  // The temporary folder holds no such file yet, so the store starts from the given defaults.
  Answer const loaded =
      call("plugin:store|load", {{"path", "prefs/ui.json"}, {"options", {{"defaults", {{"zoom", 1}}}}}});
  ASSERT_FALSE(loaded.is_error()) << loaded.error_message();
  Json const rid = loaded.json();
  EXPECT_EQ(call("plugin:store|load", {{"path", "prefs/ui.json"}}).json(), rid) << "one resource per file";
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "prefs/ui.json"}}).json(), rid);
  EXPECT_TRUE(call("plugin:store|get_store", {{"path", "other.json"}}).json().is_null());

  EXPECT_EQ(call("plugin:store|get", {{"rid", rid}, {"key", "zoom"}}).json(), Json::array({1, true}))
      << "defaults of a new file";
  ASSERT_FALSE(call("plugin:store|set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}}).is_error());
  // A stored null is a value: `get` answers [null, true] for it and [null, false] for a key that
  // is not there. This is why `get` answers a pair.
  ASSERT_FALSE(call("plugin:store|set", {{"rid", rid}, {"key", "nothing"}, {"value", nullptr}}).is_error());
  EXPECT_EQ(call("plugin:store|get", {{"rid", rid}, {"key", "nothing"}}).json(), Json::array({nullptr, true}));
  EXPECT_EQ(call("plugin:store|get", {{"rid", rid}, {"key", "absent"}}).json(), Json::array({nullptr, false}));
  EXPECT_EQ(call("plugin:store|has", {{"rid", rid}, {"key", "theme"}}).json(), true);
  // The keys come in the order they were added, with the default first and not sorted by name.
  EXPECT_EQ(call("plugin:store|keys", {{"rid", rid}}).json(), Json::array({"zoom", "theme", "nothing"}));
  EXPECT_EQ(call("plugin:store|length", {{"rid", rid}}).json(), 3);
  EXPECT_EQ(call("plugin:store|delete", {{"rid", rid}, {"key", "nothing"}}).json(), true);
  // The second delete finds nothing and says so with false; it is not an error.
  EXPECT_EQ(call("plugin:store|delete", {{"rid", rid}, {"key", "nothing"}}).json(), false);
  EXPECT_EQ(call("plugin:store|entries", {{"rid", rid}}).json(), Json::parse(R"([["zoom",1],["theme","dark"]])"));
  EXPECT_EQ(call("plugin:store|values", {{"rid", rid}}).json(), Json::parse(R"([1,"dark"])"));

  auto const changes = events("store://change");
  // The three are the two sets and the first delete. Neither loading the defaults nor the delete
  // that found nothing sends an event.
  ASSERT_EQ(changes.size(), 3u);
  // The id is 1 because this store is the first resource opened in the fixture's fresh
  // application.
  EXPECT_EQ(changes[0],
            Json::parse(R"({"path":"prefs/ui.json","resourceId":1,"key":"theme","value":"dark","exists":true})"));
  EXPECT_EQ(changes[2]["exists"], false);

  // Nothing reaches the file until it is saved; reload then reads the file again.
  fs::path const file = dir.path() / "prefs" / "ui.json";
  EXPECT_FALSE(fs::exists(file));
  ASSERT_FALSE(call("plugin:store|save", {{"rid", rid}}).is_error());
  EXPECT_EQ(Json::parse(*utils::read_file(file)), Json::parse(R"({"zoom":1,"theme":"dark"})"));
  // Changes the file behind the store's back. The unnamed stream closes at the end of the
  // statement, so the text is on the disk before the reload reads it.
  std::ofstream(file) << R"({"theme":"light"})";
  ASSERT_FALSE(call("plugin:store|reload", {{"rid", rid}}).is_error());
  // The reload replaces what is in memory: "zoom" is gone, since the file does not have it and the
  // defaults are not mixed in again.
  EXPECT_EQ(call("plugin:store|entries", {{"rid", rid}}).json(), Json::parse(R"([["theme","light"]])"));
  ASSERT_FALSE(call("plugin:store|reset", {{"rid", rid}}).is_error());
  EXPECT_EQ(call("plugin:store|entries", {{"rid", rid}}).json(), Json::parse(R"([["zoom",1]])"))
      << "reset goes back to the defaults";
  ASSERT_FALSE(call("plugin:store|clear", {{"rid", rid}}).is_error());
  // `clear` leaves nothing at all, unlike `reset`, which puts the defaults back.
  EXPECT_EQ(call("plugin:store|length", {{"rid", rid}}).json(), 0);
}

TEST_F(PluginApp, StoreRefusesBadNamesIdsAndFiles) {
  install_store_plugin(app, [this] { return tl::expected<fs::path, std::string>(dir.path()); });
  // This is valid JSON but a list, and a store needs an object; so the load fails by the kind of
  // value and not by the syntax.
  std::ofstream(dir.path() / "broken.json") << "[1,2]";
  struct Case {
    char const* command;
    Json args;
    char const* error_part;
  };
  // In the last case no store with id 1 was opened, yet the error is about the missing key: the
  // arguments are checked before the id is looked up.
  for (auto const& c : std::vector<Case>{
           {"load", {{"path", "../escape.json"}}, "must stay inside the data folder"},
           {"load", {{"path", "/tmp/x.json"}}, "must be a relative path"},
           {"load", {{"path", "broken.json"}}, "failed to load store `broken.json`"},
           {"load", {{"path", "a.json"}, {"options", {{"defaults", 3}}}}, "`defaults` must be an object"},
           {"load", Json::object(), "path"},
           {"get", {{"rid", 99}, {"key", "k"}}, "no store with the resource id 99"},
           {"set", {{"rid", 1}}, "key"},
       }) {
    Answer const a = call(std::string("plugin:store|") + c.command, c.args);
    ASSERT_TRUE(a.is_error()) << c.command << " " << c.args.dump();
    EXPECT_NE(a.error_message().find(c.error_part), std::string::npos) << a.error_message();
  }
  // The refused name must have left nothing beside the temporary folder, where "../escape.json"
  // would have led.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.json"));
}

TEST_F(PluginApp, StoreWithAutoSaveWritesEveryChange) {
  install_store_plugin(app, [this] { return tl::expected<fs::path, std::string>(dir.path()); });
  Json const rid = call("plugin:store|load", {{"path", "auto.json"}, {"options", {{"autoSave", true}}}}).json();
  ASSERT_FALSE(call("plugin:store|set", {{"rid", rid}, {"key", "a"}, {"value", 1}}).is_error());
  // No save was called, and the file is read straight after the answer: the write has to be done
  // before `set` answers.
  EXPECT_EQ(Json::parse(*utils::read_file(dir.path() / "auto.json")), Json::parse(R"({"a":1})"));
}

TEST_F(PluginApp, PathTexts) {
  KnownFolders folders;
  folders.data_folder = [this] { return tl::expected<fs::path, std::string>(dir.path()); };
  // Of the optional folders only this one is set; it is enough for the Downloads case, which is
  // expected below "/home/u".
  folders.home = "/home/u";
  register_builtin_plugins(app, {"Quorix Chat", "1.2.3", "app.quorix.chat"}, folders);
  struct Case {
    char const* command;
    Json args;
    Json answer;  // null: an error is expected
  };
  // Some rows traced: "a", "b/", "../c", "d.txt" make "a/b/../c/d.txt", which is tidied to
  // "a/c/d.txt". An absolute part starts the path again, so "/z" drops "/x/y". A leading dot is
  // part of the name, so ".bashrc" has no extension. ".." at the root stays at the root. A path
  // given to resolve_directory may go deeper into the folder, but "../../etc" would leave it and
  // is an error.
  for (auto const& c : std::vector<Case>{
           {"join", {{"paths", {"a", "b/", "../c", "d.txt"}}}, "a/c/d.txt"},
           {"join", {{"paths", {"/x", "y", "/z", "w"}}}, "/z/w"},
           {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
           {"dirname", {{"path", "/a"}}, "/"},
           {"dirname", {{"path", "/"}}, nullptr},
           {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
           {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
           {"basename", {{"path", "/a/b/"}}, "b"},
           {"extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
           {"extname", {{"path", "/a/.bashrc"}}, nullptr},
           {"is_absolute", {{"path", "/a"}}, true},
           {"is_absolute", {{"path", "a"}}, false},
           {"normalize", {{"path", "/a/./b/../c//d"}}, "/a/c/d"},
           {"normalize", {{"path", "/../a"}}, "/a"},
           {"resolve_directory", {{"directory", 14}, {"path", "logs/app.log"}}, (dir.path() / "logs/app.log").string()},
           {"resolve_directory", {{"directory", 17}}, (dir.path() / "logs").string()},
           {"resolve_directory", {{"directory", 7}}, "/home/u/Downloads"},
           {"resolve_directory", {{"directory", 14}, {"path", "../../etc"}}, nullptr},
           {"resolve_directory", {{"directory", 3}}, nullptr},
           {"resolve_directory", {{"directory", 999}}, nullptr},
           {"join", {{"paths", "a"}}, nullptr},
       }) {
    Answer const a = call(std::string("plugin:path|") + c.command, c.args);
    // Null in the table means that an error is expected, so a command that rightly answers null
    // could not be described by this table.
    if (c.answer.is_null()) {
      EXPECT_TRUE(a.is_error()) << c.command << " " << c.args.dump() << " answered " << a.json().dump();
    } else {
      ASSERT_FALSE(a.is_error()) << c.command << " " << c.args.dump() << ": " << a.error_message();
      EXPECT_EQ(a.json(), c.answer) << c.command << " " << c.args.dump();
    }
  }
  EXPECT_EQ(call("plugin:app|version").json(), "1.2.3");
  EXPECT_EQ(call("plugin:app|name").json(), "Quorix Chat");
  EXPECT_EQ(call("plugin:app|identifier").json(), "app.quorix.chat");
}

TEST_F(PluginApp, ThePagesLogLinesStayUnderTheirOwnTargetOnOneLine) {
  auto& capture = log::testing::LogCapture::get();
  // The capture is shared by the whole test program, so lines of earlier tests are dropped first.
  capture.clear();
  register_builtin_plugins(app, {"Quorix Chat", "1.2.3", "app.quorix.chat"}, KnownFolders{});
  // Looks like a complete log line of another part of the application. Written after a raw line
  // break, it would stand in the log as a real one.
  std::string const forged = "[2026-01-01][00:00:00][app_lib::core::mcp][ERROR] forged";
  // The first attempt goes through the message and the second through the file name, there with
  // "\r\n": every text that comes from the page has to be escaped, not just the message.
  ASSERT_FALSE(call("plugin:log|log", {{"level", 3}, {"message", "first\n" + forged}}).is_error());
  ASSERT_FALSE(
      call("plugin:log|log", {{"level", 3}, {"message", "m"}, {"file", "a.ts\r\n" + forged}, {"line", 3}}).is_error());
  std::vector<std::string> page_lines;
  for (auto const& line : capture.lines())
    if (line.find("forged") != std::string::npos) page_lines.push_back(line);
  // Each call must give exactly one line with the word in it. Had a break come through, the forged
  // half would stand alone, without the page's target, and the check for it below would fail.
  ASSERT_EQ(page_lines.size(), 2u);
  for (auto const& line : page_lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_NE(line.find("[webview:main]"), std::string::npos) << line;
  }
  // The line break is kept as the two characters backslash and 'n', so the log still shows what
  // the page sent.
  EXPECT_NE(page_lines[0].find("first\\n[2026-01-01]"), std::string::npos) << page_lines[0];
}

TEST_F(PluginApp, WindowCommandsActOnTheCallingWindowOrTheNamedOne) {
  headless::install_headless_facilities(app);
  register_builtin_plugins(app, {"Quorix Chat", "1", "id"}, {});
  WindowConfig main;
  main.label = "main";
  main.title = "Quorix Chat";
  ASSERT_TRUE(app.create_window(main));
  EXPECT_EQ(call("plugin:window|get_all_windows").json(), Json::array({"main"}));
  // No label is given, so the command acts on the calling window, which is "main" by default in
  // call().
  EXPECT_EQ(call("plugin:window|title").json(), "Quorix Chat");
  EXPECT_EQ(call("plugin:window|is_visible").json(), false);
  ASSERT_FALSE(call("plugin:window|minimize", Json::object()).is_error());
  EXPECT_EQ(call("plugin:window|is_minimized").json(), true);
  ASSERT_FALSE(call("plugin:window|set_theme", {{"value", "dark"}}).is_error());
  EXPECT_EQ(call("plugin:window|theme").json(), "dark");
  EXPECT_TRUE(call("plugin:window|set_theme", {{"value", "blue"}}).is_error());
  // A label in the arguments goes before the calling window. When it names no window the call
  // fails and does not fall back to the caller.
  EXPECT_EQ(call("plugin:window|is_focused", {{"label", "nope"}}).error_message(), "window not found: nope");

  // A page opens an aux window of the application, then brings it forward by its label.
  Json const options = {
      {"label", "logs-app-window"}, {"url", "/logs"}, {"title", "App Logs"}, {"width", 800}, {"height", 600}};
  ASSERT_FALSE(call("plugin:webview|create_webview_window", {{"options", options}}).is_error());
  // A window opened by a page is visible at once, whereas "main" above was still hidden after its
  // creation.
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "logs-app-window"}}).json(), true);
  EXPECT_TRUE(call("plugin:webview|create_webview_window", {{"options", options}}).is_error())
      << "one window per label";
  // The call comes from the logs window but names "main", so the focus must go to the named
  // window. "main" is still hidden and minimised here; the checks below show that focusing undoes
  // both.
  ASSERT_FALSE(call("plugin:window|set_focus", {{"label", "main"}}, "logs-app-window").is_error());
  EXPECT_EQ(call("plugin:window|is_visible").json(), true) << "focusing shows the window";
  EXPECT_EQ(call("plugin:window|is_minimized").json(), false);
  // The first two would load a foreign site; "//evil.example/" looks like a path but names a host.
  // Then follow a label with a space, a missing label, and options that are no object.
  for (Json const& bad :
       {Json{{"label", "x"}, {"url", "https://evil.example/"}}, Json{{"label", "x"}, {"url", "//evil.example/"}},
        Json{{"label", "a b"}, {"url", "/"}}, Json{{"url", "/"}}, Json("x")})
    EXPECT_TRUE(call("plugin:webview|create_webview_window", {{"options", bad}}).is_error()) << bad.dump();
  // Without a label, `close` closes the window that calls it, and so "main" is the one that is
  // left.
  ASSERT_FALSE(call("plugin:window|close", Json::object(), "logs-app-window").is_error());
  EXPECT_EQ(call("plugin:window|get_all_windows").json(), Json::array({"main"}));
}

// A window that keeps the place it is given and reports moves like a real one.
class PlacedWindow final : public Window {
 public:
  explicit PlacedWindow(std::string label) : m_label(std::move(label)) {}
  std::string const& label() const override { return m_label; }
  WindowResult show() override { return {}; }
  WindowResult hide() override { return {}; }
  WindowResult set_focus() override { return {}; }
  WindowResult unminimize() override { return {}; }
  WindowResult minimize() override { return {}; }
  // Only flips the flag. The place stays as it is, so a test that wants the size of a maximised
  // window has to set it as well.
  WindowResult toggle_maximize() override {
    maximized = !maximized;
    return {};
  }
  WindowResult destroy() override { return {}; }
  WindowResult set_theme(std::optional<Theme>) override { return {}; }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  bool is_maximized() const override { return maximized; }
  bool is_focused() const override { return false; }
  std::string title() const override { return ""; }
  Theme theme() const override { return Theme::Light; }
  std::optional<WindowGeometry> geometry() const override { return place; }
  // Takes the place over unchanged and sends no event; the test reports moves itself through
  // window_event().
  WindowResult set_geometry(WindowGeometry const& g) override {
    place = g;
    return {};
  }
  // Public so that a test can move the window as a user would, by writing the place directly. The
  // order is x, y, width, height.
  WindowGeometry place{0, 0, 1200, 800};
  bool maximized = false;

 private:
  std::string m_label;
};

TEST_F(PluginApp, WindowStateRestoresAndSavesEveryWindow) {
  // The file has to be there before the windows are made, since their places are restored at
  // creation. The second entry has a negative width, to be ignored without harm to the first.
  std::ofstream(dir.path() / ".window-state.json")
      << R"({"main":{"width":1300,"height":900,"x":40,"y":50,"maximized":true},"bad":{"width":-3,"height":1,"x":0,"y":0}})";
  std::vector<std::shared_ptr<PlacedWindow>> made;
  // Keeps each window in `made`, in the order of creation, so that made[0] is "main" and made[1]
  // is "bad".
  app.set_window_factory([&](WindowConfig const& c) -> tl::expected<std::shared_ptr<Window>, std::string> {
    auto w = std::make_shared<PlacedWindow>(c.label);
    made.push_back(w);
    // The factory itself has to enter the window in the application's list.
    app.windows().add(w);
    return w;
  });
  // With a delay of 0 the file is written within the event, so the test can read it right after
  // without waiting.
  install_window_state_plugin(
      app, [this] { return tl::expected<fs::path, std::string>(dir.path()); }, std::chrono::milliseconds(0));
  WindowConfig c;
  c.label = "main";
  ASSERT_TRUE(app.create_window(c));
  c.label = "bad";
  ASSERT_TRUE(app.create_window(c));
  // The file names its values while the structure goes by position: x 40 and y 50 come first, then
  // 1300 by 900.
  EXPECT_EQ(made[0]->place, (WindowGeometry{40, 50, 1300, 900}));
  EXPECT_TRUE(made[0]->maximized);
  EXPECT_EQ(made[1]->place, (WindowGeometry{0, 0, 1200, 800})) << "an invalid entry is ignored";

  // Moves of a maximised window keep the place it had before; un-maximised moves are saved.
  WindowEvent moved;
  moved.kind = WindowEvent::Kind::Moved;
  // The size of a full screen, set while the window is still maximised: this is the move whose
  // place must not be taken over.
  made[0]->place = {0, 0, 1920, 1080};
  app.window_event("main", moved);
  // The flag and the place are changed before the event is sent, since the event carries no place
  // and the plugin has to ask the window for it.
  made[0]->maximized = false;
  made[0]->place = {10, 20, 1100, 750};
  app.window_event("main", moved);
  auto saved = Json::parse(*utils::read_file(dir.path() / ".window-state.json"));
  EXPECT_EQ(saved["main"], Json::parse(R"({"width":1100,"height":750,"x":10,"y":20,"maximized":false})"));

  // No move is reported for this change. The new place can therefore reach the file only if the
  // close request makes the plugin ask the window once more.
  made[1]->place = {5, 6, 700, 500};
  WindowEvent close;
  close.kind = WindowEvent::Kind::CloseRequested;
  app.window_event("bad", close);
  saved = Json::parse(*utils::read_file(dir.path() / ".window-state.json"));
  EXPECT_EQ(saved["bad"], Json::parse(R"({"width":700,"height":500,"x":5,"y":6,"maximized":false})"));
  // Saving one window keeps the entries of the others.
  EXPECT_EQ(saved["main"]["x"], 10);
}

TEST_F(PluginApp, DeepLinksOfTheStartAndOfASecondStart) {
  DeepLinkOptions o;
  o.applications_folder = dir.path() / "applications";
  o.identifier = "app.quorix.chat";
  o.name = "Quorix Chat";
  o.executable = "/opt/Quorix Chat/quorix-chat";
  // A flag, a link of the application's own scheme and a foreign link: only those of a registered
  // scheme may count, so the web address must not show up in any answer below.
  o.start_arguments = {"--flag", "quorix://open/thread/1", "https://example.com"};
  install_deep_link_plugin(app, o);
  EXPECT_TRUE(call("plugin:deep-link|get_current").json().is_null()) << "no scheme is registered yet";
  // The state is managed only once the loop has run. The call above has already worked off the
  // pending tasks, so the object can be fetched here.
  auto links = app.state().try_get<DeepLinks>();
  ASSERT_TRUE(links);
  // Registered with a capital letter, yet the entry and the link below use "quorix": schemes are
  // compared and written in lower case.
  ASSERT_TRUE(links->register_scheme("Quorix"));
  EXPECT_FALSE(links->register_scheme("1bad"));
  // The arguments of the start are looked at again with the new scheme, so a link that was there
  // before the registration becomes current without a restart.
  EXPECT_EQ(call("plugin:deep-link|get_current").json(), Json::array({"quorix://open/thread/1"}));
  auto const entry = utils::read_file(dir.path() / "applications" / "app.quorix.chat-handler.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/quorix;\n"), std::string::npos) << *entry;
  // The path has a space and is quoted, but %u stands outside the quotes, because the desktop
  // replaces it with the link only there.
  EXPECT_NE(entry->find("Exec=\"/opt/Quorix Chat/quorix-chat\" %u\n"), std::string::npos) << *entry;

  // Arguments without a link send no event, so an ordinary second start does not announce an empty
  // list.
  EXPECT_TRUE(links->handle_arguments(app, {"nothing"}).empty());
  EXPECT_TRUE(events("deep-link://new-url").empty());
  links->handle_arguments(app, {"quorix://second"});
  EXPECT_EQ(events("deep-link://new-url"), std::vector<Json>{Json::array({"quorix://second"})});
  // The link of the second start takes the place of the first one and is not added to it.
  EXPECT_EQ(call("plugin:deep-link|get_current").json(), Json::array({"quorix://second"}));
}

TEST_F(PluginApp, AutostartEntryComesAndGoes) {
  // The values go by position: folder, identifier, name, executable. The identifier gives the file
  // name, and the name is what the desktop shows.
  install_autostart_plugin(app, {dir.path() / "autostart", "app.quorix.chat", "Quorix Chat", "/usr/bin/quorix-chat"});
  EXPECT_EQ(call("plugin:autostart|is_enabled").json(), false);
  ASSERT_FALSE(call("plugin:autostart|enable").is_error());
  EXPECT_EQ(call("plugin:autostart|is_enabled").json(), true);
  auto const text = utils::read_file(dir.path() / "autostart" / "app.quorix.chat.desktop");
  ASSERT_TRUE(text);
  // The search includes both line breaks, so it matches the whole line only; an argument after the
  // path would make it fail.
  EXPECT_NE(text->find("\nExec=/usr/bin/quorix-chat\n"), std::string::npos) << "no extra arguments";
  EXPECT_NE(text->find("\nName=Quorix Chat\n"), std::string::npos);
  // Switched off by hand in the desktop's settings.
  std::ofstream(dir.path() / "autostart" / "app.quorix.chat.desktop", std::ios::app) << "Hidden=true\n";
  // The file is still there, so its existence alone is not enough: an entry with Hidden=true
  // counts as switched off.
  EXPECT_EQ(call("plugin:autostart|is_enabled").json(), false);
  ASSERT_FALSE(call("plugin:autostart|disable").is_error());
  ASSERT_FALSE(call("plugin:autostart|disable").is_error()) << "disabling twice is fine";
  EXPECT_FALSE(fs::exists(dir.path() / "autostart" / "app.quorix.chat.desktop"));
}

// Notes links and paths separately and starts nothing, so the tests can check what would have been
// handed to the system.
struct RecordingLauncher final : Launcher {
  std::vector<std::string> opened;
  std::vector<fs::path> revealed;
  tl::expected<void, std::string> open_url(std::string const& url, std::optional<std::string> const&) override {
    opened.push_back(url);
    return {};
  }
  tl::expected<void, std::string> reveal(fs::path const& path) override {
    revealed.push_back(path);
    return {};
  }
};

TEST_F(PluginApp, OpenerOpensOnlyAllowedLinksAndExistingPaths) {
  auto launcher = std::make_shared<RecordingLauncher>();
  install_opener_plugin(app, launcher);
  install_shell_plugin(app, launcher);
  // Allow entries only, with an empty deny list. They stand in the global scope, so both plugins
  // installed above get them at every call.
  scopes.global = CommandScope{
      {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}}, Json{{"url", "https://*"}}}, {}};
  struct Case {
    char const* url;
    bool ok;
  };
  for (auto const& c : std::vector<Case>{{"https://example.com/a", true},
                                         {"http://localhost:3000/", true},
                                         {"mailto:a@example.com", true},
                                         {"tel:+123", false},
                                         {"file:///etc/passwd", false},
                                         {"javascript:alert(1)", false},
                                         {"/usr/bin/xterm", false}}) {
    Answer const a = call("plugin:opener|open_url", {{"url", c.url}});
    EXPECT_EQ(!a.is_error(), c.ok) << c.url << ": " << a.error_message();
  }
  // The address alone would be allowed. Naming a program to open it with needs more than that, or
  // a page could choose what is started.
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "sh"}}).is_error());
  // The refused addresses and the call with "sh" have left no trace, so the checks come before the
  // launcher.
  EXPECT_EQ(launcher->opened,
            (std::vector<std::string>{"https://example.com/a", "http://localhost:3000/", "mailto:a@example.com"}));
  PluginScopes none;
  scopes = none;
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com/b"}}).is_error()) << "no scope, no link";

  std::ofstream(dir.path() / "f.txt") << "x";
  // The scopes are empty by now: showing a file in its folder does not depend on the address
  // scopes, but the path has to be absolute and to exist.
  ASSERT_FALSE(call("plugin:opener|reveal_item_in_dir", {{"path", (dir.path() / "f.txt").string()}}).is_error());
  EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"path", (dir.path() / "missing").string()}}).is_error());
  EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"path", "relative.txt"}}).is_error());
  // The launcher gets the path with its links resolved, so the expected value is made canonical
  // too; the temporary folder may itself be reached through a link.
  EXPECT_EQ(launcher->revealed, std::vector<fs::path>{fs::canonical(dir.path() / "f.txt")});

  ASSERT_FALSE(call("plugin:shell|open", {{"path", "https://example.com/c"}}).is_error());
  // `open` of the shell plugin takes links. The path of a program is refused, so it is no way
  // around the scope of `execute`.
  EXPECT_TRUE(call("plugin:shell|open", {{"path", "/bin/sh"}}).is_error());
}

TEST_F(PluginApp, ShellRunsOnlyProgramsItsScopeNames) {
  install_shell_plugin(app, std::make_shared<RecordingLauncher>());
  scopes.command.push_back({});  // the empty scope of the permission sets
  // Both commands must refuse with the same text: a program that `execute` may not run must not be
  // startable through `spawn`.
  for (char const* command : {"plugin:shell|execute", "plugin:shell|spawn"}) {
    Answer const a = call(command, {{"program", "sh"}, {"args", {"-c", "echo hi"}}});
    ASSERT_TRUE(a.is_error()) << command;
    EXPECT_EQ(a.error_message(), "program not allowed on the configured shell scope: sh");
  }
  // An entry gives the program a name for the page, "say", and the command behind it, "echo"; with
  // `args` true the page's arguments are accepted. It is added to the scope pushed above and
  // counts from the next call on.
  scopes.command[0].allow.push_back({{"name", "say"}, {"cmd", "echo"}, {"args", true}});
  // `execute` answers only when the program has ended, so its exit code and its whole output are
  // there. The line break in the output comes from echo.
  Answer const ran = call("plugin:shell|execute", {{"program", "say"}, {"args", {"hi"}}});
  ASSERT_FALSE(ran.is_error()) << ran.error_message();
  EXPECT_EQ(ran.json()["code"], 0);
  EXPECT_EQ(ran.json()["stdout"], "hi\n");
  EXPECT_TRUE(call("plugin:shell|execute", {{"program", "echo"}}).is_error()) << "the scope's name, not the program";
}

TEST_F(PluginApp, NotificationsGoToTheNotifier) {
  install_notification_plugin(app);
  EXPECT_EQ(call("plugin:notification|is_permission_granted").json(), false) << "no notifier yet";
  EXPECT_TRUE(call("plugin:notification|notify", {{"options", {{"title", "t"}}}}).is_error());
  // The notifier arrives after the plugin was installed, and the next call already finds it: the
  // plugin must ask the application each time and not keep what it found at the start.
  headless::install_headless_facilities(app);
  EXPECT_EQ(call("plugin:notification|is_permission_granted").json(), true);
  EXPECT_EQ(call("plugin:notification|request_permission").json(), "granted");
  ASSERT_FALSE(
      call("plugin:notification|notify", {{"options", {{"title", "Done"}, {"body", "Reply ready"}}}}).is_error());
  // The title is required. The refused notice must not be recorded either, which is why the count
  // below is 1.
  EXPECT_TRUE(call("plugin:notification|notify", {{"options", {{"body", "no title"}}}}).is_error());
  // Gives a null pointer when another kind of notifier is installed, so the assertion must stand
  // before the first use.
  auto const* notifier = dynamic_cast<headless::RecordingNotifier*>(app.notifier());
  ASSERT_NE(notifier, nullptr);
  ASSERT_EQ(notifier->notices().size(), 1u);
  EXPECT_EQ(notifier->notices()[0].title, "Done");
  EXPECT_EQ(notifier->notices()[0].body, "Reply ready");
}

TEST_F(PluginApp, OsAnswersThisMachine) {
  install_os_plugin(app);
  EXPECT_EQ(call("plugin:os|platform").json(), "linux");
  EXPECT_EQ(call("plugin:os|family").json(), "unix");
  EXPECT_EQ(call("plugin:os|exe_extension").json(), "");
  // Architecture and kernel release depend on the machine, so only a non-empty text is asked for.
  // get<std::string>() throws if the answer is not a text at all.
  EXPECT_FALSE(call("plugin:os|arch").json().get<std::string>().empty());
  EXPECT_FALSE(call("plugin:os|version").json().get<std::string>().empty());
  ::setenv("LC_ALL", "pt_BR.UTF-8", 1);
  // LC_ALL is asked first, so the result does not depend on the LANG or LC_MESSAGES of the machine
  // that runs the test.
  EXPECT_EQ(call("plugin:os|locale").json(), "pt-BR");
  ::unsetenv("LC_ALL");
  EXPECT_TRUE(call("plugin:os|hostname").is_error()) << "not offered";
}

}  // namespace
}  // namespace qc::shell::plugins
