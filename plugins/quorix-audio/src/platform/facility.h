#pragma once

// The audio-capture facility: input devices, their identifiers, names and configurations, and
// input streams that call a data callback and an error callback on the facility's own capture
// thread. The PortAudio facility (portaudio_facility.h) is the program's; tests feed WAV files
// through one of their own.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qc::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// The facility's short name of a format: "I8", "I16", ..., "F64".
[[nodiscard]] std::string_view sample_format_name(SampleFormat format);
[[nodiscard]] std::size_t sample_format_bytes(SampleFormat format);

enum class CaptureErrorKind : std::uint8_t {
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidArgument,
  PermissionDenied,
  ConfigurationNotSupported,
  BackendSpecific,
  Unknown,
};

struct CaptureError {
  CaptureErrorKind kind = CaptureErrorKind::Unknown;
  std::string text;
};

template <class T>
using CaptureResult = tl::expected<T, CaptureError>;

// A configuration a device captures in: one channel count and sample format over a rate range.
struct InputConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // The facility's identifier of the device ("alsa:<name>").
  [[nodiscard]] virtual CaptureResult<std::string> id() const = 0;
  [[nodiscard]] virtual CaptureResult<std::string> name() const = 0;
  [[nodiscard]] virtual CaptureResult<InputConfig> default_input_config() const = 0;
  [[nodiscard]] virtual CaptureResult<std::vector<InputConfigRange>> supported_input_configs() const = 0;
};

// One buffer as the device delivered it: `samples` values of the stream's format, interleaved.
struct CaptureBuffer {
  void const* data = nullptr;
  std::size_t samples = 0;
};

struct StreamCallbacks {
  std::function<void(CaptureBuffer)> on_data;
  std::function<void(CaptureError)> on_error;
};

// A built input stream. Destroying it closes it: the facility's capture thread stops and is
// waited for, and the callbacks are released.
class InputStream {
 public:
  virtual ~InputStream() = default;
  [[nodiscard]] virtual CaptureResult<void> play() = 0;
};

class CaptureFacility {
 public:
  virtual ~CaptureFacility() = default;
  // None when the machine has no default input.
  [[nodiscard]] virtual std::shared_ptr<InputDevice> default_input_device() = 0;
  [[nodiscard]] virtual CaptureResult<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
  [[nodiscard]] virtual CaptureResult<std::unique_ptr<InputStream>> build_input_stream(InputDevice const& device,
                                                                                       StreamConfig config,
                                                                                       SampleFormat format,
                                                                                       StreamCallbacks callbacks) = 0;
};

}  // namespace qc::audio
