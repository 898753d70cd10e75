// The `notification` plugin over the back-end's notifier. Desktop notifications need no
// permission here: the answer is "granted" whenever a notifier exists.

#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"

#include <array>

namespace qc::shell::plugins {

namespace {

// The two permission commands answer only these two words, so the page never sees an undecided
// state.
constexpr std::array<CommandSpec, 4> kNotificationCommands{{
    CommandSpec{"is_permission_granted", RunMode::Sync, {}, "boolean"},
    CommandSpec{"request_permission", RunMode::Sync, {}, "\"granted\" or \"denied\""},
    CommandSpec{"permission_state", RunMode::Sync, {}, "\"granted\" or \"denied\""},
    CommandSpec{"notify", RunMode::Async, {{"options", ArgKind::Json}}, "null"},
}};

}  // namespace

void install_notification_plugin(App& app) {
  auto router = make_router(app, kNotificationCommands);
  bind_or_throw(*router, "is_permission_granted",
                Binding::sync([](Invocation& inv) { return Answer::value(inv.app().notifier() != nullptr); }));
  // Shared by both commands: requesting asks the user nothing and just reports whether a notifier
  // exists, looked up anew at each call.
  auto state = [](Invocation& inv) { return Answer::value(inv.app().notifier() ? "granted" : "denied"); };
  bind_or_throw(*router, "request_permission", Binding::sync(state));
  bind_or_throw(*router, "permission_state", Binding::sync(state));
  bind_or_throw(*router, "notify", Binding::sync([](Invocation& inv) {
    Json const& o = inv.json("options");
    if (!o.is_object()) return Answer::error_text("invalid notification: an object is expected");
    // A missing member and one of the wrong type both give nullopt. The title turns that into an
    // error, while a body of the wrong type is shown as empty.
    auto text = [&](char const* key) -> std::optional<std::string> {
      auto const it = o.find(key);
      if (it == o.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto title = text("title");
    if (!title || title->empty()) return Answer::error_text("invalid notification: `title` must be a text");
    // Looked up after the options are checked, so a malformed call gets its own message even where
    // no notifier exists.
    Notifier* notifier = inv.app().notifier();
    if (!notifier) return Answer::error_text("notifications are not available");
    // The notifier's own error text is passed on to the page.
    if (auto shown = notifier->notify(*title, text("body").value_or("")); !shown)
      return Answer::error_text(shown.error());
    return Answer::value();
  }));
  add_plugin(app, "notification", std::move(router));
}

}  // namespace qc::shell::plugins
