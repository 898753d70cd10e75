/*
 * Registers three hardware commands with the application and answers them from a HardwareReport. A
 * call reaches the lambda given to the plugin registry, goes through the router, and ends in one
 * of the bound handlers, which turns the report's result into a JSON answer. The two collecting
 * handlers run inside guarded, so a std::exception thrown there becomes an error answer carrying
 * its text. Router and handlers stay in use after the install function returns, which is why the
 * router is shared and the report is captured as a plain pointer.
 */
#include "plugins/hardware/plugin.h"

#include "platform/shell/app.h"
#include "platform/shell/command.h"

#include <exception>
#include <memory>

namespace qc::hardware {

namespace {

using shell::Answer;
using shell::ArgKind;
using shell::Binding;
using shell::CommandSpec;
using shell::Invocation;
using shell::RunMode;

constexpr std::array<CommandSpec, 3> kCommands{{
    CommandSpec{"get_system_info", RunMode::Async, {}, "SystemInfo"},
    CommandSpec{"refresh_system_info", RunMode::Sync, {}, "null"},
    CommandSpec{"get_system_usage", RunMode::Async, {}, "SystemUsage"},
}};

// A failure of the collection answers its own description.
template <class F>
Answer guarded(F&& f) {
  try {
    return f();
  } catch (std::exception const& e) {
    return Answer::error_text(e.what());
  }
}

}  // namespace

void install_hardware_plugin(shell::App& app, HardwareReport& report) {
  auto router = std::make_shared<shell::CommandRouter>(app, kCommands);
  HardwareReport* r = &report;
  (void)router->bind("get_system_info", Binding::blocking([r](Invocation&) {
                       return guarded([r] { return Answer::value(to_json(r->collect_system_info())); });
                     }));
  (void)router->bind("refresh_system_info", Binding::sync([r](Invocation&) {
                       r->refresh_system_info();
                       return Answer::value();
                     }));
  (void)router->bind("get_system_usage", Binding::blocking([r](Invocation&) {
                       return guarded([r] { return Answer::value(to_json(r->collect_system_usage())); });
                     }));
  (void)app.plugins().add(std::string(kPluginName), [router](std::string_view command, shell::CommandCall&& call) {
    // The router is bound to the bare names in kCommands, so the call carries the short name while
    // it is routed and gets its full name back when no route took it.
    std::string full = std::move(call.name);
    call.name = std::string(command);
    if (router->route(std::move(call))) return true;
    call.name = std::move(full);
    return false;
  });
}

}  // namespace qc::hardware
