#pragma once

// The machine's processes as the reapers see them (/proc), and signals that reach only the
// process seen: a process id is trusted only together with the start time read with it, so a
// process that merely reuses the id of one that ended is never signalled.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qc::process_reaper {

struct ProcessRecord {
  pid_t pid = 0;
  std::string name;                          // executable's file name, else the kernel's short name
  std::optional<std::filesystem::path> exe;  // /proc/<pid>/exe, when readable
  std::uint64_t start_ticks = 0;             // clock ticks after boot
  std::optional<std::int64_t> start_secs;    // seconds since the Unix epoch
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every live process (zombies are not listed).
  [[nodiscard]] virtual std::vector<ProcessRecord> snapshot() = 0;
  // Sends `signo` to the process of the record while it is still that process; false otherwise.
  virtual bool signal(ProcessRecord const& process, int signo) = 0;
};

// The live table of this machine.
[[nodiscard]] ProcessTable& system_process_table();

// One snapshot of /proc.
[[nodiscard]] std::vector<ProcessRecord> read_proc_snapshot();

// Sends the signal through a pidfd opened before the start time is checked again, so the check
// and the signal concern the same process.
bool signal_same_process(ProcessRecord const& process, int signo);

// The core's start identity of a process: "linux:" and its start time in hundredths of a second
// after boot.
[[nodiscard]] std::string process_start_id(std::uint64_t start_ticks, long ticks_per_second);

}  // namespace qc::process_reaper
