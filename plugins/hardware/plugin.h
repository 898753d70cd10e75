#pragma once

// The `hardware` plugin's commands (`plugin:hardware|<command>`): get_system_info and
// get_system_usage on the blocking pool, refresh_system_info inline.

#include "plugins/hardware/hardware.h"

#include <array>
#include <string_view>

namespace qc::shell {
class App;
}

namespace qc::hardware {

inline constexpr std::string_view kPluginName = "hardware";
inline constexpr std::array<std::string_view, 3> kCommandNames = {"get_system_info", "refresh_system_info",
                                                                  "get_system_usage"};

// Registers the plugin with `report` (the process-wide one by default), which must outlive the
// application.
void install_hardware_plugin(shell::App& app, HardwareReport& report = shared_report());

}  // namespace qc::hardware
