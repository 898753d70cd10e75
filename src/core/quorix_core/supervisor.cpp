/*
 * Turns the state of the data folder's instance lock into one attachment, or into a CoreError that
 * says why there is none. ensure_core takes the supervisor lock and keeps it while find_or_start
 * reads the lock file and decide chooses between attaching, retiring then launching, and refusing;
 * a success becomes the current attachment. drop_attachment later moves it to a list of dropped
 * registrations, which detach_dropped_registrations empties with requests sent outside the lock.
 * The stop token travels down through these calls and ends their waits early.
 */
#include "core/quorix_core/supervisor.h"

#include "utils/expected.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <unistd.h>

#include <thread>

namespace qc::quorix_core {

namespace {

// The result goes into error details and is not used to open files, so a lossy conversion of an
// odd path does no harm.
std::string path_utf8(std::filesystem::path const& p) { return utils::to_utf8_lossy(p.native()); }

// Answers false when stop ended the sleep, which callers turn into stopping_error. It uses the
// real clock instead of config.clock because the polling deadlines are steady_clock instants; a
// fake clock would leave a poll asleep.
bool sleep_or_stop(Duration d, std::stop_token const& stop) { return utils::real_clock().sleep_for(d, stop); }

// What attach_core_client needs from the answer to POST /clients.
struct Registration {
  std::string client_id;
  std::uint64_t heartbeat_interval_ms = 0;
  // Any JSON value is accepted here, null included; only the key itself has to be present.
  Json snapshot;
};

// Checks the fields in order and reports the first problem as plain text, which attach_core_client
// puts into the details of an unreachable error. Unknown keys are ignored.
tl::expected<Registration, std::string> read_registration(Json const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("invalid type: expected a registration object"));
  auto client = value.find("client");
  if (client == value.end()) return tl::make_unexpected(std::string("missing field `client`"));
  if (!client->is_object()) return tl::make_unexpected(std::string("invalid type for field `client`: expected a map"));
  auto id = client->find("id");
  if (id == client->end()) return tl::make_unexpected(std::string("missing field `id`"));
  if (!id->is_string()) return tl::make_unexpected(std::string("invalid type for field `id`: expected a string"));
  auto interval = utils::json_integer_field<std::uint64_t>(value, "heartbeat_interval_ms");
  if (!interval) return tl::make_unexpected(interval.error());
  auto snapshot = value.find("snapshot");
  if (snapshot == value.end()) return tl::make_unexpected(std::string("missing field `snapshot`"));
  return Registration{id->get<std::string>(), *interval, *snapshot};
}

// Other codes, such as a version mismatch, are refusals that the caller gets back without a log
// line here. The level is tested before the text is built.
void log_start_failure(CoreError const& e) {
  if (e.code != codes::kStartFailed || !log::enabled(kSupervisorTarget, log::Level::Warn)) return;
  std::string text = fmt::format("[quorix-core] start failed: {}: {}", e.code, e.message);
  if (e.details) {
    std::string_view rest = *e.details;
    // Puts a bar before each line of the details: "a\nb" becomes "\n  | a\n  | b". The break must
    // come before remove_prefix, because npos + 1 wraps to 0 and the loop would not end.
    while (true) {
      std::size_t const nl = rest.find('\n');
      text += "\n  | ";
      text += rest.substr(0, nl);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  log::write(kSupervisorTarget, log::Level::Warn, std::move(text));
}

// Both comparisons are exact, so a record without a scope does not fit, nor does a newer version.
// The protocol is not judged here; attach_core_client does that from the health answer.
bool fits_app(CoreSupervisor const& sup, LockRecord const& r) {
  return r.owner_scope == kAppScope && r.version == sup.config.expected_version;
}

// Changes just the refusal at the end of decide: First adds pid, version and scope as details,
// AfterWait gives a message alone.
enum class Inspection { First, AfterWait };

// Expects a record that is already ready. With allow_replace set, a fitting core is attached to if
// this run has attached before and is otherwise retired, since an earlier run must have left it
// behind.
tl::expected<AttachmentRef, CoreError> decide(CoreSupervisor& sup, LockRecord const& r, Inspection when,
                                              bool allow_replace, std::stop_token const& stop) {
  // The launch comes after a successful retirement, when the old lock is absent or stale, so that
  // two cores do not compete for the folder. A failed retirement returns from the lambda with its
  // error and nothing is launched.
  auto retire_then_launch = [&]() -> tl::expected<AttachmentRef, CoreError> {
    RETURN_IF_ERROR(retire_previous_core(sup, r, stop));
    return launch_core(sup, stop);
  };
  if (fits_app(sup, r)) {
    if (sup.attached_once.load()) return attach_core_client(sup, control_base_url(r), stop);
    if (allow_replace) return retire_then_launch();
    return tl::make_unexpected(core_error(codes::kNotRunning, "The previous app core has not been retired."));
  }
  // A missing scope also differs from "cli", so such a core may be replaced. A core of the "cli"
  // scope falls through to the refusal whatever allow_replace says.
  if (allow_replace && r.owner_scope != kCliScope) return retire_then_launch();
  if (when == Inspection::First)
    return tl::make_unexpected(
        core_error(codes::kVersionMismatch, "Another core scope or version owns the application data folder.",
                   fmt::format("pid {}, version {}, scope {}", r.pid, r.version, debug_optional_text(r.owner_scope))));
  return tl::make_unexpected(core_error(codes::kVersionMismatch, "Different core owns the application folder."));
}

// Runs under the supervisor lock taken by ensure_core, so the wait for a starting core also holds
// up other callers for as long as ready_timeout.
tl::expected<AttachmentRef, CoreError> find_or_start(CoreSupervisor& sup, bool allow_replace,
                                                     std::stop_token const& stop) {
  auto const& config = sup.config;
  // 2.
  (void)release_exited_cores();
  auto outcome = inspect_instance_lock(config.data_folder, *sup.refreshed_process_table());
  // The record belongs to outcome, which has to stay alive while the pointer is used.
  LockRecord const* live = live_record(outcome);
  // 3. A stale lock is not retired first: its process is gone.
  if (!live) {
    // allow_replace also governs a plain launch: without it nothing is started, even if there is
    // no core to replace.
    if (allow_replace) return launch_core(sup, stop);
    return tl::make_unexpected(core_error(codes::kNotRunning, "No Quorix Chat core is running for this data folder.",
                                          path_utf8(config.data_folder)));
  }
  // 4.
  if (is_lock_ready(*live)) return decide(sup, *live, Inspection::First, allow_replace, stop);
  // 5. Starting: wait for it, launching nothing meanwhile.
  QC_LOG_INFO(kSupervisorTarget, "[quorix-core] instance {} is starting; waiting for it", live->instance_id);
  // Fixed once for the whole wait. A lock that vanishes meanwhile does not end the loop, and a
  // different instance that becomes ready is judged like the first one.
  auto const deadline = std::chrono::steady_clock::now() + config.ready_timeout;
  while (true) {
    auto again = inspect_instance_lock(config.data_folder, *sup.refreshed_process_table());
    if (auto const* r = live_record(again); r && is_lock_ready(*r))
      return decide(sup, *r, Inspection::AfterWait, allow_replace, stop);
    // Tested after the inspection, so a core that gets ready during the last sleep is still
    // accepted and even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() >= deadline)
      return tl::make_unexpected(core_error(codes::kStartFailed,
                                            "A core is starting on this data folder but never became ready.",
                                            path_utf8(instance_lock_path(config.data_folder))));
    if (!sleep_or_stop(kReadinessPoll, stop)) return tl::make_unexpected(stopping_error());
  }
}

}  // namespace

CoreSupervisor::CoreSupervisor(SupervisorConfig c) : config(std::move(c)) {}

// Builds a new table on each call. Polling loops depend on this, because a table kept from an
// earlier pass could still list a process that has ended.
std::unique_ptr<ProcessTable> CoreSupervisor::refreshed_process_table() const {
  if (config.process_table) return config.process_table();
  return std::make_unique<SystemProcessTable>();
}

std::optional<std::string> CoreSupervisor::core_cmd_override() const {
  // A null environment means that no override can be set.
  if (!config.environment) return std::nullopt;
  auto value = config.environment->get(kCoreCmdVariable);
  // A value that is not valid text counts as unset.
  if (!value || !utils::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> CoreSupervisor::host_executable() const {
  if (config.host_executable) return config.host_executable;
  std::error_code ec;
  // With the error_code overload a failed read gives no path instead of an exception.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// Shares its code with the "no core is running" refusals, so the details are what tells an
// abandoned wait from them.
CoreError stopping_error() {
  return core_error(codes::kNotRunning, "The Quorix Chat core is not running.",
                    std::string("the app is starting up or shutting down"));
}

// Checks shape, not meaning: attach_core_client and retire_previous_core compare the values
// themselves. The first missing or mistyped field ends the reading.
tl::expected<Health, std::string> read_health(Json const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("invalid type: expected a health object"));
  Health h;
  auto ok = value.find("ok");
  if (ok == value.end()) return tl::make_unexpected(std::string("missing field `ok`"));
  if (!ok->is_boolean()) return tl::make_unexpected(std::string("invalid type for field `ok`: expected a boolean"));
  h.ok = ok->get<bool>();
  // Missing and null both leave the scope empty. The answer stays readable, so an attach can
  // report the wrong scope instead of a broken response.
  if (auto scope = value.find("owner_scope"); scope != value.end() && !scope->is_null()) {
    if (!scope->is_string())
      return tl::make_unexpected(std::string("invalid type for field `owner_scope`: expected a string"));
    h.owner_scope = scope->get<std::string>();
  }
  auto pid = utils::json_integer_field<std::uint32_t>(value, "pid");
  if (!pid) return tl::make_unexpected(pid.error());
  h.pid = *pid;
  // Both required strings share one check. The pairs hold pointers into h, so the assignment below
  // fills the result directly.
  for (auto [key, field] : {std::pair{"version", &h.version}, std::pair{"instance_id", &h.instance_id}}) {
    auto it = value.find(key);
    if (it == value.end()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string())
      return tl::make_unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
    *field = it->get<std::string>();
  }
  auto protocol = utils::json_integer_field<std::uint32_t>(value, "protocol");
  if (!protocol) return tl::make_unexpected(protocol.error());
  h.protocol = *protocol;
  return h;
}

// There is no slash at the end, since control paths bring their own leading one.
std::string control_base_url(LockRecord const& record) {
  return fmt::format("http://{}:{}", record.control_host, record.control_port);
}

std::filesystem::path control_token_path(std::filesystem::path const& data_folder) {
  return join_core_folder(data_folder) / kTokenFileName;
}

std::optional<std::string> read_control_token(std::filesystem::path const& data_folder) {
  auto text = utils::read_file(control_token_path(data_folder));
  if (!text) return std::nullopt;
  // A view into text, hence the copy on return. A file holding nothing but whitespace counts as
  // having no token.
  std::string_view const trimmed = utils::trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A repeated key found while parsing takes precedence over the parsed value, since a body with two
// pids does not say which one is meant. Request errors pass through unchanged; an unreadable
// answer becomes an unreachable error.
tl::expected<Health, CoreError> fetch_health(ControlClient const& client, std::stop_token stop) {
  RepeatedKey repeated;
  ASSIGN_OR_RETURN(auto answer,
                   core_request(client, "GET", "/health", std::nullopt, client.request_timeout, stop, &repeated));
  auto health = repeated ? tl::expected<Health, std::string>(tl::unexpect, *repeated) : read_health(answer);
  if (!health)
    return tl::make_unexpected(unreachable_error("The core's health response was not readable", health.error()));
  return std::move(*health);
}

// Changes nothing in the supervisor except last_generation, and that after the registration was
// read. Storing the result is left to the caller, as ensure_core does.
tl::expected<AttachmentRef, CoreError> attach_core_client(CoreSupervisor& sup, std::string const& base_url,
                                                          std::stop_token stop) {
  auto const& config = sup.config;
  // 1.
  auto token = read_control_token(config.data_folder);
  if (!token)
    return tl::make_unexpected(unreachable_error("The core's control token is missing or unreadable.",
                                                 path_utf8(control_token_path(config.data_folder))));
  // 2-3.
  auto http = make_control_http_client(*config.engine);
  if (!http) return tl::make_unexpected(unreachable_error("Could not create an HTTP client", http.error()));
  auto control = std::make_shared<ControlClient const>(
      ControlClient{base_url, std::move(*token), config.control_timeout, std::move(*http)});
  // 4.
  ASSIGN_OR_RETURN(auto health, fetch_health(*control, stop));
  // 5. Exact comparisons, in this order.
  if (health.owner_scope != kAppScope)
    return tl::make_unexpected(
        core_error(codes::kProtocolMismatch, "This core does not belong to the Quorix Chat application.",
                   fmt::format("scope {} at {}", debug_optional_text(health.owner_scope), base_url)));
  // The order decides which error is seen: a core with protocol 1 and version 1.0.0 is reported
  // for its protocol, not its version.
  if (health.protocol != kControlProtocol)
    return tl::make_unexpected(core_error(
        codes::kProtocolMismatch,
        fmt::format("This core speaks control protocol {}, and this app speaks {}.", health.protocol, kControlProtocol),
        fmt::format("core {} at {}", health.version, base_url)));
  // Equality is required, so a newer core is refused just like an older one.
  if (health.version != config.expected_version)
    return tl::make_unexpected(
        core_error(codes::kVersionMismatch,
                   fmt::format("A different Quorix Chat core is already running: {} (this app ships {}).",
                               health.version, config.expected_version),
                   fmt::format("stop it before starting this app, or quit this app: pid {}", health.pid)));
  // 6.
  Json body = Json::object();
  body["name"] = kRegistrationName;
  body["pid"] = config.own_pid != 0 ? config.own_pid : static_cast<std::uint32_t>(::getpid());
  RepeatedKey repeated;
  ASSIGN_OR_RETURN(auto answer,
                   core_request(*control, "POST", "/clients", body, control->request_timeout, stop, &repeated));
  // A key given twice anywhere in it, its snapshot's sessions included, makes the answer unreadable.
  auto registration =
      repeated ? tl::expected<Registration, std::string>(tl::unexpect, *repeated) : read_registration(answer);
  if (!registration)
    return tl::make_unexpected(
        unreachable_error("The core's registration response was not readable", registration.error()));
  // 7. Only now: a failed attach never uses up a generation.
  std::uint64_t const generation = sup.last_generation.fetch_add(1) + 1;
  // 8.
  QC_LOG_INFO(kSupervisorTarget, "[quorix-core] attached to instance {} ({}) at {} as generation {}",
              health.instance_id, health.version, base_url, generation);
  // 9.
  auto attachment = std::make_shared<CoreAttachment>();
  attachment->control = std::move(control);
  attachment->instance_id = health.instance_id;
  attachment->client_id = registration->client_id;
  attachment->version = health.version;
  // Raises short intervals to the minimum: 200 becomes 1000 ms, 5000 stays. An interval of 0 would
  // otherwise mean heartbeats without a pause.
  attachment->heartbeat_interval = std::chrono::milliseconds(std::max<std::uint64_t>(
      registration->heartbeat_interval_ms, static_cast<std::uint64_t>(kMinHeartbeatInterval.count())));
  attachment->snapshot = std::move(registration->snapshot);
  attachment->generation = generation;
  attachment->pid = health.pid;
  return AttachmentRef(std::move(attachment));
}

// Callers that arrive during a launch block on the lock and then find the finished attachment, so
// they share one core. The mutex is not recursive: nothing called from here may use a function
// that takes sup.lock, such as drop_attachment.
tl::expected<AttachmentRef, CoreError> ensure_core(CoreSupervisor& sup, bool allow_replace, std::stop_token stop) {
  // 1. The cheap path: an existing attachment, no file and no request.
  std::unique_lock lock(sup.lock);
  // Whether that core still lives is not checked. A caller whose request fails has to drop the
  // attachment before a new one can be made.
  if (sup.current_attachment) return sup.current_attachment;
  // 2-6.
  auto result = find_or_start(sup, allow_replace, stop);
  // 7.
  if (!result) {
    // current_attachment stays empty on failure, so the next call tries again from the start.
    log_start_failure(result.error());
    return result;
  }
  // Set on success alone. From then on decide treats a fitting core as this run's own and attaches
  // to it instead of retiring it.
  sup.attached_once.exchange(true);
  sup.current_attachment = *result;
  return result;
}

// A pid alone proves nothing, because the system reuses pids; the start time tells two owners of
// one pid apart.
bool prove_owner_identity(LockRecord const& record, ProcessTable const& table) {
  auto const start = table.start_time(record.pid);
  if (!start) return false;
  // If present, this field settles the matter and process_start_id is not consulted after a
  // mismatch. A start time of 1234 must be recorded as "epoch:1234".
  if (record.owner_started_at) return *record.owner_started_at == fmt::format("epoch:{}", *start);
  if (record.process_start_id)
    return match_process_start_id(*record.process_start_id, table.boot_time(), *start) == IdentityVerdict::Match;
  // A record with neither start field cannot be proven, so its process is left alone.
  return false;
}

// Asks over HTTP and sends no signal. Success means that the lock is absent or stale; on an error
// the previous core may still be running.
tl::expected<void, CoreError> retire_previous_core(CoreSupervisor& sup, LockRecord const& record,
                                                   std::stop_token stop) {
  auto const& config = sup.config;
  // 1. Nothing is sent to a process whose identity is not proven.
  if (!prove_owner_identity(record, *sup.refreshed_process_table()))
    return tl::make_unexpected(core_error(codes::kAlreadyRunning,
                                          "Cannot prove the previous owner's process identity; it will not be stopped.",
                                          fmt::format("pid {}", record.pid)));
  // 2-3. The previous core's own token.
  auto token = read_control_token(config.data_folder);
  if (!token)
    return tl::make_unexpected(core_error(codes::kUnreachable, "Previous core has no readable control token."));
  auto http = make_control_http_client(*config.engine);
  if (!http) return tl::make_unexpected(unreachable_error("Could not create an HTTP client", http.error()));
  ControlClient const client{control_base_url(record), std::move(*token),
                             std::chrono::duration_cast<Duration>(kRetireClientTimeout), std::move(*http)};
  // 4. Version and protocol are not compared here.
  ASSIGN_OR_RETURN(auto health, fetch_health(client, stop));
  // Guards against another process now answering at the recorded address. A missing scope is
  // accepted here, unlike in an attach, while "cli" is refused even if the lock said otherwise.
  if (health.instance_id != record.instance_id || health.pid != record.pid || health.owner_scope == kCliScope)
    return tl::make_unexpected(
        core_error(codes::kProtocolMismatch, "Previous core does not match its app lock; refusing to stop it."));
  // 5.
  auto const deadline = std::chrono::steady_clock::now() + config.retire_timeout;
  // Once true, the shutdown is not requested again and the loop just watches the lock.
  bool accepted = false;
  while (true) {
    // 6.
    (void)release_exited_cores();
    // One table serves both the lock inspection and the identity proof, so they judge the same
    // moment.
    auto table = sup.refreshed_process_table();
    auto outcome = inspect_instance_lock(config.data_folder, *table);
    if (std::holds_alternative<LockAbsent>(outcome) || std::holds_alternative<LockStale>(outcome)) return {};
    auto const* live = live_record(outcome);
    // Another instance has taken the folder, and the shutdown must not go to it.
    if (!live || live->instance_id != record.instance_id)
      return tl::make_unexpected(
          core_error(codes::kAlreadyRunning, "The app core changed while retiring its previous owner."));
    // Proven anew on each pass, right before the request, since the process may have ended and its
    // pid been reused during the sleep.
    if (!prove_owner_identity(*live, *table))
      return tl::make_unexpected(core_error(codes::kAlreadyRunning, "Previous core identity can no longer be proven."));
    if (!accepted) {
      // Carries no client id, as this function registers no client. An already-running answer
      // leaves accepted false, so the request is repeated after the next sleep; other errors end
      // the retirement.
      auto answer = core_control_request(client, "POST", "/shutdown", Json::object(), stop);
      if (answer)
        accepted = true;
      else if (answer.error().code != codes::kAlreadyRunning)
        return tl::make_unexpected(std::move(answer).error());
    }
    // 7.
    if (std::chrono::steady_clock::now() >= deadline)
      return tl::make_unexpected(
          core_error(codes::kAlreadyRunning, "Previous app core still has a live client or did not release its lock."));
    if (!sleep_or_stop(kRetirePoll, stop)) return tl::make_unexpected(stopping_error());
  }
}

// The generation protects a newer attachment: a task that failed on generation 1 cannot drop
// generation 2. Of several tasks reporting the same failure, one gets true.
bool drop_attachment(CoreSupervisor& sup, std::uint64_t generation) {
  std::lock_guard lock(sup.lock);
  if (!sup.current_attachment || sup.current_attachment->generation != generation) return false;
  QC_LOG_INFO(kSupervisorTarget, "[quorix-core] dropping attachment to instance {} (generation {})",
              sup.current_attachment->instance_id, generation);
  sup.dropped_registrations.push_back(std::exchange(sup.current_attachment, nullptr));
  // Registrations of cores that went away expire there by themselves; only the newest few matter.
  constexpr std::size_t kKeptDropped = 8;
  // One entry is added per call, so removing the oldest is enough to get back from nine to eight.
  if (sup.dropped_registrations.size() > kKeptDropped)
    sup.dropped_registrations.erase(sup.dropped_registrations.begin());
  return true;
}

void detach_dropped_registrations(CoreSupervisor& sup, std::stop_token stop) {
  std::vector<AttachmentRef> dropped;
  {
    std::lock_guard lock(sup.lock);
    // Takes the whole list under the lock and sends after releasing it, so a slow core does not
    // block ensure_core. Entries whose request fails are not put back.
    dropped.swap(sup.dropped_registrations);
  }
  for (AttachmentRef const& a : dropped) {
    auto const path = fmt::format("/clients/{}", a->client_id);
    auto detached = core_request(*a->control, "DELETE", path, std::nullopt, a->control->request_timeout, stop);
    if (!detached)
      QC_LOG_DEBUG(kSupervisorTarget, "[quorix-core] detach of dropped generation {} was not acknowledged: {}",
                   a->generation, display(detached.error()));
  }
}

// Waits while ensure_core is running. The returned pointer keeps the attachment valid even if it
// is dropped right afterwards.
AttachmentRef lock_core_supervisor(CoreSupervisor& sup) {
  std::lock_guard lock(sup.lock);
  return sup.current_attachment;
}

// Unlike drop_attachment, this does not queue the registration for a later detach; that is left to
// the caller.
AttachmentRef take_core_attachment(CoreSupervisor& sup) {
  std::lock_guard lock(sup.lock);
  return std::exchange(sup.current_attachment, nullptr);
}

// A time-out from a live core may just mean that it is busy, while a refused connection gives
// false at once. A successor on the same folder has a different instance id, so it does not save
// the old attachment.
bool keep_attachment_after_error(CoreSupervisor const& sup, CoreAttachment const& attachment, CoreError const& error) {
  if (error.code != codes::kUnreachable || !error.timed_out) return false;
  auto const table = sup.refreshed_process_table();
  auto const outcome = inspect_instance_lock(sup.config.data_folder, *table);
  auto const* live = live_record(outcome);
  return live && live->instance_id == attachment.instance_id;
}

}  // namespace qc::quorix_core
