/*
 * Starts, tracks and stops MCP servers, as local child processes or as remote HTTP and SSE
 * connections. start_mcp_server records the entry, takes a new generation number for the name and
 * connects; the service is registered only while that generation is still current, so a later
 * start, deactivation or shutdown overrides an earlier start by raising the number. Each table has
 * its own mutex, and nested locks are taken in one order: shutdown, servers, active or
 * generations, epochs, errors, pids. Handshakes and the closing of services run without these
 * locks held.
 */
#include "core/mcp/registry.h"

#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/port.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace qc::mcp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The registry's members for the functions of this file.
struct RegistryAccess {
  McpRegistry& r;
  auto& servers() { return r.m_servers; }
  auto& servers_lock() { return r.m_servers_lock; }
  auto& generations() { return r.m_generations; }
  auto& generations_lock() { return r.m_generations_lock; }
  auto& epochs() { return r.m_epochs; }
  auto& epochs_lock() { return r.m_epochs_lock; }
  auto& errors() { return r.m_errors; }
  auto& errors_lock() { return r.m_errors_lock; }
  auto& active() { return r.m_active; }
  auto& active_lock() { return r.m_active_lock; }
  auto& pids() { return r.m_pids; }
  auto& pids_lock() { return r.m_pids_lock; }
  auto& shutdown() { return r.m_shutdown; }
  auto& shutdown_lock() { return r.m_shutdown_lock; }
  auto& startup_finished() { return r.m_startup_finished; }
};

// --- RunningMcpService and the registry's readers -------------------------------------------

tl::expected<std::vector<Json>, std::string> RunningMcpService::list_all_tools(client::Deadline deadline,
                                                                               std::stop_token stop) const {
  return m_session->list_all_tools(deadline, std::move(stop));
}

tl::expected<Json, std::string> RunningMcpService::call_tool_on_service(std::string_view tool, Json arguments,
                                                                        client::Deadline deadline,
                                                                        std::stop_token stop) const {
  return m_session->call_tool(tool, std::move(arguments), deadline, std::move(stop));
}

std::shared_ptr<RunningMcpService const> McpRegistry::find(std::string_view name) const {
  std::lock_guard const g(m_servers_lock);
  auto it = m_servers.find(name);
  // The shared pointer keeps the service alive for the caller even if the name is removed or
  // replaced right after the lock is released.
  return it == m_servers.end() ? nullptr : it->second;
}

std::vector<McpRegistry::ListingSnapshot> McpRegistry::listing_snapshot() const {
  // Both locks are held so that each service is paired with its own epoch;
  // register_running_service changes the two together under the same locks.
  std::lock_guard const servers(m_servers_lock);
  std::lock_guard const epochs(m_epochs_lock);
  std::vector<ListingSnapshot> out;
  for (auto const& [name, service] : m_servers) {
    auto const e = m_epochs.find(name);
    out.push_back({name, e == m_epochs.end() ? 0 : e->second, service});
  }
  return out;
}

// errors[i] is the outcome for listed[i], and the answer tells for each one whether it still
// counted. A result is dropped when the name has left m_servers or its epoch has moved: a listing
// taken at epoch 3 says nothing about the service that was registered as epoch 4. Listings beyond
// the shorter vector stay false.
std::vector<bool> McpRegistry::record_listing_results(std::vector<ListingSnapshot> const& listed,
                                                      std::vector<std::optional<std::string>> const& errors) {
  std::lock_guard const servers(m_servers_lock);
  std::lock_guard const epochs(m_epochs_lock);
  std::lock_guard const recorded(m_errors_lock);
  std::vector<bool> current(listed.size(), false);
  for (std::size_t i = 0; i < listed.size() && i < errors.size(); ++i) {
    // Needed beside the epoch test, because stop_all_mcp_servers empties the table without raising
    // epochs.
    if (!m_servers.contains(listed[i].name)) continue;
    auto const e = m_epochs.find(listed[i].name);
    if ((e == m_epochs.end() ? 0 : e->second) != listed[i].epoch) continue;
    current[i] = true;
    if (errors[i])
      m_errors[listed[i].name] = *errors[i];
    else if (auto it = m_errors.find(listed[i].name); it != m_errors.end())
      m_errors.erase(it);
  }
  return current;
}

std::vector<std::string> McpRegistry::running_names() const {
  std::lock_guard const g(m_servers_lock);
  std::vector<std::string> out;
  for (auto const& [n, s] : m_servers) out.push_back(n);
  return out;
}

std::optional<std::string> McpRegistry::start_error(std::string_view name) const {
  std::lock_guard const g(m_errors_lock);
  auto it = m_errors.find(name);
  if (it == m_errors.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string, std::less<>> McpRegistry::start_errors() const {
  std::lock_guard const g(m_errors_lock);
  return m_errors;
}

std::map<std::string, Json, std::less<>> McpRegistry::active_servers() const {
  std::lock_guard const g(m_active_lock);
  return m_active;
}

std::uint64_t McpRegistry::generation(std::string_view name) const {
  std::lock_guard const g(m_generations_lock);
  auto it = m_generations.find(name);
  return it == m_generations.end() ? 0 : it->second;
}

std::uint64_t McpRegistry::connection_epoch(std::string_view name) const {
  std::lock_guard const g(m_epochs_lock);
  auto it = m_epochs.find(name);
  return it == m_epochs.end() ? 0 : it->second;
}

std::map<std::uint64_t, std::uint32_t> McpRegistry::spawned_pids(std::string_view name) const {
  std::lock_guard const g(m_pids_lock);
  auto it = m_pids.find(name);
  return it == m_pids.end() ? std::map<std::uint64_t, std::uint32_t>{} : it->second;
}

namespace {

// --- Small readers of an entry ---------------------------------------------------------------

std::string text_or_empty(Json const& entry, std::string_view key) {
  auto it = entry.find(key);
  // A missing key and a value of another type both read as empty, so the caller cannot tell them
  // apart; opt_text gives nullopt for both instead.
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_text(Json const& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trim(std::string_view s) { return std::string(utils::trim_whitespace(s)); }

void emit(McpContext const& ctx, std::string_view event, Json const& payload) {
  // Without a callback events are dropped. A listener's exception is logged and goes no further,
  // so it cannot turn a finished start or stop into a failure.
  if (!ctx.emit) return;
  try {
    ctx.emit(event, payload);
  } catch (std::exception const& e) {
    QC_LOG_ERROR(kHelpersTarget, "Failed to emit {} event: {}", event, e.what());
  }
}

void emit_mcp_status_update(McpContext const& ctx, std::string const& name) {
  emit(ctx, "mcp-status-update", Json{{"server", name}});
}
void emit_mcp_update(McpContext const& ctx, std::string const& name) {
  emit(ctx, "mcp-update", Json{{"server", name}});
}

bool generation_is(RegistryAccess a, std::string const& name, std::uint64_t generation) {
  std::lock_guard const g(a.generations_lock());
  auto it = a.generations().find(name);
  return it != a.generations().end() && it->second == generation;
}

// register_running_service: enters the service unless a newer start took the name.
bool register_running_service(RegistryAccess a, std::string const& name, std::uint64_t generation,
                              std::shared_ptr<RunningMcpService> service) {
  std::shared_ptr<RunningMcpService const> dropped;  // closed outside the locks
  std::vector<std::uint32_t> replaced_pids;
  bool entered = false;
  {
    std::lock_guard const servers(a.servers_lock());
    // The generations lock stays held from the check below until the service is entered, so no
    // newer start or deactivation can raise the number in between.
    std::lock_guard const gens(a.generations_lock());
    auto it = a.generations().find(name);
    if (it == a.generations().end() || it->second != generation) {
      dropped = std::move(service);
    } else {
      std::lock_guard const epochs(a.epochs_lock());
      // Raised with each new service, which makes listing results gathered from the previous one
      // stale for record_listing_results.
      ++a.epochs()[name];
      dropped = std::exchange(a.servers()[name], std::move(service));
      entered = true;
      // The processes of the replaced service go with it: their records must not outlive them
      // (a later shutdown would kill whatever process reused the id).
      std::lock_guard const pids(a.pids_lock());
      if (auto it = a.pids().find(name); it != a.pids().end()) {
        for (auto rec = it->second.begin(); rec != it->second.end();) {
          // Only this start's own record survives. With generation 3 current and records that map
          // 2 to 410 and 3 to 522, process 410 is queued for killing and 522 stays; a remote
          // service has no record of its own, so all are removed.
          if (rec->first == generation) {
            ++rec;
            continue;
          }
          replaced_pids.push_back(rec->second);
          rec = it->second.erase(rec);
        }
      }
    }
  }
  for (std::uint32_t pid : replaced_pids) (void)taskkill_process_tree(pid);
  return entered;
}

void forget_spawned_pid(RegistryAccess a, std::string const& name, std::uint64_t generation, std::uint32_t pid) {
  std::lock_guard const g(a.pids_lock());
  auto it = a.pids().find(name);
  if (it == a.pids().end()) return;
  auto rec = it->second.find(generation);
  if (rec != it->second.end() && rec->second == pid) it->second.erase(rec);
  if (it->second.empty()) a.pids().erase(it);
}

// --- stderr of a local server ------------------------------------------------------------------

struct StderrTail {
  // Shared by the detached reader thread and launch_local through a shared_ptr, so it lasts until
  // the later of the two is done with it.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<char> bytes;  // guarded by lock
  bool ended = false;      // guarded by lock
};

// capture_server_stderr: logs each chunk (scrubbed of secrets) and keeps the last 16384 bytes.
void capture_server_stderr(std::string name, utils::UniqueFd fd, std::shared_ptr<StderrTail> tail) {
  char chunk[4096];
  for (;;) {
    ssize_t const n = ::read(fd.get(), chunk, sizeof chunk);
    // An interrupted read is retried; other errors end the loop, and 0 means that every writer has
    // closed the pipe.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      QC_LOG_WARN(kHelpersTarget, "Failed reading MCP server {} stderr: {}", name, utils::last_os_error().message);
      break;
    }
    if (n == 0) break;
    // The decoded and trimmed text is for the log only. The tail keeps the raw bytes, so a
    // character split between two reads is whole again when launch_local decodes the joined bytes.
    std::string text = utils::to_utf8_lossy(std::string_view(chunk, static_cast<std::size_t>(n)));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    QC_LOG_INFO(kHelpersTarget, "MCP server {} stderr: {}", name, utils::scrub(text));
    std::lock_guard const g(tail->lock);
    // The new bytes go in first and the oldest are then dropped: with a full tail, a read of 100
    // bytes pushes out the first 100.
    tail->bytes.insert(tail->bytes.end(), chunk, chunk + n);
    while (tail->bytes.size() > kStderrTail) tail->bytes.pop_front();
  }
  std::lock_guard const g(tail->lock);
  // Reached after a read error as well as at the end of the output, so launch_local does not sit
  // out its full wait for a reader that has stopped.
  tail->ended = true;
  tail->changed.notify_all();
}

// --- The local launch ------------------------------------------------------------------------

tl::expected<void, std::string> launch_local(McpContext const& ctx, RegistryAccess a, std::string const& name,
                                             Json const& entry, std::string const& command,
                                             std::optional<std::string> const& cwd,
                                             std::optional<std::uint64_t> timeout, std::uint64_t generation) {
  // 1. The browser bridge's port.
  std::optional<std::uint16_t> const port = name == kBrowserBridgeName ? bridge_port_of(entry) : std::nullopt;
  if (port && !utils::is_port_available(*port)) {
    QC_LOG_WARN(kHelpersTarget, "Port {} occupied, attempting cleanup", *port);
    // Three outcomes: an error is passed on, false means the port could not be freed and the start
    // ends with advice for the user, and true lets the launch go on.
    auto freed = free_bridge_port(ctx.locks, *port);
    if (!freed) return tl::make_unexpected(freed.error());
    if (!*freed)
      return tl::make_unexpected(fmt::format(
          "Port {} is already in use. Please close the application using this port or restart Velmo.", *port));
    QC_LOG_INFO(kHelpersTarget, "Cleaned up orphaned process on port {}", *port);
  }
  // 2. The command line.
  LocalCommand cmd = local_command_line(command, entry, ctx.exe_dir, ctx.data_folder);
  utils::SpawnOptions options;
  options.argv = std::move(cmd.argv);
  options.env = std::move(cmd.env);
  // The mark that lets a later start tell our own bridge from anything else on its port.
  if (port) options.env.emplace_back(std::string(kBridgePortMark), std::to_string(*port));
  if (cwd) {
    // The error_code overload keeps a failed lookup from throwing; the path then counts as no
    // directory, and the server starts from the app's folder after a warning.
    std::error_code ec;
    if (fs::is_directory(*cwd, ec))
      options.cwd = fs::path(*cwd);
    else
      QC_LOG_WARN(kHelpersTarget,
                  "MCP server {}: working directory {} is not an existing directory; starting from the app working "
                  "directory instead",
                  name, *cwd);
  }
  options.stdin_mode = utils::Stdio::Pipe;
  options.stdout_mode = utils::Stdio::Pipe;
  options.stderr_mode = utils::Stdio::Pipe;
  options.group = utils::ProcessGroup::New;
  // 3. Spawn.
  auto child = utils::spawn_process(options);
  if (!child) {
    std::string const text = fmt::format("Failed to run command {}: {}", name, child.error().message);
    QC_LOG_ERROR(kHelpersTarget, "{}", text);
    return tl::make_unexpected(text);
  }
  auto const pid = static_cast<std::uint32_t>(child->pid());
  // 4. Record the process, unless the start was superseded meanwhile.
  {
    // This lock covers both the check and the record. stop_all_mcp_servers raises generations and
    // copies the pids under the same two locks, so either this start sees the higher number and
    // kills its own child, or the record is in that copy and the shutdown kills it.
    std::lock_guard const gens(a.generations_lock());
    auto it = a.generations().find(name);
    if (it == a.generations().end() || it->second != generation) {
      (void)taskkill_process_tree(pid);
      (void)child->wait();
      return tl::make_unexpected(fmt::format("MCP server {} startup was superseded", name));
    }
    QC_LOG_INFO(kHelpersTarget, "MCP server {} spawned with PID {}", name, pid);
    std::lock_guard const pids(a.pids_lock());
    a.pids()[name][generation] = pid;
  }
  // 5. The error output.
  auto tail = std::make_shared<StderrTail>();
  // The stderr descriptor is released from the child before the child is moved into the transport
  // below, and the thread's UniqueFd becomes its owner. Reading in the background also keeps a
  // talkative server from blocking on a full pipe.
  std::thread(capture_server_stderr, name, utils::UniqueFd(child->stderr_pipe().release()), tail).detach();
  // 6. The handshake, within the time-out.
  std::uint64_t const secs = timeout.value_or(kDefaultConnectTimeout.count());
  // The child now belongs to the transport, so from here on this function uses only the saved pid
  // to kill it.
  auto session = client::Session::create(client::make_stdio_transport(std::move(*child)));
  auto shook =
      session->initialize(client::default_client_info(), client::deadline_after(std::chrono::seconds(secs)), {});
  if (shook) {
    // 7. Registered, then still there after a moment.
    QC_LOG_TRACE(kHelpersTarget, "Connected to server: {}", session->peer_info().value_or(Json()).dump());
    auto service = std::make_shared<RunningMcpService>(RunningMcpService::Kind::Stdio, std::move(session));
    // A refused service has already been dropped by register_running_service; the process tree and
    // the record made in step 4 are this start's to clean up.
    if (!register_running_service(a, name, generation, std::move(service))) {
      if (auto k = taskkill_process_tree(pid); !k)
        QC_LOG_WARN(kHelpersTarget, "Failed to clean up superseded MCP server {}: {}", name, k.error());
      forget_spawned_pid(a, name, generation, pid);
      return tl::make_unexpected(fmt::format("MCP server {} startup was superseded", name));
    }
    QC_LOG_INFO(kHelpersTarget, "Server {} started successfully.", name);
    // Registration alone does not prove that the server stays up. The table is looked at again
    // after ctx.confirm_wait, with no lock held during the pause, so that others can take the name
    // out meanwhile.
    std::this_thread::sleep_for(ctx.confirm_wait);
    bool still_there = false;
    {
      std::lock_guard const g(a.servers_lock());
      still_there = a.servers().contains(name);
    }
    if (!still_there) return tl::make_unexpected(fmt::format("MCP server {} quit immediately after starting", name));
    if (port) {
      if (auto l = create_lock_file(ctx.locks, *port, name); !l)
        QC_LOG_WARN(kHelpersTarget, "Failed to create lock file for port {}: {}", *port, l.error());
    }
    emit_mcp_update(ctx, name);
    return {};
  }
  // 8. A failed handshake, with the last of the server's error output.
  std::string const base = shook.error() == "request timed out"
                               ? fmt::format("MCP server {} handshake timed out after {}s", name, secs)
                               : fmt::format("Failed to start MCP server {}: {}", name, shook.error());
  // The child is killed first, so that its error output ends; then the tail is read.
  if (auto k = taskkill_process_tree(pid); !k)
    QC_LOG_WARN(kHelpersTarget, "Failed to clean up MCP server {} process tree: {}", name, k.error());
  std::string s;
  {
    std::unique_lock lock(tail->lock);
    // Waits for the reader to drain the pipe, for one second at most, since a descendant that
    // outlived the kill could hold the pipe open. On a time-out the bytes gathered so far are
    // used.
    tail->changed.wait_for(lock, 1s, [&] { return tail->ended; });
    s.assign(tail->bytes.begin(), tail->bytes.end());
  }
  s = trim(utils::to_utf8_lossy(s));
  session.reset();
  forget_spawned_pid(a, name, generation, pid);
  std::string text = base;
  if (!s.empty()) {
    text = fmt::format("{}\nMCP server stderr (context):\n{}", base, s);
    QC_LOG_WARN(kHelpersTarget, "MCP server {} stderr (context):\n{}", name, utils::scrub(s));
  }
  QC_LOG_ERROR(kHelpersTarget, "{}", base);
  return tl::make_unexpected(text);
}

// --- The remote connection -------------------------------------------------------------------

tl::expected<void, std::string> connect_remote(McpContext const& ctx, RegistryAccess a, std::string const& name,
                                               Json const& entry, std::string const& primary,
                                               std::uint64_t generation) {
  std::string const fallback = primary == "http" ? "sse" : "http";
  // Read before the first attempt, it decides how an authorization failure is treated: refresh and
  // retry with a stored sign-in, plain fallback without one.
  bool const stored = ctx.oauth && ctx.oauth->get_oauth_session(ctx.data_folder, name).has_value();
  std::shared_ptr<RunningMcpService> service;
  auto first = connect_remote_transport(ctx, name, entry, primary);
  if (first) {
    QC_LOG_INFO(kHelpersTarget, "MCP server {} connected using {} transport", name, primary);
    service = std::move(*first);
  } else if (stored && is_auth_failure(first.error())) {
    QC_LOG_WARN(kHelpersTarget, "MCP server {}: auth failure on {}: {}; refreshing the sign-in and retrying", name,
                primary, first.error());
    // A refused sign-in is not a matter of transport, so the fallback is not tried on this path.
    // After the refresh there is one more attempt on the same transport, and a second failure,
    // whatever its cause, asks the user to sign in again.
    if (auto r = refresh_mcp_sign_in_if_needed(ctx, name, true); !r) return tl::make_unexpected(r.error());
    auto again = connect_remote_transport(ctx, name, entry, primary);
    if (!again)
      return tl::make_unexpected(
          fmt::format("Failed to connect MCP server {}: the sign-in is no longer valid ({}) \u2014 open Connectors and "
                      "sign in again",
                      name, again.error()));
    QC_LOG_INFO(kHelpersTarget, "MCP server {} connected using {} after refresh", name, primary);
    service = std::move(*again);
  } else {
    QC_LOG_WARN(kHelpersTarget, "MCP server {} failed using {} transport: {}; retrying with {}", name, primary,
                first.error(), fallback);
    auto second = connect_remote_transport(ctx, name, entry, fallback);
    if (!second)
      return tl::make_unexpected(fmt::format("Failed to connect MCP server {}: {}: {}; {}: {}", name, primary,
                                             first.error(), fallback, second.error()));
    QC_LOG_INFO(kHelpersTarget, "MCP server {} connected using fallback {} transport", name, fallback);
    service = std::move(*second);
  }
  QC_LOG_INFO(kHelpersTarget, "Connected to server: {}", service->peer_info().value_or(Json()).dump());
  // No process is recorded for a remote server, so a superseded start has nothing more to clean
  // up; register_running_service has dropped the connection.
  if (!register_running_service(a, name, generation, std::move(service)))
    return tl::make_unexpected(fmt::format("MCP server {} startup was superseded", name));
  emit_mcp_update(ctx, name);
  return {};
}

// connect_mcp_server: reads the entry and dispatches on its transport.
tl::expected<void, std::string> connect_mcp_server(McpContext const& ctx, RegistryAccess a, std::string const& name,
                                                   Json const& entry, std::uint64_t generation) {
  // 1. The executable's folder is the context's (resolved once by whoever built it).
  // 2. The entry's shape.
  bool const shaped = entry.is_object() && (!entry.contains("headers") || entry["headers"].is_object()) &&
                      (!entry.contains("env") || entry["env"].is_object());
  // `headers` and `env` may be missing but must be objects when present. The contains tests come
  // first because operator[] on a const object with a missing key is undefined.
  if (!shaped) return tl::make_unexpected(fmt::format("Failed to extract command args from config for {}", name));
  // 3. The fields.
  std::string const command = text_or_empty(entry, "command");
  std::optional<std::string> cwd;
  if (auto c = opt_text(entry, "cwd")) cwd = clean_cwd(*c);
  // A `type` that is not a string reads as absent, so it leads to the URL test and then to the
  // local launch, not to the unsupported-type error.
  auto const type = opt_text(entry, "type");
  auto const url = opt_text(entry, "url");
  // 4. The transport.
  if (type && (*type == "http" || *type == "sse")) return connect_remote(ctx, a, name, entry, *type, generation);
  if (type && *type != "stdio")
    return tl::make_unexpected(fmt::format("Unsupported MCP transport type '{}' for server {}", *type, name));
  if (!type && entry.contains("url"))
    return tl::make_unexpected(
        fmt::format("MCP server {} has a URL but no transport type; expected 'http' or 'sse'", name));
  (void)url;
  // 5. The local launch.
  if (trim(command).empty()) return tl::make_unexpected(fmt::format("MCP stdio server {} has no command", name));
  return launch_local(ctx, a, name, entry, command, cwd, entry_timeout(entry), generation);
}

}  // namespace

// --- Pure helpers ------------------------------------------------------------------------------

bool is_auth_failure(std::string_view text) {
  // A plain search in a lower-cased copy, so `HTTP 401` and `Unauthorized` both match wherever
  // they stand in the message.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("401") != std::string::npos || lower.find("unauthorized") != std::string::npos ||
         lower.find("authorization required") != std::string::npos;
}

std::optional<std::string> clean_cwd(std::string_view text) {
  // Trims, takes off one matching pair of quotes and trims again, so "/srv/my app" in quotes gives
  // the bare path. A lone quote is too short to be a pair and stays, while an empty pair of quotes
  // or blank text gives nullopt, which means no working directory was asked for.
  std::string s = trim(text);
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\'')))
    s = trim(std::string_view(s).substr(1, s.size() - 2));
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> entry_timeout(Json const& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("timeout");
  // Only non-negative whole numbers count: 30 is taken, while -5, 2.5 and the text `30` give
  // nullopt, after which launch_local uses kDefaultConnectTimeout.
  if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::uint16_t> bridge_port_of(Json const& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto env = entry.find("env");
  if (env == entry.end() || !env->is_object()) return std::nullopt;
  auto p = env->find("BRIDGE_PORT");
  if (p == env->end() || !p->is_string()) return std::nullopt;
  std::string const& t = p->get_ref<std::string const&>();
  // At most five digits and nothing else, so std::stoul can neither throw nor overflow; the range
  // test then refuses values such as 70000, while the text `8080` passes. A JSON number was
  // already refused above.
  if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long const v = std::stoul(t);
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

LocalCommand local_command_line(std::string const& command, Json const& entry, fs::path const& exe_dir,
                                fs::path const& data_folder) {
  LocalCommand out;
  std::error_code ec;
  fs::path const bun = exe_dir / "bun";
  fs::path const uv = exe_dir / "uv";
  // The bundled runner is used only when it lies in the executable's folder. `npx` with the args
  // `-y` and `pkg` then becomes `bun x -y pkg`, with BUN_INSTALL pointing into the data folder;
  // `uvx` becomes `uv tool run` in the same way.
  if (command == "npx" && fs::is_regular_file(bun, ec)) {
    out.argv = {bun.string(), "x"};
    out.env.emplace_back("BUN_INSTALL", (data_folder / ".npx").string());
  } else if (command == "uvx" && fs::is_regular_file(uv, ec)) {
    out.argv = {uv.string(), "tool", "run"};
    out.env.emplace_back("UV_CACHE_DIR", (data_folder / ".uvx").string());
  } else {
    out.argv = {command};
  }
  if (auto args = entry.find("args"); args != entry.end() && args->is_array())
    for (auto const& a : *args)
      if (a.is_string()) out.argv.push_back(a.get<std::string>());
  if (auto env = entry.find("env"); env != entry.end() && env->is_object())
    for (auto const& [k, v] : env->items())
      if (v.is_string()) out.env.emplace_back(k, v.get<std::string>());
  return out;
}

// Answers whether the recorded `exa` entry still matches the built-in one, so that
// start_mcp_server may accept its failure. The tests go from the type and URL to the optional
// fields, and the first difference ends them. A stored sign-in counts as a change as well.
bool is_untouched_builtin_exa(McpContext const& ctx, McpRegistry const& registry) {
  auto active = registry.active_servers();
  auto it = active.find("exa");
  if (it == active.end() || !it->second.is_object()) return false;
  Json const& e = it->second;
  if (text_or_empty(e, "type") != "http" || !e.contains("type")) return false;
  if (opt_text(e, "url") != ctx.endpoints.web_tools_url) return false;
  if (auto a = e.find("active"); a != e.end() && *a == false) return false;
  if (auto c = e.find("command"); c != e.end() && c->is_string() && !c->get_ref<std::string const&>().empty())
    return false;
  // Null and empty containers count as unset; any other value, even an empty string, means the
  // entry is no longer the built-in one.
  for (auto key : {"args", "env", "envs", "headers"}) {
    auto v = e.find(key);
    if (v == e.end() || v->is_null()) continue;
    if ((v->is_array() || v->is_object()) && v->empty()) continue;
    return false;
  }
  return !(ctx.oauth && ctx.oauth->get_oauth_session(ctx.data_folder, "exa"));
}

tl::expected<void, std::string> start_mcp_server(McpContext const& ctx, McpRegistry& registry, std::string const& name,
                                                 Json const& entry) {
  RegistryAccess a{registry};
  std::uint64_t generation = 0;
  {
    // 1. Refused during a shutdown; 2. the entry recorded; 3. a new generation.
    std::lock_guard const flag(a.shutdown_lock());
    // The flag's lock is held until the generation is taken. A shutdown sets the flag under the
    // same lock, so a start is either refused here or has its entry and generation in place before
    // the shutdown collects names.
    if (a.shutdown().load())
      return tl::make_unexpected(fmt::format("Cannot start MCP server {} while MCP shutdown is in progress", name));
    {
      std::lock_guard const g(a.active_lock());
      // Recorded before connecting and kept when the start fails, so that restart_mcp_servers
      // tries the server again.
      a.active()[name] = entry;
    }
    std::lock_guard const g(a.generations_lock());
    generation = ++a.generations()[name];
  }
  // 4. Connect.
  QC_LOG_INFO(kHelpersTarget, "Starting MCP server {} (Initial attempt)", name);
  auto result = connect_mcp_server(ctx, a, name, entry, generation);
  // 5. A superseded start records nothing.
  if (!generation_is(a, name, generation)) {
    // The tables and the status event now belong to whoever raised the generation; the caller
    // still gets this start's own result.
    QC_LOG_INFO(kHelpersTarget, "Ignoring superseded MCP server {} startup result", name);
    return result;
  }
  // 6. Success.
  if (result) {
    {
      std::lock_guard const g(a.errors_lock());
      a.errors().erase(name);
    }
    QC_LOG_INFO(kHelpersTarget, "MCP server {} started successfully", name);
    emit_mcp_status_update(ctx, name);
    return {};
  }
  // 7. Failure.
  {
    std::lock_guard const g(a.errors_lock());
    a.errors()[name] = result.error();
  }
  QC_LOG_WARN(kHelpersTarget, "Failed to start MCP server {} on first attempt: {}", name, result.error());
  emit_mcp_status_update(ctx, name);
  // The built-in web tools cover for an unreachable default `exa`, so the caller gets success
  // while the error stays recorded; run_mcp_startup therefore asks start_error as well.
  if (name == "exa" && is_untouched_builtin_exa(ctx, registry)) return {};
  return result;
}

// --- Shutdown and activation ------------------------------------------------------------------

StopBudget stop_timeout_profile(int profile) {
  // Profile 0 is the quickest and 1, which restart_mcp_servers uses, the middle one; any other
  // number gets the longest budget.
  switch (profile) {
    case 0:
      return {500ms, 1500ms};
    case 1:
      return {2000ms, 5000ms};
    default:
      return {5000ms, 10000ms};
  }
}

namespace {

// Clears the shutdown flag when the shutdown ends, also on an exception.
struct ShutdownGuard {
  RegistryAccess a;
  ~ShutdownGuard() {
    std::lock_guard const flag(a.shutdown_lock());
    a.shutdown().store(false);
  }
};

// stop_mcp_service: a graceful close within the budget, then the process trees.
bool stop_mcp_service(McpContext const& ctx, std::string const& name,
                      std::shared_ptr<RunningMcpService const> const& service, std::vector<std::uint32_t> const& pids,
                      std::optional<std::uint16_t> port, std::chrono::milliseconds budget) {
  // The service first gets its budget to close by itself; the trees are killed afterwards whether
  // or not it did, and the result only says how the close went.
  bool const graceful = service->cancel(client::deadline_after(budget));
  for (std::uint32_t pid : pids)
    if (auto k = taskkill_process_tree(pid); !k)
      QC_LOG_WARN(kHelpersTarget, "Failed to clean up MCP server {} process tree: {}", name, k.error());
  if (name == kBrowserBridgeName && port) {
    if (graceful) std::this_thread::sleep_for(100ms);
    (void)delete_lock_file(ctx.locks, *port);
  }
  return graceful;
}

}  // namespace

void stop_all_mcp_servers(McpContext const& ctx, McpRegistry& registry, int profile) {
  RegistryAccess a{registry};
  StopBudget const budget = stop_timeout_profile(profile);
  // 1. One shutdown at a time.
  {
    std::lock_guard const flag(a.shutdown_lock());
    // A second call returns at once without waiting for the running shutdown. The guard is created
    // only after this test, so that call cannot clear the flag that the first one set.
    if (a.shutdown().load()) return;
    a.shutdown().store(true);
  }
  ShutdownGuard const guard{a};
  // 2. The active names.
  std::vector<std::string> names;
  {
    std::lock_guard const g(a.active_lock());
    // Active names are needed beside those from the pids, since a remote server, or a start that
    // has not spawned yet, has no process recorded.
    for (auto const& [n, e] : a.active()) names.push_back(n);
  }
  // 3. Supersede every start in flight; keep a snapshot of the spawned processes.
  std::map<std::string, std::map<std::uint64_t, std::uint32_t>, std::less<>> snapshot;
  {
    std::lock_guard const gens(a.generations_lock());
    std::lock_guard const pids(a.pids_lock());
    snapshot = a.pids();
    for (auto const& [n, recs] : snapshot) names.push_back(n);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto const& n : names) ++a.generations()[n];
  }
  // 4. Take every running service out of the table.
  struct Stop {
    std::string name;
    std::shared_ptr<RunningMcpService const> service;
    std::vector<std::uint32_t> pids;
    std::optional<std::uint16_t> port;
  };
  std::vector<Stop> stops;
  {
    std::lock_guard const servers(a.servers_lock());
    for (auto& [n, s] : a.servers()) {
      Stop st{n, std::move(s), {}, std::nullopt};
      if (n == kBrowserBridgeName) {
        std::lock_guard const g(a.active_lock());
        if (auto it = a.active().find(n); it != a.active().end()) st.port = bridge_port_of(it->second);
      }
      if (auto it = snapshot.find(n); it != snapshot.end())
        for (auto const& [gen, pid] : it->second) st.pids.push_back(pid);
      stops.push_back(std::move(st));
    }
    a.servers().clear();
  }
  // 5. Close them all at once, waiting at most the overall budget.
  struct Latch {
    std::mutex lock;
    std::condition_variable done;
    std::size_t left = 0;
  };
  // Shared ownership lets a stop task that outlives the wait still lock and count down its latch
  // after this function has returned.
  auto latch = std::make_shared<Latch>();
  // Set before the first thread starts, so an early finisher cannot bring the count to 0 while
  // others are still to come. With no services it is 0 and the wait ends at once.
  latch->left = stops.size();
  for (auto& st : stops) {
    // Each stop task owns what it needs; one that outlives the budget runs on by itself.
    std::thread([ctx, st, latch, per = budget.per_server] {
      (void)stop_mcp_service(ctx, st.name, st.service, st.pids, st.port, per);
      std::lock_guard const g(latch->lock);
      if (--latch->left == 0) latch->done.notify_all();
    }).detach();
  }
  {
    std::unique_lock lock(latch->lock);
    if (!latch->done.wait_for(lock, budget.overall, [&] { return latch->left == 0; }))
      QC_LOG_WARN(kHelpersTarget, "MCP shutdown timed out, will force-kill remaining processes");
  }
  // 6. Every spawned process tree.
  for (auto const& [n, recs] : snapshot)
    for (auto const& [gen, pid] : recs) {
      // Covers what the stop tasks do not: processes of starts that never got registered, and
      // those whose task ran out of time.
      QC_LOG_TRACE(kHelpersTarget, "Ensuring MCP server {} PID {} is stopped", n, pid);
      if (auto k = taskkill_process_tree(pid); !k)
        QC_LOG_WARN(kHelpersTarget, "Failed to stop MCP process tree PID {}: {}", pid, k.error());
    }
  // 7. Forget what was killed.
  {
    std::lock_guard const pids(a.pids_lock());
    for (auto const& [n, recs] : snapshot) {
      // The table is looked up afresh, because a superseded start may have removed its own record
      // meanwhile; only records with the same generation and pid as the copy are erased.
      auto it = a.pids().find(n);
      if (it == a.pids().end()) continue;
      for (auto const& [gen, pid] : recs)
        if (auto r = it->second.find(gen); r != it->second.end() && r->second == pid) it->second.erase(r);
      if (it->second.empty()) a.pids().erase(it);
    }
  }
  // 8.
  std::this_thread::sleep_for(200ms);
}

tl::expected<void, std::string> activate_mcp_server(McpContext const& ctx, McpRegistry& registry,
                                                    std::string const& name, Json const& config) {
  return start_mcp_server(ctx, registry, name, config);
}

void deactivate_mcp_server(McpContext const& ctx, McpRegistry& registry, std::string const& name) {
  RegistryAccess a{registry};
  QC_LOG_INFO(kCommandsTarget, "Deactivating MCP server: {}", name);
  // 2-3. The bridge's port, then the entry forgotten.
  std::optional<std::uint16_t> port;
  {
    std::lock_guard const g(a.active_lock());
    auto it = a.active().find(name);
    if (name == kBrowserBridgeName && it != a.active().end()) port = bridge_port_of(it->second);
    if (it != a.active().end()) {
      a.active().erase(it);
      QC_LOG_INFO(kCommandsTarget, "Removed MCP server {} from active servers list", name);
    }
  }
  // 4. Out of every table, superseding a start in flight.
  std::shared_ptr<RunningMcpService const> service;
  std::vector<std::uint32_t> pids;
  {
    // The locks in this block are taken one after another and all held to its end, so a start in
    // flight cannot register between the removal and the new generation.
    std::lock_guard const servers(a.servers_lock());
    if (auto it = a.servers().find(name); it != a.servers().end()) {
      service = std::move(it->second);
      a.servers().erase(it);
    }
    std::lock_guard const gens(a.generations_lock());
    ++a.generations()[name];
    std::lock_guard const epochs(a.epochs_lock());
    // Makes a listing that was under way for the removed service count for nothing.
    ++a.epochs()[name];
    std::lock_guard const errors(a.errors_lock());
    a.errors().erase(name);
    std::lock_guard const p(a.pids_lock());
    if (auto it = a.pids().find(name); it != a.pids().end()) {
      for (auto const& [gen, pid] : it->second) pids.push_back(pid);
      a.pids().erase(it);
    }
  }
  // 5. Close, at most kDeactivateCloseBudget: a hung server must not hang the command.
  if (!service) {
    QC_LOG_INFO(kCommandsTarget, "MCP server {} was not running", name);
  } else {
    if (service->kind() == RunningMcpService::Kind::Stdio)
      QC_LOG_INFO(kCommandsTarget, "Stopping server {}...", name);
    else
      QC_LOG_INFO(kCommandsTarget, "Stopping server {} with initialization...", name);
    (void)service->cancel(client::deadline_after(kDeactivateCloseBudget));
  }
  // 6. The process trees.
  for (std::uint32_t pid : pids)
    if (auto k = taskkill_process_tree(pid); !k)
      QC_LOG_WARN(kCommandsTarget, "Failed to clean up MCP server {} process tree: {}", name, k.error());
  service.reset();
  // 7. The bridge's lock file.
  if (port)
    if (auto d = delete_lock_file(ctx.locks, *port); !d)
      QC_LOG_WARN(kCommandsTarget, "Failed to delete lock file for port {}: {}", *port, d.error());
  QC_LOG_INFO(kCommandsTarget, "Server {} stopped successfully and marked as deactivated.", name);
  // 9.
  emit(ctx, "mcp-update", Json{{"server", name}});
  emit(ctx, "mcp-status-update", Json{{"server", name}});
}

tl::expected<void, std::string> restart_mcp_servers(McpContext const& ctx, McpRegistry& registry) {
  stop_all_mcp_servers(ctx, registry, 1);
  // The shutdown leaves the active entries in place, so the copy taken now still lists what is to
  // be brought back.
  auto const active = registry.active_servers();
  QC_LOG_INFO(kHelpersTarget, "Restarting {} previously active MCP servers", active.size());
  for (auto const& [name, entry] : active) {
    QC_LOG_INFO(kHelpersTarget, "Restarting MCP server: {}", name);
    // Each start keeps the registry alive on its own.
    std::thread([ctx, registry = registry.shared_from_this(), name, entry] {
      (void)start_mcp_server(ctx, *registry, name, entry);
    }).detach();
  }
  try {
    // Unlike emit, a failing listener is reported to the caller here. The event does not wait for
    // the detached starts; each one that succeeds or fails sends its own status update.
    if (ctx.emit) ctx.emit("mcp-update", Json("MCP servers updated"));
  } catch (std::exception const& e) {
    return tl::make_unexpected(fmt::format("Failed to emit event: {}", e.what()));
  }
  return {};
}

void run_mcp_startup(McpContext const& ctx, McpRegistry& registry, platform::Environment const& env) {
  // 1. The configuration file.
  if (auto ensured = ensure_mcp_config_file(ctx.data_folder, env); !ensured)
    QC_LOG_ERROR("app_lib::core::setup", "Failed to create default MCP config: {}", ensured.error());
  // 2. Lock files of dead hosts.
  cleanup_stale_lock_files(ctx.locks);
  // 3. Every entry that is not switched off.
  [&]() -> void {
    // An early return leaves only this step: the finished flag and the final event below are still
    // reached when the file is missing, malformed or without servers.
    fs::path const path = ctx.data_folder / kMcpConfigFileName;
    QC_LOG_TRACE(kHelpersTarget, "Load MCP configs from {}", path.string());
    auto fail = [](std::string const& e) { QC_LOG_ERROR("app_lib::core::setup", "Failed to run mcp commands: {}", e); };
    auto text = utils::read_file(path);
    if (!text) return fail(fmt::format("Failed to read config file: {}", text.error().message));
    Json doc;
    try {
      doc = Json::parse(*text);
    } catch (Json::parse_error const& e) {
      return fail(fmt::format("Failed to parse config: {}", e.what()));
    }
    Json const* settings = doc.is_object() && doc.contains("mcpSettings") ? &doc["mcpSettings"] : nullptr;
    // Stored before the server list is examined, so the time-out applies even to a file without
    // servers; without `mcpSettings` the pointer is null.
    if (ctx.store_timeout) ctx.store_timeout(tool_call_timeout_from(settings));
    if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object())
      return fail("No mcpServers found in config");
    QC_LOG_TRACE(kHelpersTarget, "MCP Servers: {}", Json(doc["mcpServers"].size()).dump());
    std::vector<std::pair<std::string, std::future<tl::expected<void, std::string>>>> tasks;
    for (auto const& [name, entry] : doc["mcpServers"].items()) {
      // Only an explicit false switches an entry off; a missing `active` or a value of another
      // type starts the server.
      if (entry.is_object() && entry.contains("active") && entry["active"] == false) {
        QC_LOG_TRACE(kHelpersTarget, "Server {} is not active, skipping.", name);
        continue;
      }
      // Each start runs on a thread of its own. ctx and registry are captured by reference, which
      // holds because the loop below waits for all the futures before this function returns; name
      // and entry are copied, as they change with each pass.
      tasks.emplace_back(name, std::async(std::launch::async, [&ctx, &registry, name, entry] {
                           return start_mcp_server(ctx, registry, name, entry);
                         }));
    }
    // The start has logged a failure with its reason; each server's outcome is said once. A start
    // that failed but was accepted (the built-in web tools stand in for an unreachable exa) is not
    // a success either.
    std::size_t ok = 0, failed = 0;
    for (auto& [name, task] : tasks) {
      // get blocks until this start is done, so the loop ends only when the slowest one has
      // finished; it may be called once per future.
      if (task.get() && !registry.start_error(name)) {
        ++ok;
        QC_LOG_INFO(kHelpersTarget, "MCP server {} initialized successfully", name);
      } else {
        ++failed;
      }
    }
    QC_LOG_INFO(kHelpersTarget, "MCP server initialization complete: {} successful, {} failed", ok, failed);
  }();
  RegistryAccess{registry}.startup_finished().store(true);
  // 4.
  emit(ctx, "mcp-update", Json("MCP servers updated"));
}

}  // namespace qc::mcp
