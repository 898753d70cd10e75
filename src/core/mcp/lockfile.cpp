/*
 * Keeps one JSON lock file per bridge port and uses it, with what /proc tells, to free a port that
 * an orphaned bridge still holds. The path runs from the lock file to its process, then to the
 * listener on the port, and a process is killed only if it looks like an MCP server and also
 * carries this program's port mark in its environment. Start-up cleaning removes locks of dead
 * processes, while a program on its way out can remove the ones with its own id. The only state is
 * on disk and in the system's process tables, so either can change between two steps.
 */
#include "core/mcp/lockfile.h"

#include "core/mcp/config.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/port.h"

#include <fmt/format.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace qc::mcp {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// Falls back to "unknown" on failure, an empty name or any byte outside ASCII. The last matters
// because the name goes into JSON, whose writer throws on text that is not valid UTF-8.
std::string hostname() {
  // Zero-filled and offered one byte short, so the text is terminated even if gethostname cuts a
  // long name.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  std::string h(buf);
  if (h.empty()) return "unknown";
  for (unsigned char c : h)
    if (c >= 0x80) return "unknown";
  return h;
}

std::vector<std::uint32_t> all_pids() {
  std::vector<std::uint32_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    unsigned long const v = std::strtoul(e->d_name, &end, 10);
    // Only names that are numbers to the end are processes: "self" stops at its first letter and
    // is skipped. A process may be gone by the time its id is used, so callers have to cope with
    // that.
    if (end && *end == '\0' && v > 0) out.push_back(static_cast<std::uint32_t>(v));
  }
  ::closedir(dir);
  return out;
}

// Socket inodes of listeners on `port` in one /proc/net table.
void listening_inodes(char const* table, std::uint16_t port, std::set<std::string>& inodes) {
  auto text = utils::read_file(table);
  if (!text) return;
  std::istringstream in(*text);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // Fields are separated by spaces; the pairs joined by a colon, such as both queue sizes, count
    // as one. The inode is therefore the tenth word.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is the hexadecimal part after the last colon: 0100007F:43ED gives 0x43ED, which is
    // 17389.
    unsigned long const p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (p == port) inodes.insert(inode);
  }
}

// After a kill the port frees once the killed process has exited, which a busy machine may
// delay: look again until it is free, for at most `limit`.
bool port_frees_within(std::uint16_t port, std::chrono::milliseconds limit) {
  auto const end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the time is checked, so even a limit of zero gets one attempt.
    if (utils::is_port_available(port)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Writes UTC with the shortest fraction of 3, 6 or 9 digits that loses nothing, and none for a
// whole second. 120000000 ns gives .120, 250000 ns gives .000250 and 1500 ns gives .000001500.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t const secs = static_cast<std::time_t>(ns / 1000000000);
  long const frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

tl::expected<fs::path, std::string> lock_file_path(LockContext const& ctx, std::uint16_t port) {
  if (!ctx.folder) return tl::make_unexpected(std::string("Failed to get app data dir"));
  return *ctx.folder / fmt::format("mcp_lock_{}.json", port);
}

// Returns nothing for a file that is missing, unreadable, not a JSON object or lacking a field of
// the right type and range, so callers treat a damaged lock like no lock. If a key occurs twice,
// the last one counts.
std::optional<McpLockFile> read_lock_file(LockContext const& ctx, std::uint16_t port) {
  auto path = lock_file_path(ctx, port);
  if (!path) return std::nullopt;
  auto text = utils::read_file(*path);
  if (!text) return std::nullopt;
  utils::JsonReadOptions options;
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  auto doc = utils::parse_json_sorted(*text, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  McpLockFile f;
  auto pid = utils::json_integer_field<std::uint32_t>(*doc, "pid");
  auto p = utils::json_integer_field<std::uint16_t>(*doc, "port");
  if (!pid || !p) return std::nullopt;
  for (auto key : {"server_name", "created_at", "hostname"})
    if (!doc->contains(key) || !(*doc)[key].is_string()) return std::nullopt;
  f.pid = *pid;
  f.port = *p;
  f.server_name = (*doc)["server_name"].get<std::string>();
  f.created_at = (*doc)["created_at"].get<std::string>();
  f.hostname = (*doc)["hostname"].get<std::string>();
  return f;
}

// Records this program as the owner of the port, creating the folder when needed and replacing a
// lock that is already there. It does not check who held the old one; that is the work of
// free_bridge_port.
tl::expected<void, std::string> create_lock_file(LockContext const& ctx, std::uint16_t port, std::string_view name) {
  auto path = lock_file_path(ctx, port);
  if (!path) return tl::make_unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return tl::make_unexpected(fmt::format("Failed to create lock file directory: {}", utils::os_error(ec).message));
  OJson doc = OJson::object();
  doc["pid"] = ctx.own_pid;
  doc["port"] = port;
  doc["server_name"] = std::string(name);
  doc["created_at"] = rfc3339_utc(std::chrono::system_clock::now());
  doc["hostname"] = hostname();
  if (auto w = utils::replace_file(*path, doc.dump(2)); !w)
    return tl::make_unexpected(fmt::format("Failed to write lock file: {}", w.error().message));
  QC_LOG_DEBUG(kLockfileTarget, "Created lock file for port {} at {}", port, path->string());
  return {};
}

tl::expected<void, std::string> delete_lock_file(LockContext const& ctx, std::uint16_t port) {
  auto path = lock_file_path(ctx, port);
  if (!path) return tl::make_unexpected(path.error());
  std::error_code ec;
  // Looks at the entry itself and not at a link's target, so a dangling link is still removed. A
  // missing file counts as success.
  if (!fs::exists(fs::symlink_status(*path, ec))) return {};
  // A false result without an error means that someone else removed the file in between, which is
  // just as good.
  if (!fs::remove(*path, ec) && ec)
    return tl::make_unexpected(fmt::format("Failed to delete lock file: {}", utils::os_error(ec).message));
  QC_LOG_DEBUG(kLockfileTarget, "Deleted lock file for port {}", port);
  return {};
}

// Answers true only if a lock was removed. False covers both no readable lock and an owner that is
// still alive; an error means that the deletion failed.
tl::expected<bool, std::string> cleanup_stale_lock(LockContext const& ctx, std::uint16_t port) {
  auto lock = read_lock_file(ctx, port);
  if (!lock) return false;
  QC_LOG_DEBUG(kLockfileTarget, "Found lock file for port {}: PID={}, server={}", port, lock->pid, lock->server_name);
  if (is_process_alive(lock->pid)) {
    QC_LOG_DEBUG(kLockfileTarget, "Process {} is still alive for port {}", lock->pid, port);
    return false;
  }
  QC_LOG_INFO(kLockfileTarget, "Lock file for port {} is stale (PID {} is dead), removing", port, lock->pid);
  if (auto d = delete_lock_file(ctx, port); !d) return tl::make_unexpected(d.error());
  return true;
}

bool is_process_alive(std::uint32_t pid) {
  // kill with process id 0 addresses the caller's own group and would succeed, so 0 would wrongly
  // pass for a living process.
  if (pid == 0) return false;
  // Only ESRCH means gone. A process of another user gives EPERM and does exist, so it goes on to
  // the second check.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return utils::process_is_running(static_cast<pid_t>(pid));
}

// The kernel's short name ends in a line break, which is trimmed. It is cut to 15 characters by
// Linux, so it serves for messages and as a fallback, not as a full program name.
std::optional<std::string> get_process_name(std::uint32_t pid) {
  auto text = utils::read_file(fmt::format("/proc/{}/comm", pid));
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

tl::expected<void, std::string> taskkill_process_tree(std::uint32_t pid) {
  // A kill on 0 would hit this program's own process group.
  if (pid == 0) return tl::make_unexpected(std::string("taskkill failed: no such process id 0"));
  // The descendants first, found through their parents before anything dies and is reparented.
  std::map<std::uint32_t, std::uint32_t> parent;
  for (std::uint32_t p : all_pids())
    if (auto st = utils::read_proc_stat(static_cast<pid_t>(p))) parent[p] = static_cast<std::uint32_t>(st->ppid);
  std::set<std::uint32_t> tree{pid};
  // Repeats until a pass adds nothing, because the map is sorted by id and a child can have a
  // lower id than its parent. With 20 under 10 and 15 under 20, starting at 10, the first pass
  // meets 15 too early and adds only 20; the second adds 15 and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (auto const& [child, par] : parent)
      if (tree.contains(par) && tree.insert(child).second) grew = true;
  }
  // Nothing left to kill is a success, since the caller only wants the process gone.
  if (!utils::process_exists(static_cast<pid_t>(pid))) {
    QC_LOG_DEBUG(kHelpersTarget, "taskkill: PID {} was already gone", pid);
    return {};
  }
  // The group, which also holds children that were already reparented.
  if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) (void)::kill(-static_cast<pid_t>(pid), SIGKILL);
  for (std::uint32_t p : tree) {
    // Only a failure on the requested process is reported. ESRCH is expected, as the group kill
    // may already have ended it, and a descendant that cannot be killed does not fail the call.
    if (::kill(static_cast<pid_t>(p), SIGKILL) != 0 && errno != ESRCH && p == pid)
      return tl::make_unexpected(fmt::format("taskkill failed: {}", utils::last_os_error().message));
  }
  return {};
}

std::optional<std::uint32_t> find_listener(std::uint16_t port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  // 0 marks a socket without an inode and can match no descriptor; dropping it allows the early
  // return before the costly walk through all processes.
  inodes.erase("0");
  if (inodes.empty()) return std::nullopt;
  for (std::uint32_t pid : all_pids()) {
    fs::path const fd_dir = fmt::format("/proc/{}/fd", pid);
    std::error_code ec;
    // A descriptor folder that cannot be opened sets ec and skips that process, so a listener of
    // another user may stay unfound.
    for (fs::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      std::string const target = fs::read_symlink(it->path(), lec).string();
      if (lec || !target.starts_with("socket:[")) continue;
      // The link reads socket:[12345]. Eight characters in front and one bracket behind are cut,
      // so 14 characters leave the 5 of the inode.
      if (inodes.contains(target.substr(8, target.size() - 9))) return pid;
    }
  }
  return std::nullopt;
}

// Tells whether a process was started as the bridge for this port: it must belong to this user and
// have the mark in its environment. Anything that cannot be read counts as no, which leaves the
// process alone.
bool carries_bridge_mark(std::uint32_t pid, std::uint16_t port) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  auto env = utils::read_file(fmt::format("/proc/{}/environ", pid));
  if (!env) return false;
  std::string const wanted = fmt::format("{}={}", kBridgePortMark, port);
  std::string_view rest = *env;
  while (!rest.empty()) {
    std::size_t const end = rest.find('\0');
    // Entries are separated by zero bytes and compared whole, so a mark for port 1738 does not
    // match 17389. The last entry may lack its zero byte; substr then takes the rest and the loop
    // ends.
    if (rest.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

namespace {

utils::ProcessInfo process_info(std::uint32_t pid, std::string name) {
  utils::ProcessInfo info;
  info.pid = pid;
  // Without a readable command line the name stands in as its only word. This has to come before
  // the move on the next line, which empties name.
  info.cmd = utils::get_process_command_line(pid).value_or(std::vector<std::string>{name});
  info.name = std::move(name);
  return info;
}

std::string joined(std::vector<std::string> const& words) {
  std::string out;
  for (auto const& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// Answers true when a dead owner's lock was dealt with or a marked bridge was killed and the port
// came free, and false when no listener is found. An error means that cleaning failed, the port
// stayed in use or another application holds it.
tl::expected<bool, std::string> free_bridge_port(LockContext const& ctx, std::uint16_t port) {
  // 1. The lock file.
  if (auto lock = read_lock_file(ctx, port)) {
    std::uint32_t const l = lock->pid;
    QC_LOG_DEBUG(kHelpersTarget, "Found lock file for port {}: PID={}", port, l);
    if (!is_process_alive(l)) {
      QC_LOG_INFO(kHelpersTarget, "Lock file stale, process {} is dead", l);
      if (auto c = cleanup_stale_lock(ctx, port); !c) return tl::make_unexpected(c.error());
      return true;
    }
    auto name = get_process_name(l);
    if (!name) {
      QC_LOG_DEBUG(kHelpersTarget, "Could not get process info for PID {}, cleaning up lock file", l);
      if (auto c = cleanup_stale_lock(ctx, port); !c) return tl::make_unexpected(c.error());
    } else {
      auto const info = process_info(l, *name);
      // Both conditions are needed: process ids are reused, so the id in an old lock may now
      // belong to something unrelated, even to an MCP server the user runs elsewhere.
      if (utils::is_mcp_server_process(info) && carries_bridge_mark(l, port)) {
        QC_LOG_INFO(kHelpersTarget, "Lock file PID {} verified as MCP process, attempting kill", l);
        if (auto k = taskkill_process_tree(l); !k) return tl::make_unexpected(k.error());
        if (auto d = delete_lock_file(ctx, port); !d) return tl::make_unexpected(d.error());
        // If the port is still taken, the process in the lock was not its only holder, so control
        // goes on to look for the actual listener.
        if (port_frees_within(port, ctx.settle)) {
          QC_LOG_INFO(kHelpersTarget, "Cleaned up orphaned process via lock file");
          return true;
        }
      } else {
        QC_LOG_WARN(kHelpersTarget,
                    "Lock file PID {} is alive but NOT an MCP process (name: {}, cmd: {}). Lock file is stale.", l,
                    info.name, joined(info.cmd));
        if (auto c = cleanup_stale_lock(ctx, port); !c) return tl::make_unexpected(c.error());
      }
    }
  }
  // 2. The listener on exactly this port.
  auto q = find_listener(port);
  if (!q) return false;
  // 3. What it is.
  std::string const name = get_process_name(*q).value_or("Unknown");
  auto const info = process_info(*q, name);
  QC_LOG_INFO(kHelpersTarget, "Found process on port {}: PID={}, name={}, cmd={}", port, *q, name, joined(info.cmd));
  // 4. Only a bridge this program started for the port.
  if (utils::is_mcp_server_process(info) && carries_bridge_mark(*q, port)) {
    QC_LOG_INFO(kHelpersTarget, "Killing orphaned MCP process: PID {}", *q);
    if (auto k = taskkill_process_tree(*q); !k) return tl::make_unexpected(k.error());
    if (port_frees_within(port, ctx.settle)) {
      QC_LOG_INFO(kHelpersTarget, "Cleaned up orphaned process on port {}", port);
      return true;
    }
    return tl::make_unexpected(fmt::format("Port {} still in use after killing process", port));
  }
  // 5. Anything else is left alone.
  QC_LOG_WARN(kHelpersTarget, "Port {} occupied by non-Velmo process '{}' (PID {})", port, name, *q);
  return tl::make_unexpected(fmt::format(
      "Port {} is in use by another application '{}' (PID {}). Please close that application or use a different port.",
      port, name, *q));
}

namespace {

// Ports of the lock files in the folder, by the name rule mcp_lock_<u16>.json.
std::vector<std::pair<std::uint16_t, fs::path>> lock_files(fs::path const& folder) {
  std::vector<std::pair<std::uint16_t, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string const n = it->path().filename().string();
    if (!n.starts_with("mcp_lock_") || !n.ends_with(".json")) continue;
    // 9 characters of prefix and 5 of suffix make 14: mcp_lock_17389.json has 19, which leaves the
    // 5 digits.
    std::string const digits = n.substr(9, n.size() - 14);
    // At most five digits keep stoul from throwing on a huge number; 70000 still passes here and
    // is dropped by the range check below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long const v = std::stoul(digits);
    if (v > 65535) continue;
    out.emplace_back(static_cast<std::uint16_t>(v), it->path());
  }
  return out;
}

}  // namespace

// Goes through every lock in the folder, whatever its port. A failure is logged and the next file
// is tried, so one bad lock does not block the rest.
void cleanup_stale_lock_files(LockContext const& ctx) {
  if (!ctx.folder) {
    QC_LOG_DEBUG("app_lib::core::setup", "Lock file cleanup error: {}", "Failed to get app data dir");
    return;
  }
  for (auto const& [port, path] : lock_files(*ctx.folder)) {
    (void)path;
    auto r = cleanup_stale_lock(ctx, port);
    if (!r)
      QC_LOG_WARN(kLockfileTarget, "Failed to cleanup lock for port {}: {}", port, r.error());
    else if (*r)
      QC_LOG_INFO(kLockfileTarget, "Cleaned up stale lock for port {}", port);
  }
}

tl::expected<void, std::string> remove_own_lock_files(LockContext const& ctx) {
  if (!ctx.folder) return tl::make_unexpected(std::string("Failed to get app data dir"));
  for (auto const& [port, path] : lock_files(*ctx.folder)) {
    auto lock = read_lock_file(ctx, port);
    // Locks of other running programs, and files that cannot be read as a lock, are left in place.
    if (!lock || lock->pid != ctx.own_pid) continue;
    std::error_code ec;
    fs::remove(path, ec);
    QC_LOG_DEBUG(kLockfileTarget, "Removed own lock file: {}", path.string());
  }
  return {};
}

}  // namespace qc::mcp
