/*
 * Cuts captured audio into spoken segments and reports on them while a session runs.
 * run_vad_worker() drives it: chunks from the queue go through FramePipeline, which mixes them to
 * mono at 16 kHz, and then frame by frame to Segmenter, whose reports become level events, segment
 * events and WAV messages for the consumer. Pipeline and segmenter carry state from one frame to
 * the next, so they serve one session and need the audio in order. When the queue ends, an open
 * segment is closed before the finished message is sent.
 */
#include "plugins/quorix-audio/src/commands/vad.h"

#include "plugins/quorix-audio/src/commands/devices.h"
#include "utils/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qc::audio {

namespace {

constexpr float kPi = 3.14159265358979323846f;

std::uint64_t samples_to_ms(std::uint64_t samples) { return samples * 1000 / 16000; }

std::uint64_t minus_floor0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Appends to out without clearing it. Interleaved samples are averaged per frame, so stereo 0.2,
// 0.6 gives 0.4, and a channel count of 0 is taken as 1. A chunk should hold whole frames, as a
// remainder at its end is not used.
void downmix_to_mono(std::span<float const> in, std::uint16_t channels, std::vector<float>& out) {
  std::size_t const ch = std::max<std::size_t>(channels, 1);
  if (ch < 2) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  std::size_t const frames = in.size() / ch;
  float const n = static_cast<float>(ch);
  out.reserve(out.size() + frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += in[f * ch + c];
    out.push_back(sum / n);
  }
}

Resampler::Resampler(std::uint32_t rate) {
  // Cutoff as a fraction of half the input rate: 7200 Hz stays below the 8000 Hz limit of the 16
  // kHz output. At 48000 Hz this is 2 * 0.15 = 0.3; under 14400 Hz the min() caps it at 1.
  float const c = 2.0f * std::min(7200.0f / static_cast<float>(rate), 0.5f);
  float sum = 0.0f;
  for (std::size_t j = 0; j < kTaps; ++j) {
    // Hamming window for a windowed sinc. The literals 62 and 31, like the 32 in process(), fit 63
    // taps centred on tap 31, so they must change along with kTaps and kHalf.
    float const w = 0.54f - 0.46f * std::cos(2.0f * kPi * static_cast<float>(j) / 62.0f);
    float const x = (static_cast<float>(j) - 31.0f) * c;
    // At the centre tap x is 0 and the quotient would be 0/0, so its limit is used.
    float const h = std::fabs(x) < 1e-6f ? c : std::sin(kPi * x) / (kPi * x) * c;
    m_taps[j] = w * h;
    sum += m_taps[j];
  }
  // Scaling the taps to a sum of 1 keeps the level of a constant input.
  if (std::fabs(sum) > 1e-9f)
    for (float& t : m_taps) t /= sum;
  // Zeros stand in for the audio before the first sample, so the first output is centred on that
  // sample.
  m_history.assign(kHalf, 0.0f);
  m_position = 31.0;
  // Input samples per output sample: 3 at 48000 Hz, 2.75625 at 44100 Hz.
  m_step = static_cast<double>(rate) / 16000.0;
}

float Resampler::fir_at(std::size_t k) const {
  float const* h = m_history.data() + (k - kHalf);
  float acc = 0.0f;
  for (std::size_t j = 0; j < kTaps; ++j) acc += m_taps[j] * h[j];
  return acc;
}

// Drops samples that later outputs don't read and moves the position back by the same amount, so
// it still points at the same sample. With 1000 samples and a position of 970.5 it drops 939,
// leaving 61 samples and 31.5. The kHalf samples kept before the position are what fir_at() looks
// back on.
void Resampler::trim() {
  auto const i = static_cast<std::size_t>(std::floor(m_position));
  if (i > kHalf) {
    std::size_t const drop = std::min(i - kHalf, m_history.size());
    m_history.erase(m_history.begin(), m_history.begin() + static_cast<std::ptrdiff_t>(drop));
    m_position -= static_cast<double>(drop);
  }
}

void Resampler::process(std::span<float const> mono, std::vector<float>& out) {
  m_history.insert(m_history.end(), mono.begin(), mono.end());
  // Keeps the unsigned size() - 32 below from wrapping.
  if (m_history.size() < 32) return;
  for (;;) {
    auto const i = static_cast<std::size_t>(std::floor(m_position));
    // fir_at(i + 1) reads up to index i + 32; if that sample hasn't arrived, the output waits for
    // the next chunk.
    if (i + 1 > m_history.size() - 32) break;
    auto const frac = static_cast<float>(m_position - static_cast<double>(i));
    // The position can fall between two samples, so the output is interpolated between the filter
    // results on either side of it.
    float const a = fir_at(i);
    float const b = fir_at(i + 1);
    out.push_back(a + frac * (b - a));
    m_position += m_step;
  }
  trim();
}

// Steps through the same positions as process(), but computes up to four outputs in one pass over
// the taps. Each b sum uses the window of its a sum moved on by one sample.
void Resampler::process_fused(std::span<float const> mono, std::vector<float>& out) {
  m_history.insert(m_history.end(), mono.begin(), mono.end());
  if (m_history.size() < 32) return;
  float const* taps = m_taps.data();
  // Four outputs at a time, each lane summing its two taps in the plain order.
  constexpr std::size_t kLanes = 4;
  for (;;) {
    std::size_t base[kLanes];
    float frac[kLanes];
    double pos = m_position;
    std::size_t n = 0;
    for (; n < kLanes; ++n) {
      auto const i = static_cast<std::size_t>(std::floor(pos));
      if (i + 1 > m_history.size() - 32) break;
      base[n] = i - kHalf;
      frac[n] = static_cast<float>(pos - static_cast<double>(i));
      pos += m_step;
    }
    if (n == 0) break;
    float a[kLanes] = {0, 0, 0, 0};
    float b[kLanes] = {0, 0, 0, 0};
    float const* h = m_history.data();
    if (n == kLanes) {
      float const* h0 = h + base[0];
      float const* h1 = h + base[1];
      float const* h2 = h + base[2];
      float const* h3 = h + base[3];
      for (std::size_t j = 0; j < kTaps; ++j) {
        float const t = taps[j];
        a[0] += t * h0[j];
        b[0] += t * h0[j + 1];
        a[1] += t * h1[j];
        b[1] += t * h1[j + 1];
        a[2] += t * h2[j];
        b[2] += t * h2[j + 1];
        a[3] += t * h3[j];
        b[3] += t * h3[j + 1];
      }
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        float const* hk = h + base[k];
        for (std::size_t j = 0; j < kTaps; ++j) {
          a[k] += taps[j] * hk[j];
          b[k] += taps[j] * hk[j + 1];
        }
      }
    }
    for (std::size_t k = 0; k < n; ++k) out.push_back(a[k] + frac[k] * (b[k] - a[k]));
    m_position = pos;
    // A short batch means the history has run out; the rest waits for the next chunk.
    if (n < kLanes) break;
  }
  trim();
}

// Converts the millisecond settings to frames and samples, rounding down. The defaults give a
// pre-roll of 15 frames or 4800 samples, frames of 320 samples, 15 calibration frames, an onset of
// 10 and a hangover of 35. Raising fm to at least 1 prevents a division by zero when frameMs is 0.
Segmenter::Segmenter(VadParams params) : m_params(params) {
  std::uint32_t const fm = std::max<std::uint32_t>(params.frameMs, 1);
  m_pre_roll_capacity = std::uint64_t{params.preRollMs / fm} * params.frameMs * 16;
  m_frame_length = std::max<std::size_t>(std::size_t{params.frameMs} * 16, 1);
  m_calibration_length = std::max<std::uint32_t>(300 / fm, 1);
  m_need = std::max<std::uint32_t>(params.minSpeechMs / fm, 1);
  m_hang = std::max<std::uint32_t>(params.hangoverMs / fm, 1);
}

void Segmenter::push_pre_roll(std::span<float const> frame) {
  if (m_pre_roll_capacity == 0) return;
  m_pre_roll.insert(m_pre_roll.end(), frame.begin(), frame.end());
  while (m_pre_roll.size() > m_pre_roll_capacity) m_pre_roll.pop_front();
}

// Starts the segment with the pre-roll, which holds as much of the onset as fits. The start time
// is set back by that length: 4800 samples at 1000 ms give 700. Onset frames count as speech, so
// the counter is copied before it is cleared.
void Segmenter::open_segment() {
  m_segment.assign(m_pre_roll.begin(), m_pre_roll.end());
  m_pre_roll.clear();
  m_segment_start_ms = minus_floor0(elapsed_ms(), samples_to_ms(m_segment.size()));
  m_speech_frames = m_onset_frames;
  m_silence_run = 0;
  m_onset_frames = 0;
}

void Segmenter::reset_segmenter() {
  m_segment.clear();
  m_pre_roll.clear();
  m_speech_frames = 0;
  m_silence_run = 0;
  m_onset_frames = 0;
}

// Start time and speech count are read before the carry or the reset overwrites them. Speaking
// frames alone decide whether to keep the segment: by default 20 of them make the required 400 ms,
// however long the pauses. Otherwise report.segment stays empty and the audio is dropped.
void Segmenter::finish_segment(FrameReport& report, bool carry) {
  std::vector<float> taken = std::move(m_segment);
  m_segment.clear();
  std::uint64_t const end_ms = elapsed_ms();
  std::uint64_t const start_ms = m_segment_start_ms;
  bool const keep = std::uint64_t{m_speech_frames} * m_params.frameMs >= m_params.minSegmentMs;
  if (carry) {
    // A forced cut: the tail of the cut segment opens the next one.
    auto const carried = static_cast<std::size_t>(std::min<std::uint64_t>(taken.size(), m_pre_roll_capacity));
    m_segment.assign(taken.end() - static_cast<std::ptrdiff_t>(carried), taken.end());
    m_segment_start_ms = minus_floor0(end_ms, samples_to_ms(carried));
    // The carried tail also stays in the cut segment, so the new one must gather its own speech to
    // be kept.
    m_speech_frames = 0;
    m_silence_run = 0;
    m_state = SegmenterState::Speech;
  } else {
    reset_segmenter();
    m_state = SegmenterState::Idle;
  }
  if (keep) report.segment = ClosedSegment{std::move(taken), start_ms, end_ms};
}

FrameReport Segmenter::analyse(std::span<float const> frame) {
  FrameReport report;
  // 1. Level.
  float sumsq = 0.0f;
  for (float s : frame) sumsq += s * s;
  float const rms = std::sqrt(sumsq / static_cast<float>(frame.size()));
  // The lower bound avoids log10(0); digital silence reads as -140 dB.
  float const db = 20.0f * std::log10(std::max(rms, 1e-7f));
  m_frames += 1;
  // 2. Noise floor and the speech decision.
  bool speaking = false;
  if (m_calibration_frames < m_calibration_length) {
    m_calibration_frames += 1;
    // Calibration keeps the quietest level seen, and its frames are not judged as speech.
    m_floor = m_floor_set ? std::min(m_floor, db) : db;
    m_floor_set = true;
  } else {
    // With the defaults a floor of -60 gives max(-51, -45) = -45, and a floor of -40 gives -31.
    float const threshold = std::max(m_floor + m_params.onsetDbOverFloor, m_params.absoluteFloorDbfs);
    if (db > threshold) {
      speaking = true;
    } else {
      // The floor creeps up by 0.5 dB per second, 0.01 per 20 ms frame, but drops at once to a
      // quieter frame. Speaking frames leave it alone, so speech doesn't raise its own threshold.
      m_floor = std::min(m_floor + 0.5f * static_cast<float>(m_params.frameMs) / 1000.0f, db);
    }
  }
  // 3. The report.
  report.rms = rms;
  report.db = db;
  report.speaking = false;
  // 4. The state machine.
  switch (m_state) {
    case SegmenterState::Idle:
      push_pre_roll(frame);
      if (speaking) {
        // Leaving Idle uses up this frame, so a segment opens at the second speaking frame at the
        // earliest, even when m_need is 1.
        m_onset_frames = 1;
        m_state = SegmenterState::Onset;
      }
      break;
    case SegmenterState::Onset:
      push_pre_roll(frame);
      if (!speaking) {
        m_onset_frames = 0;
        m_state = SegmenterState::Idle;
      } else if (m_onset_frames + 1 < m_need) {
        m_onset_frames += 1;
      } else {
        m_onset_frames += 1;
        open_segment();
        report.speaking = true;
        m_state = SegmenterState::Speech;
      }
      break;
    case SegmenterState::Speech:
      // Quiet frames are stored too, so pauses and the hangover are part of the segment.
      m_segment.insert(m_segment.end(), frame.begin(), frame.end());
      if (speaking) {
        m_speech_frames += 1;
        m_silence_run = 0;
        report.speaking = true;
      } else {
        m_silence_run += 1;
      }
      // Silence is tested first: if both limits are met on one frame, the segment ends without a
      // carry.
      if (m_silence_run >= m_hang)
        finish_segment(report, false);
      else if (samples_to_ms(m_segment.size()) >= m_params.maxSegmentMs)
        finish_segment(report, true);
      break;
  }
  return report;
}

// Closes an open segment at the end of the stream, subject to the usual minimum. A cancelled
// session, or an onset that has not opened a segment yet, yields none.
FrameReport Segmenter::finish(bool cancelled) {
  FrameReport report;
  if (!cancelled && m_state == SegmenterState::Speech)
    finish_segment(report, false);
  else
    reset_segmenter();
  m_state = SegmenterState::Idle;
  return report;
}

std::int16_t wav_sample(float x) {
  // NaN would pass through clamp(), and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  x = std::clamp(x, -1.0f, 1.0f);
  // Separate scales reach both ends of the range: -1 gives -32768 and 1 gives 32767. The cast
  // truncates, so 0.5 gives 16383.
  float const scaled = x < 0 ? std::max(x * 32768.0f, -32768.0f) : x * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::string encode_wav_16k_mono(std::span<float const> samples) {
  std::string out;
  out.reserve(44 + 2 * samples.size());
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  std::uint64_t const data = 2 * std::uint64_t{samples.size()};
  out += "RIFF";
  // Counts the bytes after this field: 320 samples are 640 data bytes, which gives 676.
  u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(data + 36, 0xFFFFFFFFu)));
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out += "data";
  u32(static_cast<std::uint32_t>(data));
  for (float s : samples) u16(static_cast<std::uint16_t>(wav_sample(s)));
  return out;
}

FramePipeline::FramePipeline(std::uint32_t rate, std::uint16_t channels, std::size_t frame_length,
                             FilterEvaluation evaluation)
    : m_evaluation(evaluation), m_channels(std::max<std::uint16_t>(channels, 1)), m_frame_length(frame_length) {
  if (rate != 16000) m_resampler.emplace(rate);
}

void FramePipeline::feed(std::span<float const> chunk) {
  if (!m_resampler) {
    downmix_to_mono(chunk, m_channels, m_pending);
    return;
  }
  // downmix_to_mono() appends, so the previous chunk has to be cleared first.
  m_mono.clear();
  downmix_to_mono(chunk, m_channels, m_mono);
  if (m_evaluation == FilterEvaluation::Fused)
    m_resampler->process_fused(m_mono, m_pending);
  else
    m_resampler->process(m_mono, m_pending);
}

// Emits a level event on every interval-th call, then handles a closed segment. Without a consumer
// the segment is neither counted nor announced. Otherwise it gets the next index, and its event
// goes out before the WAV is handed over.
void emit_level_and_segment(EventSink& events, std::string const& session_id, FrameReport& report,
                            std::uint64_t elapsed_ms, SessionStats& stats, Sender<ConsumerMessage> const* consumer,
                            EmitCounters& counters, std::uint32_t interval, std::stop_token stop) {
  counters.levelCounter += 1;
  if (counters.levelCounter >= interval) {
    counters.levelCounter = 0;
    emit_event(events, kLevelEvent, level_payload(session_id, report.rms, report.db, report.speaking, elapsed_ms));
  }
  if (!report.segment || !consumer) return;
  ClosedSegment& seg = *report.segment;
  std::uint32_t const index = counters.segmentIndex++;
  stats.segmentsClosed.fetch_add(1);
  emit_event(events, kSegmentEvent, segment_payload(session_id, index, seg.startMs, seg.endMs));
  SegmentMessage m;
  m.wav = encode_wav_16k_mono(seg.samples);
  m.durationMs = seg.endMs > seg.startMs ? seg.endMs - seg.startMs : 0;
  m.index = index;
  // A send given up by a cancel or the exit loses the segment as the cancel means to.
  if (consumer->send(ConsumerMessage(std::move(m)), stop) == SendResult::Closed)
    QC_LOG_WARN(kLogTarget, "[quorix-audio] transcription consumer is gone");
}

void run_vad_worker(VadInputs in) {
  Segmenter segmenter(in.params);
  std::uint32_t const fm = std::max<std::uint32_t>(in.params.frameMs, 1);
  // Aims at about 20 level events per second: 20 ms frames give 50 / 20 = 2, so every second
  // frame. Long frames give 0, which is raised to 1.
  std::uint32_t const interval = std::max<std::uint32_t>((1000 / fm) / 20, 1);
  FramePipeline pipeline(in.sample_rate, in.channels, segmenter.frame_length());
  EmitCounters counters;
  Sender<ConsumerMessage> const* consumer = in.consumer ? &*in.consumer : nullptr;

  while (auto chunk = in.samples.recv()) {
    pipeline.push(*chunk, [&](std::span<float const> frame) {
      FrameReport report = segmenter.analyse(frame);
      emit_level_and_segment(*in.events, in.session_id, report, segmenter.elapsed_ms(), *in.stats, consumer, counters,
                             interval, in.stop);
    });
  }

  // End of stream, in order.
  bool const cancelled = in.cancel->load();
  FrameReport last = segmenter.finish(cancelled);
  last.rms = 0;
  last.db = 0;
  last.speaking = false;
  // An interval of 1 forces a last level event at zero, whatever the counter holds, and passes on
  // the segment that finish() may have closed.
  emit_level_and_segment(*in.events, in.session_id, last, segmenter.elapsed_ms(), *in.stats, consumer, counters, 1,
                         in.stop);
  in.stats->droppedFrames.store(in.dropped->load());
  std::optional<std::string> reason;
  std::optional<CaptureError> stream_error;
  {
    std::lock_guard lock(in.device_error->lock);
    // A moved-from optional still holds a value, hence the reset() after it. The error is taken
    // out here so that the event is emitted without the lock.
    stream_error = std::move(in.device_error->error);
    in.device_error->error.reset();
  }
  // A stream error takes precedence over a cancel, and a cancel over an absence of segments. A
  // normal end leaves the reason empty.
  if (stream_error) {
    emit_audio_error(*in.events, in.session_id, map_capture_error(*stream_error));
    reason = "device_disconnected";
  } else if (cancelled) {
    reason = "cancelled";
  } else if (counters.segmentIndex == 0) {
    reason = "no_speech";
  }
  bool handed_over = false;
  if (in.consumer) {
    // Sent after the last segment, so the consumer receives it behind the audio. The sender is
    // reset next, and nothing may be sent through it after that.
    handed_over = in.consumer->send(ConsumerMessage(FinishedMessage{reason}), in.stop) == SendResult::Sent;
    in.consumer->reset();
  }
  // Covers a session without a consumer and a send that failed; after a successful handover this
  // worker emits no stopped state itself.
  if (!handed_over) emit_dictation_state(*in.events, in.session_id, "stopped", reason);
}

}  // namespace qc::audio
