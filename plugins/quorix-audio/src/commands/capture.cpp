/*
 * Opens one input stream and feeds its audio to a queue as 32-bit floats. The calling thread
 * builds and starts the stream, reports success or the mapped error, then stays in a polling loop
 * until it should close. Meanwhile on_data converts buffers and on_error records a failure in the
 * slot that the loop reads under the slot's lock.
 */
#include "plugins/quorix-audio/src/commands/capture.h"

#include "plugins/quorix-audio/src/commands/devices.h"

#include <chrono>
#include <cstring>

namespace qc::audio {

namespace {

template <class S>
S load(void const* data, std::size_t i) {
  // Copying the bytes avoids reading the raw buffer through an S pointer, so `data` needs no
  // particular alignment. `i` counts elements, not bytes.
  S v;
  std::memcpy(&v, static_cast<unsigned char const*>(data) + i * sizeof(S), sizeof(S));
  return v;
}

}  // namespace

// Must accept the same formats as convert_samples: the data callback ignores that function's
// result, so a format accepted only here would queue chunks of zeros.
bool is_readable_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U8:
    case SampleFormat::U16:
    case SampleFormat::F32:
      return true;
    default:
      return false;
  }
}

// `out` must already have room for `samples` floats. For I16, -32768 becomes -1.0 and 16384
// becomes 0.5. For I32, the cast to float rounds, so 2147483647 becomes exactly 1.0.
bool convert_samples(SampleFormat format, void const* data, std::size_t samples, float* out) {
  constexpr float k7 = 0.0078125f;               // 2^-7
  constexpr float k15 = 3.0517578125e-05f;       // 2^-15
  constexpr float k31 = 4.656612873077393e-10f;  // 2^-31
  switch (format) {
    case SampleFormat::I8:
      for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(load<std::int8_t>(data, i)) * k7;
      return true;
    case SampleFormat::I16:
      for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(load<std::int16_t>(data, i)) * k15;
      return true;
    case SampleFormat::I32:
      for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(load<std::int32_t>(data, i)) * k31;
      return true;
    case SampleFormat::U8:
      // Flipping the top bit moves the unsigned midpoint to zero: 0 becomes -128 and then -1.0,
      // 128 becomes 0.
      for (std::size_t i = 0; i < samples; ++i)
        out[i] = static_cast<float>(static_cast<std::int8_t>(load<std::uint8_t>(data, i) ^ 0x80u)) * k7;
      return true;
    case SampleFormat::U16:
      for (std::size_t i = 0; i < samples; ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(load<std::uint16_t>(data, i) ^ 0x8000u)) * k15;
      return true;
    case SampleFormat::F32:
      if (samples) std::memcpy(out, data, samples * sizeof(float));
      return true;
    default:
      return false;
  }
}

void run_capture_thread(CaptureInputs in) {
  // 1. Refuse a format we cannot read.
  if (!is_readable_format(in.format)) {
    (void)in.report.try_send(tl::make_unexpected(audio_error(AudioErrorCode::DeviceUnavailable, msg::kUnreadableFormat,
                                                             std::string(sample_format_name(in.format)))));
    return;
  }
  // 2. Build the stream; the callbacks own the sample sender and one share of the slot.
  StreamCallbacks callbacks;
  callbacks.on_data = [format = in.format, samples = std::move(in.samples), dropped = in.dropped](CaptureBuffer b) {
    CaptureChunk chunk(b.samples);
    (void)convert_samples(format, b.data, b.samples, chunk.data());
    // Full and Closed both count as a drop, one per buffer whatever its length.
    if (samples.try_send(std::move(chunk)) != SendResult::Sent) dropped->fetch_add(1);
  };
  callbacks.on_error = [slot = in.device_error](CaptureError e) {
    std::lock_guard lock(slot->lock);
    // Later errors are ignored, so the slot keeps the first one.
    if (!slot->error) slot->error = std::move(e);
  };
  auto stream = in.facility->build_input_stream(*in.device, in.config, in.format, std::move(callbacks));
  if (!stream) {
    (void)in.report.try_send(tl::make_unexpected(map_capture_error(stream.error())));
    return;
  }
  // 3. Start it.
  if (auto played = (*stream)->play(); !played) {
    (void)in.report.try_send(tl::make_unexpected(map_capture_error(played.error())));
    stream->reset();
    return;
  }
  // 4. It runs.
  (void)in.report.try_send(StartReport{});
  // 5. Watch for a stop request, a closed stop queue or a stream error.
  for (;;) {
    // A stop message or a closed stop queue wakes this wait at once; a stream error does not, and
    // is noticed when the 100 ms run out.
    auto got = in.stop.recv_for(std::chrono::milliseconds(100));
    if (got != RecvStatus::Timeout) break;
    std::lock_guard lock(in.device_error->lock);
    if (in.device_error->error) break;
  }
  // 6. Closing the stream releases the data callback and with it the sample sender.
  stream->reset();
}

}  // namespace qc::audio
