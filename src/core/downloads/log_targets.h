/*
 * Compile-time strings that log calls, such as the preflight's QC_LOG_WARN, pass as their first
 * argument, so each target is spelled once and shared by its callers.
 */
#pragma once

// The module's log targets.

#include <string_view>

namespace qc::downloads {

inline constexpr std::string_view kCommandsTarget = "app_lib::core::downloads::commands";
inline constexpr std::string_view kHelpersTarget = "app_lib::core::downloads::helpers";
inline constexpr std::string_view kDiskTarget = "app_lib::core::downloads::disk";
inline constexpr std::string_view kVolumeTarget = "app_lib::core::downloads::volume";
inline constexpr std::string_view kSegmentedTarget = "app_lib::core::downloads::segmented";

}  // namespace qc::downloads
