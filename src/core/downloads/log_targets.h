#pragma once

// The module's log targets.

#include <string_view>

namespace qc::downloads {

inline constexpr std::string_view COMMANDS_TARGET = "app_lib::core::downloads::commands";
inline constexpr std::string_view HELPERS_TARGET = "app_lib::core::downloads::helpers";
inline constexpr std::string_view DISK_TARGET = "app_lib::core::downloads::disk";
inline constexpr std::string_view VOLUME_TARGET = "app_lib::core::downloads::volume";
inline constexpr std::string_view SEGMENTED_TARGET = "app_lib::core::downloads::segmented";

}  // namespace qc::downloads
