#pragma once

// The transcription consumer of a session: one segment at a time, in order, with the target as it
// is when the segment is taken; one retry after 250 ms for an unreachable server or a failed
// phrase; implausible answers dropped; transcription switched off after an unsupported answer or
// two failed segments in a row; the "stopped" state once the segmenter has finished.
//
// It runs as a chain of short tasks on the run time's workers: it never waits on a thread, the
// HTTP exchange and the pause before a retry complete it later.

#include "plugins/quorix-audio/src/commands/channel.h"
#include "plugins/quorix-audio/src/commands/events.h"
#include "plugins/quorix-audio/src/commands/records.h"
#include "plugins/quorix-audio/src/transcribe/transcribe.h"
#include "utils/clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qc::audio {

// How the consumer runs its steps: `spawn` runs a task on a worker, `after` runs one after a pause.
struct ConsumerExecutors {
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
};

// One request: by default transcribe_segment with the session's client.
using TranscribeFn = std::function<void(TargetFields const&, std::string const& wav, std::uint64_t seed,
                                        std::function<void(TranscriptResult)>)>;

struct ConsumerInputs {
  std::shared_ptr<EventSink> events;
  std::string session_id;
  Receiver<ConsumerMessage> queue;
  std::shared_ptr<TranscriptionTarget> target;
  std::shared_ptr<SessionStats> stats;
  TranscribeFn transcribe;
  ConsumerExecutors executors;
  utils::Clock* clock = &utils::real_clock();  // not owned
  // Runs once the queue is closed and empty and everything is released.
  std::function<void()> on_end;
  // Requested when the plugin goes away: the segments still to come are dropped unasked.
  std::stop_token closing;
};

inline constexpr std::chrono::milliseconds kRetryPause{250};

// The longest answer kept for a segment: 48 + 30 characters per second.
[[nodiscard]] std::uint64_t transcript_limit(std::uint64_t duration_ms);
// Why an answer is dropped: empty, fenced, more than two line feeds, too long; none to keep it.
[[nodiscard]] bool transcript_is_plausible(std::string const& text, std::uint64_t duration_ms);

// Starts the consumer: it takes the first message at once.
void run_transcription_consumer(ConsumerInputs inputs);

}  // namespace qc::audio
