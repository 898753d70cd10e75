#pragma once

// quorix_core_run_host_step: runs the privileged step that an environment operation of the core
// waits for. The host reads the pending step from the core, writes it as a request file into a
// fresh private run folder, runs the core's command-line twin elevated on it (elevator.h), and
// reports the outcome to the core as a receipt. The twin checks the request against the core's
// own operation (step, nonce, digests, revision) before it runs anything.
//
// Files: <local application data>/QuorixChat/host-steps/<random UUID>/ (mode 0700, created new)
// holding <step_id>.request.json (0600, created new, flushed) and the twin's
// <step_id>.result.json. The run folder is removed before the command answers.

#include "core/host_steps/elevator.h"
#include "core/quorix_core/core_error.h"
#include "core/quorix_core/launch.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qc::quorix_core {
class CoreLinkState;
}
namespace qc::utils {
class Clock;
}

namespace qc::host_steps {

inline constexpr std::string_view kHostStepTarget = "app_lib::core::quorix_core::host_step";
inline constexpr std::string_view kInvalidCode = "MANAGED_HOST_STEP_INVALID";
inline constexpr std::string_view kConflictCode = "MANAGED_OPERATION_CONFLICT";

using OrderedJson = nlohmann::ordered_json;

// pending_host_step of an operation record.
struct PendingHostStep {
  std::string step_id;
  std::string action;
  std::string recipe_id;
  std::string recipe_digest;
  std::string parameters_digest;
  std::string nonce;
  std::uint64_t expected_operation_revision = 0;
  nlohmann::json parameters;
};

struct OperationRecord {
  std::string operation_id;
  PendingHostStep pending;
};

// Not empty, and only ASCII letters, digits, '.', '_', ':' and '-'.
[[nodiscard]] bool is_operation_id(std::string_view text);

// The operation record, or none when `operation_id` or the pending step (or any of its members)
// is missing or of the wrong type.
[[nodiscard]] std::optional<OperationRecord> read_operation_record(nlohmann::json const& answer);

// The request file's object, members in their declared order.
[[nodiscard]] OrderedJson host_step_request_json(OperationRecord const& record, std::string const& data_folder,
                                                 std::uint64_t requested_at_ms);

// The receipt's object, members in their declared order.
[[nodiscard]] OrderedJson receipt_json(PendingHostStep const& pending, std::string_view outcome,
                                       std::string const& receipt_id);

// The twin beside the resolved core: the file whose name is the core's with
// "quorix-chat-app-core" replaced by "quorix-chat-core". The error is the details text.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> twin_for_core(quorix_core::CoreCommand const& command);

// The command body, with the process-wide list of steps in progress.
class HostSteps {
 public:
  // `elevator` and `clock` are not owned and outlive this object.
  explicit HostSteps(Elevator& elevator, utils::Clock& clock);

  // The answer {"outcome", "log_tail"} or {"outcome": "manual", "command"}, or a CoreError.
  // Blocks while the elevated step runs.
  [[nodiscard]] tl::expected<OrderedJson, quorix_core::CoreError> run_host_step(quorix_core::CoreLinkState& link,
                                                                                std::string_view operation_id);

 private:
  Elevator& m_elevator;   // owned by the caller
  utils::Clock& m_clock;  // owned by the caller
  std::mutex m_mutex;
  std::set<std::string, std::less<>> m_in_progress;  // guarded by m_mutex
};

}  // namespace qc::host_steps
