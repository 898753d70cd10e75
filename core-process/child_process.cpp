/*
 * Starts a program with fork and exec, waits for its end, stops its process group and reads the
 * tail of its log. A start returns only after exec has succeeded or failed, and a returned pid
 * must later be reaped through wait_child. Stopping sends signals and polls, but does not reap: it
 * relies on another thread to do the wait and report through the callback.
 */
#include "core-process/child_process.h"

#include "utils/file.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

namespace qc::core_process {

tl::expected<pid_t, std::string> spawn_child(SpawnSpec const& spec) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls are allowed in a threaded program.
  std::vector<std::string> argv_storage;
  // The program's path is also the child's argv[0]. Pointers are taken only once the storage is
  // complete, because a growing vector may move its strings.
  argv_storage.push_back(spec.program.string());
  argv_storage.insert(argv_storage.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile. The
  // dup2 copies in the child lack the flag and so survive exec.
  int const null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return tl::make_unexpected(fmt::format("/dev/null: {}", std::strerror(errno)));
  int const log_fd = ::open(spec.output_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    // errno is saved first because close may change it.
    int const err = errno;
    ::close(null_fd);
    return tl::make_unexpected(fmt::format("{}: {}", spec.output_log.string(), std::strerror(err)));
  }
  // A pipe tells the parent whether exec succeeded: it closes on exec, or carries errno.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int const err = errno;
    ::close(null_fd);
    ::close(log_fd);
    return tl::make_unexpected(fmt::format("pipe: {}", std::strerror(err)));
  }
  pid_t const parent = ::getpid();
  pid_t const pid = ::fork();
  if (pid < 0) {
    int const err = errno;
    ::close(null_fd);
    ::close(log_fd);
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return tl::make_unexpected(fmt::format("fork: {}", std::strerror(err)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // that call, the parent id has already changed and the child quits by itself.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals pass through exec. The daemon blocks SIGTERM and ignores
    // SIGPIPE, so without this reset the child would not react to the SIGTERM of terminate_group.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    int const keep = status_pipe[1];
    // Close everything else the core holds (listening sockets, the lock guard) except the
    // status pipe, which closes by itself on exec.
    for (int fd = 3; fd < keep; ++fd) ::close(fd);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
    ::execv(argv[0], argv.data());
    // Reached only when exec failed. _exit skips the exit handlers and buffers copied from the
    // parent.
    int const err = errno;
    [[maybe_unused]] auto n = ::write(keep, &err, sizeof err);
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(log_fd);
  ::close(status_pipe[1]);
  // The parent closed its own write end above; otherwise read would never see the end of the pipe.
  // Zero bytes mean exec worked, a whole int is the child's errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // No pid is returned on this path, so the failed child is reaped here.
    int st = 0;
    ::waitpid(pid, &st, 0);
    return tl::make_unexpected(fmt::format("{}: {}", spec.program.string(), std::strerror(child_errno)));
  }
  return pid;
}

std::string wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "exit code: unknown";
  }
  if (WIFEXITED(status)) return fmt::format("exit code: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return "exit code: unknown";
}

void terminate_group(pid_t pid, std::chrono::milliseconds grace, std::function<bool()> const& exited) {
  // kill with 0 would signal the caller's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  auto const deadline = std::chrono::steady_clock::now() + grace;
  while (!exited() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!exited()) ::kill(-pid, SIGKILL);
}

std::string file_tail(std::filesystem::path const& path, std::size_t max_lines) {
  auto text = utils::read_file(path);
  if (!text) return {};
  std::vector<std::string_view> lines;
  std::string_view v = *text;
  while (!v.empty()) {
    auto const nl = v.find('\n');
    std::string_view line = v.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    v.remove_prefix(nl + 1);
  }
  // With 5 lines and a limit of 3 this is 2. The comparison keeps the unsigned subtraction from
  // wrapping.
  std::size_t const first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace qc::core_process
