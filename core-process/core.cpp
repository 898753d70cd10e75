/*
 * Runs the daemon: it claims the data folder, serves the token-protected control API on loopback
 * and stays up until a signal or a request stops it. run_daemon sets up signals and calls run,
 * which takes the guard, writes the token, binds the port, publishes the lock and then sleeps.
 * Meanwhile the server's worker threads pass each request through the token check to a handler,
 * which works on the clients, sessions, public server, event bus or sign-in. State of the core's
 * own is guarded by m_state_mutex, the stop request by m_stop_mutex.
 */
#include "core-process/core.h"

#include "core-process/api_error.h"
#include "core-process/chatgpt_sign_in.h"
#include "core-process/clients.h"
#include "core-process/constants.h"
#include "core-process/control_routes.h"
#include "core-process/core_log.h"
#include "core-process/core_util.h"
#include "core-process/event_bus.h"
#include "core-process/json_util.h"
#include "core-process/lock_record.h"
#include "core-process/public_server.h"
#include "core-process/sessions.h"
#include "core-process/test_routes.h"

#include "utils/digest.h"
#include "utils/file.h"
#include "utils/listen_options.h"
#include "utils/uuid.h"

#include <fmt/format.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qc::core_process {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kControlTarget = "quorix_core::control";
constexpr auto kDefaultHeartbeat = std::chrono::milliseconds(5000);
// Six heartbeat intervals fit into this time, 30000 / 5000, so a client may miss several before it
// is dropped. A scenario can change either value by itself.
constexpr auto kDefaultClientExpiry = std::chrono::milliseconds(30000);
// Compared once per turn of the event stream, and a quiet turn lasts about a second, so the real
// gap can be about a second longer.
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
constexpr std::size_t kRequestLogLimit = 2000;

// One instance serves one data folder for the life of the process. Handlers run on many threads at
// once: the const members need no lock, the ones marked as guarded do. The address of the object
// is captured by handlers and threads, so it must stay in place until run has joined them.
class Core {
 public:
  // Members are built in the order of their declaration, not of this list. The core folder needs
  // the options, the bus needs the instance id, the sessions need the folder and the bus, and the
  // public server needs both of those; moving a declaration can make one read another before it
  // exists.
  Core(DaemonOptions options, Scenario scenario)
      : m_options(std::move(options)),
        m_scenario(std::move(scenario)),
        m_core_folder(m_options.data_folder / kCoreFolderName),
        m_instance_id(utils::uuid_v4()),
        m_bus(m_instance_id),
        m_clients(m_scenario.client_expiry_ms ? std::chrono::milliseconds(*m_scenario.client_expiry_ms)
                                              : kDefaultClientExpiry),
        m_sessions(m_core_folder, m_bus),
        m_public(m_sessions, m_bus, m_options.data_folder) {
    m_telemetry["enabled"] = m_options.telemetry == Telemetry::On;
    m_telemetry["user_id"] = nullptr;
    m_telemetry["tags"] = json::object();
    // The operation id is the key under which get_operation and host_step_result look, so each
    // operation of a scenario must carry it as text.
    for (auto const& op : m_scenario.operations) m_operations[op["operation_id"].get<std::string>()] = op;
  }

  int run();
  void request_shutdown(std::string_view why);

 private:
  [[nodiscard]] std::string version() const { return m_scenario.version.value_or(std::string(kCoreVersion)); }
  [[nodiscard]] std::uint32_t protocol() const { return m_scenario.protocol.value_or(kControlProtocol); }
  // scope_set tells a scenario without an override from one that sets no scope at all. In the
  // second case the result is empty and health_json leaves the key out.
  [[nodiscard]] std::optional<std::string> owner_scope() const {
    return m_scenario.scope_set ? m_scenario.owner_scope : std::optional<std::string>(std::string(kAppScope));
  }
  [[nodiscard]] std::chrono::milliseconds heartbeat_interval() const {
    return m_scenario.heartbeat_interval_ms ? std::chrono::milliseconds(*m_scenario.heartbeat_interval_ms)
                                            : kDefaultHeartbeat;
  }

  tl::expected<void, std::string> prepare_folders();
  tl::expected<void, std::string> write_lock(std::string_view state);
  void remove_own_files();
  void install_control_routes(httplib::Server& server);
  httplib::Server::HandlerResponse pre_route(httplib::Request const& req, httplib::Response& res);
  ojson snapshot_json();
  ojson health_json() const;
  void shutdown_everything();

  // The control routes' handlers (kRoutes).
  using Handler = void (Core::*)(httplib::Request const&, httplib::Response&);
  // The table holds member pointers rather than bound functions, so it can be static and constant;
  // install_control_routes adds the object.
  struct CoreRoute {
    Method method;
    std::string_view pattern;
    Handler handler;
  };
  static CoreRoute const kRoutes[];
  void get_health(httplib::Request const& req, httplib::Response& res);
  void register_client(httplib::Request const& req, httplib::Response& res);
  void client_heartbeat(httplib::Request const& req, httplib::Response& res);
  void detach_client(httplib::Request const& req, httplib::Response& res);
  void get_snapshot(httplib::Request const& req, httplib::Response& res);
  void serve_events(httplib::Request const& req, httplib::Response& res);
  void ask_shutdown(httplib::Request const& req, httplib::Response& res);
  void get_server(httplib::Request const& req, httplib::Response& res);
  void start_server(httplib::Request const& req, httplib::Response& res);
  void stop_server(httplib::Request const& req, httplib::Response& res);
  void put_selection(httplib::Request const& req, httplib::Response& res);
  void put_inspector(httplib::Request const& req, httplib::Response& res);
  void put_provider(httplib::Request const& req, httplib::Response& res);
  void delete_provider(httplib::Request const& req, httplib::Response& res);
  void put_telemetry(httplib::Request const& req, httplib::Response& res);
  void get_models_location(httplib::Request const& req, httplib::Response& res);
  void get_operation(httplib::Request const& req, httplib::Response& res);
  void host_step_result(httplib::Request const& req, httplib::Response& res);
  void load_model(httplib::Request const& req, httplib::Response& res);
  void unload_model(httplib::Request const& req, httplib::Response& res);
  void sign_in_status(httplib::Request const& req, httplib::Response& res);
  void sign_in_logout(httplib::Request const& req, httplib::Response& res);
  void sign_in_models(httplib::Request const& req, httplib::Response& res);
  void sign_in_login(httplib::Request const& req, httplib::Response& res);
  void sign_in_wait(httplib::Request const& req, httplib::Response& res);
  void sign_in_cancel(httplib::Request const& req, httplib::Response& res);
  void not_found(httplib::Request const& req, httplib::Response& res);

  DaemonOptions const m_options;
  Scenario const m_scenario;
  std::filesystem::path const m_core_folder;
  std::string const m_instance_id;
  std::string m_token;
  std::uint64_t const m_started_at_ms = now_ms();
  // Stays -1 until run opens the guard file.
  int m_guard_fd = -1;

  EventBus m_bus;
  ClientRegistry m_clients;
  SessionManager m_sessions;
  PublicServer m_public;

  std::unique_ptr<httplib::Server> m_control;
  std::uint16_t m_control_port = 0;

  std::mutex m_state_mutex;
  json m_telemetry;                                       // guarded by m_state_mutex
  std::map<std::string, json, std::less<>> m_operations;  // guarded by m_state_mutex
  // Runs parallel to the scenario's routes: entry i counts the uses of override i. It is sized on
  // first use.
  std::vector<int> m_route_uses;                          // guarded by m_state_mutex
  std::deque<ojson> m_request_log;                        // guarded by m_state_mutex

  std::mutex m_stop_mutex;
  std::condition_variable m_stop_cv;
  bool m_stop_requested = false;  // guarded by m_stop_mutex
  // Raised later than m_stop_requested. The request wakes run; this flag is set only when the
  // teardown begins, so that streams go on during the short pause in between.
  std::atomic<bool> m_stopping{false};
  ChatGptSignIn m_sign_in;
  // Raised by the test routes; a stream opened before a raise ends (or breaks) at its next turn.
  std::atomic<std::uint64_t> m_end_streams{0};
  std::atomic<std::uint64_t> m_break_streams{0};
};

tl::expected<void, std::string> Core::prepare_folders() {
  std::error_code ec;
  // An existing data folder is left as it is. Only a new one is made private here, while the
  // core's own folder goes through ensure_private_folder on each start.
  if (!std::filesystem::exists(m_options.data_folder, ec)) {
    if (auto made = ensure_private_folder(m_options.data_folder); !made) return made;
  }
  return ensure_private_folder(m_core_folder);
}

// The record carries the bound port, so the first call must come after m_control_port is set. The
// file is readable by others with mode 0644; the token has its own file with mode 0600.
tl::expected<void, std::string> Core::write_lock(std::string_view state) {
  LockRecord r;
  r.instance_id = m_instance_id;
  r.owner_scope = owner_scope();
  r.pid = static_cast<std::uint32_t>(::getpid());
  r.process_start_id = own_process_start_id();
  r.protocol = protocol();
  r.version = version();
  r.control_host = "127.0.0.1";
  r.control_port = m_control_port;
  r.state = std::string(state);
  return write_file_with_mode(m_core_folder / kLockFileName, to_json(r).dump(2) + "\n", 0644);
}

void Core::remove_own_files() {
  if (m_scenario.keep_lock_on_exit) return;
  // Only files that still hold this instance's values go: a newer core may already own them.
  auto const lock_path = m_core_folder / kLockFileName;
  if (auto text = utils::read_file(lock_path)) {
    // Parsing without exceptions gives a discarded value for broken text, and such a file is left
    // in place, as it cannot be shown to belong to this instance.
    auto parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.value("instance_id", "") == m_instance_id) {
      std::error_code ec;
      std::filesystem::remove(lock_path, ec);
    }
  }
  auto const token_path = m_core_folder / kTokenFileName;
  // The newline is part of the comparison because run writes the token with one.
  if (auto text = utils::read_file(token_path); text && *text == m_token + "\n") {
    std::error_code ec;
    std::filesystem::remove(token_path, ec);
  }
}

ojson Core::health_json() const {
  ojson j;
  j["ok"] = true;
  if (auto scope = owner_scope()) j["owner_scope"] = *scope;
  j["pid"] = static_cast<std::uint32_t>(::getpid());
  j["version"] = version();
  j["instance_id"] = m_instance_id;
  j["protocol"] = protocol();
  j["started_at_ms"] = m_started_at_ms;
  return j;
}

ojson Core::snapshot_json() {
  // The session list and the cursor are taken in one call so that they belong together, and a
  // client can follow the event stream from that point. The server, inspector and telemetry parts
  // are read afterwards, each by itself, and may be slightly newer.
  auto [sessions, cursor] = m_sessions.sessions_with_cursor();
  ojson j;
  j["instance_id"] = m_instance_id;
  j["cursor"] = cursor;
  ojson list = ojson::array();
  for (auto const& s : sessions) list.push_back(to_json(s));
  j["sessions"] = std::move(list);
  j["version"] = version();
  j["server"] = m_public.status_json();
  ojson inspector;
  inspector["enabled"] = m_public.inspector_enabled();
  j["inspector"] = std::move(inspector);
  {
    std::lock_guard lock(m_state_mutex);
    ojson telemetry;
    // Only the switch goes into the snapshot; the user id and tags stay out.
    telemetry["enabled"] = m_telemetry.value("enabled", false);
    j["telemetry"] = std::move(telemetry);
  }
  return j;
}

// Runs before routing for each request. In test mode the request is listed first, so refused ones
// appear too; then the token is checked, and only after that may a scenario's override answer.
// Unhandled passes the request on to the routes.
httplib::Server::HandlerResponse Core::pre_route(httplib::Request const& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  if (test_mode_enabled()) {
    ojson entry;
    entry["method"] = req.method;
    entry["path"] = req.path;
    entry["target"] = req.target;  // as sent, percent-escapes kept
    entry["client_port"] = req.remote_port;
    ojson params = ojson::object();
    // A parameter given more than once keeps its last value in the log.
    for (auto const& [k, v] : req.params) params[k] = v;
    entry["params"] = std::move(params);
    auto parsed = json::parse(req.body, nullptr, false);
    // Usually null at this point, since the body has not been read yet; the post-routing handler
    // in run fills it in later. Text that is not JSON is kept as a string.
    entry["body"] = req.body.empty() ? ojson(nullptr) : parsed.is_discarded() ? ojson(req.body) : ojson(parsed);
    entry["authorized"] = constant_time_equals(req.get_header_value("Authorization"), "Bearer " + m_token);
    // Taken after the entry is complete, so that parsing does not hold up other requests.
    std::lock_guard lock(m_state_mutex);
    m_request_log.push_back(std::move(entry));
    while (m_request_log.size() > kRequestLogLimit) m_request_log.pop_front();
  }
  // The comparison takes the same time wherever the texts differ, so timing does not reveal how
  // much of a guess was right.
  if (!constant_time_equals(req.get_header_value("Authorization"), "Bearer " + m_token)) {
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, api_error(401, "UNAUTHORIZED", "This request lacks the core's control token."));
    return HR::Handled;
  }
  if (!m_scenario.routes.empty() && req.path.starts_with(kControlPrefix)) {
    // Overrides are written without the prefix: "/quorix/v1/server" is compared as "/server".
    std::string const route = req.path.substr(kControlPrefix.size());
    for (std::size_t i = 0; i < m_scenario.routes.size(); ++i) {
      auto const& o = m_scenario.routes[i];
      if (!path_matches(o.path, route) || (!o.method.empty() && o.method != req.method)) continue;
      {
        // Checking and counting happen under one lock, so two requests cannot both take the last
        // use. With times at 2, the first two matches are answered here and the third goes on to
        // later overrides or the real route. A negative value sets no limit.
        std::lock_guard lock(m_state_mutex);
        if (m_route_uses.size() < m_scenario.routes.size()) m_route_uses.resize(m_scenario.routes.size(), 0);
        if (o.times >= 0 && m_route_uses[i] >= o.times) continue;
        ++m_route_uses[i];
      }
      // The delay and the hang run without the lock, so other requests continue. A hanging request
      // holds its worker until the core stops and then still gets its answer.
      if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
      while (o.hang && !m_stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      res.status = o.status;
      res.set_content(o.body, o.content_type.c_str());
      return HR::Handled;
    }
  }
  return HR::Unhandled;
}

// Answers with a stream that the server draws from the provider function turn by turn. The first
// turn sends the greeting, or a resync if the cursor cannot be followed. Each later turn waits for
// events after the last one sent, writes them, and checks whether the stream should end. Returning
// false breaks the connection off; calling done ends the body properly.
void Core::serve_events(httplib::Request const& req, httplib::Response& res) {
  std::optional<std::string> cursor;
  if (req.has_param("cursor")) cursor = req.get_param_value("cursor");
  auto const resume = m_bus.resume_from(cursor);
  // Progress that must survive from one turn to the next. It is shared because the provider runs
  // after this handler has returned and its locals are gone.
  struct StreamState {
    ResumePoint resume;
    std::uint64_t after = 0;
    bool started = false;
    int sent = 0;
    std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
    std::uint64_t end_mark = 0;
    std::uint64_t break_mark = 0;
  };
  auto st = std::make_shared<StreamState>();
  // The counters are noted at opening and later compared for change: a stream opened at 2 ends
  // once the value is 3, while one opened after the raise starts with 3 and is not affected.
  st->end_mark = m_end_streams.load();
  st->break_mark = m_break_streams.load();
  st->resume = resume;
  st->after = resume.after;
  if (resume.kind == ResumePoint::Kind::Resync)
    log::info(kControlTarget, "event stream opened with cursor {}; asking for a resync", cursor.value_or(""));
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  auto const sse = m_scenario.sse;
  res.set_chunked_content_provider("text/event-stream", [this, st, sse](std::size_t, httplib::DataSink& sink) {
    std::string_view const nl = sse.style.crlf ? "\r\n" : "\n";
    if (!st->started) {
      st->started = true;
      std::string first = format_sse_comment("connected", sse.style);
      // The client's position is of no use here, so the stream sends a single event with the
      // current cursor and ends, without trying to replay anything.
      if (st->resume.kind == ResumePoint::Kind::Resync) {
        ojson payload;
        payload["instance_id"] = m_instance_id;
        payload["cursor"] = m_bus.cursor();
        first += fmt::format("event: resync{}data: {}{}{}", nl, payload.dump(), nl, nl);
        sink.write(first.data(), first.size());
        sink.done();
        return true;
      }
      if (sse.non_json_event) first += fmt::format("event: test:raw{}data: hello{}{}", nl, nl, nl);
      if (sse.invalid_utf8) first += fmt::format("event: test:bytes{}data: \xff\xfe{}{}", nl, nl, nl);
      if (!sink.write(first.data(), first.size())) return false;
    }
    if (m_break_streams.load() != st->break_mark) return false;  // the connection closes without the body's last chunk
    // Looked at once per turn. The wait below lasts at most a second, so a raise, a stop or a lost
    // client is noticed within about that time even when no events come.
    if (m_end_streams.load() != st->end_mark) {
      sink.done();
      return true;
    }
    // The events taken together go out in one write, so that a reader sees them together.
    auto events = m_bus.wait_after(st->after, std::chrono::milliseconds(1000));
    std::string blocks;
    bool ended = false;
    for (auto const& e : events) {
      if (sse.comments) blocks += format_sse_comment("tick", sse.style);
      blocks += format_sse_block(e, m_instance_id, sse.style);
      // Moves on with each event taken into the block, so the next turn asks only for later ones.
      st->after = e.seq;
      // Events are counted only when a limit is set. With a limit of 2, a batch of three sends two
      // and ends the stream.
      if (sse.end_after_events >= 0 && ++st->sent >= sse.end_after_events) {
        ended = true;
        break;
      }
    }
    if (!blocks.empty()) {
      if (!sink.write(blocks.data(), blocks.size())) return false;
      st->last_write = std::chrono::steady_clock::now();
    }
    if (ended) {
      sink.done();
      return true;
    }
    // Checked after writing, so that events taken before the bus closed still reach the reader.
    if (m_bus.closed() || m_stopping.load()) {
      sink.done();
      return true;
    }
    // Any write restarts the interval, so a busy stream carries no keep-alive lines.
    if (std::chrono::steady_clock::now() - st->last_write >= kKeepAliveEvery) {
      std::string const ping = format_sse_comment("keep-alive", sse.style);
      if (!sink.write(ping.data(), ping.size())) return false;
      st->last_write = std::chrono::steady_clock::now();
    }
    return sink.is_writable();
  });
}

void Core::get_health(httplib::Request const&, httplib::Response& res) { send_json(res, 200, health_json()); }

// The client is added before the snapshot is taken, and one answer carries its id, the heartbeat
// interval and the current state with its cursor. The caller can therefore go straight on to the
// event stream.
void Core::register_client(httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  if (!body->is_object() || !body->contains("name") || !(*body)["name"].is_string())
    return send_error(res, api_error(400, "INVALID_ARGUMENT", "A client registration needs a \"name\" text."));
  std::optional<std::uint32_t> pid;
  // A missing pid and a null pid mean the same: unknown.
  if (body->contains("pid") && !(*body)["pid"].is_null()) {
    auto const& p = (*body)["pid"];
    auto const value = as_u64(p);
    // The range is checked before narrowing; 4294967296 would otherwise become 0.
    if (!value || *value > 0xFFFFFFFFu)
      return send_error(res, api_error(400, "INVALID_ARGUMENT", "\"pid\" must be a process id."));
    pid = static_cast<std::uint32_t>(*value);
  }
  auto const client = m_clients.add((*body)["name"].get<std::string>(), pid, std::chrono::steady_clock::now());
  log::info(kControlTarget, "client {} registered ({}, pid {})", client.id, client.name,
            client.pid ? std::to_string(*client.pid) : std::string("unknown"));
  ojson record;
  record["id"] = client.id;
  record["name"] = client.name;
  record["pid"] = client.pid ? ojson(*client.pid) : ojson(nullptr);
  record["registered_at_ms"] = client.registered_at_ms;
  ojson out;
  out["client"] = std::move(record);
  out["heartbeat_interval_ms"] = static_cast<std::uint64_t>(heartbeat_interval().count());
  out["snapshot"] = snapshot_json();
  send_json(res, 200, out);
}

void Core::client_heartbeat(httplib::Request const& req, httplib::Response& res) {
  // Group 1 is the part of the path in parentheses; group 0 would be the whole path.
  std::string const id = req.matches[1];
  // Makes each registration stale just before the check, so this heartbeat is refused and its
  // record dropped, as after a real silence.
  if (m_scenario.expire_clients) m_clients.expire_all();
  if (!m_clients.heartbeat(id, std::chrono::steady_clock::now()))
    return send_error(
        res, api_error(404, "CORE_NOT_RUNNING", "This client's registration has expired; register again.", id));
  ojson out;
  out["ok"] = true;
  out["expires_in_ms"] = static_cast<std::uint64_t>(m_clients.expiry().count());
  send_json(res, 200, out);
}

void Core::detach_client(httplib::Request const& req, httplib::Response& res) {
  std::string const id = req.matches[1];
  if (!m_clients.remove(id))
    return send_error(res, api_error(404, "CLIENT_NOT_FOUND", "No client is registered under this id.", id));
  log::info(kControlTarget, "client {} detached", id);
  ojson out;
  out["ok"] = true;
  send_json(res, 200, out);
}

void Core::get_snapshot(httplib::Request const&, httplib::Response& res) { send_json(res, 200, snapshot_json()); }

void Core::ask_shutdown(httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  std::optional<std::string> client_id;
  if (body->is_object() && body->contains("client_id") && (*body)["client_id"].is_string())
    client_id = (*body)["client_id"].get<std::string>();
  if (m_scenario.refuse_shutdown)
    return send_error(res, api_error(409, "CORE_ALREADY_RUNNING", "This core refuses to shut down."));
  // The asking client does not count when it names itself. With A and B alive, a request from A
  // finds one other and is refused; once B has left or expired, it passes. A registered client
  // that sends no id is counted like the rest.
  std::size_t const others = m_clients.live_count(std::chrono::steady_clock::now(), client_id);
  if (others > 0)
    return send_error(res, api_error(409, "CORE_ALREADY_RUNNING", "Another client is still attached to this core.",
                                     fmt::format("{} other client(s)", others)));
  ojson out;
  out["ok"] = true;
  out["instance_id"] = m_instance_id;
  // The answer is filled in before the stop is requested, and run pauses before it closes the
  // server, so the answer has time to leave.
  send_json(res, 200, out);
  request_shutdown("a shutdown request");
}

void Core::get_server(httplib::Request const&, httplib::Response& res) { send_json(res, 200, m_public.status_json()); }

void Core::start_server(httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  auto config = parse_public_server_config(*body);
  if (!config) return send_error(res, config.error());
  auto port = m_public.start(*config);
  if (!port) return send_error(res, port.error());
  ojson out = m_public.status_json();
  // Set from the result of start itself, so the answer names the port this call obtained.
  out["port"] = *port;
  if (m_scenario.server_start_answer == "no_port") {
    out.erase("port");
  } else if (m_scenario.server_start_answer == "drop") {
    // The server is already running at this point: the client loses the answer, not the effect of
    // its request.
    reset_connection_to(req.remote_addr, req.remote_port);
    return;
  }
  send_json(res, 200, out);
}

void Core::stop_server(httplib::Request const&, httplib::Response& res) {
  m_public.stop();
  send_json(res, 200, m_public.status_json());
}

void Core::put_selection(httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  auto selection = parse_selection(*body);
  if (!selection) return send_error(res, selection.error());
  // The answer is built first because the selection is moved away below and must not be read after
  // that.
  ojson list = ojson::array();
  for (auto const& s : *selection) {
    ojson e;
    e["model"] = s.model;
    e["provider"] = s.provider;
    list.push_back(std::move(e));
  }
  m_public.set_selection(std::move(*selection));
  ojson out;
  out["models"] = std::move(list);
  send_json(res, 200, out);
}

void Core::put_inspector(httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  if (!body->is_object() || !body->contains("enabled") || !(*body)["enabled"].is_boolean())
    return send_error(res, api_error(400, "INVALID_ARGUMENT", "The inspector switch needs \"enabled\" true or false."));
  m_public.set_inspector_enabled((*body)["enabled"].get<bool>());
  ojson out;
  out["enabled"] = m_public.inspector_enabled();
  send_json(res, 200, out);
}

void Core::put_provider(httplib::Request const& req, httplib::Response& res) {
  std::string const id = req.matches[1];
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  auto provider = parse_remote_provider(id, *body);
  if (!provider) return send_error(res, provider.error());
  // Copies the model list while the provider still holds it; set_provider then takes the object
  // over.
  ojson out;
  out["provider"] = id;
  out["models"] = provider->models;
  m_public.set_provider(std::move(*provider));
  log::info(kControlTarget, "provider \"{}\" registered", id);
  send_json(res, 200, out);
}

void Core::delete_provider(httplib::Request const& req, httplib::Response& res) {
  std::string const id = req.matches[1];
  // Removing an unknown provider is no error: the answer is 200 with removed set to false, so a
  // repeated delete does no harm.
  bool const removed = m_public.remove_provider(id);
  if (removed) log::info(kControlTarget, "provider \"{}\" removed", id);
  ojson out;
  out["provider"] = id;
  out["removed"] = removed;
  send_json(res, 200, out);
}

void Core::put_telemetry(httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  auto const& b = *body;
  // The whole body is checked before anything is stored, so a refused request leaves the old state
  // untouched.
  if (!b.is_object() || !b.contains("enabled") || !b["enabled"].is_boolean() ||
      (b.contains("user_id") && !b["user_id"].is_null() && !b["user_id"].is_string()) ||
      (b.contains("tags") && !b["tags"].is_null() && !b["tags"].is_object()))
    return send_error(
        res, api_error(400, "INVALID_ARGUMENT",
                       "The telemetry state needs \"enabled\", and \"user_id\" and \"tags\" of the right types."));
  {
    // The request replaces the state instead of merging into it: a missing user id becomes null
    // and missing tags become an empty object. One lock covers the three fields so that readers do
    // not see a mix.
    std::lock_guard lock(m_state_mutex);
    m_telemetry["enabled"] = b["enabled"];
    m_telemetry["user_id"] = b.contains("user_id") ? b["user_id"] : json(nullptr);
    m_telemetry["tags"] = b.contains("tags") && !b["tags"].is_null() ? b["tags"] : json::object();
  }
  log::info(kControlTarget, "error reporting is {}", b["enabled"].get<bool>() ? "on" : "off");
  ojson out;
  out["enabled"] = b["enabled"].get<bool>();
  send_json(res, 200, out);
}

void Core::get_models_location(httplib::Request const&, httplib::Response& res) {
  auto const root = m_options.data_folder / "models";
  std::error_code ec;
  // The folder has to exist before its file system can be asked about. A failure is not reported
  // by itself; if the path stays unusable, the free space is answered as null.
  std::filesystem::create_directories(root, ec);
  ojson out;
  out["root"] = root.string();
  struct statvfs vfs {};
  // Counts the blocks open to ordinary users, without the reserve for root, times the fragment
  // size: 1000 blocks of 4096 bytes give 4096000. Widening first keeps the product in 64 bits.
  if (::statvfs(root.c_str(), &vfs) == 0)
    out["free_bytes"] = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
  else
    out["free_bytes"] = nullptr;
  send_json(res, 200, out);
}

void Core::get_operation(httplib::Request const& req, httplib::Response& res) {
  std::string const id = req.matches[1];
  // Held until the answer is built, because the iterator points into the shared map.
  std::lock_guard lock(m_state_mutex);
  auto it = m_operations.find(id);
  if (it == m_operations.end())
    return send_error(res, api_error(404, "OPERATION_NOT_FOUND", "No environment operation has this id.", id));
  send_json(res, 200, ojson(it->second));
}

// Takes the receipt for a step that the operation is waiting for. The form of the body is checked
// first, without a lock; then, under the lock, the receipt is matched with the pending step and
// the operation updated. The changed operation is published as an event and also returned, so the
// caller and the stream's readers see the same content.
void Core::host_step_result(httplib::Request const& req, httplib::Response& res) {
  std::string const id = req.matches[1];
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  auto const& r = *body;
  static constexpr char const* kTexts[] = {"step_id",           "nonce",   "recipe_digest",
                                           "parameters_digest", "outcome", "receipt_id"};
  for (char const* key : kTexts)
    if (!r.is_object() || !r.contains(key) || !r[key].is_string())
      return send_error(res, api_error(400, "INVALID_ARGUMENT", fmt::format("The receipt needs \"{}\".", key)));
  if (!r.contains("expected_operation_revision") || !as_u64(r["expected_operation_revision"]))
    return send_error(res, api_error(400, "INVALID_ARGUMENT", "The receipt needs \"expected_operation_revision\"."));
  std::string const outcome = r["outcome"].get<std::string>();
  if (outcome != "completed" && outcome != "declined" && outcome != "failed" && outcome != "reboot-required")
    return send_error(res, api_error(400, "INVALID_ARGUMENT", "Unknown host step outcome.", outcome));
  ojson changed;
  {
    // Lookup, comparison and update form one step. If the same receipt arrives twice, the first
    // clears the pending step and the second finds none and gets a 409.
    std::lock_guard lock(m_state_mutex);
    auto it = m_operations.find(id);
    if (it == m_operations.end())
      return send_error(res, api_error(404, "OPERATION_NOT_FOUND", "No environment operation has this id.", id));
    json& op = it->second;
    if (!op.contains("pending_host_step") || !op["pending_host_step"].is_object())
      return send_error(res,
                        api_error(409, "MANAGED_OPERATION_CONFLICT", "This operation is not waiting for a host step."));
    json const& pending = op["pending_host_step"];
    // Each field must equal the pending step's, and the first that differs is named in the error's
    // detail. This keeps a receipt for an earlier step from completing the current one.
    for (char const* key : {"step_id", "nonce", "recipe_digest", "parameters_digest"})
      if (pending.value(key, std::string()) != r[key].get<std::string>())
        return send_error(res, api_error(409, "HOST_STEP_RECEIPT_MISMATCH",
                                         "The receipt does not match the pending host step.", key));
    // Compared as numbers. The receipt's value was found valid above, so a pending value that is
    // no number gives an empty result and does not match.
    if (!pending.contains("expected_operation_revision") ||
        as_u64(pending["expected_operation_revision"]) != as_u64(r["expected_operation_revision"]))
      return send_error(
          res, api_error(409, "HOST_STEP_RECEIPT_MISMATCH", "The receipt does not match the pending host step.",
                         "expected_operation_revision"));
    if (!op.contains("host_step_receipts") || !op["host_step_receipts"].is_array())
      op["host_step_receipts"] = json::array();
    op["host_step_receipts"].push_back(r);
    op["pending_host_step"] = nullptr;
    op["last_host_step_outcome"] = outcome;
    // Counts on from the operation's own revision, 7 becoming 8. An operation without a usable one
    // goes on from the revision in the receipt.
    std::uint64_t const revision = op.contains("revision") && as_u64(op["revision"])
                                       ? *as_u64(op["revision"])
                                       : *as_u64(r["expected_operation_revision"]);
    op["revision"] = revision + 1;
    // A copy, since op refers into the map and must not be used once the lock is released.
    changed = ojson(op);
  }
  log::info(kControlTarget, "host step of operation {} reported {}", id, outcome);
  // Published after the lock is released, so the bus does its work without holding up other users
  // of m_state_mutex.
  m_bus.publish("environment:operation", changed);
  send_json(res, 200, changed);
}

void Core::load_model(httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  // The pattern accepts slashes inside the id: for "/models/a/b/load" the first group is "a/b".
  auto request = parse_load_request(req.matches[1], *body);
  if (!request) return send_error(res, request.error());
  auto session = m_sessions.load(std::move(*request));
  if (!session) return send_error(res, session.error());
  send_json(res, 200, to_json(*session));
}

void Core::unload_model(httplib::Request const& req, httplib::Response& res) {
  std::string const id = req.matches[1];
  auto unloaded = m_sessions.unload(id);
  if (!unloaded) return send_error(res, unloaded.error());
  ojson out;
  out["ok"] = true;
  out["model_id"] = id;
  send_json(res, 200, out);
}

// The ChatGPT subscription session (chatgpt_sign_in.h). The wait holds its request open until the
// sign-in ends; test mode adds the provider's configuration and the browser's callback.
void Core::sign_in_status(httplib::Request const&, httplib::Response& res) { send_json(res, 200, m_sign_in.status()); }
void Core::sign_in_logout(httplib::Request const&, httplib::Response& res) { send_json(res, 200, m_sign_in.logout()); }
void Core::sign_in_models(httplib::Request const&, httplib::Response& res) { send_result(res, m_sign_in.models()); }
void Core::sign_in_login(httplib::Request const&, httplib::Response& res) { send_result(res, m_sign_in.login()); }
// Occupies one of the pool's 32 threads for as long as it waits. The teardown ends sign-in waits
// before it stops the control server, so this thread gets free in time.
void Core::sign_in_wait(httplib::Request const&, httplib::Response& res) { send_result(res, m_sign_in.wait()); }
void Core::sign_in_cancel(httplib::Request const&, httplib::Response& res) { send_json(res, 200, m_sign_in.cancel()); }

void Core::not_found(httplib::Request const& req, httplib::Response& res) {
  // Stands in for a server that answers unknown paths with a web page instead of the JSON
  // envelope.
  if (m_scenario.html_404) {
    res.status = 404;
    res.set_content(
        "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>",
        "text/html");
    return;
  }
  send_error(res,
             api_error(404, "ROUTE_NOT_FOUND", fmt::format("This core has no route {} {}.", req.method, req.path)));
}

// The core's routes under the control prefix, in the order they are matched.
Core::CoreRoute const Core::kRoutes[] = {
    {Method::Get, "/health", &Core::get_health},
    {Method::Post, "/clients", &Core::register_client},
    {Method::Post, R"(/clients/([^/]+)/heartbeat)", &Core::client_heartbeat},
    {Method::Delete, R"(/clients/([^/]+))", &Core::detach_client},
    {Method::Get, "/snapshot", &Core::get_snapshot},
    {Method::Get, "/events", &Core::serve_events},
    {Method::Post, "/shutdown", &Core::ask_shutdown},
    {Method::Get, "/server", &Core::get_server},
    {Method::Post, "/server/start", &Core::start_server},
    {Method::Post, "/server/stop", &Core::stop_server},
    {Method::Put, "/server/selection", &Core::put_selection},
    {Method::Put, "/server/inspector", &Core::put_inspector},
    {Method::Put, R"(/cloud/providers/(.*))", &Core::put_provider},
    {Method::Delete, R"(/cloud/providers/(.*))", &Core::delete_provider},
    {Method::Put, "/telemetry", &Core::put_telemetry},
    {Method::Get, "/managed-models/location", &Core::get_models_location},
    {Method::Get, R"(/environments/operations/([^/]+))", &Core::get_operation},
    {Method::Post, R"(/environments/operations/([^/]+)/host-step-result)", &Core::host_step_result},
    {Method::Post, R"(/models/(.+)/load)", &Core::load_model},
    {Method::Post, R"(/models/(.+)/unload)", &Core::unload_model},
    {Method::Get, "/auth/chatgpt", &Core::sign_in_status},
    {Method::Post, "/auth/chatgpt/logout", &Core::sign_in_logout},
    {Method::Get, "/auth/chatgpt/models", &Core::sign_in_models},
    {Method::Post, "/auth/chatgpt/login", &Core::sign_in_login},
    {Method::Post, "/auth/chatgpt/login/wait", &Core::sign_in_wait},
    {Method::Post, "/auth/chatgpt/login/cancel", &Core::sign_in_cancel},
};

// The core's routes, the test routes in test mode, and the answer for any other path.
void Core::install_control_routes(httplib::Server& svr) {
  // The order decides who answers: the catch-all pattern matches any path, so it has to come last
  // or it would hide what follows it.
  std::vector<Route> routes;
  auto bind = [this](Handler h) {
    // The handler keeps a bare pointer to the core. That holds because the server is a member of
    // the core and run joins the listener before it returns.
    return [this, h](httplib::Request const& req, httplib::Response& res) { (this->*h)(req, res); };
  };
  for (CoreRoute const& r : kRoutes) routes.push_back({r.method, control_path(r.pattern), bind(r.handler)});
  if (test_mode_enabled()) {
    TestRouteContext context{m_bus,
                             m_clients,
                             m_sign_in,
                             m_instance_id,
                             m_end_streams,
                             m_break_streams,
                             [this] {
                               // The entries are copied under the lock, so the caller can turn
                               // them into text without holding it.
                               ojson out = ojson::array();
                               std::lock_guard lock(m_state_mutex);
                               for (auto const& e : m_request_log) out.push_back(e);
                               return out;
                             },
                             [this] {
                               std::lock_guard lock(m_state_mutex);
                               return ojson(m_telemetry);
                             }};
    for (Route& r : test_routes(context)) routes.push_back(std::move(r));
  }
  // The server keeps a separate list for each method, so the catch-all is needed once per method.
  for (Method m : {Method::Get, Method::Post, Method::Put, Method::Patch, Method::Delete, Method::Options})
    routes.push_back({m, ".*", bind(&Core::not_found)});
  install_routes(svr, routes);
}

// May be called from any thread and more than once: from a handler, the signal thread or run
// itself. The first call sets the reason in the log, later ones return. It only raises the flag;
// the teardown happens on the thread in run, so a handler never waits for its own server to stop.
void Core::request_shutdown(std::string_view why) {
  {
    std::lock_guard lock(m_stop_mutex);
    if (m_stop_requested) return;
    // Set under the mutex so that a thread between testing the flag and falling asleep cannot miss
    // the change.
    m_stop_requested = true;
  }
  log::info(kControlTarget, "stopping after {}", why);
  m_stop_cv.notify_all();
}

void Core::shutdown_everything() {
  // The lock keeps saying "ready" until it is removed: a host that saw another state would
  // take the core for one that is still starting and wait for it.
  m_stopping = true;
  // The order releases blocked handlers before their server stops. The flag above frees hanging
  // overrides, and this call ends sign-in waits. The public server stops before the sessions it
  // uses, the sessions before the bus they were given, and closing the bus ends the event streams.
  // Only then is the control server stopped.
  m_sign_in.shutdown();
  m_public.stop();
  m_sessions.shutdown();
  m_bus.close();
  if (m_control) m_control->stop();
}

// Starts the core, sleeps until a stop is requested and takes everything down again. Returns 0
// after a normal stop, 3 when a folder, the token or the lock cannot be written, 4 when the guard
// cannot be had and 5 when the port cannot be bound. The order of the start matters: guard, then
// old files and logs, then token, port and last the lock, which tells a host that the rest is in
// place.
int Core::run() {
  if (auto prepared = prepare_folders(); !prepared) {
    log::error(kControlTarget, "cannot prepare the core folder: {}", prepared.error());
    return 3;
  }
  // One core per data folder: the guard is held for the life of the process.
  auto const guard_path = m_core_folder / kGuardFileName;
  m_guard_fd = ::open(guard_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  bool guarded = false;
  // A core that is just stopping holds the guard a moment longer; give it that moment.
  for (int attempt = 0; m_guard_fd >= 0 && attempt < 30 && !guarded; ++attempt) {
    // Tried without blocking, up to 30 times at 100 ms, so about three seconds in all. The kernel
    // drops this kind of lock when the descriptor is closed, even after a crash, so a leftover
    // guard file does not block a new start.
    guarded = ::flock(m_guard_fd, LOCK_EX | LOCK_NB) == 0;
    if (!guarded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!guarded) {
    log::error(kControlTarget, "another core already serves {}", m_options.data_folder.string());
    return 4;
  }
  // Whatever an earlier core of this folder left of its sessions is stale now that this one
  // holds the guard.
  for (auto const folder : {kSessionKeysFolderName, kClaimsFolderName}) {
    std::error_code ec;
    std::filesystem::remove_all(m_core_folder / folder, ec);
  }
  // Opened only with the guard in hand, so a second core that is turned away does not open the log
  // of the running one.
  log::open(m_core_folder / "logs");
  log::info(kControlTarget, "core {} (protocol {}) starting for {} as instance {}, pid {}", version(), protocol(),
            m_options.data_folder.string(), m_instance_id, ::getpid());
  if (test_mode_enabled()) log::info(kControlTarget, "test mode is on");

  // A new token for each start, so one read from an earlier run no longer opens this core. It is
  // written before the port and the lock, so a host that sees the lock as ready finds the matching
  // token.
  m_token = random_hex(32);
  if (auto written = write_file_with_mode(m_core_folder / kTokenFileName, m_token + "\n", 0600); !written) {
    log::error(kControlTarget, "cannot write the control token: {}", written.error());
    return 3;
  }

  m_control = std::make_unique<httplib::Server>();
  // An open event stream, a sign-in wait and a hanging override each hold one thread, so the pool
  // bounds how many can be open while other requests are still served. The server takes ownership
  // of the queue made here.
  m_control->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Catches what a handler throws, such as a JSON type error, and answers with the usual envelope;
  // the cause is not sent.
  m_control->set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
    send_error(res, api_error(500, "INTERNAL", "The core failed while answering."));
  });
  // Set for the whole server, so the token check also covers the test routes and the answer for
  // unknown paths.
  m_control->set_pre_routing_handler([this](auto const& req, auto& res) { return pre_route(req, res); });
  if (test_mode_enabled()) {
    // The body is read only after the pre-routing handler: the listed request gets it once its
    // route has run (matched by the connection's port; one request at a time per connection).
    m_control->set_post_routing_handler([this](httplib::Request const& req, httplib::Response&) {
      if (req.body.empty()) return;
      auto parsed = json::parse(req.body, nullptr, false);
      std::lock_guard lock(m_state_mutex);
      // Searched from the newest entry back, as a connection may have sent the same target before.
      for (auto it = m_request_log.rbegin(); it != m_request_log.rend(); ++it) {
        if ((*it)["client_port"] != req.remote_port || (*it)["target"] != req.target || !(*it)["body"].is_null())
          continue;
        (*it)["body"] = parsed.is_discarded() ? ojson(req.body) : ojson(parsed);
        break;
      }
    });
  }
  // An idle kept-alive connection holds its worker until this time-out, also once the server
  // stops: a long one kept the core (and its lock) alive that long after a shutdown request
  // whenever a client pooled its connections. Clients reconnect at no cost on loopback.
  m_control->set_keep_alive_timeout(1);
  m_control->set_read_timeout(std::chrono::seconds(30));
  m_control->set_write_timeout(std::chrono::seconds(30));
  // Must be set before the bind below, since that is when the socket is created.
  m_control->set_socket_options(utils::set_exclusive_listen_options);
  install_control_routes(*m_control);
  // Binding is kept apart from serving: a port in use shows up here as a failed start, and with
  // port 0 the number chosen by the system is known before the lock is written.
  int port = -1;
  if (m_options.control_port == 0)
    port = m_control->bind_to_any_port("127.0.0.1");
  else if (m_control->bind_to_port("127.0.0.1", m_options.control_port))
    port = m_options.control_port;
  if (port <= 0) {
    log::error(kControlTarget, "cannot listen on 127.0.0.1:{}", m_options.control_port);
    return 5;
  }
  m_control_port = static_cast<std::uint16_t>(port);
  // From here on run must not return early: destroying a thread that has not been joined ends the
  // whole process. Later failures therefore ask for a shutdown and pass through the joins below.
  std::thread listener([this] { m_control->listen_after_bind(); });

  if (m_scenario.ready_delay_ms > 0) {
    if (auto written = write_lock("starting"); !written)
      log::warn(kControlTarget, "cannot write the lock: {}", written.error());
    // Waits on the stop signal rather than sleeping, so a stop request cuts the delay short.
    std::unique_lock lock(m_stop_mutex);
    m_stop_cv.wait_for(lock, std::chrono::milliseconds(m_scenario.ready_delay_ms), [&] { return m_stop_requested; });
  }
  int code = 0;
  // Tells hosts that the core can be used. The listener is already serving, so a host that reads
  // the lock and connects at once gets an answer.
  if (auto written = write_lock("ready"); !written) {
    log::error(kControlTarget, "cannot write the lock: {}", written.error());
    request_shutdown("a failed lock write");
    code = 3;
  } else {
    log::info(kControlTarget, "ready: control API on 127.0.0.1:{}", m_control_port);
  }

  // Once a second drops clients that have gone silent and logs them. A heartbeat checks expiry by
  // itself, so this thread does not decide when a client is refused; it clears out those that
  // never call again.
  std::thread sweeper([this] {
    std::unique_lock lock(m_stop_mutex);
    while (!m_stop_requested) {
      m_stop_cv.wait_for(lock, std::chrono::seconds(1));
      // The sweep and its logging run without the stop mutex, so a shutdown request need not wait
      // for them. The flag is read again under the lock before the next wait, so a request made in
      // between is not missed.
      lock.unlock();
      for (auto const& id : m_clients.sweep(std::chrono::steady_clock::now()))
        log::info(kControlTarget, "client {} stopped sending heartbeats; its registration expired", id);
      lock.lock();
    }
  });

  {
    std::unique_lock lock(m_stop_mutex);
    m_stop_cv.wait(lock, [&] { return m_stop_requested; });
  }
  // Let the answer to a shutdown request leave, and the host's detach that follows it be
  // answered, before the listener closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  shutdown_everything();
  // The listener returns once the control server has stopped, and the sweeper leaves at its next
  // look at the flag. Both use members of this object, so they are joined before it can go away.
  if (listener.joinable()) listener.join();
  if (sweeper.joinable()) sweeper.join();
  // The files go while the guard is still held, so no newer core can have written them yet;
  // a core started as soon as the lock is gone waits the moment it takes to release the guard.
  remove_own_files();
  log::info(kControlTarget, "stopped");
  log::close();
  ::close(m_guard_fd);
  return code;
}

}  // namespace

// Blocks the signals before the core or any thread exists, because new threads inherit the mask; a
// thread with one unblocked could be hit by its default action, which ends the process. The
// calling thread then stays in run until the core has stopped.
int run_daemon(DaemonOptions const& options, Scenario const& scenario) {
  // Signals are taken by one thread with sigwait, so that no handler runs inside the servers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR2);  // only ever sent to wake the signal thread at the end
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection that the other side has closed then fails with an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared before the signal thread, which holds a reference to it and is joined before the core
  // goes away.
  Core core(options, scenario);
  std::thread signals([set, &core] {
    int sig = 0;
    // The loop goes on after a stop signal. A second SIGTERM is taken as well and changes nothing,
    // as the stop has already been requested.
    while (sigwait(&set, &sig) == 0) {
      if (sig == SIGUSR2) return;
      core.request_shutdown(sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
    }
  });
  // May also return at once with a start error and no signal received, so the thread has to be
  // woken in each case or the join would wait forever.
  int const code = core.run();
  // Wake the signal thread so that it ends.
  pthread_kill(signals.native_handle(), SIGUSR2);
  signals.join();
  return code;
}

}  // namespace qc::core_process
