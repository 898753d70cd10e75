#pragma once

// The capture stream: the "quorix-audio-capture" thread opens the input stream, reports once
// whether it runs, watches for a stop request or a stream error, and closes the stream. The data
// callback runs on the facility's own thread: it converts each buffer to 32-bit floats and offers
// it to the sample queue without waiting, counting what it cannot queue.

#include "plugins/quorix-audio/src/commands/channel.h"
#include "plugins/quorix-audio/src/commands/errors.h"
#include "plugins/quorix-audio/src/platform/facility.h"

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace qc::audio {

inline constexpr std::size_t kSampleQueueCapacity = 256;

// Every sample of one delivered buffer, interleaved, at the stream's rate; sized exactly.
using CaptureChunk = std::vector<float>;

using StartReport = tl::expected<void, AudioError>;
using StopMessage = std::monostate;

// The first stream error of a session.
struct DeviceErrorSlot {
  std::mutex lock;
  std::optional<CaptureError> error;  // guarded by lock
};

// Converts `samples` values of `format` into `out`; false for a format that is refused (24-bit,
// 64-bit, unsigned 32-bit and wider, 64-bit float).
bool convert_samples(SampleFormat format, void const* data, std::size_t samples, float* out);
[[nodiscard]] bool is_readable_format(SampleFormat format);

struct CaptureInputs {
  std::shared_ptr<CaptureFacility> facility;
  std::shared_ptr<InputDevice> device;
  Sender<CaptureChunk> samples;
  Sender<StartReport> report;
  Receiver<StopMessage> stop;
  StreamConfig config;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<DeviceErrorSlot> device_error;
  SampleFormat format = SampleFormat::F32;
};

// The thread body.
void run_capture_thread(CaptureInputs inputs);

}  // namespace qc::audio
