#pragma once

// The plugin command route. A plugin command is addressed "plugin:<plugin>|<command>"; it reaches
// the plugin's own command routine only when the admission function admits it for the calling
// window. The application context supplies the admission function (its permission sets); until
// it does, only the shell's own `event` plugin is admitted.

#include "platform/shell/call.h"

#include <tl/expected.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::shell {

struct PluginAddress {
  std::string_view plugin;
  std::string_view command;
};

// Splits "plugin:<plugin>|<command>"; nullopt when the name has another form or an empty part.
[[nodiscard]] std::optional<PluginAddress> parse_plugin_address(std::string_view name);

// Whether a window may call a plugin command.
using Admission = std::function<bool(CallerInfo const& caller, std::string_view plugin, std::string_view command)>;

// The full admission: the scopes that go with an admitted call, or the refusal text.
using Authority = std::function<tl::expected<PluginScopes, std::string>(
    CallerInfo const& caller, std::string_view plugin, std::string_view command)>;

// Admits the `event` plugin's commands only.
[[nodiscard]] bool admit_event_plugin_only(CallerInfo const& caller, std::string_view plugin, std::string_view command);

// The refusal text of a plugin command: "Command plugin:<plugin>|<command> not allowed by ACL".
[[nodiscard]] std::string not_allowed_error(std::string_view plugin, std::string_view command);

// A plugin's command routine: false, with the call untouched, when it has no such command.
using PluginRoutine = std::function<bool(std::string_view command, CommandCall&& call)>;

class Plugins {
 public:
  Plugins();

  // Registers a plugin under its identifier; fails when the identifier is taken.
  tl::expected<void, std::string> add(std::string name, PluginRoutine routine);
  [[nodiscard]] bool has(std::string_view name) const;
  // Identifiers in registration order.
  [[nodiscard]] std::vector<std::string> names() const;

  // A yes-or-no admission (calls carry no scopes); refused calls get not_allowed_error().
  void set_admission(Admission admission);
  // The application context's permission sets: scopes travel with each admitted call.
  void set_authority(Authority authority);

  // Routes a plugin call: answers the shell's error itself for a refused, unknown or malformed
  // address. Always takes the call.
  void route(CommandCall&& call) const;

 private:
  mutable std::mutex m_mutex;  // guards everything below
  Authority m_authority;
  std::vector<std::string> m_order;
  std::map<std::string, PluginRoutine, std::less<>> m_routines;
};

}  // namespace qc::shell
