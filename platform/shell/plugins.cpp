/*
 * Splits plugin command names and hands each call to its plugin's routine once the authority
 * function has passed it. A yes-or-no admission is wrapped into an authority that grants empty
 * scopes, so route() has one path for both kinds. One mutex covers the registry, the registration
 * order and the authority, and route() releases it before a callback runs.
 */
#include "platform/shell/plugins.h"

#include "platform/shell/command.h"

#include <fmt/format.h>

namespace qc::shell {

namespace {
constexpr std::string_view kPrefix = "plugin:";
}

std::optional<PluginAddress> parse_plugin_address(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view const rest = name.substr(kPrefix.size());
  auto const bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  PluginAddress a{rest.substr(0, bar), rest.substr(bar + 1)};
  // Only one bar may occur: "plugin:event|listen" splits into "event" and "listen", while
  // "plugin:a|b|c" leaves the command "b|c" and is refused. Both parts are views into `name`,
  // which must outlive them.
  if (a.plugin.empty() || a.command.empty() || a.command.find('|') != std::string_view::npos) return std::nullopt;
  return a;
}

bool admit_event_plugin_only(CallerInfo const&, std::string_view plugin, std::string_view) { return plugin == "event"; }

std::string not_allowed_error(std::string_view plugin, std::string_view command) {
  return fmt::format("Command plugin:{}|{} not allowed by ACL", plugin, command);
}

namespace {

Authority authority_of(Admission admission) {
  return [admission = std::move(admission)](CallerInfo const& caller, std::string_view plugin,
                                            std::string_view command) -> tl::expected<PluginScopes, std::string> {
    if (!admission(caller, plugin, command)) return tl::make_unexpected(not_allowed_error(plugin, command));
    return PluginScopes{};
  };
}

}  // namespace

Plugins::Plugins() : m_authority(authority_of(admit_event_plugin_only)) {}

tl::expected<void, std::string> Plugins::add(std::string name, PluginRoutine routine) {
  std::lock_guard const lock(m_mutex);
  if (m_routines.contains(name)) return tl::make_unexpected(fmt::format("plugin `{}` is registered already", name));
  m_order.push_back(name);
  m_routines.emplace(std::move(name), std::move(routine));
  return {};
}

bool Plugins::has(std::string_view name) const {
  std::lock_guard const lock(m_mutex);
  return m_routines.find(name) != m_routines.end();
}

std::vector<std::string> Plugins::names() const {
  std::lock_guard const lock(m_mutex);
  return m_order;
}

void Plugins::set_admission(Admission admission) {
  std::lock_guard const lock(m_mutex);
  // Calling an empty std::function throws, so an empty admission puts the starting rule back
  // instead.
  m_authority = authority_of(admission ? std::move(admission) : Admission(admit_event_plugin_only));
}

void Plugins::set_authority(Authority authority) {
  std::lock_guard const lock(m_mutex);
  m_authority = authority ? std::move(authority) : authority_of(admit_event_plugin_only);
}

void Plugins::route(CommandCall&& call) const {
  auto const address = parse_plugin_address(call.name);
  if (!address) {
    call.reply.send(Answer::error_text(command_not_found_error(call.name)));
    return;
  }
  Authority authority;
  PluginRoutine routine;
  {
    // Copies are taken so that the callbacks run unlocked: one that calls add() or names() would
    // otherwise lock the mutex twice.
    std::lock_guard const lock(m_mutex);
    authority = m_authority;
    auto const it = m_routines.find(address->plugin);
    if (it != m_routines.end()) routine = it->second;
  }
  // Asked before the lookup result is looked at, so a refused caller gets the same text whether or
  // not the plugin exists.
  auto admitted = authority(call.caller, address->plugin, address->command);
  if (!admitted) {
    call.reply.send(Answer::error_text(std::move(admitted).error()));
    return;
  }
  call.caller.scopes = std::make_shared<PluginScopes const>(std::move(*admitted));
  if (!routine) {
    call.reply.send(Answer::error_text(fmt::format("plugin {} not found", address->plugin)));
    return;
  }
  // The address views point into call.name, which the routine may move away, so the command and
  // the name are copied first.
  std::string const command(address->command);
  Reply const reply = call.reply;
  std::string const name = call.name;
  // The plugin's own not-found text: "Command <name> not found".
  if (!routine(command, std::move(call))) reply.send(Answer::error_text(fmt::format("Command {} not found", name)));
}

}  // namespace qc::shell
