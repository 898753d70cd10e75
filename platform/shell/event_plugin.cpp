// The shell's `event` plugin: pages listen to, stop listening to and emit named events.

#include "platform/shell/app.h"
#include "platform/shell/command.h"

#include <array>
#include <memory>

namespace qc::shell {

namespace {

// The payload is optional, so a page may emit an event by its name alone.
constexpr std::array<CommandSpec, 4> kEventCommands{{
    CommandSpec{
        "listen", RunMode::Sync, {{"event", ArgKind::Text}, {"handler", ArgKind::U64}}, "number: the listener id"},
    CommandSpec{"unlisten", RunMode::Sync, {{"event", ArgKind::Text}, {"eventId", ArgKind::U64}}, "null"},
    CommandSpec{"emit", RunMode::Sync, {{"event", ArgKind::Text}, {"payload", ArgKind::OptJson}}, "null"},
    CommandSpec{"emit_to",
                RunMode::Sync,
                {{"target", ArgKind::Text}, {"event", ArgKind::Text}, {"payload", ArgKind::OptJson}},
                "null"},
}};

// Builds the refusal and does no checking itself; callers test the name first. The wording matches
// the error of EventHub::listen.
Answer check_name(std::string_view event) {
  return Answer::error_text("invalid event name `" + std::string(event) +
                            "`: only letters, digits, '-', '/', ':' and '_' are allowed");
}

}  // namespace

void register_event_plugin(App& app) {
  // Shared with the plugin's callback below, which keeps the router alive after this function
  // returns.
  auto router = std::make_shared<CommandRouter>(app, kEventCommands);
  (void)router->bind("listen", Binding::sync([](Invocation& inv) {
                       // The listener is registered for the calling window; a page cannot name
                       // another one.
                       auto id = inv.app().events().listen(inv.text("event"), inv.caller().window_label,
                                                           inv.integer("handler"));
                       if (!id) return Answer::error_text(id.error());
                       return Answer::value(*id);
                     }));
  (void)router->bind("unlisten", Binding::sync([](Invocation& inv) {
                       // An unknown id, or one that belongs to another event, is ignored and the
                       // page still gets null.
                       inv.app().events().unlisten(inv.text("event"), inv.integer("eventId"));
                       return Answer::value();
                     }));
  (void)router->bind("emit", Binding::sync([](Invocation& inv) {
                       // The hub's emit() neither checks names nor reports an error, so a bad name
                       // has to be refused here.
                       if (!is_valid_event_name(inv.text("event"))) return check_name(inv.text("event"));
                       inv.app().events().emit(inv.text("event"), inv.json("payload"));
                       return Answer::value();
                     }));
  (void)router->bind("emit_to", Binding::sync([](Invocation& inv) {
                       if (!is_valid_event_name(inv.text("event"))) return check_name(inv.text("event"));
                       // A target window without listeners is not an error: the page still gets
                       // null.
                       inv.app().events().emit_to(inv.text("target"), inv.text("event"), inv.json("payload"));
                       return Answer::value();
                     }));
  (void)app.plugins().add("event", [router](std::string_view command, CommandCall&& call) {
    // The plugin's own names are the part after the '|'.
    std::string full = std::move(call.name);
    // The router knows the bare names, so `plugin:event|listen` has to become `listen` before
    // routing.
    call.name = std::string(command);
    if (router->route(std::move(call))) return true;
    // A refused call stays with the caller, which must find its full name again.
    call.name = std::move(full);
    return false;
  });
}

}  // namespace qc::shell
