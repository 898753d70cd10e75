#pragma once

// The record the core keeps in <data folder>/quorix-core/instance.lock, and the Linux process
// identity it carries.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc::core_process {

struct LockRecord {
  std::string instance_id;
  std::optional<std::string> owner_scope;
  std::uint32_t pid = 0;
  std::optional<std::string> process_start_id;
  std::optional<std::string> owner_started_at;
  std::uint32_t protocol = 0;
  std::string version;
  std::string control_host;
  std::uint16_t control_port = 0;
  std::string state;
};

// The file's JSON, members in declaration order; absent optional members are left out.
[[nodiscard]] nlohmann::ordered_json to_json(LockRecord const& record);

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
[[nodiscard]] tl::expected<std::uint64_t, std::string> process_start_ticks(pid_t pid);

// Reads the start ticks out of the text of a /proc/<pid>/stat file. The command name in
// parentheses may itself hold spaces and parentheses, so fields count from the last ')'.
[[nodiscard]] tl::expected<std::uint64_t, std::string> parse_stat_start_ticks(std::string_view stat);

// The machine's boot time in seconds since 1970 ("btime" of /proc/stat).
[[nodiscard]] tl::expected<std::uint64_t, std::string> boot_time_seconds();

// "linux:" + the start time in hundredths of a second since boot, the unit the host divides
// by 100 to get seconds. `ticks_per_second` is the kernel's clock tick rate (sysconf).
[[nodiscard]] std::string linux_process_start_id(std::uint64_t start_ticks, std::uint64_t ticks_per_second);

// The identity of this process in that form.
[[nodiscard]] std::optional<std::string> own_process_start_id();
// The same identity of another process (a model server the core started).
[[nodiscard]] std::optional<std::string> process_start_id_of(pid_t pid);

// Start time of this process in whole seconds since 1970.
[[nodiscard]] std::optional<std::uint64_t> own_start_epoch_seconds();

}  // namespace qc::core_process
