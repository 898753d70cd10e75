/*
 * Turns byte counts and stage changes of a download task into JSON events for a sink. File
 * progress goes through ProgressContext, which stores a count per key, asks the gate whether
 * enough time has passed and sends the sum; stage events bypass both the stored counts and the
 * gate.
 */
#include "core/downloads/progress.h"

#include "platform/shell/events.h"

#include <fmt/format.h>

namespace qc::downloads {

nlohmann::ordered_json download_event_json(DownloadEvent const& event) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["transferred"] = event.transferred;
  j["total"] = event.total;
  // The key is left out for plain progress, so its presence tells a stage event apart.
  if (event.stage) {
    nlohmann::ordered_json stage = nlohmann::ordered_json::object();
    stage["kind"] = event.stage->kind;
    stage["attempt"] = event.stage->attempt;
    stage["maxAttempts"] = event.stage->maxAttempts;
    j["stage"] = std::move(stage);
  }
  return j;
}

std::string download_event_name(std::string_view task_id) { return fmt::format("download-{}", task_id); }

void emit_event(EventSink const& sink, std::string_view name, nlohmann::ordered_json const& payload) {
  if (!sink || !shell::is_valid_event_name(name)) return;
  sink(name, payload);
}

// The lambda owns its copies of the sink and name, so it can outlive the caller's.
StageEmitter make_stage_emitter(EventSink sink, std::string event_name) {
  return [sink = std::move(sink), name = std::move(event_name)](DownloadStage const& stage) {
    emit_event(sink, name, download_event_json(DownloadEvent{0, 0, stage}));
  };
}

void emit_stage(StageEmitter const& emitter, std::string_view kind, std::uint32_t attempt) {
  if (!emitter) return;
  emitter(DownloadStage{std::string(kind), attempt, kStageMaxAttempts});
}

// A refused call leaves the stored instant alone. With a 500 ms interval, calls at 0, 300 and 500
// ms pass, fail and pass; moving it on refusal could silence a steady stream.
bool EmissionGate::pass(utils::Clock::TimePoint now, std::chrono::nanoseconds interval) {
  std::lock_guard const lock(m_mutex);
  if (m_last && now - *m_last < interval) return false;
  m_last = now;
  return true;
}

ProgressContext::ProgressContext(EventSink sink, std::string event_name, std::uint64_t total, utils::Clock& clock,
                                 std::chrono::nanoseconds progress_interval)
    : m_sink(std::move(sink)),
      m_event_name(std::move(event_name)),
      m_total(total),
      m_clock(clock),
      m_interval(progress_interval) {}

// Replaces the file's earlier count, so callers give running totals, not increments.
void ProgressContext::set_file_progress(std::string const& key, std::uint64_t bytes) {
  std::lock_guard const lock(m_mutex);
  m_progress[key] = bytes;
}

std::pair<std::uint64_t, std::uint64_t> ProgressContext::total_progress() const {
  std::lock_guard const lock(m_mutex);
  std::uint64_t sum = 0;
  for (auto const& [key, bytes] : m_progress) sum += bytes;
  return {sum, m_total};
}

void ProgressContext::report_progress(std::string const& key, std::uint64_t bytes, bool force) {
  set_file_progress(key, bytes);
  if (!force && !m_gate.pass(m_clock.now(), m_interval)) return;
  emit_total();
}

// total_progress has released the lock by the time the sink runs, so a sink that calls back into
// this context does not deadlock.
void ProgressContext::emit_total() {
  auto const [transferred, total] = total_progress();
  emit_event(m_sink, m_event_name, download_event_json(DownloadEvent{transferred, total, std::nullopt}));
}

std::string progress_key(std::string_view task_id, std::size_t index) { return fmt::format("{}-{}", task_id, index); }

}  // namespace qc::downloads
