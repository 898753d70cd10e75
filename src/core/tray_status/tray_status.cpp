/*
 * Builds the tray icon's menu, keeps its status lines current and acts on clicks. setup_tray
 * creates the icon and records it in the TrayStatusMember of AppState; until that has happened,
 * update_tray_status returns success without doing anything. Each update takes a payload, such as
 * one from decode_tray_status_payload, changes the menu items by id, and stores the running flag
 * and the last address. handle_tray_menu_event later reads those two values to choose its event or
 * the text to copy.
 */
#include "core/tray_status/tray_status.h"

#include "core/state/app_state.h"
#include "core/system/system_commands.h"
#include "core/tray_status/painters.h"
#include "platform/known_folders/environment.h"
#include "platform/shell/store.h"
#include "utils/log.h"

#include <fmt/format.h>

#include <set>

namespace qc::tray_status {

namespace {

constexpr std::string_view kDash = "\u2014";
constexpr std::string_view kNoModel = "\u2014 no model loaded \u2014";

// Words the offending value for the error messages below; scalars carry their value, as in
// "integer `7`", while arrays and objects are only named by kind.
std::string describe(shell::Json const& v) {
  switch (v.type()) {
    case shell::Json::value_t::null:
      return "null";
    case shell::Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case shell::Json::value_t::number_integer:
    case shell::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case shell::Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case shell::Json::value_t::string:
      return "string " + v.dump();
    case shell::Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

tl::expected<std::uint64_t, std::string> read_uint(shell::Json const& v, std::uint64_t max, std::string_view name) {
  // Signed values are accepted when they are not negative, so the conversion to 64 unsigned bits
  // keeps the number. A float such as 5.0 is refused as a wrong type, even though it is whole.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto const n = v.get<std::uint64_t>();
    // Out-of-range numbers are reported as a wrong value, not a wrong type: 256 with a maximum of
    // 255 gives "invalid value: integer `256`, expected u8".
    if (n > max) return tl::make_unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return n;
  }
  if (v.is_number_integer())
    return tl::make_unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name));
  return tl::make_unexpected(fmt::format("invalid type: {}, expected {}", describe(v), name));
}

tl::expected<std::string, std::string> read_text(shell::Json const& v) {
  if (!v.is_string()) return tl::make_unexpected(fmt::format("invalid type: {}, expected a string", describe(v)));
  return v.get<std::string>();
}

}  // namespace

// Fields are checked in a fixed order and the first problem is returned, so one error never lists
// several. Keys that are not looked up here are ignored. Everything except runtime_label is
// required, and null does not count as absent for the required fields: it fails as a wrong type.
tl::expected<TrayStatusPayload, std::string> decode_tray_status_payload(shell::Json const& j) {
  if (!j.is_object())
    return tl::make_unexpected(fmt::format("invalid type: {}, expected struct TrayStatusPayload", describe(j)));
  auto field = [&](std::string_view key) -> shell::Json const* {
    auto const it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  auto missing = [](std::string_view key) { return tl::make_unexpected(fmt::format("missing field `{}`", key)); };
  TrayStatusPayload p;
  auto const* running = field("server_running");
  if (!running) return missing("server_running");
  if (!running->is_boolean())
    return tl::make_unexpected(fmt::format("invalid type: {}, expected a boolean", describe(*running)));
  p.server_running = running->get<bool>();
  // Each pair ties a key to the member it fills, so both strings pass through the same checks.
  for (auto [key, out] : {std::pair{"server_url", &p.server_url}, std::pair{"model_label", &p.model_label}}) {
    auto const* v = field(key);
    if (!v) return missing(key);
    auto t = read_text(*v);
    if (!t) return tl::make_unexpected(std::move(t).error());
    *out = std::move(*t);
  }
  // An absent key and an explicit null both leave runtime_label unset, but any other non-string
  // value is an error.
  if (auto const* v = field("runtime_label"); v && !v->is_null()) {
    auto t = read_text(*v);
    if (!t) return tl::make_unexpected(std::move(t).error());
    p.runtime_label = std::move(*t);
  }
  for (auto [key, out] : {std::pair{"ram_used_mb", &p.ram_used_mb}, std::pair{"ram_total_mb", &p.ram_total_mb}}) {
    auto const* v = field(key);
    if (!v) return missing(key);
    auto n = read_uint(*v, UINT64_MAX, "u64");
    if (!n) return tl::make_unexpected(std::move(n).error());
    *out = *n;
  }
  auto const* percent = field("ram_percent");
  if (!percent) return missing("ram_percent");
  auto n = read_uint(*percent, 255, "u8");
  if (!n) return tl::make_unexpected(std::move(n).error());
  // read_uint has already capped the value at 255, so the narrowing loses nothing. Values from 101
  // to 255 still get through.
  p.ram_percent = static_cast<std::uint8_t>(*n);
  return p;
}

// The menu as it stands before the first update, worded for a stopped server. The ids are the link
// to the rest: update_tray_status changes items by them and handle_tray_menu_event compares clicks
// against them, so a renamed id must change in all of these places.
std::vector<shell::MenuItem> tray_menu_items() {
  std::vector<shell::MenuItem> m;
  auto item = [&](std::string_view id, std::string_view text, bool enabled, std::optional<shell::Image> icon = {}) {
    shell::MenuItem i;
    i.id = std::string(id);
    i.text = std::string(text);
    i.enabled = enabled;
    i.icon = std::move(icon);
    m.push_back(std::move(i));
  };
  // A default-constructed item, with no id or text set, serves as the separator.
  auto separator = [&] { m.push_back(shell::MenuItem{}); };
  item("status_server", "Server Stopped", true, render_status_dot(false));
  item("status_server_url", kDash, false, render_copy_glyph());
  item("status_stop", "Start Server", true);
  separator();
  item("status_model_label", "Model", false);
  item("status_model_value", kNoModel, true);
  item("status_runtime_label", "Runtime", false);
  item("status_runtime_value", kDash, true);
  separator();
  item("status_ram_text", "RAM  \u2014", true);
  item("status_ram_bar", "", true, render_ram_bar(0));
  separator();
  item("open", "Open Quorix Chat", true);
  item("quit", "Quit", true);
  return m;
}

// Any failure of the tray calls ends the setup with that error. A missing AppState is not an
// error: the icon and menu still work, but nothing is recorded, so later updates have no items to
// change.
tl::expected<void, std::string> setup_tray(shell::App& app, shell::Image const& default_icon) {
  if (!app.tray()) return tl::make_unexpected(std::string("the application has no tray facility"));
  auto icon = app.tray()->create(std::string(kTrayIconId));
  if (!icon) return tl::make_unexpected(std::move(icon).error());
  std::shared_ptr<shell::TrayIcon> tray = *icon;
  if (auto r = tray->set_menu(tray_menu_items()); !r) return tl::make_unexpected(std::move(r).error());

  TrayStatusItems items;
  items.icon = tray;
  for (std::size_t i = 0; i < kStatusItemIds.size(); ++i) items.handles[i] = std::string(kStatusItemIds[i]);
  if (auto state = app.state().try_get<state::AppState>())
    state->member<TrayStatusMember>()->items.set(std::move(items));

  if (auto r = tray->set_icon(default_icon.width, default_icon.height, default_icon.rgba); !r)
    return tl::make_unexpected(std::move(r).error());
  // The handler holds app by reference, so app must outlive every call of it.
  tray->on_menu = [&app](std::string_view id) { handle_tray_menu_event(app, id); };
  return {};
}

// Does nothing when there is no window named "main". The three results are discarded, so a failed
// step does not stop the next one.
void show_main_window(shell::App& app) {
  if (auto main = app.windows().get("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
}

namespace {

// Empty when there is no AppState or when no items have been recorded; callers must handle both.
std::optional<TrayStatusItems> current_items(shell::App& app) {
  auto state = app.state().try_get<state::AppState>();
  if (!state) return std::nullopt;
  return state->member<TrayStatusMember>()->items.get();
}

void emit_logged(shell::App& app, std::string_view event, shell::Json const& payload) {
  // A bad name is logged and dropped here, so it never reaches emit.
  if (!shell::is_valid_event_name(event)) {
    QC_LOG_WARN(kSetupTarget, "Failed to emit {}: invalid event name", event);
    return;
  }
  app.events().emit(event, payload);
}

}  // namespace

void handle_tray_menu_event(shell::App& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    app.request_exit(0);
  } else if (id == "status_server_url") {
    auto items = current_items(app);
    // Uses the stored address, not the menu text, because the text may have been shortened by
    // truncate_label.
    std::string const url = items ? items->last_server_url->get() : std::string();
    if (url.empty()) {
      QC_LOG_DEBUG(kSetupTarget, "Copy URL: no URL recorded yet");
      return;
    }
    if (auto r = system::copy_to_clipboard(url, platform::process_environment()); !r)
      QC_LOG_WARN(kSetupTarget, "Copy URL failed: {}", r.error());
  } else if (id == "status_stop") {
    auto items = current_items(app);
    // Without recorded items the server counts as stopped, so the click asks for a start. The
    // click only emits an event; the flag and the label change with the next status update.
    bool const running = items && items->server_running->get();
    emit_logged(app, running ? "tray-stop-server" : "tray-start-server", nullptr);
  } else if (id == "status_model_value" || id == "status_runtime_value") {
    show_main_window(app);
    // The window is brought up before the event goes out, and the payload tells the receiver which
    // of the two lines was clicked.
    emit_logged(app, "tray-open-model-config", id == "status_model_value" ? "model" : "runtime");
  } else if (id == "status_server" || id == "status_model_label" || id == "status_runtime_label" ||
             id == "status_ram_text" || id == "status_ram_bar") {
    // Status lines: nothing to do.
  } else {
    QC_LOG_DEBUG(kSetupTarget, "tray menu item {} not handled", id);
  }
}

namespace {

// An empty string counts as blank too, since the search then finds nothing.
bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace

tl::expected<void, std::string> update_tray_status(shell::App& app, TrayStatusPayload const& p) {
  auto state = app.state().try_get<state::AppState>();
  if (!state) return {};
  auto member = state->member<TrayStatusMember>();
  // Held until the function returns, so the steps of two updates cannot interleave and leave the
  // menu showing a mix of both payloads.
  std::lock_guard const one_at_a_time(member->update);
  std::optional<TrayStatusItems> items = member->items.get();
  if (!items || !items->icon) return {};
  std::shared_ptr<shell::TrayIcon> const icon = items->icon;

  // Each change is a call of the menu API on the main thread; the first failure ends the update.
  tl::expected<void, std::string> result;
  // The lambdas here capture locals by reference, which relies on the call having finished before
  // on_main returns. On failure, result keeps the error for the caller to return; changes already
  // made stay in place.
  auto on_main = [&](auto&& change) -> bool {
    shell::invoke_and_wait(app.main_loop(), [&] { result = change(); });
    return result.has_value();
  };
  auto text = [&](std::string_view id, std::string t) { return on_main([&] { return icon->set_item_text(id, t); }); };
  auto enabled = [&](std::string_view id, bool e) { return on_main([&] { return icon->set_item_enabled(id, e); }); };
  auto image = [&](std::string_view id, shell::Image img) {
    return on_main([&] { return icon->set_item_icon(id, std::move(img)); });
  };

  // 1. The server line and its dot.
  if (!text("status_server", p.server_running ? "Server Running" : "Server Stopped")) return result;
  if (!image("status_server", render_status_dot(p.server_running))) return result;
  // 2. The address, shown only while the server runs.
  if (p.server_running && !p.server_url.empty()) {
    // Only the label is shortened; the full address is what gets stored for copying below.
    if (!text("status_server_url", truncate_label(p.server_url)) || !enabled("status_server_url", true)) return result;
  } else {
    if (!text("status_server_url", std::string(kDash)) || !enabled("status_server_url", false)) return result;
  }
  // 3. A non-empty address is kept for Copy URL, also while the server is stopped.
  if (!p.server_url.empty()) items->last_server_url->set(p.server_url);
  // 4-5. Start or stop, and the flag the menu handler reads.
  if (!text("status_stop", p.server_running ? "Stop Server" : "Start Server") || !enabled("status_stop", true))
    return result;
  // Reached only once the label and its enabled state have been set; an earlier failure leaves the
  // previous flag.
  items->server_running->set(p.server_running);
  // 6-7. Model and runtime.
  if (!text("status_model_value", is_blank(p.model_label) ? std::string(kNoModel) : truncate_label(p.model_label)))
    return result;
  // A missing label and one made only of whitespace both show the dash.
  bool const runtime = p.runtime_label && !is_blank(*p.runtime_label);
  if (!text("status_runtime_value", runtime ? truncate_label(*p.runtime_label) : std::string(kDash))) return result;
  // 8-9. Memory.
  if (!text("status_ram_text", ram_text(p.ram_used_mb, p.ram_total_mb, p.ram_percent))) return result;
  // The text shows the percentage as given, while the bar caps it: 120 reads "120%" but lights the
  // same 24 segments as 100.
  if (!image("status_ram_bar", render_ram_bar(p.ram_percent))) return result;
  return {};
}

// Shows the notice once, using a flag in the store as memory. A missing store skips the notice
// altogether, since there would be nowhere to record it.
void show_close_to_tray_notice(shell::App& app, std::string const& text) {
  auto store = app.state().try_get<shell::Store>();
  if (!store) {
    QC_LOG_WARN(kNoticeTarget, "Close-to-tray notice skipped: store unavailable: {}", "Store not initialized");
    return;
  }
  auto const shown = store->get(kNoticeStoreKey);
  // A stored value that is not a boolean counts as not yet shown.
  if (shown && shown->is_boolean() && shown->get<bool>()) return;
  auto notified = app.notifier() ? app.notifier()->notify(kNoticeTitle, text)
                                 : tl::expected<void, std::string>(tl::make_unexpected(std::string("no notifier")));
  if (!notified) {
    QC_LOG_WARN(kNoticeTarget, "Could not show the close-to-tray notice: {}", notified.error());
    return;
  }
  // The flag is set only after the notice succeeded, so a failed attempt is tried again on the
  // next call.
  store->set(std::string(kNoticeStoreKey), true);
  if (auto saved = store->save(); !saved)
    QC_LOG_WARN(kNoticeTarget, "Could not record the close-to-tray notice: {}", saved.error());
}

}  // namespace qc::tray_status
