/*
 * Starts child processes with posix_spawn(), waits for, signals and reaps them, and reads facts
 * about running processes from /proc. spawn_process() turns the options into a program path,
 * argument and environment arrays and a list of file actions, and answers a Child; the capturing
 * and detached variants build on it. A Child keeps waiting apart from reaping: wait_exited() only
 * observes the end, while reap() collects the status into m_status, after which nothing is
 * signalled. The /proc readers answer an empty optional when a file cannot be read or parsed.
 */
#include "utils/process.h"

#include "utils/file.h"
#include "utils/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace qc::utils {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// fd must not be the descriptor already held, since the old one is closed before the new one is
// stored.
void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

void ignore_sigpipe() {
  // Once only, so that a SIGPIPE action the program installs after the first call is not
  // overwritten by a later spawn.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

namespace {

// The last resort, when neither the options nor the inherited environment give the child a PATH.
constexpr char const* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Decodes a waitpid() status word: exit code 3 gives code 3 and no signal, death by SIGKILL gives
// signal 9 and no code.
ExitStatus exit_status_from(int status) {
  ExitStatus out;
  if (WIFEXITED(status))
    out.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  return out;
}

// The regular-file test is needed because X_OK also succeeds for a folder that may be searched.
// stat() follows links, so a link to a program counts.
bool is_executable_file(fs::path const& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> env_value(std::vector<std::pair<std::string, std::string>> const& env,
                                     std::string_view name) {
  // No early return: the last pair of a name wins, as in build_environment().
  std::optional<std::string> found;
  for (auto const& [k, v] : env)
    if (k == name) found = v;
  return found;
}

// The program file to execute: a name with "/" as it stands (relative to the child's working
// folder), any other name searched on PATH. Empty PATH entries are skipped rather than read
// as the working folder.
tl::expected<std::string, OsError> resolve_program(SpawnOptions const& options) {
  std::string const& name = options.argv.front();
  if (name.empty()) return tl::make_unexpected(os_error(ENOENT));
  // Not checked here; a missing or unusable file comes back as the error of posix_spawn().
  if (name.find('/') != std::string::npos) return name;

  std::string path_list;
  // The child's own PATH comes first, then this program's unless clear_env or env_remove keeps it
  // from the child, then the default. A PATH set to empty text still counts as set: no folder is
  // searched and the answer is ENOENT.
  if (auto v = env_value(options.env, "PATH")) {
    path_list = *v;
  } else if (char const* own = std::getenv("PATH");
             own != nullptr && !options.clear_env &&
             std::find(options.env_remove.begin(), options.env_remove.end(), "PATH") == options.env_remove.end()) {
    path_list = own;
  } else {
    path_list = kDefaultPath;
  }
  int last_error = ENOENT;
  std::size_t pos = 0;
  // Moving pos one past each separator also ends the loop: "/bin:/usr/bin" has 13 characters, the
  // passes cover 0 to 4 and 5 to 13, and pos is then 14.
  while (pos <= path_list.size()) {
    std::size_t end = path_list.find(':', pos);
    if (end == std::string::npos) end = path_list.size();
    std::string_view const dir = std::string_view(path_list).substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    // A relative entry is resolved against this program's working folder now, because the child
    // changes to options.cwd before the program is executed.
    if (candidate.is_relative()) {
      std::error_code ec;
      candidate = fs::absolute(candidate, ec);
      if (ec) continue;
    }
    if (is_executable_file(candidate)) return candidate.native();
    // Remembers that the name exists but cannot be run, so that the caller gets EACCES rather than
    // ENOENT. The search goes on, and a usable file in a later folder still wins.
    if (::access(candidate.c_str(), F_OK) == 0) last_error = EACCES;
  }
  return tl::make_unexpected(os_error(last_error));
}

// Inherited entries come first, without the removed and replaced names, then the pairs of
// options.env. env_remove affects only the inherited part: a name in both lists is set.
std::vector<std::string> build_environment(SpawnOptions const& options) {
  std::vector<std::string> out;
  // Without a "=" find() gives npos, and the whole entry is the name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto overridden = [&](std::string_view name) {
    if (std::find(options.env_remove.begin(), options.env_remove.end(), name) != options.env_remove.end()) return true;
    return std::any_of(options.env.begin(), options.env.end(), [&](auto const& kv) { return kv.first == name; });
  };
  if (!options.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view const entry(*e);
      if (!overridden(name_of(entry))) out.emplace_back(entry);
    }
  }
  // Later pairs win: keep only the last pair of each name, in the order given.
  for (std::size_t i = 0; i < options.env.size(); ++i) {
    // For example (A,1), (B,2), (A,3) gives B=2 and A=3: the first A finds a later pair and is
    // dropped.
    auto const& [k, v] = options.env[i];
    bool const later = std::any_of(options.env.begin() + static_cast<std::ptrdiff_t>(i) + 1, options.env.end(),
                                   [&](auto const& kv) { return kv.first == k; });
    if (!later) out.push_back(k + "=" + v);
  }
  return out;
}

// The result points into words and ends with the null that posix_spawn() expects. words must stay
// alive and unchanged while the pointers are in use.
std::vector<char*> pointer_array(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Ties the two C objects to a scope, so that each early return in spawn_process() releases them.
// Copying is barred because two owners would destroy the same objects.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(SpawnActions const&) = delete;
  SpawnActions& operator=(SpawnActions const&) = delete;
};

// Sets up one standard stream of the child. For a pipe, `ours` receives this program's end.
int plan_stream(SpawnActions& sa, Stdio mode, int child_fd, UniqueFd& ours, UniqueFd& theirs) {
  // The answer is 0 or an error number, as from the posix_spawn functions, not -1 with errno.
  switch (mode) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(&sa.actions, child_fd, "/dev/null", child_fd == 0 ? O_RDONLY : O_WRONLY,
                                              0);
    case Stdio::Pipe: {
      int fds[2];
      // Close-on-exec is set as the pipe is created. Otherwise a child started by another thread
      // at that moment could inherit an end and hold back end-of-file.
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      // fds[0] reads, fds[1] writes; the child reads its stdin and writes its outputs.
      UniqueFd read_end(fds[0]);
      UniqueFd write_end(fds[1]);
      if (child_fd == 0) {
        theirs = std::move(read_end);
        ours = std::move(write_end);
      } else {
        theirs = std::move(write_end);
        ours = std::move(read_end);
      }
      // Only recorded here and carried out during posix_spawn(), so theirs must stay open until
      // then. The copy made by dup2 survives the exec, the original descriptor does not.
      return posix_spawn_file_actions_adddup2(&sa.actions, theirs.get(), child_fd);
    }
  }
  return EINVAL;
}

// Polls again after an interrupting signal. The time left is worked out afresh from the fixed
// deadline, so repeated signals cannot prolong the wait.
int poll_retrying(pollfd* fds, nfds_t n, std::optional<steady_clock::time_point> deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline) {
      auto const left = std::chrono::duration_cast<milliseconds>(*deadline - steady_clock::now());
      // A deadline already passed gives a negative count, which poll() would take as no limit; 0
      // makes it look once. The upper bound keeps the cast in range.
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    int const rc = ::poll(fds, n, timeout_ms);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

// --- Child -------------------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pgid(std::exchange(other.m_pgid, 0)),
      m_pidfd(std::move(other.m_pidfd)),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

// The source ends up like a default Child, with pid -1 and no status. Pipe ends held here before
// are closed, but the process held before is neither killed nor reaped.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    m_pid = std::exchange(other.m_pid, -1);
    m_pgid = std::exchange(other.m_pgid, 0);
    m_pidfd = std::move(other.m_pidfd);
    m_stdin = std::move(other.m_stdin);
    m_stdout = std::move(other.m_stdout);
    m_stderr = std::move(other.m_stderr);
    m_status = std::exchange(other.m_status, std::nullopt);
  }
  return *this;
}

Child::~Child() = default;

// Answers true once the child has ended and false when the time-out passes first; no time-out
// means no limit. It never reaps, so the pid and group id stay reserved and kill_tree() can still
// signal the group.
tl::expected<bool, OsError> Child::wait_exited(std::optional<milliseconds> timeout) {
  if (m_status) return true;
  std::optional<steady_clock::time_point> deadline;
  if (timeout) deadline = steady_clock::now() + *timeout;
  // A pidfd becomes readable when its process ends, which allows a wait with a time-out and no
  // sleeping loop.
  if (m_pidfd) {
    pollfd p{m_pidfd.get(), POLLIN, 0};
    int const rc = poll_retrying(&p, 1, deadline);
    if (rc < 0) return tl::make_unexpected(last_os_error());
    return rc > 0;
  }
  // Without a pidfd: look without reaping (WNOWAIT keeps the pid reserved), with short sleeps.
  milliseconds step{1};
  while (true) {
    siginfo_t info{};
    // Without a deadline waitid() itself blocks; with one it returns at once and the sleeps below
    // do the waiting.
    int const flags = WEXITED | WNOWAIT | (deadline ? WNOHANG : 0);
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(last_os_error());
    }
    // With WNOHANG the call also succeeds while the child runs; si_pid is then 0.
    if (info.si_pid != 0) return true;
    if (!deadline) continue;
    auto const now = steady_clock::now();
    if (now >= *deadline) return false;
    // The sleeps grow 1, 2, 4, 8, 16, 32 and then 50 ms, so a quick end is noticed early, and each
    // is cut to the time left.
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, *deadline - now));
    step = std::min(step * 2, milliseconds{50});
  }
}

// Blocks if the child still runs. Success frees the pid for reuse, so the status is stored at
// once: the other methods look at m_status before they use m_pid.
tl::expected<ExitStatus, OsError> Child::reap() {
  if (m_status) return *m_status;
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::make_unexpected(last_os_error());
  }
  m_status = exit_status_from(status);
  m_pidfd.reset();
  return *m_status;
}

tl::expected<ExitStatus, OsError> Child::wait() {
  auto exited = wait_exited(std::nullopt);
  if (!exited) return tl::make_unexpected(exited.error());
  return reap();
}

// A time-out is a success with an empty optional and leaves the child as it was. When reap() is
// reached the child has ended, so it does not block.
tl::expected<std::optional<ExitStatus>, OsError> Child::wait_for(milliseconds timeout) {
  auto exited = wait_exited(timeout);
  if (!exited) return tl::make_unexpected(exited.error());
  if (!*exited) return std::optional<ExitStatus>{};
  auto status = reap();
  if (!status) return tl::make_unexpected(status.error());
  return std::optional<ExitStatus>{*status};
}

// Zero puts the deadline at the present moment, which leaves one look without sleeping.
tl::expected<std::optional<ExitStatus>, OsError> Child::try_wait() { return wait_for(milliseconds{0}); }

tl::expected<void, OsError> Child::signal(int signo) {
  // A reaped pid may already name another process, and kill() takes 0 and negative numbers as
  // whole groups, so neither may get further.
  if (m_status || m_pid <= 0) return {};
  // Until it is reaped the child keeps its pid (and so the group id) reserved.
  int const rc = m_pgid > 0 ? ::killpg(m_pgid, signo) : ::kill(m_pid, signo);
  // ESRCH means the target is already gone, which is what a sender of a signal has to expect.
  if (rc != 0 && errno != ESRCH) return tl::make_unexpected(last_os_error());
  return {};
}

tl::expected<ExitStatus, OsError> Child::kill_tree(milliseconds grace) {
  if (m_status) return *m_status;
  if (auto sent = signal(SIGTERM); !sent) return tl::make_unexpected(sent.error());
  // Whether the child ended in time is not looked at: SIGKILL follows in both cases, since other
  // members of its group may still run. With a grace of 0 it comes right after SIGTERM.
  auto exited = wait_exited(grace);
  if (!exited) return tl::make_unexpected(exited.error());
  if (auto sent = signal(SIGKILL); !sent) return tl::make_unexpected(sent.error());
  return reap();
}

// All preparation comes before posix_spawn(), so a failure there leaves no process behind, and the
// local objects release the descriptors and spawn structures.
tl::expected<Child, OsError> spawn_process(SpawnOptions const& options) {
  if (options.argv.empty()) return tl::make_unexpected(os_error(EINVAL));
  ignore_sigpipe();

  auto program = resolve_program(options);
  if (!program) return tl::make_unexpected(program.error());

  // Copied because posix_spawn() takes char* and options is const. argv[0] stays as the caller
  // wrote it; the resolved path is passed separately.
  std::vector<std::string> argv_words = options.argv;
  std::vector<std::string> env_words = build_environment(options);
  std::vector<char*> argv_ptrs = pointer_array(argv_words);
  std::vector<char*> env_ptrs = pointer_array(env_words);

  SpawnActions sa;
  Child child;
  UniqueFd child_in, child_out, child_err;  // the child's ends, closed here after the spawn
  // The child carries out the file actions in the order they are added. The streams must precede
  // the closing of descriptors from 3 up, because the dup2 actions still need the pipe ends.
  if (int rc = plan_stream(sa, options.stdin_mode, 0, child.m_stdin, child_in); rc != 0)
    return tl::make_unexpected(os_error(rc));
  if (int rc = plan_stream(sa, options.stdout_mode, 1, child.m_stdout, child_out); rc != 0)
    return tl::make_unexpected(os_error(rc));
  if (int rc = plan_stream(sa, options.stderr_mode, 2, child.m_stderr, child_err); rc != 0)
    return tl::make_unexpected(os_error(rc));
  if (options.cwd) {
    // The exec comes after this change of folder, so a program name with "/" is looked up from the
    // new one.
    if (int rc = posix_spawn_file_actions_addchdir_np(&sa.actions, options.cwd->c_str()); rc != 0)
      return tl::make_unexpected(os_error(rc));
  }
  // Descriptors this program opened without O_CLOEXEC stay out of the child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3); rc != 0)
    return tl::make_unexpected(os_error(rc));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t mask;
  // The child would otherwise inherit the signals blocked in the calling thread.
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  sigset_t defaults;
  // Ignored signals stay ignored across exec, so without this the child would keep the SIGPIPE
  // setting made above. SIGKILL and SIGSTOP are left out because their action cannot be changed.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  if (options.group == ProcessGroup::New) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // 0 makes the child's own pid its group id, which is why m_pgid can be set to pid below.
    posix_spawnattr_setpgroup(&sa.attr, 0);
  } else if (options.group == ProcessGroup::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  pid_t pid = -1;
  int const rc = ::posix_spawn(&pid, program->c_str(), &sa.actions, &sa.attr, argv_ptrs.data(), env_ptrs.data());
  // posix_spawn() returns the error number itself, so errno is not consulted.
  if (rc != 0) return tl::make_unexpected(os_error(rc));

  child.m_pid = pid;
  child.m_pgid = options.group == ProcessGroup::Inherit ? 0 : pid;
  // Through syscall(): glibc 2.36 declares pidfd_open() without C linkage for C++.
  int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A failure here is no error: m_pidfd stays empty and wait_exited() falls back to waitid().
  if (pidfd >= 0) child.m_pidfd.reset(pidfd);
  // Returning closes the child's pipe ends in this program. If its write ends stayed open, reading
  // the output would never reach end-of-file.
  return child;
}

// --- Detached children ---------------------------------------------------------------------

tl::expected<pid_t, OsError> spawn_detached(SpawnOptions const& options) {
  auto child = spawn_process(options);
  if (!child) return tl::make_unexpected(child.error());
  // Read before the move below, which leaves -1 in the source.
  pid_t const pid = child->pid();
  // The thread owns the Child and blocks until the process ends, so the caller needs no handle.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return pid;
}

tl::expected<void, OsError> start_detached(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Null;
  options.stderr_mode = Stdio::Null;
  // Without a controlling terminal the program does not get the Ctrl+C or hang-up of this
  // program's terminal.
  options.group = ProcessGroup::NewSession;
  auto pid = spawn_detached(options);
  if (!pid) return tl::make_unexpected(pid.error());
  return {};
}

// --- run_capture ---------------------------------------------------------------------------

tl::expected<CaptureResult, OsError> run_capture_with(SpawnOptions options, std::optional<milliseconds> timeout) {
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  auto spawned = spawn_process(options);
  if (!spawned) return tl::make_unexpected(spawned.error());
  Child child = std::move(*spawned);
  // Gives a child that reads a Pipe stdin end-of-file at once; in the other modes there is nothing
  // to close.
  child.stdin_pipe().reset();

  CaptureResult result;
  std::optional<steady_clock::time_point> deadline;
  if (timeout) deadline = steady_clock::now() + *timeout;

  // Both pipes are read in one loop. Reading one to its end first could hang, with the child
  // blocked on the other once that is full.
  UniqueFd* pipes[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  char buffer[65536];
  auto read_ready = [&](std::optional<steady_clock::time_point> until) -> tl::expected<bool, OsError> {
    // Reads whatever arrives until both pipes reach end-of-file (true) or `until` passes (false).
    while (pipes[0]->valid() || pipes[1]->valid()) {
      pollfd fds[2];
      nfds_t n = 0;
      // Maps a slot of fds back to its stream: once stdout is closed, stderr sits in slot 0 and
      // which[0] is 1.
      int which[2];
      for (int i = 0; i < 2; ++i) {
        if (pipes[i]->valid()) {
          fds[n] = pollfd{pipes[i]->get(), POLLIN, 0};
          which[n++] = i;
        }
      }
      int const rc = poll_retrying(fds, n, until);
      if (rc < 0) return tl::make_unexpected(last_os_error());
      if (rc == 0) return false;
      for (nfds_t k = 0; k < n; ++k) {
        // A hang-up without data must be read too: read() then gives 0 and the pipe is dropped,
        // where skipping it would make the loop spin.
        if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t const got = ::read(fds[k].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // End-of-file and a read error both end this stream only; what was gathered before is
        // kept.
        if (got <= 0) {
          pipes[which[k]]->reset();
        } else {
          sinks[which[k]]->append(buffer, static_cast<std::size_t>(got));
        }
      }
    }
    return true;
  };

  // Finished means end-of-file on both pipes, not the end of the child: a descendant that
  // inherited them keeps this going.
  auto finished = read_ready(deadline);
  if (!finished) {
    (void)child.kill_tree(milliseconds{0});
    return tl::make_unexpected(finished.error());
  }
  if (!*finished) {
    result.timed_out = true;
    auto status = child.kill_tree(milliseconds{2000});
    if (!status) return tl::make_unexpected(status.error());
    result.status = *status;
    // Take what is still buffered, without waiting for a holder of the pipes outside the tree.
    (void)read_ready(steady_clock::now());
    return result;
  }
  auto status = child.wait();
  if (!status) return tl::make_unexpected(status.error());
  result.status = *status;
  return result;
}

tl::expected<CaptureResult, OsError> run_capture(std::vector<std::string> argv, std::optional<milliseconds> timeout) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return run_capture_with(std::move(options), timeout);
}

// --- terminate_process_tree ----------------------------------------------------------------

tl::expected<void, OsError> terminate_process_tree(pid_t pid, milliseconds grace) {
  // Refused before any signal, since kill() would address a whole group.
  if (pid <= 0) return tl::make_unexpected(os_error(EINVAL));
  pid_t const pgid = ::getpgid(pid);
  if (pgid < 0) {
    if (errno == ESRCH) return {};
    return tl::make_unexpected(last_os_error());
  }
  // Never the group this program belongs to.
  bool const group = pgid == pid && pgid != ::getpgrp();
  // Process 500 in group 500 is signalled as a group, process 501 in group 500 alone.
  auto send = [&](int signo) -> tl::expected<void, OsError> {
    int const rc = group ? ::killpg(pgid, signo) : ::kill(pid, signo);
    if (rc != 0 && errno != ESRCH) return tl::make_unexpected(last_os_error());
    return {};
  };
  if (auto sent = send(SIGTERM); !sent) return sent;
  auto const deadline = steady_clock::now() + grace;
  milliseconds step{1};
  // waitpid() works only for own children, so the state is polled. Only pid itself is watched, not
  // the rest of its group.
  while (process_is_running(pid)) {
    auto const now = steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, milliseconds{50});
  }
  // Sent even if pid has ended, for group members that survived SIGTERM.
  return send(SIGKILL);
}

// --- /proc -----------------------------------------------------------------------------------

namespace {

fs::path proc_path(pid_t pid, char const* leaf) { return fs::path("/proc") / std::to_string(pid) / leaf; }

// The whole text must be the number: "12x", empty text, a leading space and a value too large for
// T all fail. After a failure out may still have changed, as "12x" stores 12.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto const [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // "<pid> (<comm>) <state> <ppid> <pgrp> <session> ..."; the name may hold ") ", so it ends
  // at the last ')'.
  std::size_t const open = text.find('(');
  // In "7 (a) b) S 1" the name is "a) b" and the fields start at "S".
  std::size_t const close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::size_t pos = close + 1;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    if (end > pos) fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  // fields[i] is field i + 3 of the line, so the start time, field 22, is fields[19] and 20
  // entries are needed to reach it.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  st.state = fields[0][0];
  if (!parse_number(fields[1], st.ppid) || !parse_number(fields[2], st.pgrp) || !parse_number(fields[3], st.session) ||
      !parse_number(fields[19], st.start_ticks))
    return std::nullopt;
  return st;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_file(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  auto st = read_proc_stat(pid);
  if (!st) return std::nullopt;
  return st->start_ticks;
}

std::optional<std::int64_t> boot_time_seconds() {
  auto text = read_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t const end = rest.find('\n');
    // On a last line without a newline end is npos, and substr() takes all that is left.
    std::string_view const line = rest.substr(0, end);
    if (line.substr(0, 6) == "btime ") {
      std::int64_t value = 0;
      if (parse_number(trim_whitespace(line.substr(6)), value)) return value;
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Asked once and kept. The fallback also makes sure that callers never divide by zero.
long clock_ticks_per_second() {
  static long const ticks = [] {
    long const v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return ticks;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid) {
  auto ticks = process_start_ticks(pid);
  auto boot = boot_time_seconds();
  if (!ticks || !boot) return std::nullopt;
  long const hz = clock_ticks_per_second();
  // Whole seconds and the remainder are converted apart, because multiplying the full tick count
  // by 1'000'000'000 could overflow after a long uptime. At 100 ticks per second, 12345 ticks give
  // 123 s plus 450'000'000 ns.
  auto const since_boot = std::chrono::seconds(*ticks / static_cast<std::uint64_t>(hz)) +
                          std::chrono::nanoseconds((*ticks % static_cast<std::uint64_t>(hz)) * 1'000'000'000ULL /
                                                   static_cast<std::uint64_t>(hz));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(*boot) + since_boot));
}

std::optional<std::int64_t> process_start_time_seconds(pid_t pid) {
  auto ticks = process_start_ticks(pid);
  auto boot = boot_time_seconds();
  if (!ticks || !boot) return std::nullopt;
  // The division drops the part of a second: 12345 ticks at 100 per second add 123.
  return *boot + static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(clock_ticks_per_second()));
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 checks without sending anything. EPERM shows that the process exists but may not be
  // signalled.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Also false when the stat cannot be read, so it is not the opposite of process_is_running(): both
// are false for a pid that does not exist.
bool process_is_zombie(pid_t pid) {
  auto st = read_proc_stat(pid);
  return st && (st->state == 'Z' || st->state == 'X');
}

bool process_is_running(pid_t pid) {
  if (!process_exists(pid)) return false;
  auto st = read_proc_stat(pid);
  // A process whose stat cannot be read (it ended just now) is not running.
  return st && st->state != 'Z' && st->state != 'X';
}

std::optional<fs::path> process_executable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  // The link text is used as it stands; Linux adds " (deleted)" when the file has been removed.
  fs::path target = fs::read_symlink(proc_path(pid, "exe"), ec);
  if (ec) return std::nullopt;
  return target;
}

std::optional<std::string> process_name(pid_t pid) {
  if (auto exe = process_executable(pid); exe && exe->has_filename()) return exe->filename().native();
  if (auto st = read_proc_stat(pid)) return st->comm;
  return std::nullopt;
}

std::optional<std::vector<std::string>> process_arguments(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_file(proc_path(pid, "cmdline"));
  if (!text) return std::nullopt;
  std::vector<std::string> words;
  std::string_view rest = *text;
  // Removes only the final terminator, which would otherwise yield an extra empty word. "ls\0-l\0"
  // gives "ls" and "-l", and arguments that are really empty are kept.
  if (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
  if (rest.empty()) return words;
  while (true) {
    std::size_t const end = rest.find('\0');
    words.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return words;
}

std::optional<std::vector<std::string>> get_process_command_line(std::uint32_t pid) {
  // A larger value would turn negative in the cast to pid_t.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  auto args = process_arguments(static_cast<pid_t>(pid));
  if (!args) return std::nullopt;
  // The arguments "/opt/my app" and "-v" come out as "/opt/my", "app" and "-v".
  std::string joined;
  for (std::size_t i = 0; i < args->size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += (*args)[i];
  }
  std::string const text = to_utf8_lossy(joined);
  std::vector<std::string> words;
  for (std::string_view w : split_whitespace(text)) words.emplace_back(w);
  // Covers a process without arguments as well as one whose arguments are all white space.
  if (words.empty()) return std::nullopt;
  return words;
}

std::optional<std::vector<std::string>> parse_command_line_listing(std::string_view output) {
  // The views below point into this string, so the words are copied before it goes away.
  std::string const text = to_utf8_lossy(output);
  std::string_view rest = text;
  constexpr std::string_view kKey = "CommandLine=";
  while (true) {
    std::size_t const end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kKey.size()) == kKey) {
      std::string_view const value = line.substr(kKey.size());
      // A blank value does not end the search: an empty "CommandLine=" followed by
      // "CommandLine=node a.js" gives "node" and "a.js".
      if (!trim_whitespace(value).empty()) {
        std::vector<std::string> words;
        for (std::string_view w : split_whitespace(value)) words.emplace_back(w);
        return words;
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool is_mcp_server_process(ProcessInfo const& process) {
  // ASCII lower-casing gives the same answers as full Unicode lower-casing here: no non-ASCII
  // character lower-cases to a letter of these markers.
  std::string const name = ascii_lower(process.name);
  std::string joined;
  for (std::size_t i = 0; i < process.cmd.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += process.cmd[i];
  }
  std::string const cmd = ascii_lower(joined);
  auto has = [](std::string const& text, std::string_view what) { return text.find(what) != std::string::npos; };
  bool const runtime = has(name, "node") || has(name, "npx") || has(name, "bun");
  bool const marker =
      has(cmd, "search-mcp-server") || (has(cmd, "velmo") && has(cmd, "mcp")) || has(cmd, "node") || has(cmd, "bun");
  // Both tests must hold: "python3" running "search-mcp-server" answers false, while "node"
  // running "node app.js" answers true.
  return runtime && marker;
}

}  // namespace qc::utils
