/*
 * Carries requests to the core through a gate that the shutdown can close, and reports on and ends
 * the link. A command takes `command_gate` shared, checks `link_active`, gets an attachment from
 * ensure_core and sends its request. The snapshot command enters the same way, then validates the
 * answer before it replaces the mirror. The shutdown clears `link_active` first and takes the gate
 * exclusively second, which lets running commands finish and turns later ones away. It then stops
 * the relay, asks the core to stop, detaches and waits for the instance lock to go.
 */
#include "core/quorix_core/link.h"

#include "utils/expected.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <shared_mutex>

namespace qc::quorix_core {

// Waits while a writer holds the gate or is queued for it. A thread that already holds the gate
// shared must not take it shared again: with a writer queued in between, the two would wait for
// each other.
void GateLock::lock_shared() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return !m_writer && m_waiting_writers == 0; });
  ++m_readers;
}

void GateLock::unlock_shared() {
  std::lock_guard lock(m_mutex);
  // Only the last reader wakes the waiters, since a writer cannot enter before `m_readers` is 0.
  // With two readers inside, the first to leave brings the count to 1 and wakes nobody.
  if (--m_readers == 0) m_changed.notify_all();
}

void GateLock::lock() {
  std::unique_lock lock(m_mutex);
  // Counted before the wait, so that readers arriving from now on queue behind this writer. Once
  // it is in, the count is taken back and `m_writer` keeps them out instead.
  ++m_waiting_writers;
  m_changed.wait(lock, [this] { return !m_writer && m_readers == 0; });
  --m_waiting_writers;
  m_writer = true;
}

void GateLock::unlock() {
  std::lock_guard lock(m_mutex);
  m_writer = false;
  // Readers and writers share one condition variable, so all are woken to test their own
  // condition. Waking just one could pick a reader that a queued writer still holds back, and then
  // nobody would move.
  m_changed.notify_all();
}

// An empty producer brings back the built-in "off" state. A state() call that copied the old
// producer just before may still run it after this returns.
void TelemetrySource::set(Producer producer) {
  std::lock_guard lock(m_mutex);
  m_producer = std::move(producer);
}

Json TelemetrySource::state() const {
  Producer producer;
  {
    // The producer is copied under the lock and called after it is released, so a slow one does
    // not hold up set, and one that calls back into this object does not deadlock.
    std::lock_guard lock(m_mutex);
    producer = m_producer;
  }
  if (producer) return producer();
  Json off = Json::object();
  off["enabled"] = false;
  off["user_id"] = nullptr;
  off["tags"] = Json::object();
  return off;
}

TelemetrySwitch TelemetrySource::telemetry_switch() const {
  Json const s = state();
  auto it = s.find("enabled");
  // Just a boolean true switches reporting on; a missing "enabled", null, 1 or "true" all give
  // Off.
  return it != s.end() && it->is_boolean() && it->get<bool>() ? TelemetrySwitch::On : TelemetrySwitch::Off;
}

// A null `telemetry` is replaced by an empty source, because telemetry() dereferences the pointer.
// The usage callback captures `this` and reads `m_services`; `m_usage` is declared last, so it is
// built after the services and destroyed before them.
CoreLinkState::CoreLinkState(std::shared_ptr<CoreSupervisor> supervisor,
                             std::shared_ptr<sessions::CoreSessionRegistry> mirror, LinkServices services,
                             std::shared_ptr<TelemetrySource> telemetry, utils::Clock& usage_clock)
    : m_supervisor(std::move(supervisor)),
      m_mirror(std::move(mirror)),
      m_services(std::move(services)),
      m_telemetry(telemetry ? std::move(telemetry) : std::make_shared<TelemetrySource>()),
      m_usage(usage_clock, [this](OrderedJson summary) {
        if (!m_services.emit) return;
        if (auto sent = m_services.emit(kSummaryEvent, summary); !sent)
          QC_LOG_DEBUG(kApiRequestsTarget, "[quorix-core] could not emit the API request summary: {}", sent.error());
      }) {}

// The task is moved out under the slot's lock and joined after it is released, since a relay
// thread wanting that lock could otherwise never end. The core is not asked to stop here;
// shutdown_core_link does that.
CoreLinkState::~CoreLinkState() {
  link_active.store(false);
  std::unique_ptr<RelayTask> task;
  {
    std::lock_guard lock(relay_slot_mutex);
    task = std::move(relay_slot);
  }
  if (task) {
    task->stop.request_stop();
    if (task->thread.joinable()) task->thread.join();
  }
  m_usage.stop();
}

void CoreLinkState::emit(std::string_view name, OrderedJson const& payload, std::string_view target) const {
  if (!m_services.emit) return;
  if (auto sent = m_services.emit(name, payload); !sent)
    QC_LOG_DEBUG(target, "[quorix-core] could not emit {}: {}", name, sent.error());
}

// Without a spawn service the task runs on the caller's thread and is finished when this returns,
// so the caller must not hold a lock that the task takes.
void CoreLinkState::spawn(std::function<void()> task) const {
  if (m_services.spawn)
    m_services.spawn(std::move(task));
  else
    task();
}

CoreError link_inactive_error() { return stopping_error(); }

tl::expected<Json, CoreError> ensure_core_attached(CoreSupervisor& supervisor, bool allow_replace,
                                                   std::string_view method, std::string_view path,
                                                   std::optional<Json> const& body, std::stop_token stop,
                                                   RepeatedKey* repeated_key) {
  // Cleared first because ensure_core may fail before a request is sent, and a key left from an
  // earlier call would then seem to belong to this answer.
  if (repeated_key) repeated_key->reset();
  // 1.
  ASSIGN_OR_RETURN(auto attachment, ensure_core(supervisor, allow_replace, stop));
  // 2.
  auto answer = core_control_request(*attachment->control, method, path, body, stop, repeated_key);
  if (answer) return answer;
  CoreError const& e = answer.error();
  // 3.1 A core that is alive but slow keeps its attachment.
  if (keep_attachment_after_error(supervisor, *attachment, e)) return answer;
  // 3.2
  if (!is_core_unreachable(e.code)) return answer;
  // 3.3 The dropped registration is sent away, so that it never outlives this attachment.
  (void)drop_attachment(supervisor, attachment->generation);
  detach_dropped_registrations(supervisor, stop);
  // 3.4 A read is repeated once on a fresh attachment; nothing that may change state is.
  if (utils::ascii_iequals(method, "GET") || utils::ascii_iequals(method, "HEAD")) {
    // The second result is final, even if the core is unreachable again. A POST gets its first
    // error back instead, since the core may have acted on it before the answer was lost.
    ASSIGN_OR_RETURN(auto again, ensure_core(supervisor, allow_replace, stop));
    return core_control_request(*again->control, method, path, body, stop, repeated_key);
  }
  // 3.5
  return answer;
}

// The gate comes before the look at `link_active`. A command that sees true holds the shutdown
// back until its answer is in, and one that enters after the flag was cleared sees false. Checking
// first would let the link close between the check and the lock.
tl::expected<Json, CoreError> core_client_for_command(CoreLinkState& link, std::string_view method,
                                                      std::string_view path, std::optional<Json> const& body,
                                                      std::stop_token stop, RepeatedKey* repeated_key) {
  if (repeated_key) repeated_key->reset();
  // 1. Held until the request is done, so that the shutdown waits for it.
  std::shared_lock gate(link.command_gate);
  // 2.
  if (!link.link_active.load()) return tl::make_unexpected(link_inactive_error());
  // 3.
  return ensure_core_attached(link.supervisor(), true, method, path, body, stop, repeated_key);
}

tl::expected<Json, CoreError> fetch_snapshot(ControlClient const& control, std::stop_token stop) {
  RepeatedKey repeated;
  ASSIGN_OR_RETURN(auto snapshot,
                   core_request(control, "GET", "/snapshot", std::nullopt, control.request_timeout, stop, &repeated));
  // A repeated key fails the whole snapshot although the body was parsed, with the reader's text
  // as the details.
  if (repeated) return tl::make_unexpected(unreachable_error("The core snapshot was not readable.", *repeated));
  return snapshot;
}

// The order of the checks decides which error is reported: with neither a cursor nor the right
// instance, the missing cursor wins. A snapshot that is not an object leaves both texts empty and
// ends the same way.
tl::expected<std::string, CoreError> validate_snapshot(Json const& snapshot, std::string_view expected) {
  // 1.
  std::optional<std::string> instance;
  std::optional<std::string> cursor;
  if (snapshot.is_object()) {
    if (auto it = snapshot.find("instance_id"); it != snapshot.end() && it->is_string())
      instance = it->get<std::string>();
    if (auto it = snapshot.find("cursor"); it != snapshot.end() && it->is_string()) cursor = it->get<std::string>();
  }
  // 2.
  if (!cursor)
    return tl::make_unexpected(
        unreachable_error("The core snapshot had no cursor.", "snapshot.cursor must be a string"));
  // 3.
  if (!instance || *instance != expected)
    return tl::make_unexpected(
        unreachable_error("The core snapshot belongs to another instance.",
                          fmt::format("expected {}, got {}", expected, debug_optional_text(instance))));
  // 4. "<instance id>:<unsigned 64-bit decimal>".
  auto const colon = cursor->find(':');
  bool well_formed = colon != std::string::npos && std::string_view(*cursor).substr(0, colon) == expected;
  if (well_formed) {
    std::string_view number = std::string_view(*cursor).substr(colon + 1);
    // One plus sign is allowed, so "i1:+7" passes and is answered with its sign, while "i1:+"
    // leaves no digits and is malformed.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    well_formed = !number.empty();
    std::uint64_t value = 0;
    for (char c : number) {
      // Tests for overflow before multiplying. For 18446744073709551616 the value before the last
      // digit is 1844674407370955161, above (UINT64_MAX - 6) / 10 = 1844674407370955160, so it is
      // refused; with a last digit of 5 the limit is 1844674407370955161 and it passes.
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        well_formed = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  if (!well_formed) return tl::make_unexpected(unreachable_error("The core snapshot cursor was malformed.", *cursor));
  // 5.
  return *cursor;
}

// Unlike ensure_core_attached, this returns a failed fetch at once, without dropping the
// attachment or repeating the read. The mirror is touched only after validation, so a snapshot of
// another instance leaves it as it was.
tl::expected<OrderedJson, CoreError> quorix_core_snapshot(CoreLinkState& link, std::stop_token stop) {
  // 1.
  std::shared_lock gate(link.command_gate);
  if (!link.link_active.load()) return tl::make_unexpected(link_inactive_error());
  // 2.
  ASSIGN_OR_RETURN(auto attachment, ensure_core(link.supervisor(), true, stop));
  // 3.
  ASSIGN_OR_RETURN(auto snapshot, fetch_snapshot(*attachment->control, stop));
  // 4.
  RETURN_IF_ERROR(validate_snapshot(snapshot, attachment->instance_id));
  // 5.
  (void)link.mirror().replace_from_snapshot(attachment->generation, attachment->instance_id, snapshot);
  // 6. No event is emitted here.
  OrderedJson answer;
  answer["generation"] = attachment->generation;
  answer["snapshot"] = OrderedJson(snapshot);
  return answer;
}

// A relay whose thread has ended may still fill the slot until it is joined; its `finished` flag
// makes the answer false.
bool relay_running(CoreLinkState& link) {
  std::lock_guard lock(link.relay_slot_mutex);
  return link.relay_slot && !link.relay_slot->finished->load();
}

// A command that cannot be resolved becomes "command_error" instead of failing the call. The
// top-level keys are the same in every case, with null for what does not apply.
OrderedJson quorix_core_status(CoreLinkState& link) {
  CoreSupervisor& sup = link.supervisor();
  TelemetrySwitch const telemetry = link.telemetry().telemetry_switch();
  // 1. The command a launch would use.
  auto command = resolve_core_command(sup.config.resource_folder, sup.core_cmd_override(), sup.host_executable());
  // 2.
  AttachmentRef const attachment = lock_core_supervisor(sup);
  // 3.
  bool const running = link.link_active.load() && relay_running(link);
  // 4.
  OrderedJson status;
  status["running"] = running;
  status["expected_version"] = kExpectedCoreVersion;
  if (command) {
    status["command"] = core_command_display(*command, sup.config.data_folder, telemetry);
    status["command_error"] = nullptr;
  } else {
    status["command"] = nullptr;
    status["command_error"] = to_json(command.error());
  }
  if (attachment) {
    OrderedJson a;
    a["instance_id"] = attachment->instance_id;
    a["version"] = attachment->version;
    a["pid"] = attachment->pid;
    a["generation"] = attachment->generation;
    a["client_id"] = attachment->client_id;
    status["attached"] = std::move(a);
  } else {
    status["attached"] = nullptr;
  }
  return status;
}

namespace {

// Step 7.2: no attachment now; a core already running for the folder is attached to, never
// launched, or, before any attach of this run, an app core left behind is retired.
tl::expected<AttachmentRef, CoreError> attachment_for_shutdown(CoreLinkState& link, bool& done,
                                                               std::stop_token const& stop) {
  CoreSupervisor& sup = link.supervisor();
  if (auto current = lock_core_supervisor(sup)) return current;
  auto attached = ensure_core(sup, false, stop);
  if (attached || attached.error().code != codes::kNotRunning) return attached;
  // From here on there is no core to attach to. `done` tells the caller to go through its detach
  // step even if the retirement below fails; other ensure_core errors leave it false.
  done = true;
  if (sup.attached_once.load()) return AttachmentRef();
  auto table = sup.refreshed_process_table();
  auto const outcome = inspect_instance_lock(sup.config.data_folder, *table);
  LockRecord const* live = live_record(outcome);
  if (!live) return AttachmentRef();
  if (live->owner_scope != kAppScope)
    return tl::make_unexpected(core_error(codes::kAlreadyRunning, "Another scope owns the app folder."));
  RETURN_IF_ERROR(retire_previous_core(sup, *live, stop));
  return AttachmentRef();
}

}  // namespace

void shutdown_core_link(CoreLinkState& link, std::stop_token stop) {
  // 2.
  std::lock_guard lifecycle(link.lifecycle_lock);
  // 3.
  link.public_api_started.store(false);
  link.link_active.store(false);
  // 4. Commands in flight finish first; new ones are refused.
  std::unique_lock gate(link.command_gate);
  // 5.
  std::unique_ptr<RelayTask> task;
  {
    std::lock_guard slot(link.relay_slot_mutex);
    task = std::move(link.relay_slot);
  }
  if (task) {
    task->stop.request_stop();
    if (task->thread.joinable()) task->thread.join();
  }
  CoreSupervisor& sup = link.supervisor();
  // 6-7.
  tl::expected<void, CoreError> result;
  bool retired_without_attachment = false;
  auto attachment = attachment_for_shutdown(link, retired_without_attachment, stop);
  // A registration the command path dropped would make the core refuse to stop.
  detach_dropped_registrations(sup, stop);
  if (!attachment) {
    result = tl::make_unexpected(std::move(attachment).error());
  } else if (*attachment) {
    Json body = Json::object();
    body["client_id"] = (*attachment)->client_id;
    // Sent without ensure_core_attached, so a failed POST neither drops the attachment nor starts
    // a new one. The error is kept in `result` rather than returned, because the detach must still
    // follow.
    auto answer = core_control_request(*(*attachment)->control, "POST", "/shutdown", body, stop);
    if (!answer) result = tl::make_unexpected(std::move(answer).error());
  }
  if (attachment || retired_without_attachment) {
    // 8. Whatever the shutdown answered, the client detaches.
    if (AttachmentRef const taken = take_core_attachment(sup)) {
      auto const path = fmt::format("/clients/{}", taken->client_id);
      auto detached =
          core_request(*taken->control, "DELETE", path, std::nullopt, taken->control->request_timeout, stop);
      if (!detached)
        QC_LOG_DEBUG(kSupervisorTarget, "[quorix-core] detach was not acknowledged: {}", display(detached.error()));
    }
    // 9.
    if (result) {
      // Waits only if nothing failed so far. Each round first reaps exited children, which could
      // otherwise stay in the process table, and then reads a fresh table. The lock is checked
      // before the clock, so a release seen in the last round still counts.
      auto const deadline = std::chrono::steady_clock::now() + kShutdownReleaseLimit;
      while (true) {
        (void)release_exited_cores();
        auto table = sup.refreshed_process_table();
        if (!live_record(inspect_instance_lock(sup.config.data_folder, *table))) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          result = tl::make_unexpected(
              core_error(codes::kAlreadyRunning, "App-owned core did not release its lock after shutdown."));
          break;
        }
        // When the sleep answers false the wait ends with `result` still a success, so no warning
        // is logged.
        if (!utils::real_clock().sleep_for(kReadinessPoll, stop)) break;
      }
    }
  }
  // 10.
  if (!result)
    QC_LOG_WARN(kCommandsTarget, "[quorix-core] could not shut down app-owned core: {}", display(result.error()));
}

}  // namespace qc::quorix_core
