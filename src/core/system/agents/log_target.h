#pragma once

#include <string_view>

namespace qc::agents {

// The log target of the commands that write the coding agents' configurations.
inline constexpr std::string_view kCommands = "app_lib::core::system::commands";

}  // namespace qc::agents
