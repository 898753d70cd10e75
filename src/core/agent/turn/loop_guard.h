#pragma once

// The turn's watch over repeated tool calls: it warns the model, refuses a call whose identical
// results keep coming back, and stops the turn when refusals repeat or an exploring tool keeps
// wandering. Calls and results are compared by short digests of their canonical JSON, so key
// order and volatile members (times, ids) do not hide a repeat. One guard per turn, used only
// by the turn's own thread between batches.

#include "core/agent/runtime/events.h"
#include "core/agent/tools/tool_call.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qc::agent::turn {

using tools::Json;
using tools::ToolCallPayload;
using tools::ToolOutcome;

inline constexpr std::string_view kRunnerLogTarget = "app_lib::core::agent::runner";
inline constexpr std::string_view kBatchPseudoTool = "<batch>";

struct LoopGuardConfig {
  std::uint64_t warn_repeats = 3;
  std::uint64_t critical_streak = 5;
  std::uint64_t stop_after_blocked = 3;
  std::uint64_t history_limit = 40;
  std::uint64_t warn_interval = 10;
  std::uint64_t wander_warn = 6;
  std::uint64_t wander_stop = 12;
};

struct LoopGuardEntry {
  std::string tool;
  std::string fingerprint;
  std::optional<std::string> outcome;
  std::uint8_t refused = 0;
};

enum class GuardDecisionKind : std::uint8_t { Allow, Warn, Refuse };

struct GuardDecision {
  GuardDecisionKind kind = GuardDecisionKind::Allow;
  std::string key;
  runtime::LoopDetector detector = runtime::LoopDetector::GenericRepeat;
  std::uint64_t count = 0;
};

// What the step loop does with one call before its batch runs.
struct GuardVerdict {
  // A warning or refusal to report now (loop_detected; a warning also becomes the notice).
  std::optional<runtime::LoopDetected> report;
  std::optional<ToolOutcome> refusal;  // the call does not run; this is its outcome
  // The turn stops before the batch runs: the tool, count and detector of the stop.
  struct Stop {
    std::string tool;
    std::uint64_t count = 0;
    runtime::LoopDetector detector = runtime::LoopDetector::NoProgress;
  };
  std::optional<Stop> stop;
};

[[nodiscard]] std::string short_sha256_hex(std::string_view text);
[[nodiscard]] std::string canonical_json(Json const& value);
// The value with the volatile members removed from objects at every depth.
[[nodiscard]] Json drop_volatile_members(Json const& value);
[[nodiscard]] std::string call_fingerprint(std::string_view tool, Json const& args);
[[nodiscard]] std::string outcome_key(std::string_view tool, ToolOutcome const& outcome);
[[nodiscard]] bool is_exploring_tool(std::string_view tool);
[[nodiscard]] bool is_loop_refusal(ToolOutcome const& outcome);

class LoopGuard {
 public:
  explicit LoopGuard(LoopGuardConfig config = {}) : m_config(config) {}

  [[nodiscard]] GuardDecision check_call(std::string_view tool, Json const& args) const;
  void record_call(std::string_view tool, Json const& args);
  void record_call_outcome(std::string_view tool, Json const& args, ToolOutcome const& outcome);
  [[nodiscard]] bool should_report_warning(std::string const& key, std::uint64_t count);

  // Everything the loop does for one call before the batch runs: decide, record, prepare the
  // report or refusal, or stop.
  [[nodiscard]] GuardVerdict consult(ToolCallPayload const& call);
  // A batch of more than one call, after its results were recorded: a warning to report, if due.
  [[nodiscard]] std::optional<runtime::LoopDetected> check_batch(std::span<ToolCallPayload const> calls,
                                                                 std::span<ToolOutcome const> outcomes);

  [[nodiscard]] std::deque<LoopGuardEntry> const& history() const { return m_history; }
  [[nodiscard]] std::uint64_t blocked_streak() const { return m_blocked_streak; }

 private:
  struct Counts {
    std::uint64_t streak = 0;
    std::optional<std::string> streak_key;
    std::uint64_t same_calls = 0;
    std::uint64_t distinct_sets = 0;
  };
  [[nodiscard]] Counts counts(std::string_view tool, std::string const& fingerprint) const;
  [[nodiscard]] GuardDecision decide(std::string_view tool, std::string const& fingerprint) const;
  void append(LoopGuardEntry entry);
  void record_fingerprint_outcome(std::string_view tool, std::string const& fingerprint, ToolOutcome const& outcome);

  LoopGuardConfig m_config;
  std::deque<LoopGuardEntry> m_history;
  std::optional<std::string> m_last_blocked;
  std::uint64_t m_blocked_streak = 0;
  std::map<std::string, std::uint64_t, std::less<>> m_warned;
};

// The texts the guard shows the model and the user.
[[nodiscard]] std::string repeat_warning_text(std::string_view tool, std::uint64_t count);
[[nodiscard]] std::string wandering_warning_text(std::string_view tool, std::uint64_t count);
[[nodiscard]] std::string blocked_text(std::string_view tool, std::uint64_t count);
[[nodiscard]] std::string loop_stop_log_text(std::string_view tool, std::uint64_t count);
inline constexpr std::string_view kLoopStopMessage =
    "The agent stopped after repeating the same action without making progress.";

}  // namespace qc::agent::turn
