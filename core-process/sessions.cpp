/*
 * Starts, tracks and stops one llama-server child process per model id. A load request is parsed,
 * reserved in m_entries, given a port and a key file, spawned, and polled on /health until it is
 * ready. A detached watch thread per child waits for its end, records it in the shared Entry and
 * wakes whoever waits on m_cv. m_mutex guards the map and the entry flags, and it is released
 * during slow work such as spawning, polling and waiting for a child. Session events are published
 * with the mutex held, which keeps them in step with the map.
 */
#include "core-process/sessions.h"

#include "core-process/child_process.h"
#include "core-process/constants.h"
#include "core-process/core_log.h"
#include "core-process/core_util.h"
#include "core-process/json_util.h"
#include "core-process/lock_record.h"

#include "utils/port.h"

#include <fmt/format.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace qc::core_process {
namespace {

constexpr std::string_view kSessionsTarget = "quorix_core::sessions";
// Used for each waiting step, not for a whole stop: shutdown waits this long after SIGTERM and
// again after SIGKILL, so up to 10 seconds.
constexpr auto kUnloadGrace = std::chrono::milliseconds(5000);
constexpr std::size_t kLogTailLines = 10;

using json = nlohmann::json;

// Makes one file name out of an id that may hold slashes: "org/model:q4" becomes "org_model_q4".
// An empty id and the folder names "." and ".." become "model".
std::string file_name_for(std::string_view model_id) {
  std::string out;
  for (char c : model_id)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') ? c : '_';
  if (out.empty() || out == "." || out == "..") out = "model";
  return out;
}

}  // namespace

// pid and mmproj_path stay in the object as null when unset, while execution and generation are
// left out. Both branches of each conditional are wrapped in ordered_json because they need a
// common type.
nlohmann::ordered_json to_json(CoreSession const& s) {
  nlohmann::ordered_json j;
  j["pid"] = s.pid ? nlohmann::ordered_json(*s.pid) : nlohmann::ordered_json(nullptr);
  j["port"] = s.port;
  j["model_id"] = s.model_id;
  j["model_path"] = s.model_path;
  j["is_embedding"] = s.is_embedding;
  j["api_key"] = s.api_key;
  j["mmproj_path"] = s.mmproj_path ? nlohmann::ordered_json(*s.mmproj_path) : nlohmann::ordered_json(nullptr);
  j["provider"] = s.provider;
  if (s.execution) j["execution"] = *s.execution;
  if (s.generation) j["generation"] = *s.generation;
  return j;
}

tl::expected<LoadRequest, ApiError> parse_load_request(std::string model_id, json const& body) {
  auto bad = [](std::string message) {
    return tl::make_unexpected(api_error(400, "INVALID_ARGUMENT", std::move(message)));
  };
  if (model_id.empty()) return bad("A model id is needed.");
  if (!body.is_object()) return bad("The load request must be a JSON object.");
  LoadRequest r;
  r.model_id = std::move(model_id);
  // Has three results: an error, an empty optional for an absent or null member, or the text. An
  // empty text is an error even for an optional member.
  auto text = [&](char const* key, bool required) -> tl::expected<std::optional<std::string>, ApiError> {
    if (!body.contains(key) || body[key].is_null()) {
      if (required) return bad(fmt::format("\"{}\" is required.", key));
      return std::optional<std::string>{};
    }
    if (!body[key].is_string() || body[key].get<std::string>().empty())
      return bad(fmt::format("\"{}\" must be a non-empty text.", key));
    return std::optional<std::string>(body[key].get<std::string>());
  };
  auto model_path = text("model_path", true);
  if (!model_path) return tl::make_unexpected(model_path.error());
  auto backend_path = text("backend_path", true);
  if (!backend_path) return tl::make_unexpected(backend_path.error());
  auto mmproj = text("mmproj_path", false);
  if (!mmproj) return tl::make_unexpected(mmproj.error());
  auto provider = text("provider", false);
  if (!provider) return tl::make_unexpected(provider.error());
  // The outer star opens the checked result and the inner one the optional, which is filled
  // because both texts were read as required.
  r.model_path = **model_path;
  r.backend_path = **backend_path;
  if (*mmproj) r.mmproj_path = std::filesystem::path(**mmproj);
  if (*provider) r.provider = **provider;
  if (body.contains("ctx_size") && !body["ctx_size"].is_null()) {
    auto const ctx = as_u64(body["ctx_size"]);
    // The upper bound makes the cast to 32 bits lossless: 4294967295 passes and 4294967296 is
    // refused. Zero is refused because llama_server_args reads 0 as no size given.
    if (!ctx || *ctx == 0 || *ctx > 0xFFFFFFFFu) return bad("\"ctx_size\" must be a positive whole number.");
    r.ctx_size = static_cast<std::uint32_t>(*ctx);
  }
  if (body.contains("is_embedding") && !body["is_embedding"].is_null()) {
    if (!body["is_embedding"].is_boolean()) return bad("\"is_embedding\" must be true or false.");
    r.is_embedding = body["is_embedding"].get<bool>();
  }
  if (body.contains("ready_timeout_ms") && !body["ready_timeout_ms"].is_null()) {
    auto const ms = as_u64(body["ready_timeout_ms"]);
    // The limit is one day, 86400000 ms. Zero is accepted and means that load gives up without
    // polling once.
    if (!ms || *ms > 24ull * 3600 * 1000) return bad("\"ready_timeout_ms\" must be a whole number of milliseconds.");
    r.ready_timeout = std::chrono::milliseconds(*ms);
  }
  if (!r.model_path.is_absolute() || !r.backend_path.is_absolute())
    return bad("\"model_path\" and \"backend_path\" must be absolute paths.");
  if (r.mmproj_path && !r.mmproj_path->is_absolute()) return bad("\"mmproj_path\" must be an absolute path.");
  return r;
}

// The build tree is tried before the folder itself. The regular file test matters because a folder
// of that name can pass the X_OK check as well.
std::optional<std::filesystem::path> find_llama_server(std::filesystem::path const& backend_path) {
  for (auto const& candidate : {backend_path / "build" / "bin" / "llama-server", backend_path / "llama-server"}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// The server gets the path of the key file, not the key, since command lines appear in process
// listings. The host address must match the one that load polls.
std::vector<std::string> llama_server_args(LoadRequest const& r, std::uint16_t port,
                                           std::filesystem::path const& api_key_file) {
  std::vector<std::string> args{"-m",     r.model_path.string(), "--host",         "127.0.0.1",
                                "--port", std::to_string(port),  "--api-key-file", api_key_file.string()};
  if (r.ctx_size != 0) {
    args.push_back("-c");
    args.push_back(std::to_string(r.ctx_size));
  }
  if (r.is_embedding) args.push_back("--embedding");
  if (r.mmproj_path) {
    args.push_back("--mmproj");
    args.push_back(r.mmproj_path->string());
  }
  return args;
}

// State shared by the map, load, unload and the watch thread. pid is 0 until the child is spawned.
// An entry in the map with ready false is a reservation held by a running load, and that load
// removes it on failure. Once ready is true, watch removes it when the child ends. Only watch sets
// exited and exit_text.
struct SessionManager::Entry {
  CoreSession session;
  pid_t pid = 0;
  bool ready = false;
  bool unloading = false;
  bool exited = false;
  std::string exit_text;
  std::filesystem::path log;
  std::filesystem::path key_file;
};

SessionManager::SessionManager(std::filesystem::path core_folder, EventBus& bus)
    : m_core_folder(std::move(core_folder)), m_bus(bus) {}

// Detached watch threads use this object, so destruction goes through shutdown, which waits for
// them within its time limits.
SessionManager::~SessionManager() { shutdown(); }

// The caller must hold m_mutex. The whole file is written anew from the map each time, without
// entries that have no child yet or whose child has ended. A failed write is logged and does not
// fail the caller.
void SessionManager::write_processes_file_locked() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto const& [id, e] : m_entries) {
    if (e->pid <= 0 || e->exited) continue;
    nlohmann::ordered_json p;
    p["instance_id"] = m_bus.instance_id();
    p["pid"] = e->pid;
    p["model_id"] = id;
    p["port"] = e->session.port;
    list.push_back(std::move(p));
  }
  nlohmann::ordered_json doc;
  doc["processes"] = std::move(list);
  auto written = write_file_with_mode(m_core_folder / kProcessesFileName, doc.dump(2) + "\n", 0600);
  if (!written) log::warn(kSessionsTarget, "could not write {}: {}", kProcessesFileName, written.error());
}

void SessionManager::watch(std::shared_ptr<Entry> entry) {
  // Blocks for the life of the child, so it must come before the lock is taken.
  std::string const how = wait_child(entry->pid);
  std::error_code ec;
  std::filesystem::remove(entry->key_file, ec);
  std::lock_guard lock(m_mutex);
  entry->exited = true;
  entry->exit_text = how;
  auto it = m_entries.find(entry->session.model_id);
  // The entry comparison protects a newer load under the same id, which may have taken the place
  // of this one. An entry that is not ready gets no event and stays in the map, because load still
  // owns it and reports the failure.
  if (it != m_entries.end() && it->second == entry && entry->ready) {
    m_entries.erase(it);
    nlohmann::ordered_json payload;
    payload["model_id"] = entry->session.model_id;
    payload["pid"] = entry->pid;
    payload["provider"] = entry->session.provider;
    // The flag is set before any signal is sent, so an exit that was asked for is told apart from
    // one the server made by itself.
    if (entry->unloading) {
      log::info(kSessionsTarget, "model {} unloaded ({})", entry->session.model_id, how);
      m_bus.publish("session:unloaded", payload);
    } else {
      payload["reason"] = how;
      log::warn(kSessionsTarget, "the server of model {} ended by itself ({})", entry->session.model_id, how);
      m_bus.publish("session:died", payload);
    }
  }
  write_processes_file_locked();
  // Shutdown waits for this count to reach zero, so it drops after the other work. Notifying with
  // the lock held keeps the waiter from going on before notify_all has returned.
  --m_watchers;
  m_cv.notify_all();
}

// Blocks until the server is ready, fails, or the load is stopped. Each failure after the
// reservation has to undo what exists by then: the map entry, the claim and the key file.
tl::expected<CoreSession, ApiError> SessionManager::load(LoadRequest request) {
  struct stat st {};
  if (::stat(request.model_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return tl::make_unexpected(
        api_error(404, "MODEL_NOT_FOUND", "The model file does not exist.", request.model_path.string()));
  auto program = find_llama_server(request.backend_path);
  if (!program)
    return tl::make_unexpected(api_error(404, "BACKEND_NOT_INSTALLED",
                                         "The backend folder holds no llama-server program.",
                                         request.backend_path.string()));

  auto entry = std::make_shared<Entry>();
  std::filesystem::path claim_folder;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return tl::make_unexpected(api_error(503, "CORE_STOPPING", "The core is shutting down."));
    auto it = m_entries.find(request.model_id);
    if (it != m_entries.end()) {
      if (!it->second->ready)
        return tl::make_unexpected(api_error(409, "MODEL_LOADING", "This model is being loaded already."));
      // Loading the same file again is not an error: the caller gets the running session. The
      // paths are compared as text, and the other settings of the request are not looked at.
      if (it->second->session.model_path == request.model_path.string()) return it->second->session;
      return tl::make_unexpected(
          api_error(409, "MODEL_ALREADY_LOADED", "Another file is loaded under this model id; unload it first."));
    }
    entry->session.model_id = request.model_id;
    entry->session.model_path = request.model_path.string();
    entry->session.is_embedding = request.is_embedding;
    entry->session.provider = request.provider;
    if (request.mmproj_path) entry->session.mmproj_path = request.mmproj_path->string();
    // Reserves the id before the lock is released, so a second load of it is answered with
    // MODEL_LOADING instead of starting another server.
    m_entries[request.model_id] = entry;
    claim_folder = m_core_folder / kClaimsFolderName / fmt::format("load-{}-{}", ::getpid(), ++m_claim_counter);
  }
  // Takes m_mutex itself, so it must be called without the lock. It removes the reservation only
  // while the map still holds this very entry.
  auto forget = [&] {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(request.model_id);
    if (it != m_entries.end() && it->second == entry) m_entries.erase(it);
    write_processes_file_locked();
  };

  // The claim tells the host's start-up reaper that a load is under way.
  {
    nlohmann::ordered_json claim;
    claim["owner_kind"] = "core";
    claim["state"] = "loading";
    claim["owner_pid"] = ::getpid();
    if (auto started = own_start_epoch_seconds()) claim["owner_started_at"] = std::to_string(*started);
    claim["model_id"] = request.model_id;
    // The claim is not a condition for loading: if the folder or file cannot be made, the load
    // goes on.
    if (auto made = ensure_private_folder(claim_folder); made) {
      auto written = write_file_with_mode(claim_folder / "claim.json", claim.dump(2) + "\n", 0600);
      if (!written) log::warn(kSessionsTarget, "could not write the load claim: {}", written.error());
    }
  }
  auto drop_claim = [&] {
    std::error_code ec;
    std::filesystem::remove_all(claim_folder, ec);
  };

  auto port = utils::pick_free_port();
  if (!port) {
    forget();
    drop_claim();
    return tl::make_unexpected(
        api_error(500, "MODEL_LOAD_FAILED", "No free port for the model server.", port.error().message));
  }
  std::string const key = random_hex(32);
  auto const sessions_log_folder = m_core_folder / "logs" / "sessions";
  (void)ensure_private_folder(sessions_log_folder);
  entry->log = sessions_log_folder / (file_name_for(request.model_id) + ".log");
  // Written without the lock: other threads read the port only once pid is set or ready is true,
  // and both happen later under the lock.
  entry->session.port = *port;
  entry->session.api_key = key;
  auto const keys_folder = m_core_folder / kSessionKeysFolderName;
  entry->key_file = keys_folder / fmt::format("{}.key", *port);
  auto drop_key = [&] {
    std::error_code ec;
    std::filesystem::remove(entry->key_file, ec);
  };
  if (auto made = ensure_private_folder(keys_folder); !made) {
    forget();
    drop_claim();
    return tl::make_unexpected(api_error(500, "MODEL_LOAD_FAILED", "Could not prepare the session key.", made.error()));
  }
  // The key must be on disk before the spawn, because the server is started with the path of this
  // file.
  if (auto written = write_file_with_mode(entry->key_file, key + "\n", 0600); !written) {
    forget();
    drop_claim();
    return tl::make_unexpected(
        api_error(500, "MODEL_LOAD_FAILED", "Could not prepare the session key.", written.error()));
  }

  log::info(kSessionsTarget, "loading model {} with {} on port {}", request.model_id, program->string(), *port);
  auto pid = spawn_child(SpawnSpec{*program, llama_server_args(request, *port, entry->key_file), entry->log});
  if (!pid) {
    drop_key();
    forget();
    drop_claim();
    return tl::make_unexpected(api_error(500, "MODEL_LOAD_FAILED", "Could not start the model server.", pid.error()));
  }
  {
    // The pid and the watcher count are set before the thread starts, since watch reads the pid at
    // once and lowers the count at its end.
    std::lock_guard lock(m_mutex);
    entry->pid = *pid;
    entry->session.pid = static_cast<std::uint32_t>(*pid);
    ++m_watchers;
    write_processes_file_locked();
  }
  // The thread has its own shared_ptr, so the entry lives on after it leaves the map. Nothing
  // joins the thread; m_watchers takes that role.
  std::thread([this, entry] { watch(entry); }).detach();

  auto exited = [&] {
    std::lock_guard lock(m_mutex);
    return entry->exited;
  };
  auto const deadline = std::chrono::steady_clock::now() + request.ready_timeout;
  bool ready = false;
  {
    httplib::Client client("127.0.0.1", *port);
    client.set_connection_timeout(std::chrono::milliseconds(500));
    client.set_read_timeout(std::chrono::seconds(2));
    // The server was started with a key file, so the poll presents the same key.
    client.set_default_headers({{"Authorization", "Bearer " + key}});
    while (!exited() && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(m_mutex);
        // Ends the wait early on a shutdown, an unload mark or a stop request by the caller. The
        // lock is released before the HTTP call, which may take seconds.
        if (m_stopping || entry->unloading || request.stop.stop_requested()) break;
      }
      auto res = client.Get("/health");
      // llama-server answers 503 while it is still reading the model, so any other status only
      // means trying again.
      if (res && res->status == 200) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  drop_claim();
  if (!ready) {
    // Must be read before terminate_group: afterwards the child has ended in either case, and a
    // timeout would be reported as an exit by itself.
    bool const died = exited();
    terminate_group(*pid, kUnloadGrace, exited);
    {
      std::unique_lock lock(m_mutex);
      // The end of the child counts only once watch has recorded it, so this waits for the flag
      // rather than for the process.
      m_cv.wait_for(lock, kUnloadGrace, [&] { return entry->exited; });
    }
    std::string details =
        died ? fmt::format("the model server exited before it was ready ({})", entry->exit_text)
             : fmt::format("the model server did not answer /health within {} ms", request.ready_timeout.count());
    std::string const tail = file_tail(entry->log, kLogTailLines);
    if (!tail.empty()) details += "\n" + tail;
    forget();
    log::warn(kSessionsTarget, "loading model {} failed: {}", request.model_id, details);
    return tl::make_unexpected(api_error(502, "MODEL_LOAD_FAILED", "The model server did not start.", details));
  }
  std::lock_guard lock(m_mutex);
  // The server can end between its good answer and this lock. watch then saw ready as false and
  // left the entry in place, so it is removed here, without forget(), which would take the lock
  // again.
  if (entry->exited) {
    auto it = m_entries.find(request.model_id);
    if (it != m_entries.end() && it->second == entry) m_entries.erase(it);
    return tl::make_unexpected(
        api_error(502, "MODEL_LOAD_FAILED", "The model server ended while starting.", entry->exit_text));
  }
  entry->ready = true;
  log::info(kSessionsTarget, "model {} is ready on port {} (pid {})", request.model_id, *port, *pid);
  // Published under the same lock that sets ready, so watch cannot announce the end of this
  // session before its start. publish must therefore not call back into this class.
  m_bus.publish("session:started", to_json(entry->session));
  return entry->session;
}

tl::expected<void, ApiError> SessionManager::unload(std::string_view model_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(model_id);
    if (it == m_entries.end())
      return tl::make_unexpected(
          api_error(404, "MODEL_NOT_LOADED", "This model is not loaded.", std::string(model_id)));
    if (!it->second->ready)
      return tl::make_unexpected(api_error(409, "MODEL_LOADING", "This model is still being loaded."));
    // The copied shared_ptr keeps the entry alive after watch has erased it from the map.
    entry = it->second;
    entry->unloading = true;
  }
  auto exited = [&] {
    std::lock_guard lock(m_mutex);
    return entry->exited;
  };
  // Called without the lock, because the exited callback takes it and watch needs it to record the
  // end.
  terminate_group(entry->pid, kUnloadGrace, exited);
  std::unique_lock lock(m_mutex);
  // watch erases the entry and publishes the event in the same locked section that sets exited, so
  // both are done when this wait succeeds.
  m_cv.wait_for(lock, kUnloadGrace, [&] { return entry->exited; });
  if (!entry->exited)
    return tl::make_unexpected(api_error(500, "MODEL_UNLOAD_FAILED", "The model server did not stop."));
  return {};
}

std::optional<CoreSession> SessionManager::find(std::string_view model_id) const {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(model_id);
  // A model still loading is reported like an unknown one, so callers see only sessions that
  // passed the health check.
  if (it == m_entries.end() || !it->second->ready) return std::nullopt;
  return it->second->session;
}

std::vector<CoreSession> SessionManager::list() const { return sessions_with_cursor().first; }

std::pair<std::vector<CoreSession>, std::string> SessionManager::sessions_with_cursor() const {
  std::lock_guard lock(m_mutex);
  std::vector<CoreSession> out;
  for (auto const& [id, e] : m_entries)
    if (e->ready) out.push_back(e->session);
  // Read under the lock that also covers this class's publishing, so the list already reflects
  // each session event up to the cursor, and a reader can follow on from there without a gap.
  return {std::move(out), m_bus.cursor()};
}

void SessionManager::shutdown() {
  std::vector<std::shared_ptr<Entry>> running;
  {
    std::lock_guard lock(m_mutex);
    // Set before the children are collected: new loads are refused from here on, and a load that
    // has not spawned yet sees the flag in its polling loop and stops its own child.
    m_stopping = true;
    for (auto const& [id, e] : m_entries) {
      e->unloading = true;
      if (e->pid > 0 && !e->exited) running.push_back(e);
    }
  }
  // A negative pid addresses a process group: -1234 signals every process in group 1234. This
  // relies on each child leading its own group.
  for (auto const& e : running) ::kill(-e->pid, SIGTERM);
  std::unique_lock lock(m_mutex);
  if (!m_cv.wait_for(lock, kUnloadGrace, [&] { return m_watchers == 0; })) {
    // Runs with the lock held again after the wait, so exited is current and only children that
    // are still running get SIGKILL. The second wait has a limit too, so shutdown returns even if
    // a watcher does not finish.
    for (auto const& e : running)
      if (!e->exited) ::kill(-e->pid, SIGKILL);
    m_cv.wait_for(lock, kUnloadGrace, [&] { return m_watchers == 0; });
  }
}

}  // namespace qc::core_process
