#pragma once

// The application command table: the 171 commands the front end may call, in dispatch order (the
// last three keep remote providers' API keys), each with its argument keys and kinds in reading order, its run mode,
// what it answers and its owning subsystem. The dispatcher routes from it and the tests read it; a row is routed only
// once its subsystem binds a handler to it (see dispatcher.h).

#include "platform/shell/command.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace qc::lib {

inline constexpr std::size_t kCommandCount = 171;

// Names of the managed states that rows take as their "state" argument.
inline constexpr std::string_view kAppStateName = "AppState";
inline constexpr std::string_view kChatExecStateName = "ChatExecState";
inline constexpr std::string_view kCoreModelRootName = "CoreModelRoot";
inline constexpr std::string_view kCoreSupervisorStateName = "CoreSupervisorState";

[[nodiscard]] std::span<shell::CommandSpec const> command_table();

// The row of a command name, or null.
[[nodiscard]] shell::CommandSpec const* find_command(std::string_view name);

}  // namespace qc::lib
