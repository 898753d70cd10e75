#pragma once

// The core link's managed state and the path every core-backed command takes:
//
//   core_client_for_command: holds `command_gate` shared for the request, refuses while the link
//   is inactive (start-up, shutdown), attaches on demand through ensure_core, sends with
//   core_control_request, drops an attachment that proved unreachable and repeats a GET or
//   HEAD once.
//
// Lock order, outermost first: `lifecycle_lock` (server commands, the public API restore and
// the shutdown hold it for their whole run), `command_gate` (shared in every core-backed command
// and the telemetry push, exclusive in the shutdown), the relay slot, the supervisor's lock.

#include "core/quorix_core/client.h"
#include "core/quorix_core/supervisor.h"
#include "core/quorix_core/usage.h"
#include "core/sessions/mirror.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qc::quorix_core {

inline constexpr std::string_view kCommandsTarget = "app_lib::core::quorix_core::commands";
inline constexpr std::string_view kRelayTarget = "app_lib::core::quorix_core::relay";
inline constexpr std::string_view kTelemetryTarget = "app_lib::core::quorix_core::telemetry";
// The name under which the link is managed state (the command table's name for it).
inline constexpr std::string_view kLinkStateName = "CoreSupervisorState";

using OrderedJson = nlohmann::ordered_json;

// A reader-writer lock that lets a waiting writer in before new readers, so that the shutdown
// is never starved by a stream of commands. Use with std::shared_lock and std::unique_lock.
class GateLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_readers = 0;          // guarded by m_mutex
  int m_waiting_writers = 0;  // guarded by m_mutex
  bool m_writer = false;      // guarded by m_mutex
};

// What the link reaches of the application: events to every window and detached tasks.
struct LinkServices {
  // Sends an event to every listener; an error text when the event cannot be delivered.
  std::function<tl::expected<void, std::string>(std::string_view name, OrderedJson const& payload)> emit;
  // Runs a detached task on the asynchronous run time.
  std::function<void(std::function<void()>)> spawn;
};

// What the local API server's share plugs into the relay's event handling.
struct LinkHooks {
  // The request inspector, for every "api:request" event (after the usage window).
  std::function<void(Json const& payload)> api_request;
  // Spawned for every relayed snapshot with its generation.
  std::function<void(std::uint64_t generation)> restore_public_api;
  // Tells the core whether an API screen is open (spawns its own task).
  std::function<void()> tell_core_inspector_state;
};

// The user's error-reporting state as the core learns it: {enabled, user_id, tags}. The
// telemetry settings install the producer; until then reporting counts as off.
class TelemetrySource {
 public:
  using Producer = std::function<Json()>;
  void set(Producer producer);
  [[nodiscard]] Json state() const;
  // The launch's --telemetry switch: the state's "enabled".
  [[nodiscard]] TelemetrySwitch telemetry_switch() const;

 private:
  mutable std::mutex m_mutex;
  Producer m_producer;  // guarded by m_mutex
};

// The relay task: its own thread (it never holds a worker of the run time), stopped through
// its stop source.
struct RelayTask {
  std::stop_source stop;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

class CoreLinkState {
 public:
  CoreLinkState(std::shared_ptr<CoreSupervisor> supervisor, std::shared_ptr<sessions::CoreSessionRegistry> mirror,
                LinkServices services, std::shared_ptr<TelemetrySource> telemetry,
                utils::Clock& usage_clock = utils::real_clock());
  // Stops the relay and the usage summary task.
  ~CoreLinkState();
  CoreLinkState(CoreLinkState const&) = delete;
  CoreLinkState& operator=(CoreLinkState const&) = delete;

  [[nodiscard]] CoreSupervisor& supervisor() const { return *m_supervisor; }
  [[nodiscard]] sessions::CoreSessionRegistry& mirror() const { return *m_mirror; }
  [[nodiscard]] LinkServices const& services() const { return m_services; }
  [[nodiscard]] TelemetrySource& telemetry() const { return *m_telemetry; }
  [[nodiscard]] UsageWindow& usage() { return m_usage; }

  // Set once, before the relay first starts.
  LinkHooks hooks;

  // While false, core-backed commands answer CORE_NOT_RUNNING and nothing re-attaches.
  std::atomic<bool> link_active{false};
  // Set while the user wants the local API server; the restore runs only then.
  std::atomic<bool> public_api_started{false};
  std::mutex lifecycle_lock;
  GateLock command_gate;
  // The highest attachment generation for which the public API was restored.
  std::atomic<std::uint64_t> restored_generation{0};

  std::mutex relay_slot_mutex;
  std::unique_ptr<RelayTask> relay_slot;  // guarded by relay_slot_mutex

  // Emits through the services, logging a failure at debug level under `target`.
  void emit(std::string_view name, OrderedJson const& payload, std::string_view target = kCommandsTarget) const;
  void spawn(std::function<void()> task) const;

 private:
  std::shared_ptr<CoreSupervisor> m_supervisor;
  std::shared_ptr<sessions::CoreSessionRegistry> m_mirror;
  LinkServices m_services;
  std::shared_ptr<TelemetrySource> m_telemetry;
  UsageWindow m_usage;
};

// The CORE_NOT_RUNNING answer while the link is not enabled.
[[nodiscard]] CoreError link_inactive_error();

// core_client_for_command. `repeated_key` as in core_request (it concerns the answer returned).
[[nodiscard]] tl::expected<Json, CoreError> core_client_for_command(CoreLinkState& link, std::string_view method,
                                                                    std::string_view path,
                                                                    std::optional<Json> const& body,
                                                                    std::stop_token stop = {},
                                                                    RepeatedKey* repeated_key = nullptr);

// ensure_core_attached: ensure_core, the request, and on CORE_UNREACHABLE the drop and the one
// repeat of a GET or HEAD (unless the time-out came from a core that still owns the folder).
[[nodiscard]] tl::expected<Json, CoreError> ensure_core_attached(CoreSupervisor& supervisor, bool allow_replace,
                                                                 std::string_view method, std::string_view path,
                                                                 std::optional<Json> const& body,
                                                                 std::stop_token stop = {},
                                                                 RepeatedKey* repeated_key = nullptr);

// GET /snapshot on `control`. A snapshot that gives a key twice anywhere (its sessions are
// records, where that is invalid) fails with CORE_UNREACHABLE "The core snapshot was not
// readable.", details the reader's text.
[[nodiscard]] tl::expected<Json, CoreError> fetch_snapshot(ControlClient const& control, std::stop_token stop = {});

// validate_snapshot: the cursor text of a snapshot of `expected_instance_id`, or why not.
[[nodiscard]] tl::expected<std::string, CoreError> validate_snapshot(Json const& snapshot,
                                                                     std::string_view expected_instance_id);

// quorix_core_snapshot's body: {"generation", "snapshot"}, the mirror replaced from it.
[[nodiscard]] tl::expected<OrderedJson, CoreError> quorix_core_snapshot(CoreLinkState& link, std::stop_token stop = {});

// quorix_core_status: the link's state without starting anything; never an error.
[[nodiscard]] OrderedJson quorix_core_status(CoreLinkState& link);

// The relay's handle says it runs.
[[nodiscard]] bool relay_running(CoreLinkState& link);

}  // namespace qc::quorix_core

namespace qc::quorix_core {

// How long the shutdown waits for an app-owned core to let go of the folder.
inline constexpr std::chrono::seconds kShutdownReleaseLimit{20};

// shutdown_core_link: stops the relay, shuts an app-owned core down, detaches the client and
// waits for the core's lock to go. Never fails towards its caller: problems are logged. After it
// the link is inactive until spawn_core_relay runs again.
void shutdown_core_link(CoreLinkState& link, std::stop_token stop = {});

}  // namespace qc::quorix_core
