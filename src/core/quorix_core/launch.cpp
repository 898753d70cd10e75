/*
 * Starts a core process for a data folder and attaches to whichever core the lock file then
 * reports as live and ready, which need not be the process just spawned. launch_core drives the
 * sequence: restart guard, command resolution, reaping of earlier exits, spawn, then polling of
 * the lock until one deadline. The lock record is the only readiness signal, and its control
 * address is what the attach step receives. Handles of processes still running when launch_core
 * returns move into a mutex-guarded list shared across the process, so that a later launch can
 * reap them.
 */
#include "core/quorix_core/launch.h"

#include "core/quorix_core/supervisor.h"
#include "utils/expected.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>

// Handed to posix_spawnp so that the child inherits the host's environment.
extern char** environ;

namespace qc::quorix_core {

namespace {

std::string path_text(std::filesystem::path const& p) { return utils::to_utf8_lossy(p.native()); }

// Uses the overload that does not throw: a path that cannot be examined counts as no file.
bool regular_file_exists(std::filesystem::path const& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Keeps the handles of started processes after launch_core returns, because an exited child stays
// a zombie until its parent waits for it.
struct LaunchedCores {
  std::mutex mutex;
  std::deque<std::unique_ptr<CoreProcess>> entries;  // guarded by mutex
};

LaunchedCores& launched_cores() {
  // Never destroyed: entries may still be checked while the program ends.
  static auto* cores = new LaunchedCores();
  return *cores;
}

// Decodes a waitpid status into either a code or a signal. With neither set, exit_status_text
// reports the exit as unknown.
ProcessExit exit_of(int status) {
  ProcessExit e;
  if (WIFEXITED(status))
    e.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    e.signal = WTERMSIG(status);
  return e;
}

}  // namespace

// Splits on whitespace outside double quotes. Quotes are dropped and may open inside a word, so
// a"b c"d gives the one token ab cd. Backslash has no special meaning, and an unclosed quote runs
// to the end of the text.
std::vector<std::string> split_command_text(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  // Tracks whether a token has started, separately from its text, so that "" yields an empty
  // argument while a run of spaces yields nothing.
  bool begun = false;
  bool quoted = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t const start = pos;
    char32_t const c = utils::decode_utf8(text, pos);
    if (c == U'"') {
      quoted = !quoted;
      begun = true;
      continue;
    }
    if (!quoted && utils::is_unicode_whitespace(c)) {
      if (begun) tokens.push_back(std::move(current));
      current.clear();
      begun = false;
      continue;
    }
    // Copies the original bytes of the character, from start to the position decode_utf8 advanced
    // to, rather than encoding it again.
    current.append(text.substr(start, pos - start));
    begun = true;
  }
  if (begun) tokens.push_back(std::move(current));
  return tokens;
}

// The constant has to stay a relative path: joining an absolute one with operator/ would discard
// resource_folder.
std::filesystem::path default_core_executable(std::filesystem::path const& resource_folder) {
  return resource_folder / std::string(kCoreExecutableRelative);
}

std::filesystem::path windows_core_executable(std::filesystem::path const& resource_folder) {
  auto p = default_core_executable(resource_folder);
  p.replace_extension("exe");
  return p;
}

// An override made of whitespace counts as absent. A real override is not checked for existence
// here, so a wrong program shows up as a spawn error, whereas a missing default executable is
// reported at once as not installed.
tl::expected<CoreCommand, CoreError> resolve_core_command(std::filesystem::path const& resource_folder,
                                                          std::optional<std::string> const& override_text,
                                                          std::optional<std::filesystem::path> const& host_executable) {
  CoreCommand command;
  std::string_view const trimmed = override_text ? utils::trim_whitespace(*override_text) : std::string_view();
  if (!trimmed.empty()) {
    auto tokens = split_command_text(trimmed);
    command.program = std::move(tokens.front());
    command.args.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
  } else {
    auto const path = default_core_executable(resource_folder);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      return tl::make_unexpected(core_error(
          codes::kNotInstalled, "This build has no Quorix Chat core to start.",
          fmt::format("expected {}; build the core-process targets (quorix-chat-app-core) or set {} to a command "
                      "that starts a core",
                      path_text(path), kCoreCmdVariable)));
    command.program = path_text(path);
  }
  command.resources_dir = path_text(resource_folder / "resources" / "bin");
  // A bare program name has no parent folder to search, so the option is then left out.
  if (host_executable && host_executable->has_parent_path()) {
    auto const candidate = host_executable->parent_path() / std::string(kCloudflaredName);
    if (regular_file_exists(candidate)) command.cloudflared_bin = path_text(candidate);
  }
  return command;
}

// Arguments from the override come first, so an override can name a wrapper with its own arguments
// ahead of the daemon subcommand.
std::vector<std::string> core_command_line(CoreCommand const& command, std::filesystem::path const& data_folder,
                                           TelemetrySwitch telemetry) {
  std::vector<std::string> args = command.args;
  args.emplace_back("daemon");
  args.emplace_back("--data-folder");
  args.push_back(path_text(data_folder));
  args.emplace_back("--control-port");
  // The port in use is later read from the lock record, where is_lock_ready rejects 0.
  args.emplace_back("0");
  args.emplace_back("--resources-dir");
  args.push_back(command.resources_dir);
  if (command.cloudflared_bin) {
    args.emplace_back("--cloudflared-bin");
    args.push_back(*command.cloudflared_bin);
  }
  args.emplace_back("--telemetry");
  args.emplace_back(telemetry == TelemetrySwitch::On ? "on" : "off");
  return args;
}

// For the log only. Arguments are joined by spaces without quoting, so a path containing a space
// reads as two; the process itself gets the separate strings of core_command_line.
std::string core_command_display(CoreCommand const& command, std::filesystem::path const& data_folder,
                                 TelemetrySwitch telemetry) {
  std::string out = command.program;
  for (auto const& a : core_command_line(command, data_folder, telemetry)) {
    out += ' ';
    out += a;
  }
  return out;
}

// Puts a line break before each line so that the result can be appended directly to an error
// detail: a log of "a\r\nb\n" gives "\na\nb". An unreadable, empty or non-UTF-8 log gives an empty
// string, leaving the detail as it was.
std::string core_start_log_tail(std::filesystem::path const& data_folder) {
  auto bytes = utils::read_file(join_core_folder(data_folder) / kStartLogFileName);
  if (!bytes || !utils::is_valid_utf8(*bytes)) return {};
  std::vector<std::string_view> lines;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    std::size_t const nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The last line had no line break. When the text does end in one, rest becomes empty and the
    // loop stops without adding a blank line.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty()) return {};
  std::size_t const first = lines.size() > kStartLogTailLines ? lines.size() - kStartLogTailLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += '\n';
    out += lines[i];
  }
  return out;
}

// Codes with the top bit set are shown in hexadecimal, the usual form for Windows status values:
// 3221225477 becomes 0xc0000005, while 3 stays 3.
std::string windows_exit_status_text(std::uint32_t code) {
  if (code >= 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::string exit_status_text(ProcessExit const& exit) {
  if (exit.code) return windows_exit_status_text(static_cast<std::uint32_t>(*exit.code));
  if (exit.signal) return fmt::format("signal: {}", *exit.signal);
  return "exit code: unknown";
}

// Drops restarts that have left the window, then either refuses or records this one and returns
// the wait before it. A refused call is not recorded, so refusals do not prolong the block; it
// lifts once enough old entries expire.
tl::expected<std::chrono::seconds, CoreError> RestartHistory::admit(TimePoint now) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_instants, [now](TimePoint t) {
    // An instant later than now counts as age zero and is kept, so a clock that steps back does
    // not empty the history.
    auto const age = t > now ? std::chrono::seconds(0) : std::chrono::duration_cast<std::chrono::seconds>(now - t);
    return age >= kRestartWindow;
  });
  if (m_instants.size() >= kRestartLimit)
    return tl::make_unexpected(core_error(
        codes::kStartFailed, "The Quorix Chat core keeps stopping; it will not be started again automatically.",
        fmt::format("{} restarts within {} minutes", kRestartLimit, kRestartWindow.count() / 60)));
  // The index is the number of restarts still in the window, read before this one is added: with
  // two remembered, the third delay applies. It stays below kRestartLimit, so the table needs at
  // least that many entries.
  auto const delay = kRestartDelays[m_instants.size()];
  m_instants.push_back(now);
  return delay;
}

std::vector<RestartHistory::TimePoint> RestartHistory::instants() const {
  std::lock_guard lock(m_mutex);
  return m_instants;
}

// Returns once the child is spawned, without waiting for it to be ready. On failure the text
// describes the error number from posix_spawnp.
tl::expected<std::unique_ptr<CoreProcess>, std::string> CoreProcess::start(
    std::string const& program, std::vector<std::string> const& args,
    std::optional<std::filesystem::path> const& stderr_file) {
  // Standard error goes to the start log when it can be made, else nowhere, without a report.
  int err_fd = -1;
  // Truncation limits the log to the latest start, which is what core_start_log_tail then reports.
  // Close-on-exec keeps this descriptor out of the child; the copy made by dup2 onto 2 does
  // survive.
  if (stderr_file) err_fd = ::open(stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A blocked signal mask and ignored signals would otherwise carry over into the core. The new
  // session makes the child's pid its process group id as well, which terminate relies on when it
  // signals -m_pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from program and args, which outlive the call, and the array must end in a
  // null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Searches PATH when the program has no slash. The error comes back as the return value, not
  // through errno.
  int const rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err_fd >= 0) ::close(err_fd);
  if (rc != 0) return tl::make_unexpected(utils::os_error_text(rc));
  return std::unique_ptr<CoreProcess>(new CoreProcess(pid));
}

// Never blocks. The result is cached because a child can be reaped only once; after that the pid
// may belong to another process.
std::optional<ProcessExit> CoreProcess::try_wait() {
  if (m_exit) return m_exit;
  int status = 0;
  pid_t const r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) m_exit = exit_of(status);
  return m_exit;
}

void CoreProcess::terminate() {
  // The core leads a session and process group of its own, and its model servers live in it:
  // they go with it. Not yet reaped, the group's id cannot have been reused.
  if (!m_exit) (void)::kill(-m_pid, SIGKILL);
}

// Takes ownership, whether the process is running, killed but not yet reaped, or already gone.
void add_launched_core(std::unique_ptr<CoreProcess> process) {
  auto& cores = launched_cores();
  std::lock_guard lock(cores.mutex);
  cores.entries.push_back(std::move(process));
}

// Holding the mutex throughout is cheap because try_wait does not block. A successful try_wait
// also reaps the child, so its entry can go.
std::size_t release_exited_cores() {
  auto& cores = launched_cores();
  std::lock_guard lock(cores.mutex);
  std::size_t const before = cores.entries.size();
  std::erase_if(cores.entries, [](std::unique_ptr<CoreProcess>& p) { return p->try_wait().has_value(); });
  return before - cores.entries.size();
}

std::size_t launched_core_count() {
  auto& cores = launched_cores();
  std::lock_guard lock(cores.mutex);
  return cores.entries.size();
}

// --- launch_core ------------------------------------------------------------------------------

namespace {

// Sleeps on the machine's steady clock; false when `stop` came first.
bool poll_sleep(Duration d, std::stop_token const& stop) { return utils::real_clock().sleep_for(d, stop); }

}  // namespace

// Returns an error when the guard refuses, the command cannot be resolved, the spawn fails, the
// deadline passes or a stop is requested; otherwise the outcome is that of attach_core_client.
tl::expected<AttachmentRef, CoreError> launch_core(CoreSupervisor& sup, std::stop_token stop) {
  auto const& config = sup.config;

  // 1. The restart guard, armed by the first successful attach of this run.
  if (sup.attached_once.load()) {
    // The attempt is recorded before the wait, so it counts against the limit even if a stop
    // interrupts the sleep or the start fails.
    ASSIGN_OR_RETURN(auto delay, sup.restart_history.admit(config.clock->now()));
    QC_LOG_INFO(kSupervisorTarget, "[quorix-core] waiting {}s before restarting", delay.count());
    if (!config.clock->sleep_for(delay, stop)) return tl::make_unexpected(stopping_error());
  }

  // 2. The command, resolved afresh.
  ASSIGN_OR_RETURN(auto command,
                   resolve_core_command(config.resource_folder, sup.core_cmd_override(), sup.host_executable()));

  // 3.
  if (std::size_t const released = release_exited_cores(); released > 0)
    QC_LOG_INFO(kLaunchTarget, "[quorix-core] released {} exited core process(es)", released);

  // 4-5.
  TelemetrySwitch const telemetry = config.telemetry_switch ? config.telemetry_switch() : TelemetrySwitch::Off;
  QC_LOG_INFO(kLaunchTarget, "[quorix-core] starting: {}",
              core_command_display(command, config.data_folder, telemetry));

  // 6. Standard error into core-start.log when the core folder can be made.
  std::optional<std::filesystem::path> stderr_file;
  {
    std::error_code ec;
    auto const folder = join_core_folder(config.data_folder);
    std::filesystem::create_directories(folder, ec);
    if (!ec) stderr_file = folder / kStartLogFileName;
  }

  // 7.
  auto started =
      CoreProcess::start(command.program, core_command_line(command, config.data_folder, telemetry), stderr_file);
  if (!started)
    return tl::make_unexpected(core_error(codes::kStartFailed, "Could not start the Quorix Chat core.",
                                          fmt::format("{}: {}", command.program, started.error())));
  std::unique_ptr<CoreProcess> process = std::move(*started);
  // One deadline covers both polling phases, so an early exit of the process does not restart the
  // wait.
  auto const deadline = std::chrono::steady_clock::now() + config.ready_timeout;
  auto const ready_seconds = std::chrono::duration_cast<std::chrono::seconds>(config.ready_timeout).count();

  std::optional<LockRecord> ready;
  std::optional<ProcessExit> exited;
  // 8. Running phase: any live, ready core for the data folder will do.
  while (!ready) {
    auto table = sup.refreshed_process_table();
    auto outcome = inspect_instance_lock(config.data_folder, *table);
    if (auto const* r = live_record(outcome); r && is_lock_ready(*r)) {
      // Copied because r points into outcome, which ends with this pass of the loop.
      ready = *r;
      add_launched_core(std::move(process));
      break;
    }
    // Checked after the lock, so a process that exits once a ready core exists still leads to an
    // attach. An exit alone is not yet a failure; it moves on to the next phase.
    if ((exited = process->try_wait())) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      process->terminate();
      // The killed process still has to be reaped, so its handle is kept for a later
      // release_exited_cores.
      add_launched_core(std::move(process));
      return tl::make_unexpected(core_error(
          codes::kStartFailed, "The Quorix Chat core did not become ready in time.",
          fmt::format("waited {}s for {}{}", ready_seconds, path_text(instance_lock_path(config.data_folder)),
                      core_start_log_tail(config.data_folder))));
    }
    if (!poll_sleep(kReadinessPoll, stop)) {
      // A stop ends the waiting but not the core, which is left running with its handle kept.
      add_launched_core(std::move(process));
      return tl::make_unexpected(stopping_error());
    }
  }
  // 9. Exited phase: the process may have left a detached core behind.
  while (!ready) {
    auto table = sup.refreshed_process_table();
    auto outcome = inspect_instance_lock(config.data_folder, *table);
    if (auto const* r = live_record(outcome); r && is_lock_ready(*r)) {
      ready = *r;
      break;
    }
    // Here exited always holds a value, since the first loop ends without a ready record only
    // through an exit. The lock is read before the deadline is tested, so it gets one look even
    // when the time has already run out.
    if (std::chrono::steady_clock::now() >= deadline)
      return tl::make_unexpected(
          core_error(codes::kStartFailed, "The Quorix Chat core exited before it was ready.",
                     fmt::format("{} exited with {}{}", command.program, exit_status_text(*exited),
                                 core_start_log_tail(config.data_folder))));
    if (!poll_sleep(kReadinessPoll, stop)) return tl::make_unexpected(stopping_error());
  }
  // 10.
  return attach_core_client(sup, control_base_url(*ready), stop);
}

}  // namespace qc::quorix_core
