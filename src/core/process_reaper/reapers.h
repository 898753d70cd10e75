#pragma once

// The start-up reapers of the setup step. Both end only processes that a previous run of the
// application left behind, each one identified by its id together with its start time.
//
//   reap_orphan_backends   model servers (names beginning with llama-server, mlx-server,
//                          sd-server, audiocpp_server) whose executable lies inside an app
//                          directory and that an earlier core run of this data folder recorded
//                          in quorix-core/processes.json (the server's identity and its core's)
//                          while that core is gone; a live core's servers, another data
//                          folder's and any program started otherwise are left alone. It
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

// A model server that a core run of the data folder recorded in quorix-core/processes.json: the
// server's identity (`pid`, `process_start_id`) and the core that started it (`owner_pid`,
// `owner_start_id`). Entries without the server's identity are not taken: such a pid may
// belong to anything by now.
struct RecordedBackend {
  pid_t pid = 0;
  std::string start_id;
  pid_t owner_pid = 0;
  std::optional<std::string> owner_start_id;
};

[[nodiscard]] std::vector<RecordedBackend> recorded_backends(std::filesystem::path const& data_folder);

// The orphans of the snapshot: not this process, not protected, a model server's name, an
// executable inside an app directory, recorded with the same identity, and its recording core
// gone (no process with the owner's id and identity).
[[nodiscard]] std::vector<OrphanBackend> find_orphan_backends(std::vector<ProcessRecord> const& snapshot, pid_t self,
                                                              std::set<pid_t> const& protected_pids,
                                                              std::vector<std::filesystem::path> const& app_dirs,
                                                              std::vector<RecordedBackend> const& recorded);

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
