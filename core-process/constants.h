#pragma once

// Fixed facts of this core that the host checks.

#include <cstdint>
#include <string_view>

namespace qc::core_process {

// The core version the application ships with, and the control protocol it speaks.
inline constexpr std::string_view kCoreVersion = "0.21.2";
inline constexpr std::uint32_t kControlProtocol = 2;

// Every control route lies under this prefix.
inline constexpr std::string_view kControlPrefix = "/quorix/v1";

// The folder of the data folder that the core and the host share, and its files.
inline constexpr std::string_view kCoreFolderName = "quorix-core";
inline constexpr std::string_view kLockFileName = "instance.lock";
inline constexpr std::string_view kTokenFileName = "control-token";
inline constexpr std::string_view kGuardFileName = "instance.guard";
inline constexpr std::string_view kProcessesFileName = "processes.json";
inline constexpr std::string_view kClaimsFolderName = "model-claims";
inline constexpr std::string_view kSessionKeysFolderName = "session-keys";
inline constexpr std::string_view kLocalApiStateFileName = "local-api-server.json";

// The registration scope of a core that the application owns.
inline constexpr std::string_view kAppScope = "app";

}  // namespace qc::core_process
