#pragma once

// The start-up reapers of the setup step. Both end only processes that a previous run of the
// application left behind, each one identified by its id together with its start time.
//
//   reap_orphan_backends   model servers (names beginning with llama-server, mlx-server,
//                          sd-server, audiocpp_server) whose executable lies inside an app
//                          directory, except those of a core process that is still alive; it
//                          defers entirely while the core is loading a model. Log target
//                          app_lib::core::process_reaper; its summary lines also go to stderr.
//   reap_agent_terminals   the processes listed in <data folder>/agent-pty.json whose start time
//                          is within 6 seconds of the one recorded. Log target
//                          app_lib::core::agent::pty.

#include "core/process_reaper/process_table.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qc::process_reaper {

inline constexpr std::string_view kReaperTarget = "app_lib::core::process_reaper";
inline constexpr std::string_view kPtyTarget = "app_lib::core::agent::pty";
inline constexpr std::chrono::milliseconds kTerminateGrace{1500};

struct OrphanBackend {
  pid_t pid = 0;
  std::string exe;  // as text
  ProcessRecord process;
};

// The data folder, then the resource folder when known; empty entries dropped; each in its
// canonical form (links resolved, as /proc reports executables).
[[nodiscard]] std::vector<std::filesystem::path> app_directories(
    std::filesystem::path const& data_folder, std::optional<std::filesystem::path> const& resource_folder);

[[nodiscard]] bool is_model_server_name(std::string_view name);

[[nodiscard]] std::vector<OrphanBackend> find_orphan_backends(std::vector<ProcessRecord> const& snapshot, pid_t self,
                                                              std::set<pid_t> const& protected_pids,
                                                              std::vector<std::filesystem::path> const& app_dirs);

// What <data folder>/quorix-core/instance.lock says about its owner.
struct LockInspection {
  enum class State { None, Unreadable, Live, Stale };
  State state = State::None;
  pid_t pid = 0;
  std::string instance_id;
};

[[nodiscard]] LockInspection inspect_instance_lock(std::filesystem::path const& data_folder,
                                                   std::vector<ProcessRecord> const& snapshot);

void reap_orphan_backends(std::vector<std::filesystem::path> const& app_dirs, ProcessTable& table,
                          std::chrono::milliseconds grace = kTerminateGrace);

void reap_agent_terminals(std::filesystem::path const& data_folder, ProcessTable& table);

}  // namespace qc::process_reaper
