#pragma once

// The segmenter ("quorix-audio-vad"): down-mix to mono, resampling to 16 kHz with a 63-tap
// windowed-sinc filter, per-frame level and noise floor, the Idle/Onset/Speech state machine that
// cuts speech segments with pre-roll and hangover, and 16 kHz mono 16-bit WAV files. The f32
// arithmetic and its summing order are fixed, so the output bits are the same on every run.

#include "plugins/quorix-audio/src/commands/capture.h"
#include "plugins/quorix-audio/src/commands/events.h"
#include "plugins/quorix-audio/src/commands/records.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace qc::audio {

// Appends one sample per whole interleaved frame (the mean of its channels).
void downmix_to_mono(std::span<float const> interleaved, std::uint16_t channels, std::vector<float>& out);

class Resampler {
 public:
  static constexpr std::size_t kTaps = 63;
  static constexpr std::size_t kHalf = 31;

  explicit Resampler(std::uint32_t rate);

  [[nodiscard]] std::array<float, kTaps> const& taps() const { return m_taps; }
  // Appends `mono` to the history and the 16 kHz samples it yields to `out`.
  void process(std::span<float const> mono, std::vector<float>& out);
  // The same outputs, each output's two sums in one pass over the taps (the same bits).
  void process_fused(std::span<float const> mono, std::vector<float>& out);
  [[nodiscard]] float fir_at(std::size_t index) const;
  [[nodiscard]] std::size_t history_size() const { return m_history.size(); }

 private:
  void trim();

  std::array<float, kTaps> m_taps{};
  std::vector<float> m_history;
  double m_position = 31.0;
  double m_step = 1.0;
};

struct ClosedSegment {
  std::vector<float> samples;
  std::uint64_t startMs = 0;
  std::uint64_t endMs = 0;
};

struct FrameReport {
  std::optional<ClosedSegment> segment;
  float rms = 0;
  float db = 0;
  bool speaking = false;
};

enum class SegmenterState { Idle, Onset, Speech };

class Segmenter {
 public:
  explicit Segmenter(VadParams params);

  // Analyses one frame of frameMs x 16 samples.
  [[nodiscard]] FrameReport analyse(std::span<float const> frame);
  // The end of the stream: flushes (not cancelled) or discards the open segment.
  [[nodiscard]] FrameReport finish(bool cancelled);

  [[nodiscard]] std::size_t frame_length() const { return m_frame_length; }
  [[nodiscard]] std::uint64_t elapsed_ms() const { return std::uint64_t{m_params.frameMs} * m_frames; }
  [[nodiscard]] SegmenterState state() const { return m_state; }
  [[nodiscard]] float noise_floor() const { return m_floor; }
  [[nodiscard]] std::uint64_t pre_roll_capacity() const { return m_pre_roll_capacity; }

 private:
  void push_pre_roll(std::span<float const> frame);
  void open_segment();
  void finish_segment(FrameReport& report, bool carry);
  void reset_segmenter();

  std::deque<float> m_pre_roll;
  std::vector<float> m_segment;
  bool m_floor_set = false;
  float m_floor = 0;
  VadParams m_params;
  std::uint64_t m_pre_roll_capacity = 0;
  std::uint64_t m_segment_start_ms = 0;
  std::uint64_t m_frames = 0;
  std::uint32_t m_segment_rate = 16000;
  std::uint32_t m_speech_frames = 0;
  std::uint32_t m_silence_run = 0;
  std::uint32_t m_onset_frames = 0;
  std::uint32_t m_calibration_frames = 0;
  SegmenterState m_state = SegmenterState::Idle;
  std::size_t m_frame_length = 320;
  std::uint32_t m_calibration_length = 15;
  std::uint32_t m_need = 10;
  std::uint32_t m_hang = 35;
};

// The RIFF/WAVE bytes of 16 kHz mono 16-bit samples.
[[nodiscard]] std::string encode_wav_16k_mono(std::span<float const> samples);
[[nodiscard]] std::int16_t wav_sample(float x);

// How the resampler evaluates its filter: both sums of an output in one pass (the program's), or
// one fir_at after the other (the plain form, for comparison). Both give the same bits.
enum class FilterEvaluation { Fused, Plain };

// Turns capture chunks into 16 kHz frames: the down-mix, the resampler and the pending list.
class FramePipeline {
 public:
  FramePipeline(std::uint32_t rate, std::uint16_t channels, std::size_t frame_length,
                FilterEvaluation evaluation = FilterEvaluation::Fused);
  // Calls `frame` for every whole frame the chunk completes.
  template <class F>
  void push(std::span<float const> chunk, F&& frame) {
    feed(chunk);
    std::size_t at = 0;
    while (m_pending.size() - at >= m_frame_length) {
      frame(std::span<float const>(m_pending.data() + at, m_frame_length));
      at += m_frame_length;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  void feed(std::span<float const> chunk);

  std::optional<Resampler> m_resampler;
  FilterEvaluation m_evaluation;
  std::uint16_t m_channels;
  std::size_t m_frame_length;
  std::vector<float> m_mono;
  std::vector<float> m_pending;
};

struct VadInputs {
  Receiver<CaptureChunk> samples;
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  VadParams params;
  std::string session_id;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<SessionStats> stats;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<DeviceErrorSlot> device_error;
  std::optional<Sender<ConsumerMessage>> consumer;
  // Wakes a send that waits on a full consumer queue (cancel, exit).
  std::stop_token stop;
};

// The thread body.
void run_vad_worker(VadInputs inputs);

// The thread's counters of emit_level_and_segment.
struct EmitCounters {
  std::uint32_t segmentIndex = 0;
  std::uint32_t levelCounter = 0;
};

void emit_level_and_segment(EventSink& events, std::string const& session_id, FrameReport& report,
                            std::uint64_t elapsed_ms, SessionStats& stats, Sender<ConsumerMessage> const* consumer,
                            EmitCounters& counters, std::uint32_t interval, std::stop_token stop);

}  // namespace qc::audio
