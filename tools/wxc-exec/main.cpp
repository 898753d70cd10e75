// wxc-exec: the chat code sandbox helper, on bubblewrap.
//
//   wxc-exec --probe                 prints {"tier":"basecontainer","warnings":[]} when a
//                                    bubblewrap namespace test works, else an empty tier and the
//                                    cause in warnings
//   wxc-exec --config-base64 <text>  runs the configured /bin/sh -c <commandLine> in a new
//                                    sandbox; its output passes through, its exit code is ours.
//                                    A refusal or an abort is one {"error":{...}} line on stdout.
//
// The sandbox's processes are bounded: a pids cgroup when this program may make one, RLIMIT_NPROC
// for a normal user, and always a watchdog that ends the sandbox's PID namespace (by killing
// bubblewrap, whose namespace init dies with it) once it holds more than the bound.

#include "tools/wxc-exec/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qc::wxc::reply_line;

constexpr std::size_t kProcessBound = 256;
constexpr int kExitRefused = 2;
constexpr int kExitTimedOut = 124;
constexpr int kExitProcessLimit = 125;

std::optional<std::string> find_bwrap() {
  if (char const* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      std::size_t const colon = rest.find(':');
      std::string_view const dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string const candidate = std::string(dir) + "/bwrap";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (::access("/usr/bin/bwrap", X_OK) == 0) return std::string("/usr/bin/bwrap");
  return std::nullopt;
}

void print_line(std::string const& line) {
  std::fflush(stdout);
  std::string const text = "\n" + line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (m_fd >= 0) ::close(m_fd);
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  [[nodiscard]] int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }

 private:
  int m_fd;
};

std::string trim(std::string const& text) {
  std::size_t const start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// Runs argv with an empty environment and answers its exit code (-1 when it did not end by itself
// within 10 seconds) and what it wrote to standard error.
std::pair<int, std::string> run_capturing_stderr(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* no_environment[] = {nullptr};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
  pid_t const pid = ::fork();
  if (pid == 0) {
    int const null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), no_environment);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Fd const read_end(pipe_fds[0]);
  if (pid < 0) return {-1, std::strerror(errno)};
  std::string errors;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t const n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    errors.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
}

// The parent of a process, from /proc/<pid>/stat (the field after the name's closing parenthesis
// and the state).
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::size_t const close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

int probe() {
  nlohmann::json answer{{"tier", ""}, {"warnings", nlohmann::json::array()}};
  auto bwrap = find_bwrap();
  if (!bwrap) {
    answer["warnings"].push_back("bubblewrap (bwrap) is not installed");
  } else {
    qc::wxc::SandboxConfig config;
    config.command_line = "exit 0";
    config.cwd = "/";
    std::vector<std::string> argv{*bwrap};
    for (std::string& a : qc::wxc::bwrap_arguments(config)) argv.push_back(std::move(a));
    auto const [code, errors] = run_capturing_stderr(argv);
    if (code == 0) {
      answer["tier"] = "basecontainer";
    } else {
      std::string cause = trim(errors);
      if (cause.empty()) cause = "it ended without a message";
      answer["warnings"].push_back("bubblewrap could not create its namespaces: " + cause);
    }
  }
  std::cout << answer.dump() << "\n";
  return 0;
}

// A pids cgroup of our own below the one we run in, when the system lets us make one.
class PidsCgroup {
 public:
  static std::optional<PidsCgroup> create() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::vector<fs::path> candidates;
    while (std::getline(in, line)) {
      // "<id>:<controllers>:<path>"
      std::size_t const a = line.find(':');
      std::size_t const b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string const controllers = line.substr(a + 1, b - a - 1);
      std::string const path = line.substr(b + 1);
      if (controllers == "pids") candidates.push_back(fs::path("/sys/fs/cgroup/pids") / path.substr(1));
      if (controllers.empty()) {
        candidates.push_back(fs::path("/sys/fs/cgroup") / path.substr(1));
        candidates.push_back(fs::path("/sys/fs/cgroup/unified") / path.substr(1));
      }
    }
    for (fs::path const& parent : candidates) {
      sweep_left_over(parent);
      fs::path const dir = parent / ("quorix-sandbox-" + std::to_string(::getpid()));
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      PidsCgroup group(parent, dir);
      if (group.write("pids.max", std::to_string(kProcessBound))) {
        group.m_procs = Fd(::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        if (group.m_procs) return group;
      }
      ::rmdir(dir.c_str());
      group.m_dir.clear();
    }
    return std::nullopt;
  }
  PidsCgroup(PidsCgroup&& other) noexcept
      : m_parent(std::move(other.m_parent)), m_dir(std::move(other.m_dir)), m_procs(std::move(other.m_procs)) {
    other.m_dir.clear();
  }
  PidsCgroup(PidsCgroup const&) = delete;
  ~PidsCgroup() { remove(); }

  // The group's cgroup.procs, open for writing: a process that writes "0" to it joins the group
  // (one move, made by the child before it becomes bubblewrap).
  [[nodiscard]] int procs_fd() const { return m_procs.get(); }
  // Whether a fork failed at the bound.
  [[nodiscard]] bool hit_bound() const {
    std::ifstream in(m_dir / "pids.events");
    std::string key;
    std::uint64_t count = 0;
    while (in >> key >> count)
      if (key == "max" && count > 0) return true;
    return false;
  }
  void kill_all() const {
    for (int round = 0; round < 100; ++round) {
      std::ifstream in(m_dir / "cgroup.procs");
      pid_t pid = 0;
      bool any = false;
      while (in >> pid) {
        any = true;
        ::kill(pid, SIGKILL);
      }
      if (!any) return;
      ::usleep(2000);
    }
  }
  void remove() {
    if (m_dir.empty()) return;
    kill_all();
    for (int i = 0; i < 500 && ::rmdir(m_dir.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(2000);
    m_dir.clear();
  }

 private:
  // A helper that was killed (a cancelled run) leaves its group behind, empty: its name holds
  // the pid of a helper that no longer runs.
  static void sweep_left_over(fs::path const& parent) {
    DIR* d = ::opendir(parent.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      std::string_view const name(e->d_name);
      if (!name.starts_with("quorix-sandbox-")) continue;
      long const pid = std::strtol(e->d_name + 15, nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        ::rmdir((parent / std::string(name)).c_str());
    }
    ::closedir(d);
  }
  PidsCgroup(fs::path parent, fs::path dir) : m_parent(std::move(parent)), m_dir(std::move(dir)) {}
  [[nodiscard]] bool write(char const* file, std::string const& value) const {
    std::ofstream out(m_dir / file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  fs::path m_parent;
  fs::path m_dir;
  Fd m_procs;
};

// The processes below `root` (itself included), from /proc.
std::size_t count_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long const pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    if (auto stat = parent_of(static_cast<pid_t>(pid))) children[*stat].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::size_t count = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t const p = todo.back();
    todo.pop_back();
    ++count;
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return count;
}

// Room for the bound above what the user already runs (root is not limited by RLIMIT_NPROC).
void limit_user_processes() {
  if (::getuid() == 0) return;
  std::size_t mine = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    struct stat st {};
    std::string const dir = std::string("/proc/") + e->d_name;
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid()) ++mine;
  }
  ::closedir(proc);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return;
  rlim_t const wanted = static_cast<rlim_t>(mine + kProcessBound);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NPROC, &limit);
}

int run(std::string const& base64) {
  auto config = qc::wxc::read_config(base64);
  if (!config) {
    print_line(reply_line(config.error().code, config.error().message));
    return kExitRefused;
  }
  auto bwrap = find_bwrap();
  if (!bwrap) {
    print_line(reply_line("BackendUnavailable", "bubblewrap (bwrap) is not installed"));
    return kExitRefused;
  }
  std::vector<std::string> args{*bwrap};
  for (std::string& a : qc::wxc::bwrap_arguments(*config)) args.push_back(std::move(a));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* no_environment[] = {nullptr};

  std::optional<PidsCgroup> cgroup = PidsCgroup::create();
  limit_user_processes();
  std::fflush(stdout);
  // bubblewrap stays in our process group: whoever ends our group ends the sandbox too.
  int const procs = cgroup ? cgroup->procs_fd() : -1;
  pid_t const pid = ::fork();
  if (pid == 0) {
    if (procs >= 0 && ::write(procs, "0", 1) != 1) ::_exit(126);
    int const null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), no_environment);
    ::_exit(127);
  }
  if (pid < 0) {
    print_line(reply_line("BackendUnavailable", std::string("Could not start bubblewrap: ") + std::strerror(errno)));
    return kExitRefused;
  }
  Fd const pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config->timeout_ms);
  enum class End { Exited, TimedOut, Bounded } end = End::Exited;
  std::optional<int> status;
  while (true) {
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      (void)::poll(&p, 1, 10);
    }
    int raw = 0;
    pid_t const done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      status = raw;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (!pidfd) ::usleep(1000);
    if (std::chrono::steady_clock::now() >= deadline) {
      end = End::TimedOut;
      break;
    }
    if (cgroup ? cgroup->hit_bound() : count_tree(pid) > kProcessBound + 2) {
      end = End::Bounded;
      break;
    }
  }
  if (!status) {
    // Ending bubblewrap ends the namespace's init (it dies with its parent), and with it every
    // process of the sandbox's PID namespace.
    ::kill(pid, SIGKILL);
    if (cgroup) cgroup->kill_all();
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
  }
  if (cgroup) cgroup->remove();
  if (end == End::TimedOut) {
    print_line(reply_line("Timeout",
                          "The command ran longer than " + std::to_string(config->timeout_ms) + " ms and was ended"));
    return kExitTimedOut;
  }
  if (end == End::Bounded) {
    print_line(reply_line(
        "ProcessLimit", "The command started more than " + std::to_string(kProcessBound) + " processes and was ended"));
    return kExitProcessLimit;
  }
  if (!status) return 1;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  return 128 + (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> const args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--probe") return probe();
  if (args.size() == 2 && args[0] == "--config-base64") return run(args[1]);
  print_line(reply_line("MalformedRequest", "usage: wxc-exec --probe | --config-base64 <text>"));
  return kExitRefused;
}
