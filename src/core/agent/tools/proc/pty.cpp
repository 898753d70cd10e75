/*
 * Opens a pseudo-terminal, starts a program on its far end and reaps that program. open_pty gives
 * the master end and the other end's name; start_in_pty needs that master still open, since the
 * name leads to the same terminal. The PtyChild made from the new pid then has the duty of reaping
 * it. Both waits go through wait_pid, which stores the exit in m_exit; from then on the pid is
 * left alone.
 */
#include "core/agent/tools/proc/pty.h"

#include "utils/os_error.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qc::agent::tools {

namespace {

std::string errno_text(int error) { return utils::os_error(error).message; }

// The spawn's attributes and file actions, destroyed on every path.
struct SpawnPlan {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnPlan() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(SpawnPlan const&) = delete;
  SpawnPlan& operator=(SpawnPlan const&) = delete;
};

}  // namespace

tl::expected<OpenedPty, std::string> open_pty(std::uint16_t rows, std::uint16_t cols) {
  // O_NOCTTY keeps the terminal from becoming this program's own controlling terminal; O_CLOEXEC
  // keeps the master out of programs that are executed later.
  utils::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return tl::make_unexpected(errno_text(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return tl::make_unexpected(errno_text(errno));
  char name[128];
  // ptsname_r returns the error number itself, so rc is reported and not errno.
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return tl::make_unexpected(errno_text(rc));
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  // Set before any child exists, so the program finds the right size at its first query.
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return tl::make_unexpected(errno_text(errno));
  return OpenedPty{std::move(master), std::string(name)};
}

tl::expected<std::unique_ptr<PtyChild>, std::string> start_in_pty(OpenedPty const& pty, std::string const& program,
                                                                  std::vector<std::string> const& arguments,
                                                                  std::filesystem::path const& cwd) {
  utils::ignore_sigpipe();
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // argv points into the strings of words, so words must stay unchanged until the spawn has
  // returned.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // posix_spawn runs only async-signal-safe steps between its fork and the exec, in this
  // order: a new session, the signal mask and dispositions reset, then the file actions. The
  // terminal is opened after setsid() and without O_NOCTTY, so it becomes the session's
  // controlling terminal.
  SpawnPlan plan;
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&plan.attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  // The system does not let the action of SIGKILL or SIGSTOP be changed, so both leave the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&plan.attr, &defaults);
  posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // A braced list is evaluated left to right, which fixes the child's order: change directory,
  // open the terminal as 0, copy it to 1 and 2, close everything from 3 up.
  for (int rc :
       {posix_spawn_file_actions_addchdir_np(&plan.actions, cwd.c_str()),
        posix_spawn_file_actions_addopen(&plan.actions, 0, pty.slave_name.c_str(), O_RDWR, 0),
        posix_spawn_file_actions_adddup2(&plan.actions, 0, 1), posix_spawn_file_actions_adddup2(&plan.actions, 0, 2),
        posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3)}) {
    if (rc != 0) return tl::make_unexpected(errno_text(rc));
  }
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), &plan.actions, &plan.attr, argv.data(), environ); rc != 0)
    return tl::make_unexpected(errno_text(rc));
  return std::make_unique<PtyChild>(pid);
}

PtyChild::~PtyChild() {
  // An owner that never waited: nothing of the child may outlive it, not even a zombie.
  if (!m_exit) {
    (void)kill();
    (void)wait();
  }
}

tl::expected<void, std::string> PtyChild::kill() {
  if (m_exit) return {};
  // POSIX_SPAWN_SETSID made the child a group leader, so its pid is also the group's id. ESRCH
  // means that no such group is left, which counts as success.
  if (::killpg(m_pid, SIGKILL) != 0 && errno != ESRCH) return tl::make_unexpected(errno_text(errno));
  return {};
}

tl::expected<std::optional<ExitInfo>, std::string> PtyChild::wait_pid(int options) {
  // Once reaped, the pid may belong to another process, so waitpid must not see it again.
  if (m_exit) return m_exit;
  int status = 0;
  pid_t rc = 0;
  do {
    rc = ::waitpid(m_pid, &status, options);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return tl::make_unexpected(errno_text(errno));
  // Possible only with WNOHANG: the child is still running.
  if (rc == 0) return std::optional<ExitInfo>();
  utils::ExitStatus exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  m_exit = exit_info_from_status(exit);
  return m_exit;
}

tl::expected<std::optional<ExitInfo>, std::string> PtyChild::try_wait() { return wait_pid(WNOHANG); }

tl::expected<ExitInfo, std::string> PtyChild::wait() {
  auto exit = wait_pid(0);
  if (!exit) return tl::make_unexpected(std::move(exit).error());
  // With options 0 waitpid blocks until the child has ended, so a result without an error always
  // holds an exit.
  return **exit;
}

}  // namespace qc::agent::tools
