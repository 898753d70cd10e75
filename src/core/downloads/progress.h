#pragma once

// Progress and stage events of a download task on "download-<taskId>", the shared progress state
// of one task, and the gate that spaces progress events.

#include "utils/clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qc::downloads {

// Where events go: the application's event emission (name, payload). An event the platform
// refuses is dropped; sending never fails the work.
using EventSink = std::function<void(std::string_view name, nlohmann::ordered_json const& payload)>;

inline constexpr std::uint32_t kStageMaxAttempts = 5;

struct DownloadStage {
  std::string kind;  // "connecting", "retrying" or "stalled"
  std::uint32_t attempt = 0;
  std::uint32_t maxAttempts = kStageMaxAttempts;
};

struct DownloadEvent {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::optional<DownloadStage> stage;
};

// {"transferred":..,"total":..} or, for a stage event, with "stage":{"kind","attempt","maxAttempts"}.
[[nodiscard]] nlohmann::ordered_json download_event_json(DownloadEvent const& event);

// "download-<taskId>".
[[nodiscard]] std::string download_event_name(std::string_view task_id);

// Sends events to the sink unless the name is one the platform refuses.
void emit_event(EventSink const& sink, std::string_view name, nlohmann::ordered_json const& payload);

// Sends a stage event of a task: {transferred 0, total 0, stage}.
using StageEmitter = std::function<void(DownloadStage const&)>;

[[nodiscard]] StageEmitter make_stage_emitter(EventSink sink, std::string event_name);
// Builds {kind, attempt, maxAttempts 5} and calls the emitter (an empty emitter does nothing).
void emit_stage(StageEmitter const& emitter, std::string_view kind, std::uint32_t attempt);

// The time of the last ungated progress event of a task.
class EmissionGate {
 public:
  // True, storing now, when no instant is stored or at least `interval` has passed since it.
  [[nodiscard]] bool pass(utils::Clock::TimePoint now, std::chrono::nanoseconds interval);

 private:
  std::mutex m_mutex;
  std::optional<utils::Clock::TimePoint> m_last;  // guarded by m_mutex
};

// One per download task, shared by the command and every file and segment task.
class ProgressContext {
 public:
  ProgressContext(EventSink sink, std::string event_name, std::uint64_t total, utils::Clock& clock,
                  std::chrono::nanoseconds progress_interval);

  [[nodiscard]] std::uint64_t total() const { return m_total; }
  [[nodiscard]] std::string const& event_name() const { return m_event_name; }
  [[nodiscard]] EventSink const& sink() const { return m_sink; }

  // Stores the bytes received by one file (key "<taskId>-<index>").
  void set_file_progress(std::string const& key, std::uint64_t bytes);
  // (sum of the map, total).
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> total_progress() const;
  // Stores the bytes, then sends {sum, total} unless the gate is shut; a forced report neither
  // asks nor moves the gate.
  void report_progress(std::string const& key, std::uint64_t bytes, bool force);
  // Sends {sum, total} without the gate.
  void emit_total();

 private:
  EventSink m_sink;
  std::string m_event_name;
  std::uint64_t m_total;
  utils::Clock& m_clock;
  std::chrono::nanoseconds m_interval;
  mutable std::mutex m_mutex;
  std::map<std::string, std::uint64_t> m_progress;  // guarded by m_mutex
  EmissionGate m_gate;
};

// The progress key of the item at `index` of a task.
[[nodiscard]] std::string progress_key(std::string_view task_id, std::size_t index);

}  // namespace qc::downloads
