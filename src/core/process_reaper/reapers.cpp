/*
 * Ends processes that an earlier run left behind: model servers through reap_orphan_backends and
 * terminal processes through reap_agent_terminals. Both read what the earlier run wrote in the
 * data folder, compare it with a process snapshot, and signal through ProcessTable with the
 * snapshot's own record. A process id alone is not enough to pick a target; a recorded start time
 * has to agree as well. The model server path also spares whatever a live core owns and stops
 * early while a core is loading a model.
 */
#include "core/process_reaper/reapers.h"

#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/path.h"
#include "utils/process.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

namespace qc::process_reaper {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> kModelServerNames = {"llama-server", "mlx-server", "sd-server",
                                                               "audiocpp_server"};

fs::path core_folder(fs::path const& data_folder) { return data_folder / "quorix-core"; }

// A file that is missing, unreadable or not valid JSON gives nullopt alike, so callers treat all
// three as having no information. Of duplicate keys the last one wins.
std::optional<Json> read_json(fs::path const& path) {
  auto text = utils::read_file(path);
  if (!text) return std::nullopt;
  utils::JsonReadOptions options;
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  auto doc = utils::parse_json_sorted(*text, options);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The map points into the snapshot, so the vector must outlive it and must not be changed
// meanwhile.
std::map<pid_t, ProcessRecord const*> by_pid(std::vector<ProcessRecord> const& snapshot) {
  std::map<pid_t, ProcessRecord const*> m;
  for (ProcessRecord const& p : snapshot) m.emplace(p.pid, &p);
  return m;
}

// An absent member and one that is not a fitting integer both give nullopt. A value above the
// range of pid_t turns negative in the cast and then matches no process, because snapshot ids are
// above 0.
std::optional<pid_t> json_pid(Json const& object, char const* key) {
  auto v = utils::json_optional_integer_field<std::uint32_t>(object, key);
  if (!v || !*v) return std::nullopt;
  return static_cast<pid_t>(**v);
}

// A line for the log and for standard error.
void announce(log::Level level, std::string const& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  log::write(kReaperTarget, level, line);
}

// Whether a claim in quorix-core/model-claims says the core is loading a model now.
bool core_is_loading(fs::path const& data_folder, std::map<pid_t, ProcessRecord const*> const& processes) {
  fs::path const claims = core_folder(data_folder) / "model-claims";
  DIR* dir = ::opendir(claims.c_str());
  if (dir == nullptr) return false;
  // The names are collected first so that the directory is closed before the claim files are read.
  std::vector<std::string> entries;
  while (struct dirent const* e = ::readdir(dir)) {
    std::string_view const n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  ::closedir(dir);
  for (std::string const& entry : entries) {
    auto claim = read_json(claims / entry / "claim.json");
    if (!claim || !claim->is_object()) continue;
    auto text = [&](char const* key) -> std::optional<std::string> {
      auto it = claim->find(key);
      if (it == claim->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // A missing member is an empty optional, which differs from the text, so an incomplete claim
    // is skipped.
    if (text("owner_kind") != "core" || text("state") != "loading") continue;
    auto pid = json_pid(*claim, "owner_pid");
    if (!pid) continue;
    auto owner = processes.find(*pid);
    if (owner == processes.end()) continue;
    auto started = text("owner_started_at");
    // The claim keeps the start time as decimal text, so "1700000000" matches start_secs
    // 1700000000 exactly. A claim without a start time is accepted on the process id alone; one
    // with a start time is dropped when the snapshot has none to compare.
    if (started && (!owner->second->start_secs || *started != std::to_string(*owner->second->start_secs))) continue;
    return true;
  }
  return false;
}

// The process ids that a live core keeps for its instance in processes.json.
std::set<pid_t> instance_processes(fs::path const& data_folder, std::string const& instance_id) {
  std::set<pid_t> pids;
  auto doc = read_json(core_folder(data_folder) / "processes.json");
  if (!doc || !doc->is_object()) return pids;
  auto list = doc->find("processes");
  if (list == doc->end() || !list->is_array()) return pids;
  for (Json const& element : *list) {
    if (!element.is_object()) continue;
    auto id = element.find("instance_id");
    if (id == element.end() || !id->is_string() || id->get<std::string>() != instance_id) continue;
    if (auto pid = json_pid(element, "pid")) pids.insert(*pid);
  }
  return pids;
}

// One terminal process noted by an earlier run. started_at_secs is compared with
// ProcessRecord::start_secs, so it counts from the Unix epoch.
struct JournalEntry {
  std::string proc_id;
  std::uint32_t pid = 0;
  std::uint64_t started_at_secs = 0;
};

// All or nothing: the first element with a missing or ill-typed member fails the whole journal,
// and none of its entries are used.
tl::expected<std::vector<JournalEntry>, std::string> parse_journal(std::string const& text) {
  auto doc = utils::parse_json_sorted(text);
  if (!doc) return tl::make_unexpected(doc.error().message);
  if (!doc->is_array()) return tl::make_unexpected(std::string("invalid type: map, expected a sequence"));
  std::vector<JournalEntry> entries;
  for (Json const& element : *doc) {
    if (!element.is_object()) return tl::make_unexpected(std::string("invalid type: expected struct JournalEntry"));
    auto id = element.find("proc_id");
    if (id == element.end() || !id->is_string()) return tl::make_unexpected(std::string("missing field `proc_id`"));
    auto pid = utils::json_integer_field<std::uint32_t>(element, "pid");
    if (!pid) return tl::make_unexpected(pid.error());
    auto started = utils::json_integer_field<std::uint64_t>(element, "started_at_secs");
    if (!started) return tl::make_unexpected(started.error());
    entries.push_back({id->get<std::string>(), *pid, *started});
  }
  return entries;
}

}  // namespace

// The data folder goes in before the resource folder because reap_orphan_backends takes the first
// element as the data folder. The paths are resolved since /proc/<pid>/exe names the real file,
// and a folder reached through a symbolic link would not match as its parent.
std::vector<fs::path> app_directories(fs::path const& data_folder, std::optional<fs::path> const& resource_folder) {
  std::vector<fs::path> dirs;
  for (fs::path const* p : {&data_folder, resource_folder ? &*resource_folder : nullptr}) {
    if (p == nullptr || p->empty()) continue;
    dirs.push_back(utils::canonicalize_allowing_missing(utils::normalize_path(*p)));
  }
  return dirs;
}

// Prefixes are compared, not whole names, so a variant such as "llama-server-cuda" counts too.
bool is_model_server_name(std::string_view name) {
  for (std::string_view prefix : kModelServerNames)
    if (name.starts_with(prefix)) return true;
  return false;
}

// Entries without a pid or process_start_id are left out, as they could not be tied to a running
// process. A missing owner is kept as owner_pid 0, which find_orphan_backends takes to mean that
// the owner is gone.
std::vector<RecordedBackend> recorded_backends(fs::path const& data_folder) {
  std::vector<RecordedBackend> out;
  auto doc = read_json(core_folder(data_folder) / "processes.json");
  if (!doc || !doc->is_object()) return out;
  auto list = doc->find("processes");
  if (list == doc->end() || !list->is_array()) return out;
  for (Json const& element : *list) {
    if (!element.is_object()) continue;
    auto pid = json_pid(element, "pid");
    auto start = element.find("process_start_id");
    if (!pid || start == element.end() || !start->is_string()) continue;
    RecordedBackend r;
    r.pid = *pid;
    r.start_id = start->get<std::string>();
    r.owner_pid = json_pid(element, "owner_pid").value_or(0);
    if (auto owner = element.find("owner_start_id"); owner != element.end() && owner->is_string())
      r.owner_start_id = owner->get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

// Decides only and sends nothing. A process is an orphan when it passes every test in turn: not
// this process, not protected, named like a model server, running from one of app_dirs, recorded
// by this data folder, and without its recording core. Failing either of the last two is logged,
// since such a process looks like ours but is left running.
std::vector<OrphanBackend> find_orphan_backends(std::vector<ProcessRecord> const& snapshot, pid_t self,
                                                std::set<pid_t> const& protected_pids,
                                                std::vector<fs::path> const& app_dirs,
                                                std::vector<RecordedBackend> const& recorded) {
  long const hz = utils::clock_ticks_per_second();
  auto const processes = by_pid(snapshot);
  auto identity = [&](ProcessRecord const& p) { return process_start_id(p.start_ticks, hz); };
  // The core that recorded a server is gone when no process has its id with its identity.
  auto owner_gone = [&](RecordedBackend const& r) {
    if (r.owner_pid <= 0) return true;
    auto it = processes.find(r.owner_pid);
    if (it == processes.end()) return true;
    // Without a recorded owner identity the mere presence of the id counts as a living owner, so
    // doubt spares the server.
    return r.owner_start_id && *r.owner_start_id != identity(*it->second);
  };
  std::vector<OrphanBackend> orphans;
  for (ProcessRecord const& p : snapshot) {
    if (p.pid == self || protected_pids.contains(p.pid)) continue;
    if (!is_model_server_name(p.name)) continue;
    // Without an executable path the process cannot be placed inside an application folder, so it
    // is left alone.
    if (!p.exe) continue;
    bool inside = false;
    for (fs::path const& dir : app_dirs) inside = inside || utils::path_is_inside(*p.exe, dir);
    if (!inside) continue;
    std::string const exe = utils::to_utf8_lossy(p.exe->native());
    RecordedBackend const* record = nullptr;
    // The id and the start identity must both match; a record whose id has since passed to another
    // process finds no partner here.
    for (RecordedBackend const& r : recorded)
      if (r.pid == p.pid && r.start_id == identity(p)) record = &r;
    if (record == nullptr) {
      QC_LOG_INFO(kReaperTarget, "[reaper] leaving pid={} exe={} alone: no run of this data folder started it", p.pid,
                  exe);
      continue;
    }
    if (!owner_gone(*record)) {
      QC_LOG_INFO(kReaperTarget, "[reaper] leaving pid={} exe={} alone: the core that started it still runs", p.pid,
                  exe);
      continue;
    }
    // The full record goes along because its start ticks are needed for the check made when the
    // signal is sent.
    orphans.push_back({p.pid, exe, p});
  }
  return orphans;
}

// The state is set ahead of each check to what holds if that check fails, so every early return
// carries the right answer: Unreadable until an instance id and a nonzero pid are read, then Stale
// until the owner is confirmed, then Live.
LockInspection inspect_instance_lock(fs::path const& data_folder, std::vector<ProcessRecord> const& snapshot) {
  LockInspection out;
  auto text = utils::read_file(core_folder(data_folder) / "instance.lock");
  if (!text) return out;
  out.state = LockInspection::State::Unreadable;
  auto doc = utils::parse_json_sorted(*text, {utils::JsonDuplicateKeys::KeepLast});
  if (!doc || !doc->is_object()) return out;
  auto id = doc->find("instance_id");
  auto pid = utils::json_integer_field<std::uint32_t>(*doc, "pid");
  if (id == doc->end() || !id->is_string() || !pid || *pid == 0) return out;
  out.instance_id = id->get<std::string>();
  out.pid = static_cast<pid_t>(*pid);
  out.state = LockInspection::State::Stale;

  ProcessRecord const* owner = nullptr;
  for (ProcessRecord const& p : snapshot)
    if (p.pid == out.pid) owner = &p;
  if (owner == nullptr) return out;
  auto text_member = [&](char const* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // When owner_started_at is present it decides alone: a mismatch, or a snapshot without
  // start_secs, leaves the lock Stale and process_start_id is not consulted.
  if (auto started = text_member("owner_started_at")) {
    if (owner->start_secs && *started == std::to_string(*owner->start_secs)) out.state = LockInspection::State::Live;
    return out;
  }
  auto start_id = text_member("process_start_id");
  // A lock with neither start member counts as Live on the process id alone, which protects the
  // owner's processes rather than risking them.
  if (!start_id || *start_id == process_start_id(owner->start_ticks, utils::clock_ticks_per_second()))
    out.state = LockInspection::State::Live;
  return out;
}

// Sends SIGTERM to the orphans, waits once for the grace period, and sends SIGKILL to those still
// present. The first element of app_dirs must be the data folder, as app_directories arranges. The
// calling thread sleeps for the whole grace period, but only if orphans were found.
void reap_orphan_backends(std::vector<fs::path> const& app_dirs, ProcessTable& table, std::chrono::milliseconds grace) {
  if (app_dirs.empty()) {
    QC_LOG_WARN(kReaperTarget, "[reaper] no known app directories to scan; skipping");
    return;
  }
  // Loading check, lock inspection and orphan search all use this one snapshot, so they cannot
  // disagree about which processes exist.
  std::vector<ProcessRecord> snapshot = table.snapshot();
  pid_t const self = ::getpid();
  auto const processes = by_pid(snapshot);
  fs::path const& data_folder = app_dirs.front();

  // This comes before any signal: a server being started by a loading core may not be in
  // processes.json yet, so the clean-up is left to a later call.
  if (core_is_loading(data_folder, processes)) {
    QC_LOG_INFO(kReaperTarget, "[reaper] core is loading a model; deferring orphan cleanup");
    return;
  }

  // Stays empty for a missing, unreadable or stale lock. Recorded servers still have their own
  // owner checked in find_orphan_backends, so a live recording core spares them even then.
  std::set<pid_t> protected_pids;
  LockInspection const lock = inspect_instance_lock(data_folder, snapshot);
  if (lock.state == LockInspection::State::Live) {
    protected_pids = instance_processes(data_folder, lock.instance_id);
    // The core's own pid is added to those of its instance, so the number logged below includes
    // it.
    protected_pids.insert(lock.pid);
    QC_LOG_INFO(kReaperTarget, "[reaper] live core owner pid={} instance={}; sparing {} process(es)", lock.pid,
                lock.instance_id, protected_pids.size());
  } else {
    QC_LOG_INFO(kReaperTarget, "[reaper] no live core owner for {}", utils::to_utf8_lossy(data_folder.native()));
  }

  std::vector<OrphanBackend> const orphans =
      find_orphan_backends(snapshot, self, protected_pids, app_dirs, recorded_backends(data_folder));
  if (orphans.empty()) {
    announce(log::Level::Info, "[reaper] no orphaned backend processes at startup");
    return;
  }
  announce(
      log::Level::Warn,
      fmt::format("[reaper] found {} orphaned backend process(es) from a previous run; terminating", orphans.size()));
  for (OrphanBackend const& o : orphans) {
    QC_LOG_WARN(kReaperTarget, "[reaper] SIGTERM orphaned backend pid={} exe={}", o.pid, o.exe);
    (void)table.signal(o.process, SIGTERM);
  }
  // The wait is shared, not per process: three orphans with a grace of 2 seconds take 2 seconds in
  // total, not 6.
  std::this_thread::sleep_for(grace);

  // Still there means the same id with the same start time: a process that took over the id
  // meanwhile is another process and is left alone.
  std::vector<ProcessRecord> const later = table.snapshot();
  // The second snapshot only selects the targets; the signal uses the record from the first one,
  // whose start ticks are checked once more on sending.
  for (OrphanBackend const& o : orphans) {
    bool still = false;
    for (ProcessRecord const& p : later)
      if (p.pid == o.pid && p.start_ticks == o.process.start_ticks) still = true;
    if (!still) continue;
    QC_LOG_WARN(kReaperTarget, "[reaper] SIGTERM ignored, sending SIGKILL pid={} exe={}", o.pid, o.exe);
    (void)table.signal(o.process, SIGKILL);
  }
  announce(log::Level::Info, fmt::format("[reaper] reaped {} orphaned backend process(es)", orphans.size()));
}

// Kills the terminal processes listed in agent-pty.json with SIGKILL at once and no grace period.
// The journal is removed before any signal is sent, so its entries get a single attempt, even if
// this run ends halfway.
void reap_agent_terminals(fs::path const& data_folder, ProcessTable& table) {
  fs::path const path = data_folder / "agent-pty.json";
  auto text = utils::read_file(path);
  if (!text) return;
  auto entries = parse_journal(*text);
  // Receives the result of either removal and is not examined; its purpose is to keep fs::remove
  // from throwing, so a file that cannot be deleted does not stop the clean-up.
  std::error_code ec;
  if (!entries) {
    QC_LOG_WARN(kPtyTarget, "[agent-pty] ignoring unreadable {}: {}", utils::to_utf8_lossy(path.native()),
                entries.error());
    // An unreadable journal is deleted too, otherwise the same warning would come back at each
    // start.
    fs::remove(path, ec);
    return;
  }
  fs::remove(path, ec);  // read once, never reused
  if (entries->empty()) return;

  std::vector<ProcessRecord> const snapshot = table.snapshot();
  auto const processes = by_pid(snapshot);
  pid_t const self = ::getpid();
  std::size_t count = 0;
  for (JournalEntry const& e : *entries) {
    auto const pid = static_cast<pid_t>(e.pid);
    if (pid == self) continue;
    auto it = processes.find(pid);
    // The process has already ended, which is the normal case and needs no message.
    if (it == processes.end()) continue;
    ProcessRecord const& p = *it->second;
    // A value above the int64 maximum would turn negative in the cast below and could distort the
    // comparison, so it is ruled out before the difference is taken.
    bool const representable =
        e.started_at_secs <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto const recorded = static_cast<std::int64_t>(e.started_at_secs);
    // The two times may differ by up to 5 seconds: with 1000 recorded, a start at 995 or 1005
    // matches and one at 1006 does not. A process without a known start time falls into the other
    // branch and is left running.
    if (p.start_secs && representable && std::llabs(*p.start_secs - recorded) < 6) {
      (void)table.signal(p, SIGKILL);
      ++count;
    } else {
      QC_LOG_WARN(kPtyTarget, "[agent-pty] pid {} was reused since {} started; leaving it alone", e.pid, e.proc_id);
    }
  }
  if (count > 0) QC_LOG_WARN(kPtyTarget, "[agent-pty] terminated {} process(es) orphaned by a previous run", count);
}

}  // namespace qc::process_reaper
