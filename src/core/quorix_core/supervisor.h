#pragma once

// The supervisor: the one place that decides which core process serves the data folder. It
// adopts a ready core of this app and version, refuses a core of another scope or version,
// retires a core that an earlier run of the app left behind and launches a fresh one, or
// launches one where none runs; whatever it ends up with it attaches to (health check, client
// registration) and keeps as its current attachment, numbered by a generation.
//
// Every wait here (readiness polls every 100 ms, retirement polls every 250 ms, the restart
// delay) sleeps the calling thread and ends early when `stop` is requested; callers run these on
// a worker, the blocking pool or the relay's own thread, never on the main thread.

#include "core/quorix_core/client.h"
#include "core/quorix_core/instance_lock.h"
#include "core/quorix_core/launch.h"
#include "platform/known_folders/environment.h"
#include "utils/clock.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::quorix_core {

inline constexpr std::string_view kSupervisorTarget = "app_lib::core::quorix_core::supervisor";
inline constexpr std::string_view kExpectedCoreVersion = "0.21.2";
inline constexpr std::uint32_t kControlProtocol = 2;
inline constexpr std::string_view kRegistrationName = "quorix-chat-app";
inline constexpr std::string_view kAppScope = "app";
inline constexpr std::string_view kCliScope = "cli";
inline constexpr std::chrono::milliseconds kMinHeartbeatInterval{1000};
inline constexpr std::chrono::milliseconds kRetirePoll{250};
inline constexpr std::chrono::seconds kRetireClientTimeout{15};

// The immutable result of one attach, shared by the supervisor and every task that uses it.
struct CoreAttachment {
  std::shared_ptr<ControlClient const> control;
  std::string instance_id;
  std::string client_id;
  std::string version;
  Duration heartbeat_interval{};
  Json snapshot;  // the registration's snapshot, for the relay
  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
};
using AttachmentRef = std::shared_ptr<CoreAttachment const>;

struct SupervisorConfig {
  std::filesystem::path data_folder;
  std::filesystem::path resource_folder;  // empty when the platform cannot name it
  std::string expected_version{kExpectedCoreVersion};
  Duration ready_timeout = std::chrono::seconds(20);
  Duration control_timeout = std::chrono::seconds(15);
  Duration retire_timeout = std::chrono::seconds(20);
  // Carries every control request; its clock bounds their time-outs. Required.
  std::shared_ptr<http::Engine> engine;
  // The restart guard's instants and its delay follow this clock (not owned; outlives the
  // supervisor). Readiness and retirement polls follow the machine's steady clock.
  utils::Clock* clock = &utils::real_clock();
  // Where QUORIX_CORE_CMD is read (not owned).
  platform::Environment const* environment = &platform::process_environment();
  // The telemetry switch a launch passes (on only with consent and a started error-report client).
  std::function<TelemetrySwitch()> telemetry_switch = [] { return TelemetrySwitch::Off; };
  // The running host's executable, whose folder may hold cloudflared; empty: /proc/self/exe.
  std::optional<std::filesystem::path> host_executable;
  // A fresh view of the machine's processes; empty: the live system.
  std::function<std::unique_ptr<ProcessTable>()> process_table;
  // The pid the registration reports; 0: this process.
  std::uint32_t own_pid = 0;
};

// One per app process, for the data folder it was given.
struct CoreSupervisor {
  explicit CoreSupervisor(SupervisorConfig config);
  CoreSupervisor(CoreSupervisor const&) = delete;
  CoreSupervisor& operator=(CoreSupervisor const&) = delete;

  SupervisorConfig const config;

  // The supervisor lock: ensure_core holds it for its whole run, the rest briefly.
  std::mutex lock;
  AttachmentRef current_attachment;  // guarded by lock
  // Attachments dropped while their registration may still stand at the core (see
  // detach_dropped_registrations).
  std::vector<AttachmentRef> dropped_registrations;  // guarded by lock
  RestartHistory restart_history;
  std::atomic<std::uint64_t> last_generation{0};
  std::atomic<bool> attached_once{false};

  [[nodiscard]] std::unique_ptr<ProcessTable> refreshed_process_table() const;
  [[nodiscard]] std::optional<std::string> core_cmd_override() const;
  [[nodiscard]] std::optional<std::filesystem::path> host_executable() const;
};

// The answer of GET /health.
struct Health {
  bool ok = false;
  std::optional<std::string> owner_scope;
  std::uint32_t pid = 0;
  std::string version;
  std::string instance_id;
  std::uint32_t protocol = 0;
};
[[nodiscard]] tl::expected<Health, std::string> read_health(Json const& value);

// control_base_url: "http://<control_host>:<control_port>".
[[nodiscard]] std::string control_base_url(LockRecord const& record);
[[nodiscard]] std::filesystem::path control_token_path(std::filesystem::path const& data_folder);
// read_control_token: the file's text trimmed; none when unreadable or blank.
[[nodiscard]] std::optional<std::string> read_control_token(std::filesystem::path const& data_folder);

[[nodiscard]] tl::expected<Health, CoreError> fetch_health(ControlClient const& client, std::stop_token stop = {});

// attach_core_client: token, health checks (scope "app", protocol 2, the expected version),
// registration, a new generation. Runs under the supervisor lock.
[[nodiscard]] tl::expected<AttachmentRef, CoreError> attach_core_client(CoreSupervisor& supervisor,
                                                                        std::string const& base_url,
                                                                        std::stop_token stop = {});

// launch_core: the restart guard, the command, the process, the readiness wait, the attach.
// Runs under the supervisor lock.
[[nodiscard]] tl::expected<AttachmentRef, CoreError> launch_core(CoreSupervisor& supervisor, std::stop_token stop = {});

// ensure_core: the current attachment, or an adopted or launched core's.
[[nodiscard]] tl::expected<AttachmentRef, CoreError> ensure_core(CoreSupervisor& supervisor, bool allow_replace,
                                                                 std::stop_token stop = {});

// retire_previous_core: stops the app core the record describes and waits for its lock to go.
[[nodiscard]] tl::expected<void, CoreError> retire_previous_core(CoreSupervisor& supervisor, LockRecord const& record,
                                                                 std::stop_token stop = {});

// prove_owner_identity: the pid runs and its start time matches owner_started_at exactly, or
// else process_start_id with a Match verdict.
[[nodiscard]] bool prove_owner_identity(LockRecord const& record, ProcessTable const& table);

// drop_attachment: empties the current attachment when it has this generation. Its registration
// is kept among the dropped ones until detach_dropped_registrations sends it away.
bool drop_attachment(CoreSupervisor& supervisor, std::uint64_t generation);
// Sends DELETE /clients/<client id> for every dropped registration (once each; failures are
// logged at debug level). A registration left standing would keep the core from shutting
// down ("Another client is still attached") after the link attached again.
void detach_dropped_registrations(CoreSupervisor& supervisor, std::stop_token stop = {});
// lock_core_supervisor: a brief look at the current attachment.
[[nodiscard]] AttachmentRef lock_core_supervisor(CoreSupervisor& supervisor);
// take_core_attachment: removes the current attachment and answers it.
[[nodiscard]] AttachmentRef take_core_attachment(CoreSupervisor& supervisor);

// keep_attachment_after_error: a timed-out request to a core whose lock still names the
// attached instance with a live process.
[[nodiscard]] bool keep_attachment_after_error(CoreSupervisor const& supervisor, CoreAttachment const& attachment,
                                               CoreError const& error);

// The error of work abandoned because the link is stopping.
[[nodiscard]] CoreError stopping_error();

}  // namespace qc::quorix_core
