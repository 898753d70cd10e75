/*
 * Reads processes from /proc into records and sends signals to them only while a record still
 * describes the same process. The start ticks stored by read_proc_snapshot are what
 * signal_same_process compares later, so a record must be passed on unchanged. SystemProcessTable
 * forwards to these two functions.
 */
#include "core/process_reaper/process_table.h"

#include "utils/process.h"

#include <fmt/format.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>

namespace qc::process_reaper {

namespace {

class SystemProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessRecord> snapshot() override { return read_proc_snapshot(); }
  bool signal(ProcessRecord const& process, int signo) override { return signal_same_process(process, signo); }
};

}  // namespace

ProcessTable& system_process_table() {
  static SystemProcessTable table;
  return table;
}

// When /proc cannot be opened the result is empty, which a caller cannot tell from a machine
// without processes.
std::vector<ProcessRecord> read_proc_snapshot() {
  std::vector<ProcessRecord> out;
  auto const boot = utils::boot_time_seconds();
  long const hz = utils::clock_ticks_per_second();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (struct dirent const* e = ::readdir(dir)) {
    std::string_view const name = e->d_name;
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are numbers to the last character count, so "self" or "12ab" is passed over.
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    auto stat = utils::read_proc_stat(pid);
    // A process can end between the listing and this read; it is then skipped like a zombie.
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    ProcessRecord r;
    r.pid = pid;
    r.start_ticks = stat->start_ticks;
    // Whole seconds: boot time 1000 and 250 ticks at 100 per second give 1002.
    if (boot && hz > 0)
      r.start_secs = *boot + static_cast<std::int64_t>(stat->start_ticks / static_cast<std::uint64_t>(hz));
    r.exe = utils::process_executable(pid);
    r.name = r.exe ? r.exe->filename().string() : stat->comm;
    out.push_back(std::move(r));
  }
  ::closedir(dir);
  return out;
}

bool signal_same_process(ProcessRecord const& process, int signo) {
  if (process.pid <= 0) return false;
  int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
  // ENOSYS means the kernel has no pidfd_open; the code then goes on without a descriptor and ends
  // in kill.
  if (pidfd < 0 && errno != ENOSYS) return false;  // gone
  utils::UniqueFd holder(pidfd);
  // The pidfd (when there is one) pins the process: if the start time read now is the one seen,
  // the signal below reaches that same process.
  auto const ticks = utils::process_start_ticks(process.pid);
  if (!ticks || *ticks != process.start_ticks) return false;
  if (holder) return ::syscall(SYS_pidfd_send_signal, holder.get(), signo, nullptr, 0) == 0;
  return ::kill(process.pid, signo) == 0;
}

std::string process_start_id(std::uint64_t start_ticks, long ticks_per_second) {
  std::uint64_t const hz = ticks_per_second > 0 ? static_cast<std::uint64_t>(ticks_per_second) : 100;
  // 300 ticks at 250 per second give 120. The product is formed in 128 bits because start_ticks
  // times 100 may exceed 64 bits.
  std::uint64_t const hundredths =
      hz == 100 ? start_ticks : static_cast<std::uint64_t>(static_cast<unsigned __int128>(start_ticks) * 100 / hz);
  return fmt::format("linux:{}", hundredths);
}

}  // namespace qc::process_reaper
