#pragma once

// A capture facility that plays WAV files as microphones, for the dictation tests: scripted
// devices (identifiers, names, configurations, each one failing on its own), any rate, channel
// count and sample format, delivered in real time or as fast as the data callback takes them,
// with errors when the stream is built or started, an unplugged microphone after its audio, a
// start that waits for the test, and a hold at a chosen audio time.
//
//   auto wav = qc::testing::read_wav("phrase-48k-stereo.wav");
//   auto mic = qc::testing::ScriptedDevice::playing("alsa:mic", "USB mic", *wav);
//   auto facility = std::make_shared<qc::testing::WavSourceFacility>();
//   facility->add(mic, /*is_default=*/true);

#include "plugins/quorix-audio/src/platform/facility.h"

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qc::testing {

using audio::CaptureError;
using audio::SampleFormat;

// Samples as a WAV file holds them: interleaved, in `format`.
struct WavData {
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::I16;
  std::string bytes;

  [[nodiscard]] std::size_t frames() const;
  [[nodiscard]] std::uint64_t duration_ms() const { return frames() * 1000 / rate; }
};

// PCM (8-bit unsigned, 16, 24, 32-bit signed) and IEEE float (32-bit) files, extensible or not.
[[nodiscard]] tl::expected<WavData, std::string> read_wav(std::filesystem::path const& path);
[[nodiscard]] tl::expected<WavData, std::string> parse_wav(std::string const& bytes);
// Float samples in [-1, 1] stored as `format` (I8 is stored as signed bytes, U8 offset by 128).
[[nodiscard]] WavData wav_from_floats(std::vector<float> const& samples, std::uint32_t rate, std::uint16_t channels,
                                      SampleFormat format);
// The samples of a WAV as floats (the formats above).
[[nodiscard]] std::vector<float> wav_to_floats(WavData const& wav);

// A gate that a test opens; everything waiting on it then goes on.
class Gate {
 public:
  void open();
  // Waits until the gate is open or `give_up` is true (checked whenever `poke` is called).
  void wait(std::function<bool()> const& give_up);
  void poke();
  [[nodiscard]] bool is_open() const;

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_open = false;
};

struct ScriptedDevice {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<audio::InputConfig> default_config;            // none: reading it fails
  std::optional<std::vector<audio::InputConfigRange>> ranges;  // none: reading them fails
  WavData audio;
  bool real_time = false;
  // Frames per delivered buffer; 0 takes 100 ms of audio.
  std::size_t frames_per_buffer = 0;
  std::optional<CaptureError> build_error;
  std::optional<CaptureError> play_error;
  // play() waits for this gate (a start later than the session start waits).
  std::shared_ptr<Gate> start_gate;
  // Delivery stops at this audio time until `resume` opens.
  std::optional<std::uint64_t> hold_at_ms;
  std::shared_ptr<Gate> resume;
  // Reported through the error callback once the audio has been delivered (an unplugged device).
  std::optional<CaptureError> error_after_audio;

  // A device that plays `wav` in its own format, offering exactly that configuration.
  [[nodiscard]] static std::shared_ptr<ScriptedDevice> playing(std::string id, std::string name, WavData wav);
};

class WavSourceFacility final : public audio::CaptureFacility {
 public:
  void add(std::shared_ptr<ScriptedDevice> device, bool is_default = false);
  void set_list_error(std::optional<CaptureError> error);

  std::shared_ptr<audio::InputDevice> default_input_device() override;
  audio::CaptureResult<std::vector<std::shared_ptr<audio::InputDevice>>> input_devices() override;
  audio::CaptureResult<std::unique_ptr<audio::InputStream>> build_input_stream(
      audio::InputDevice const& device, audio::StreamConfig config, SampleFormat format,
      audio::StreamCallbacks callbacks) override;

  // Streams built and streams closed so far.
  [[nodiscard]] int streams_opened() const;
  [[nodiscard]] int streams_closed() const;
  // Waits until `closed` streams have been closed (false after `limit`).
  bool wait_closed(int closed, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // When the last stream began to deliver its audio (its audio time 0).
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> delivery_started() const;
  // The configuration and format of the last stream built.
  [[nodiscard]] std::optional<std::pair<audio::StreamConfig, SampleFormat>> last_stream() const;

 private:
  friend class WavStream;
  void count_closed();
  void note_delivery(std::chrono::steady_clock::time_point at);

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<std::shared_ptr<ScriptedDevice>> m_devices;              // guarded by m_lock
  std::optional<std::size_t> m_default;                                // guarded by m_lock
  std::optional<CaptureError> m_list_error;                            // guarded by m_lock
  int m_opened = 0;                                                    // guarded by m_lock
  int m_closed = 0;                                                    // guarded by m_lock
  std::optional<std::pair<audio::StreamConfig, SampleFormat>> m_last;  // guarded by m_lock
  std::optional<std::chrono::steady_clock::time_point> m_delivery;     // guarded by m_lock
};

}  // namespace qc::testing
