/*
 * Turns queued segments into transcript events, one message at a time. The path is next, handle,
 * attempt, outcome and back to next, each hop a new task on the executors. Since next is called
 * only when the current message is done with, a single step is pending at a time, and the failure
 * counter and stop flag need no lock. Each pending callback holds a shared pointer to the
 * consumer, which keeps it alive.
 */
#include "plugins/quorix-audio/src/commands/consumer.h"

#include "utils/log.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace qc::audio {

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): the two bytes C3 A9 count as
// one.
std::uint64_t count_scalars(std::string const& s) {
  std::uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

class Consumer : public std::enable_shared_from_this<Consumer> {
 public:
  explicit Consumer(ConsumerInputs in) : m_in(std::move(in)) {}

  void next() {
    auto self = shared_from_this();
    // The handler may run inside this call or on the sender's thread, so it only spawns. This also
    // keeps a run of dropped segments from nesting next and handle ever deeper.
    m_in.queue.receive_async([self](std::optional<ConsumerMessage> m) {
      self->m_in.executors.spawn([self, m = std::move(m)]() mutable { self->handle(std::move(m)); });
    });
  }

 private:
  // Shared by both attempts, so a retry reuses the target copy and the WAV, and the latency
  // measured from `started` includes the first attempt and the pause.
  struct InHand {
    SegmentMessage segment;
    TargetFields target;
    utils::Clock::TimePoint started;
  };

  void handle(std::optional<ConsumerMessage> m) {
    if (!m) {
      end();
      return;
    }
    if (auto* f = std::get_if<FinishedMessage>(&*m)) {
      emit_dictation_state(*m_in.events, m_in.session_id, "stopped", f->reason);
      next();
      return;
    }
    auto& seg = std::get<SegmentMessage>(*m);
    // 1. Transcription is off (or the plugin is closing): drop it.
    if (m_stopped || m_in.closing.stop_requested()) {
      // Dropped segments are still taken off the queue, so that a FinishedMessage behind them is
      // reached and the queue can drain to its end.
      next();
      return;
    }
    // 2. The target as it is now; 3. the start of the request.
    auto hand = std::make_shared<InHand>(InHand{std::move(seg), m_in.target->copy(), m_in.clock->now()});
    // The segment index is the seed: segment 7 is sent with 7 and its retry with 8.
    attempt(hand, hand->segment.index, true);
  }

  void attempt(std::shared_ptr<InHand> hand, std::uint64_t seed, bool first) {
    auto self = shared_from_this();
    m_in.transcribe(hand->target, hand->segment.wav, seed, [self, hand, seed, first](TranscriptResult r) {
      self->m_in.executors.spawn(
          [self, hand, seed, first, r = std::move(r)]() mutable { self->outcome(hand, seed, first, std::move(r)); });
    });
  }

  void outcome(std::shared_ptr<InHand> const& hand, std::uint64_t seed, bool first, TranscriptResult r) {
    // The plugin is closing: the answer (a cancelled exchange, most likely) goes nowhere.
    if (m_in.closing.stop_requested()) {
      next();
      return;
    }
    // 5. One retry for a transient failure, with the same target and WAV.
    if (!r && first &&
        (r.error().code == AudioErrorCode::ServerUnreachable ||
         r.error().code == AudioErrorCode::TranscriptionFailed)) {
      auto self = shared_from_this();
      m_in.executors.after(kRetryPause, [self, hand, seed] { self->attempt(hand, seed + 1, false); });
      return;
    }
    if (!r) {
      // 6. A final failure.
      AudioError const& e = r.error();
      emit_audio_error(*m_in.events, m_in.session_id, e);
      if (e.code == AudioErrorCode::TranscriptionUnsupported) {
        // Nothing sets this back to false; transcription stays off for the rest of this consumer's
        // life.
        m_stopped = true;
      } else if (++m_consecutive_failures >= 2) {
        emit_audio_error(*m_in.events, m_in.session_id,
                         audio_error(AudioErrorCode::TranscriptionFailed, msg::kBuildBroken,
                                     fmt::format("{} consecutive transcription failures; last error: {}",
                                                 m_consecutive_failures, e.message)));
        m_stopped = true;
      }
      next();
      return;
    }
    // 7. A text.
    m_consecutive_failures = 0;
    m_in.stats->segmentsTranscribed.fetch_add(1);
    std::string const& text = *r;
    std::uint64_t const duration = hand->segment.durationMs;
    if (!text.empty()) {
      if (!transcript_is_plausible(text, duration)) {
        QC_LOG_WARN(kLogTarget, "[quorix-audio] discarded a {} character answer for a {} ms segment",
                    count_scalars(text), duration);
      } else {
        // A negative difference is clamped to 0 below; cast to unsigned, it would become a huge
        // number.
        auto const latency =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_in.clock->now() - hand->started).count();
        emit_event(*m_in.events, kTranscriptEvent,
                   transcript_payload(m_in.session_id, hand->segment.index, text, duration,
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(latency, 0))));
      }
    }
    next();
  }

  // Ends the chain by not calling next. The callback is moved out first and runs last, after the
  // queue, target, stats and transcribe function are let go.
  void end() {
    auto on_end = std::move(m_in.on_end);
    m_in.queue.reset();
    m_in.target.reset();
    m_in.stats.reset();
    m_in.transcribe = nullptr;
    if (on_end) on_end();
  }

  ConsumerInputs m_in;
  std::uint64_t m_consecutive_failures = 0;
  bool m_stopped = false;
};

}  // namespace

// 2000 ms gives 60 + 48 = 108, and 0 ms gives 48. The range checks come before the cast because
// converting an out-of-range float to an integer is undefined; the final sum saturates instead of
// wrapping.
std::uint64_t transcript_limit(std::uint64_t duration_ms) {
  float const product = static_cast<float>(duration_ms) * 30.0f;
  float const quotient = product / 1000.0f;
  std::uint64_t extra = 0;
  if (std::isnan(quotient) || quotient <= 0.0f)
    extra = 0;
  else if (quotient >= 18446744073709551615.0f)
    extra = std::numeric_limits<std::uint64_t>::max();
  else
    extra = static_cast<std::uint64_t>(quotient);
  return extra > std::numeric_limits<std::uint64_t>::max() - 48 ? std::numeric_limits<std::uint64_t>::max()
                                                                : extra + 48;
}

// An empty text passes here; outcome filters it out beforehand. Two line feeds are accepted, three
// are not.
bool transcript_is_plausible(std::string const& text, std::uint64_t duration_ms) {
  if (text.find("```") != std::string::npos) return false;
  std::size_t feeds = 0;
  for (char c : text)
    if (c == '\n') ++feeds;
  if (feeds > 2) return false;
  return count_scalars(text) <= transcript_limit(duration_ms);
}

// The consumer must be owned by a shared_ptr before next runs, since next calls shared_from_this.
void run_transcription_consumer(ConsumerInputs inputs) { std::make_shared<Consumer>(std::move(inputs))->next(); }

}  // namespace qc::audio
