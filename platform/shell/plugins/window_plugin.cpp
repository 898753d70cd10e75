// The shell's `window` and `webview` modules: what the pages may do with the application's
// windows. Window commands act on the window named by `label`, or on the calling window.

#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"
#include "utils/log.h"

#include <array>
#include <cctype>

namespace qc::shell::plugins {

namespace {

// Log lines written here carry this target; the creation of a window by a page is the one event
// logged.
constexpr std::string_view kWindowTarget = "app_lib::plugin::window";

std::string_view theme_text(Theme t) { return t == Theme::Dark ? "dark" : "light"; }

// Resolves the window a command acts on. The shared pointer it hands back is what keeps the window
// usable while the handler runs, and an unknown label becomes an error text for the page.
tl::expected<std::shared_ptr<Window>, std::string> target(Invocation& inv) {
  std::string const label = inv.opt_text("label").value_or(inv.caller().window_label);
  auto w = inv.app().windows().get(label);
  if (!w) return tl::make_unexpected(fmt::format("window not found: {}", label));
  return w;
}

Answer result_of(WindowResult const& r) { return r ? Answer::value() : Answer::error_text(r.error()); }

using WindowHandler = std::function<Answer(Invocation&, Window&)>;
// Wraps a handler that needs a window, so that the lookup and its error stand in one place and the
// handler runs only with a window that was found.
Binding on_window(WindowHandler handler) {
  return Binding::sync([handler = std::move(handler)](Invocation& inv) {
    auto w = target(inv);
    if (!w) return Answer::error_text(w.error());
    // The first star opens the expected, the second the shared pointer. `w` lives until the
    // handler returns, so the reference stays good even when the handler closes that window.
    return handler(inv, **w);
  });
}

// Has three outcomes: a theme, an error, or success with an empty optional for null. Callers must
// test the outer expected first, since null is a valid request and not a failure.
tl::expected<std::optional<Theme>, std::string> theme_of(Json const& v) {
  if (v.is_null()) return std::optional<Theme>{};
  if (v == "dark") return std::optional<Theme>{Theme::Dark};
  if (v == "light") return std::optional<Theme>{Theme::Light};
  return tl::make_unexpected(std::string("unknown theme: expected \"dark\", \"light\" or null"));
}

#define QC_WINDOW_LABEL \
  { "label", ArgKind::OptText }
// Each name here is bound by the same text in register_window_plugins, so a command is added or
// renamed in both places. The array length is written out, and a further row does not compile
// until it is raised.
constexpr std::array<CommandSpec, 21> kWindowCommands{{
    CommandSpec{"get_all_windows", RunMode::Sync, {}, "list of labels"},
    CommandSpec{"set_focus", RunMode::Sync, {QC_WINDOW_LABEL}, "null"},
    CommandSpec{"close", RunMode::Sync, {QC_WINDOW_LABEL}, "null"},
    CommandSpec{"minimize", RunMode::Sync, {QC_WINDOW_LABEL}, "null"},
    CommandSpec{"toggle_maximize", RunMode::Sync, {QC_WINDOW_LABEL}, "null"},
    CommandSpec{"internal_toggle_maximize", RunMode::Sync, {QC_WINDOW_LABEL}, "null"},
    CommandSpec{"is_visible", RunMode::Sync, {QC_WINDOW_LABEL}, "boolean"},
    CommandSpec{"is_minimized", RunMode::Sync, {QC_WINDOW_LABEL}, "boolean"},
    CommandSpec{"is_maximized", RunMode::Sync, {QC_WINDOW_LABEL}, "boolean"},
    CommandSpec{"is_focused", RunMode::Sync, {QC_WINDOW_LABEL}, "boolean"},
    CommandSpec{"is_fullscreen", RunMode::Sync, {QC_WINDOW_LABEL}, "boolean"},
    CommandSpec{"is_decorated", RunMode::Sync, {QC_WINDOW_LABEL}, "boolean"},
    CommandSpec{"is_closable", RunMode::Sync, {QC_WINDOW_LABEL}, "boolean"},
    CommandSpec{"is_always_on_top", RunMode::Sync, {QC_WINDOW_LABEL}, "boolean"},
    CommandSpec{"title", RunMode::Sync, {QC_WINDOW_LABEL}, "text"},
    CommandSpec{"theme", RunMode::Sync, {QC_WINDOW_LABEL}, "\"dark\" or \"light\""},
    CommandSpec{"set_theme", RunMode::Sync, {QC_WINDOW_LABEL, {"value", ArgKind::OptJson}}, "null"},
    CommandSpec{"inner_size", RunMode::Sync, {QC_WINDOW_LABEL}, "{width, height}"},
    CommandSpec{"outer_size", RunMode::Sync, {QC_WINDOW_LABEL}, "{width, height}"},
    CommandSpec{"inner_position", RunMode::Sync, {QC_WINDOW_LABEL}, "{x, y}"},
    CommandSpec{"outer_position", RunMode::Sync, {QC_WINDOW_LABEL}, "{x, y}"},
}};
#undef QC_WINDOW_LABEL

constexpr std::array<CommandSpec, 2> kWebviewCommands{{
    CommandSpec{"create_webview_window", RunMode::Sync, {{"options", ArgKind::Json}}, "null"},
    CommandSpec{"get_all_webviews", RunMode::Sync, {}, "list of {label, windowLabel}"},
}};

// Window labels a page may give: letters, digits, '-', '/', ':' and '_'.
bool valid_label(std::string_view label) {
  // The loop below would let an empty label through, as it has no character to refuse.
  if (label.empty()) return false;
  // The characters are taken as unsigned because std::isalnum is undefined for negative values,
  // which the bytes of non-ASCII text can be where char is signed.
  for (unsigned char c : label)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// A page of the application: a path of the embedded front end, never another origin.
bool valid_page(std::string_view url) {
  // A leading "//" names another host under the current scheme, and browsers read a backslash in
  // web addresses as a slash, so both are refused before the scheme is looked at.
  if (url.empty() || url.starts_with("//") || url.find('\\') != std::string_view::npos) return false;
  auto const colon = url.find(':');
  auto const slash = url.find_first_of("/?#");
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Turns a page's options into a checked config. Absent or null members leave the defaults of
// WindowConfig in place, and the first problem found ends in an error, so the caller never sees a
// half-filled config.
tl::expected<WindowConfig, std::string> window_config_of(Json const& options) {
  if (!options.is_object()) return tl::make_unexpected(std::string("invalid window options: an object is expected"));
  WindowConfig c;
  // Leaves `out` untouched when the member is absent or null, so whatever the caller put there
  // beforehand acts as the default.
  auto text = [&](char const* key, std::string& out, bool required) -> tl::expected<void, std::string> {
    auto const it = options.find(key);
    if (it == options.end() || it->is_null()) {
      if (required) return tl::make_unexpected(fmt::format("invalid window options: `{}` is missing", key));
      return {};
    }
    if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid window options: `{}` must be a text", key));
    out = it->get<std::string>();
    return {};
  };
  auto number = [&](char const* key, int& out) -> tl::expected<void, std::string> {
    auto const it = options.find(key);
    if (it == options.end() || it->is_null()) return {};
    // The range is checked as a double before the cast, because converting a value too large for
    // int is undefined. Fractions are cut off: 800.7 gives 800, while 0.5 is below 1 and refused.
    if (!it->is_number() || it->get<double>() < 1 || it->get<double>() > 100000)
      return tl::make_unexpected(fmt::format("invalid window options: `{}` must be a positive number", key));
    out = static_cast<int>(it->get<double>());
    return {};
  };
  auto flag = [&](char const* key, bool& out) -> tl::expected<void, std::string> {
    auto const it = options.find(key);
    if (it == options.end() || it->is_null()) return {};
    if (!it->is_boolean())
      return tl::make_unexpected(fmt::format("invalid window options: `{}` must be a boolean", key));
    out = it->get<bool>();
    return {};
  };
  // The whole list is evaluated, left to right, before the loop starts, so every field is read
  // even after a failure; the loop then reports the first error in list order. A missing label
  // therefore wins over a bad width.
  for (auto r : {text("label", c.label, true), text("title", c.title, false), number("width", c.width),
                 number("height", c.height), number("minWidth", c.min_width), number("minHeight", c.min_height),
                 flag("resizable", c.resizable), flag("center", c.center)})
    if (!r) return tl::make_unexpected(r.error());
  // Stays in force when `url` is absent or null. An empty text replaces it and is then refused by
  // valid_page.
  std::string url = "index.html";
  if (auto r = text("url", url, false); !r) return tl::make_unexpected(r.error());
  if (!valid_label(c.label))
    return tl::make_unexpected(
        fmt::format("invalid window label `{}`: only letters, digits, '-', '/', ':' and '_' are allowed", c.label));
  if (!valid_page(url))
    return tl::make_unexpected(
        fmt::format("invalid window url `{}`: only pages of the application can be opened", url));
  c.url = url;
  c.create_at_start = false;
  c.visible = true;
  // Only a boolean changes the visibility; any other value leaves the window visible.
  if (auto const v = options.find("visible"); v != options.end() && v->is_boolean()) c.visible = v->get<bool>();
  return c;
}

}  // namespace

// Both modules are built alike: a router from the command table, a handler for each name, then
// add_plugin. The router is moved into add_plugin, so its bindings have to come before that call.
void register_window_plugins(App& app) {
  auto router = make_router(app, kWindowCommands);
  // Bound without on_window, since it concerns no single window and must not fail over a label.
  bind_or_throw(*router, "get_all_windows",
                Binding::sync([](Invocation& inv) { return Answer::value(inv.app().windows().labels()); }));
  bind_or_throw(*router, "set_focus", on_window([](Invocation&, Window& w) {
    // A window brought forward is shown and un-minimised first.
    if (!w.is_visible()) (void)w.show();
    if (w.is_minimized()) (void)w.unminimize();
    // Only this result reaches the page; failures of the two preparing steps are dropped.
    return result_of(w.set_focus());
  }));
  // Closing goes through the application and not the window itself. The label is read from the
  // resolved window, so it is right also when the page gave none.
  bind_or_throw(*router, "close",
                on_window([](Invocation& inv, Window& w) { return result_of(inv.app().close_window(w.label())); }));
  bind_or_throw(*router, "minimize", on_window([](Invocation&, Window& w) { return result_of(w.minimize()); }));
  bind_or_throw(*router, "toggle_maximize",
                on_window([](Invocation&, Window& w) { return result_of(w.toggle_maximize()); }));
  bind_or_throw(*router, "internal_toggle_maximize",
                on_window([](Invocation&, Window& w) { return result_of(w.toggle_maximize()); }));
  bind_or_throw(*router, "is_visible", on_window([](Invocation&, Window& w) { return Answer::value(w.is_visible()); }));
  bind_or_throw(*router, "is_minimized",
                on_window([](Invocation&, Window& w) { return Answer::value(w.is_minimized()); }));
  bind_or_throw(*router, "is_maximized",
                on_window([](Invocation&, Window& w) { return Answer::value(w.is_maximized()); }));
  bind_or_throw(*router, "is_focused", on_window([](Invocation&, Window& w) { return Answer::value(w.is_focused()); }));
  // The application's windows are never full screen or kept on top, and always decorated and
  // closable: nothing here changes those.
  bind_or_throw(*router, "is_fullscreen", on_window([](Invocation&, Window&) { return Answer::value(false); }));
  bind_or_throw(*router, "is_always_on_top", on_window([](Invocation&, Window&) { return Answer::value(false); }));
  bind_or_throw(*router, "is_decorated", on_window([](Invocation&, Window&) { return Answer::value(true); }));
  bind_or_throw(*router, "is_closable", on_window([](Invocation&, Window&) { return Answer::value(true); }));
  bind_or_throw(*router, "title", on_window([](Invocation&, Window& w) { return Answer::value(w.title()); }));
  bind_or_throw(*router, "theme",
                on_window([](Invocation&, Window& w) { return Answer::value(theme_text(w.theme())); }));
  bind_or_throw(*router, "set_theme", on_window([](Invocation& inv, Window& w) {
    auto theme = theme_of(inv.json("value"));
    if (!theme) return Answer::error_text(theme.error());
    // An empty optional, from a null value, is passed on to the window as it is.
    return result_of(w.set_theme(*theme));
  }));
  // Kept in a named lambda because two commands share it; on_window takes its handler by value, so
  // each binding holds its own copy. Without a geometry the page gets an error, not zeros.
  auto size = [](Invocation&, Window& w) {
    auto g = w.geometry();
    if (!g) return Answer::error_text(std::string(kNotAvailableWithoutWindow));
    // The nested braces make a JSON object, such as {"width": 800, "height": 600}, because each
    // inner pair starts with a text.
    return Answer::value({{"width", g->width}, {"height", g->height}});
  };
  auto position = [](Invocation&, Window& w) {
    auto g = w.geometry();
    if (!g) return Answer::error_text(std::string(kNotAvailableWithoutWindow));
    return Answer::value({{"x", g->x}, {"y", g->y}});
  };
  bind_or_throw(*router, "inner_size", on_window(size));
  bind_or_throw(*router, "outer_size", on_window(size));
  bind_or_throw(*router, "inner_position", on_window(position));
  bind_or_throw(*router, "outer_position", on_window(position));
  add_plugin(app, "window", std::move(router));

  auto webview = make_router(app, kWebviewCommands);
  // Nothing is made until the options have passed every check, and the log line is written only
  // once create_window has succeeded.
  bind_or_throw(*webview, "create_webview_window", Binding::sync([](Invocation& inv) {
    auto config = window_config_of(inv.json("options"));
    if (!config) return Answer::error_text(config.error());
    auto made = inv.app().create_window(*config);
    if (!made) return Answer::error_text(made.error());
    QC_LOG_INFO(kWindowTarget, "Window created: {}", config->label);
    return Answer::value();
  }));
  // Each window is reported as holding one webview of the same label, so "main" gives {"label":
  // "main", "windowLabel": "main"}.
  bind_or_throw(*webview, "get_all_webviews", Binding::sync([](Invocation& inv) {
    // Starts as an explicit array so that no windows gives an empty list, where a default Json
    // would be null.
    Json list = Json::array();
    for (auto const& label : inv.app().windows().labels()) list.push_back({{"label", label}, {"windowLabel", label}});
    return Answer::value(std::move(list));
  }));
  add_plugin(app, "webview", std::move(webview));
}

}  // namespace qc::shell::plugins
