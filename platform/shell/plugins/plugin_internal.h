#pragma once

// Helpers shared by the shell plugins: registration of a plugin over its command table.

#include "platform/shell/app.h"
#include "platform/shell/command.h"

#include <fmt/format.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qc::shell::plugins {

// A router over `specs` whose handlers the caller binds; add_plugin() then registers it.
[[nodiscard]] inline std::shared_ptr<CommandRouter> make_router(App& app, std::span<CommandSpec const> specs) {
  return std::make_shared<CommandRouter>(app, specs);
}

// Binds and asserts: a binding of a described command cannot fail but by a programming error.
inline void bind_or_throw(CommandRouter& router, std::string_view name, Binding binding) {
  if (auto bound = router.bind(name, std::move(binding)); !bound)
    throw std::logic_error(fmt::format("binding {}: {}", name, bound.error()));
}

// Registers the router as the plugin `name`: the plugin's command names are the part after '|'.
inline void add_plugin(App& app, std::string name, std::shared_ptr<CommandRouter> router) {
  (void)app.plugins().add(std::move(name), [router = std::move(router)](std::string_view command, CommandCall&& call) {
    std::string full = std::move(call.name);
    call.name = std::string(command);
    if (router->route(std::move(call))) return true;
    call.name = std::move(full);
    return false;
  });
}

// The `window` and `webview` modules (window_plugin.cpp).
void register_window_plugins(App& app);

}  // namespace qc::shell::plugins
