#pragma once

// Starting the core process: the command (the installed executable, or QUORIX_CORE_CMD), its
// command line and display form, its standard error in core-start.log and the tail of that log,
// the restart guard, and the list of cores this host started. launch_core itself, which ties
// these together and attaches, is declared with the supervisor (supervisor.h).

#include "core/quorix_core/core_error.h"

#include <tl/expected.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::quorix_core {

inline constexpr std::string_view kLaunchTarget = "app_lib::core::quorix_core::launch";
inline constexpr std::string_view kCoreCmdVariable = "QUORIX_CORE_CMD";
inline constexpr std::string_view kCoreExecutableRelative = "resources/bin/quorix-chat-app-core";
inline constexpr std::string_view kCloudflaredName = "cloudflared";

// The restart guard.
inline constexpr std::chrono::seconds kRestartWindow{300};
inline constexpr std::size_t kRestartLimit = 3;
inline constexpr std::chrono::seconds kRestartDelays[] = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                          std::chrono::seconds(15)};
inline constexpr std::chrono::milliseconds kReadinessPoll{100};
inline constexpr std::size_t kStartLogTailLines = 10;

// The Windows creation flags of the core (CREATE_NO_WINDOW | DETACHED_PROCESS). Here the core
// starts in a session of its own, without a controlling terminal, which is their counterpart.
inline constexpr std::uint32_t kWindowsCreationFlags = 0x08000008;

enum class TelemetrySwitch { Off, On };

struct CoreCommand {
  std::string program;
  std::vector<std::string> args;  // before the core's own arguments
  std::string resources_dir;      // <resource folder>/resources/bin
  std::optional<std::string> cloudflared_bin;
  friend bool operator==(CoreCommand const&, CoreCommand const&) = default;
};

// split_command_text: double quotes switch quoting on and off and are dropped; white space
// outside quotes separates; no escape character; "" gives an empty token; an open quote at the
// end still keeps its token.
[[nodiscard]] std::vector<std::string> split_command_text(std::string_view text);

// The installed core: <resource folder>/resources/bin/quorix-chat-app-core (no extension here;
// windows_core_executable keeps the Windows form with ".exe").
[[nodiscard]] std::filesystem::path default_core_executable(std::filesystem::path const& resource_folder);
[[nodiscard]] std::filesystem::path windows_core_executable(std::filesystem::path const& resource_folder);

// resolve_core_command. `override_text` is QUORIX_CORE_CMD (none when unset or not valid text);
// white space only counts as unset. `host_executable` is the running host's executable, whose
// folder may hold cloudflared.
[[nodiscard]] tl::expected<CoreCommand, CoreError> resolve_core_command(
    std::filesystem::path const& resource_folder, std::optional<std::string> const& override_text,
    std::optional<std::filesystem::path> const& host_executable);

// core_command_line: args, "daemon", "--data-folder" D, "--control-port" "0", "--resources-dir" R,
// ["--cloudflared-bin" C], "--telemetry" on|off.
[[nodiscard]] std::vector<std::string> core_command_line(CoreCommand const& command,
                                                         std::filesystem::path const& data_folder,
                                                         TelemetrySwitch telemetry);

// core_command_display: the program, a space, and the arguments joined by single spaces.
[[nodiscard]] std::string core_command_display(CoreCommand const& command, std::filesystem::path const& data_folder,
                                               TelemetrySwitch telemetry);

// core_start_log_tail: "\n" and the last 10 lines of core-start.log, or empty.
[[nodiscard]] std::string core_start_log_tail(std::filesystem::path const& data_folder);

// The Windows exit status text: "exit code: N", in lower-case hexadecimal with "0x" for codes of
// 0x80000000 and above.
[[nodiscard]] std::string windows_exit_status_text(std::uint32_t code);

// The exit status of a process here: the Windows form of its exit code, or "signal: N".
struct ProcessExit {
  std::optional<int> code;
  std::optional<int> signal;
};
[[nodiscard]] std::string exit_status_text(ProcessExit const& exit);

// The restart guard's instants (one per guarded start), with their own short lock.
class RestartHistory {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Drops instants 300 or more whole seconds old (a future one counts as age 0); with three or
  // more left refuses; otherwise records `now` and answers the delay to wait first.
  [[nodiscard]] tl::expected<std::chrono::seconds, CoreError> admit(TimePoint now);
  [[nodiscard]] std::vector<TimePoint> instants() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<TimePoint> m_instants;  // guarded by m_mutex
};

// A core process this host started. It is never killed or waited for on destruction: the core
// outlives the host.
class CoreProcess {
 public:
  // Starts `program` (searched on PATH when it has no "/") with `args`, standard input and
  // output on /dev/null, standard error to `stderr_file` (created or emptied) or /dev/null, in a
  // session of its own. The error is the system's error text.
  [[nodiscard]] static tl::expected<std::unique_ptr<CoreProcess>, std::string> start(
      std::string const& program, std::vector<std::string> const& args,
      std::optional<std::filesystem::path> const& stderr_file);

  [[nodiscard]] pid_t pid() const { return m_pid; }
  // Whether it has exited, without waiting; a failed query counts as still running.
  [[nodiscard]] std::optional<ProcessExit> try_wait();
  // Ends it at once (a failure is ignored).
  void terminate();

 private:
  explicit CoreProcess(pid_t pid) : m_pid(pid) {}
  pid_t m_pid;
  std::optional<ProcessExit> m_exit;
};

// The process-wide list of cores this host started that were running when last seen.
void add_launched_core(std::unique_ptr<CoreProcess> process);
// release_exited_cores: forgets (and reaps) the entries that have exited; answers how many.
std::size_t release_exited_cores();
[[nodiscard]] std::size_t launched_core_count();

}  // namespace qc::quorix_core
