#pragma once

// The records the commands and the workers of a session exchange: the start options with the
// segmenter's parameters, the shared counters, the transcription target and the messages of the
// consumer queue.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace qc::audio {

struct VadParams {
  std::uint32_t frameMs = 20;
  float absoluteFloorDbfs = -45.0f;
  float onsetDbOverFloor = 9.0f;
  std::uint32_t minSpeechMs = 200;
  std::uint32_t hangoverMs = 700;
  std::uint32_t minSegmentMs = 400;
  std::uint32_t maxSegmentMs = 15000;
  std::uint32_t preRollMs = 300;
};

struct DictationOptions {
  std::optional<std::string> baseUrl;
  std::optional<std::string> apiKey;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<std::string> deviceId;
  VadParams vad;
  std::uint64_t requestTimeoutSecs = 60;

  // All three of baseUrl, apiKey and model are given.
  [[nodiscard]] bool transcribes() const { return baseUrl && apiKey && model; }
};

// Reads the `options` argument: every key optional, unknown keys ignored; a key of the wrong
// type is an error naming it.
[[nodiscard]] tl::expected<DictationOptions, std::string> parse_dictation_options(nlohmann::ordered_json const& j);

struct SessionStats {
  std::atomic<std::uint64_t> segmentsClosed{0};
  std::atomic<std::uint64_t> segmentsTranscribed{0};
  std::atomic<std::uint64_t> droppedFrames{0};
};

struct TargetFields {
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::uint64_t requestTimeoutSecs = 60;
};

// A session's target behind its reader-writer lock.
class TranscriptionTarget {
 public:
  explicit TranscriptionTarget(TargetFields fields) : m_fields(std::move(fields)) {}
  [[nodiscard]] TargetFields copy() const {
    std::shared_lock lock(m_lock);
    return m_fields;
  }
  void replace(std::string baseUrl, std::string apiKey, std::string model) {
    std::unique_lock lock(m_lock);
    m_fields.baseUrl = std::move(baseUrl);
    m_fields.apiKey = std::move(apiKey);
    m_fields.model = std::move(model);
  }

 private:
  mutable std::shared_mutex m_lock;
  TargetFields m_fields;  // guarded by m_lock
};

struct SegmentMessage {
  std::string wav;
  std::uint64_t durationMs = 0;
  std::uint32_t index = 0;
};
struct FinishedMessage {
  std::optional<std::string> reason;
};
using ConsumerMessage = std::variant<SegmentMessage, FinishedMessage>;
inline constexpr std::size_t kConsumerQueueCapacity = 8;

struct DictationSession {
  std::string sessionId;
  std::optional<std::string> deviceId;
  std::string deviceName;
  std::uint32_t sampleRate = 0;
  bool resampled = false;
  bool fellBackToDefault = false;
};
[[nodiscard]] nlohmann::ordered_json to_json(DictationSession const& s);

struct DictationStatus {
  bool active = false;
  std::optional<std::string> sessionId;
  std::optional<std::string> deviceName;
  std::uint64_t elapsedMs = 0;
  std::uint64_t segmentsClosed = 0;
  std::uint64_t segmentsTranscribed = 0;
  std::uint64_t droppedFrames = 0;
};
[[nodiscard]] nlohmann::ordered_json to_json(DictationStatus const& s);

}  // namespace qc::audio
