#pragma once

// Child processes and facts about running processes (Linux, /proc).
//
// Children are started from an argument vector, never from a shell string, by default in a
// process group of their own, so that the whole tree they start can be ended together.
//
// SIGPIPE: spawn_process() sets SIGPIPE to "ignore" for this program once, before the first
// child starts, so that writing to the pipe of a child that has gone away fails with EPIPE
// instead of killing the program (programs may call ignore_sigpipe() earlier themselves).
// Children start with the default SIGPIPE action and an empty signal mask.

#include "utils/os_error.h"

#include <tl/expected.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::utils {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(UniqueFd const&) = delete;
  UniqueFd& operator=(UniqueFd const&) = delete;

  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] bool valid() const { return m_fd >= 0; }
  explicit operator bool() const { return valid(); }
  [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

// Sets SIGPIPE to "ignore" for the whole program (idempotent).
void ignore_sigpipe();

enum class Stdio {
  Inherit,  // the child shares this program's stream
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child holds
};

enum class ProcessGroup {
  New,         // setpgid(0, 0): a group of its own, in this program's session
  NewSession,  // setsid(): a session and group of its own, without a controlling terminal
  Inherit,     // stays in this program's group
};

struct SpawnOptions {
  // argv[0] is the program. A name without "/" is looked up on PATH (the child's PATH when the
  // options set one, else this program's; empty entries are skipped, never read as the working
  // folder); a name with "/" is used as it stands, relative to the child's working folder.
  std::vector<std::string> argv;
  // Environment: this program's environment (or none when clear_env), minus env_remove, plus
  // env (name, value) pairs, later pairs winning.
  bool clear_env = false;
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env;
  // Working folder of the child; this program's when absent.
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  ProcessGroup group = ProcessGroup::New;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  [[nodiscard]] bool success() const { return code == 0; }
  friend bool operator==(ExitStatus const&, ExitStatus const&) = default;
};

inline constexpr std::chrono::milliseconds kDefaultKillGrace{5000};

// A started child process. One owner waits for it; the methods are not thread-safe.
// Destroying a Child closes its pipe ends but neither kills nor reaps the process: call wait()
// or kill_tree() first unless the process is meant to outlive the object (it then stays a
// zombie after it ends, until this program ends).
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return m_pid; }
  // The process group the child leads, or 0 when it stayed in this program's group.
  [[nodiscard]] pid_t process_group() const { return m_pgid; }

  // This program's ends of the pipes (invalid for streams that are not Stdio::Pipe). Take them
  // with std::move or release(); closing the stdin end gives the child end-of-file.
  UniqueFd& stdin_pipe() { return m_stdin; }
  UniqueFd& stdout_pipe() { return m_stdout; }
  UniqueFd& stderr_pipe() { return m_stderr; }

  // Waits until the child ends and reaps it. After the first success every call answers the
  // same status.
  [[nodiscard]] tl::expected<ExitStatus, OsError> wait();
  // Waits at most `timeout`; nothing when the child still runs then.
  [[nodiscard]] tl::expected<std::optional<ExitStatus>, OsError> wait_for(std::chrono::milliseconds timeout);
  // Does not wait.
  [[nodiscard]] tl::expected<std::optional<ExitStatus>, OsError> try_wait();

  // Sends a signal to the child's process group when it leads one, else to the child alone.
  // Does nothing once the child has been reaped.
  [[nodiscard]] tl::expected<void, OsError> signal(int signo);

  // Ends the child and everything in its process group: SIGTERM to the group, up to `grace`
  // for the child to end, then SIGKILL to the group (which also catches members that ignored
  // SIGTERM or outlived the child), then reaps the child. The SIGKILL is sent while the child
  // is not yet reaped, so the group id cannot have been reused. Answers the child's status.
  // A child that stayed in this program's group (ProcessGroup::Inherit) is signalled alone;
  // once the child has been reaped nothing is signalled any more.
  [[nodiscard]] tl::expected<ExitStatus, OsError> kill_tree(std::chrono::milliseconds grace = kDefaultKillGrace);

 private:
  friend tl::expected<Child, OsError> spawn_process(SpawnOptions const& options);
  Child() = default;
  tl::expected<bool, OsError> wait_exited(std::optional<std::chrono::milliseconds> timeout);
  tl::expected<ExitStatus, OsError> reap();

  pid_t m_pid = -1;
  pid_t m_pgid = 0;
  UniqueFd m_pidfd;  // pidfd of the child, when the kernel offers one
  UniqueFd m_stdin;
  UniqueFd m_stdout;
  UniqueFd m_stderr;
  std::optional<ExitStatus> m_status;
};

// Starts a child. A program that cannot be found or executed is an error here (ENOENT, EACCES),
// not a child that exits with 127.
[[nodiscard]] tl::expected<Child, OsError> spawn_process(SpawnOptions const& options);

// Starts a child that this program does not wait for and answers its pid. A thread of its own
// reaps it when it ends, so that no zombie stays behind.
[[nodiscard]] tl::expected<pid_t, OsError> spawn_detached(SpawnOptions const& options);

// Starts argv in a session of its own with all three streams on /dev/null, reaped as by
// spawn_detached(): for programs that outlive the request, such as a link handler or a file
// manager.
[[nodiscard]] tl::expected<void, OsError> start_detached(std::vector<std::string> argv);

// Output of a finished child.
struct CaptureResult {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;  // the time-out passed and the child's tree was killed
};

// Runs argv with stdin on /dev/null and captures stdout and stderr in full. With a time-out,
// a child still running when it passes is ended with kill_tree (grace 2 s) and the answer has
// timed_out set, with the output read until then.
[[nodiscard]] tl::expected<CaptureResult, OsError> run_capture(
    std::vector<std::string> argv, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// The same with full options; stdout and stderr are always captured, stdin is as given
// (a Pipe stdin is closed at once).
[[nodiscard]] tl::expected<CaptureResult, OsError> run_capture_with(
    SpawnOptions options, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Ends a process that is not necessarily this program's child: SIGTERM to its process group
// when it leads one (else to the process alone), up to `grace` until it is gone or a zombie,
// then SIGKILL to the same target. A process that does not exist is no error.
[[nodiscard]] tl::expected<void, OsError> terminate_process_tree(pid_t pid,
                                                                 std::chrono::milliseconds grace = kDefaultKillGrace);

// --- Facts from /proc ---------------------------------------------------------------------

// Fields of /proc/<pid>/stat that the program uses.
struct ProcStat {
  std::string comm;  // the kernel's short name (at most 15 bytes), without the parentheses
  char state = '?';  // R, S, D, Z, T, t, X, I, ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::uint64_t start_ticks = 0;  // field 22: clock ticks after boot when the process started
};

// Parses the text of a /proc/<pid>/stat file (the name may hold spaces and parentheses).
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view text);
[[nodiscard]] std::optional<ProcStat> read_proc_stat(pid_t pid);

// Field 22 of /proc/<pid>/stat.
[[nodiscard]] std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// Boot time, seconds since the Unix epoch ("btime" of /proc/stat). The kernel derives it from
// the current clock, so it can move by a second after a clock adjustment: compare start ticks,
// not derived times, when a process's identity matters.
[[nodiscard]] std::optional<std::int64_t> boot_time_seconds();
// Clock ticks per second (sysconf(_SC_CLK_TCK)).
[[nodiscard]] long clock_ticks_per_second();
// Absolute start time: btime plus start ticks, at tick precision.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid);
// The same in whole seconds since the Unix epoch.
[[nodiscard]] std::optional<std::int64_t> process_start_time_seconds(pid_t pid);

// True while the pid names a process, zombies included (a process of another user counts).
[[nodiscard]] bool process_exists(pid_t pid);
// True when the process has ended but was not reaped yet (state Z or X).
[[nodiscard]] bool process_is_zombie(pid_t pid);
// Exists and is not a zombie.
[[nodiscard]] bool process_is_running(pid_t pid);

// The executable (/proc/<pid>/exe); nothing when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> process_executable(pid_t pid);
// The file name of the executable, else the kernel's short name; nothing when neither can be
// read.
[[nodiscard]] std::optional<std::string> process_name(pid_t pid);
// The argument words exactly as the process holds them (/proc/<pid>/cmdline, NUL-separated);
// nothing when unreadable. Kernel threads have none (an empty list).
[[nodiscard]] std::optional<std::vector<std::string>> process_arguments(pid_t pid);

// --- The MCP-server probe ------------------------------------------------------------------

// One running process as the MCP client describes it.
struct ProcessInfo {
  std::string name;              // image name, for example "node"
  std::vector<std::string> cmd;  // command-line words (the name alone when unreadable)
  std::uint32_t pid = 0;
};

// The command line of a process as white-space separated words: the arguments of
// /proc/<pid>/cmdline joined with a space and split again at runs of Unicode white space, so
// an argument holding a space falls apart into several words and quotes mean nothing.
// Nothing when the process is gone, its command line cannot be read, or it is empty.
[[nodiscard]] std::optional<std::vector<std::string>> get_process_command_line(std::uint32_t pid);

// Parses the listing "CommandLine=<text>" lines of a process query (lines end at "\n", a "\r"
// before it is dropped; invalid UTF-8 becomes U+FFFD): the first line that starts with
// "CommandLine=" and whose rest is not blank, split at runs of Unicode white space. Nothing
// when there is no such line.
[[nodiscard]] std::optional<std::vector<std::string>> parse_command_line_listing(std::string_view output);

// True when the name (lower-cased) contains "node", "npx" or "bun", and the command-line words
// joined with one space (lower-cased) contain "search-mcp-server", or both "velmo" and "mcp",
// or "node", or "bun". Plain substring tests.
[[nodiscard]] bool is_mcp_server_process(ProcessInfo const& process);

}  // namespace qc::utils
