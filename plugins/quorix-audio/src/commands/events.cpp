/*
 * Builds the JSON payloads of the session events and sends them through the caller's sink. The
 * payload functions have no side effects, and their keys keep the order of assignment because Json
 * is an ordered type. The emit functions pair a payload with its event name and hand it to
 * emit_event(). They return nothing, so a caller can't tell whether an event was delivered.
 */
#include "plugins/quorix-audio/src/commands/events.h"

#include "utils/log.h"

namespace qc::audio {

void emit_event(EventSink& sink, std::string_view event, Json const& payload) {
  if (auto failed = sink.emit(event, payload))
    QC_LOG_WARN(kLogTarget, "[quorix-audio] failed to emit {}: {}", event, *failed);
}

Json state_payload(std::string_view session_id, std::string_view state, std::optional<std::string> const& reason) {
  Json j;
  j["sessionId"] = session_id;
  j["state"] = state;
  // The key is absent, not null, when there is no reason.
  if (reason) j["reason"] = *reason;
  return j;
}

void emit_dictation_state(EventSink& sink, std::string_view session_id, std::string_view state,
                          std::optional<std::string> const& reason) {
  emit_event(sink, kStateEvent, state_payload(session_id, state, reason));
}

Json error_payload(std::optional<std::string> const& session_id, AudioError const& error) {
  Json j;
  // Without a session the key is left out, and the object then equals what to_json() gives for the
  // same error.
  if (session_id) j["sessionId"] = *session_id;
  j["code"] = audio_error_code_name(error.code);
  j["message"] = error.message;
  if (error.details) j["details"] = *error.details;
  return j;
}

void emit_audio_error(EventSink& sink, std::optional<std::string> const& session_id, AudioError const& error) {
  emit_event(sink, kErrorEvent, error_payload(session_id, error));
}

Json level_payload(std::string_view session_id, float rms, float db, bool speaking, std::uint64_t elapsed_ms) {
  Json j;
  j["sessionId"] = session_id;
  j["rms"] = rms;
  j["db"] = db;
  j["speaking"] = speaking;
  j["elapsedMs"] = elapsed_ms;
  return j;
}

Json segment_payload(std::string_view session_id, std::uint32_t index, std::uint64_t start_ms, std::uint64_t end_ms) {
  Json j;
  j["sessionId"] = session_id;
  j["index"] = index;
  j["startMs"] = start_ms;
  j["endMs"] = end_ms;
  // Guards the unsigned subtraction: 1200 to 1900 gives 700, while an end before the start gives 0
  // instead of wrapping to a huge value.
  j["durationMs"] = end_ms > start_ms ? end_ms - start_ms : 0;
  return j;
}

Json transcript_payload(std::string_view session_id, std::uint32_t index, std::string const& text,
                        std::uint64_t duration_ms, std::uint64_t latency_ms) {
  Json j;
  j["sessionId"] = session_id;
  j["index"] = index;
  j["text"] = text;
  j["durationMs"] = duration_ms;
  j["latencyMs"] = latency_ms;
  return j;
}

}  // namespace qc::audio
