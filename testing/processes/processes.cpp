/*
 * Finds this user's processes tied to a folder by reading /proc, and ends them. The search matches
 * each candidate's arguments and working folder against the folder's spellings; the ending step
 * takes that list once, then signals and polls those same pids. A process may end between two
 * steps, so an unreadable /proc file gives an empty result, which counts as not running.
 */
#include "testing/processes/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace qc::testing {

namespace fs = std::filesystem;

namespace {

// A file of /proc, or "" when it cannot be read. (Not through a stream: reading the file of a
// process that ends meanwhile fails with ESRCH, which a file stream reports by throwing.)
std::string read_file(fs::path const& p) {
  int const fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t const n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The kernel ends each argument with a NUL: "sleep\0600\0" gives end 5, then start 6 and end 9;
// start 10 equals the size, so no empty argument is added at the end.
std::vector<std::string> command_line(int pid) {
  std::string const raw = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> argv;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// A process counts as gone once it is a zombie: its parent (or init) only has to reap it.
bool running(int pid) {
  // The name in parentheses may itself hold ')', so the state letter is taken after the last one:
  // in "7 (a) b) S 1" that is the S.
  std::string const stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto const close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool below(std::string const& text, std::string const& root) {
  // An argument may be the path itself or carry it after a prefix ("--data-folder=<path>").
  auto const at = text.find(root);
  if (at == std::string::npos) return false;
  // With root /tmp/a, "/tmp/a" and "/tmp/a/x" match, but "/tmp/a-b" does not, as '-' follows the
  // root.
  auto const end = at + root.size();
  return end == text.size() || text[end] == '/';
}

}  // namespace

std::vector<int> processes_below(fs::path const& folder) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  if (ec) canonical = folder;
  // The kernel reports a working folder with symbolic links resolved, while arguments keep the
  // spelling they were given, so both forms are searched for.
  std::vector<std::string> roots{folder.lexically_normal().string()};
  if (canonical.string() != roots.front()) roots.push_back(canonical.string());
  // below() wants the end or a '/' right after the root, so "/tmp/a/" would miss "/tmp/a/x".
  for (auto& r : roots)
    while (r.size() > 1 && r.back() == '/') r.pop_back();

  std::vector<int> found;
  uid_t const me = ::getuid();
  for (auto const& entry : fs::directory_iterator("/proc", ec)) {
    std::string const name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int const pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    if (!running(pid)) continue;
    std::error_code cwd_ec;
    std::string const cwd = fs::read_symlink(entry.path() / "cwd", cwd_ec).string();
    bool hit = false;
    for (auto const& root : roots) {
      if (!cwd_ec && below(cwd, root)) hit = true;
      for (auto const& arg : command_line(pid))
        if (below(arg, root)) hit = true;
    }
    if (hit) found.push_back(pid);
  }
  return found;
}

std::vector<std::string> end_processes_below(fs::path const& folder, std::chrono::milliseconds grace) {
  std::vector<int> const pids = processes_below(folder);
  std::vector<std::string> lines;
  for (int pid : pids) {
    std::string line;
    // Read before the signal, since an ended process has no command line left to log.
    for (auto const& arg : command_line(pid)) line += (line.empty() ? "" : " ") + arg;
    lines.push_back(std::to_string(pid) + ": " + line);
    ::kill(pid, SIGTERM);
  }
  // A child of the caller that is not yet reaped counts as gone, so it does not hold up the wait.
  auto const all_gone = [&] {
    for (int pid : pids)
      if (running(pid)) return false;
    return true;
  };
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline) {
    while (!all_gone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  wait_until(std::chrono::steady_clock::now() + grace);
  for (int pid : pids)
    if (running(pid)) ::kill(pid, SIGKILL);
  wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  return lines;
}

}  // namespace qc::testing
