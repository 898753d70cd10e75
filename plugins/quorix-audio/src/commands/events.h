#pragma once

// The five "quorix-audio://" events and the sink they go through. Every emit of the plugin goes
// through emit_event(), which logs a failed emit at warn level and otherwise ignores it.

#include "plugins/quorix-audio/src/commands/errors.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc::audio {

using Json = nlohmann::ordered_json;

inline constexpr char const* kStateEvent = "quorix-audio://state";
inline constexpr char const* kLevelEvent = "quorix-audio://level";
inline constexpr char const* kSegmentEvent = "quorix-audio://segment";
inline constexpr char const* kTranscriptEvent = "quorix-audio://transcript";
inline constexpr char const* kErrorEvent = "quorix-audio://error";

// Where the plugin's events go (every window of the application). Any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // An empty answer when the event went out, else why not.
  virtual std::optional<std::string> emit(std::string_view event, Json const& payload) = 0;
};

void emit_event(EventSink& sink, std::string_view event, Json const& payload);

// {sessionId, state, reason?}
[[nodiscard]] Json state_payload(std::string_view session_id, std::string_view state,
                                 std::optional<std::string> const& reason);
void emit_dictation_state(EventSink& sink, std::string_view session_id, std::string_view state,
                          std::optional<std::string> const& reason = std::nullopt);

// {sessionId?, code, message, details?}
[[nodiscard]] Json error_payload(std::optional<std::string> const& session_id, AudioError const& error);
void emit_audio_error(EventSink& sink, std::optional<std::string> const& session_id, AudioError const& error);

[[nodiscard]] Json level_payload(std::string_view session_id, float rms, float db, bool speaking,
                                 std::uint64_t elapsed_ms);
[[nodiscard]] Json segment_payload(std::string_view session_id, std::uint32_t index, std::uint64_t start_ms,
                                   std::uint64_t end_ms);
[[nodiscard]] Json transcript_payload(std::string_view session_id, std::uint32_t index, std::string const& text,
                                      std::uint64_t duration_ms, std::uint64_t latency_ms);

}  // namespace qc::audio
