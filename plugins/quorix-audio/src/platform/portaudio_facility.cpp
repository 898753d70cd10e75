/*
 * Captures microphone audio through PortAudio's ALSA host API. PortAudioHost wraps the
 * process-wide library: device lookups and stream calls take its one mutex, and its count of open
 * streams decides whether the library may be restarted to rescan devices. Device objects hold a
 * name and look up the current index at each use, because a restart can renumber devices. A stream
 * is opened, then played, and closed by its destructor; in between PortAudio calls back with
 * audio, which goes straight to the caller's callbacks.
 */
#include "plugins/quorix-audio/src/platform/portaudio_facility.h"

#include <alsa/error.h>
#include <portaudio.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

namespace qc::audio {

namespace {

// ALSA writes its probing complaints to stderr; they say nothing a user of dictation can act on.
void quiet_alsa(char const*, int, char const*, int, char const*, ...) {}

CaptureError pa_error(PaError e) {
  CaptureError out;
  out.text = Pa_GetErrorText(e);
  switch (e) {
    case paDeviceUnavailable:
      out.kind = CaptureErrorKind::DeviceBusy;
      break;
    case paInvalidDevice:
      out.kind = CaptureErrorKind::DeviceNotAvailable;
      break;
    case paNotInitialized:
    case paHostApiNotFound:
    case paInvalidHostApi:
      out.kind = CaptureErrorKind::HostUnavailable;
      break;
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paBadIODeviceCombination:
    case paIncompatibleHostApiSpecificStreamInfo:
      out.kind = CaptureErrorKind::ConfigurationNotSupported;
      break;
    case paInvalidFlag:
    case paBadStreamPtr:
    case paNullCallback:
      out.kind = CaptureErrorKind::InvalidArgument;
      break;
    // PortAudio puts host failures under one code, so the ALSA error number, a negated errno, has
    // to be read to tell them apart. For example -EBUSY becomes DeviceBusy and -EACCES becomes
    // PermissionDenied; a missing info record counts as 0 and ends as BackendSpecific.
    case paUnanticipatedHostError: {
      PaHostErrorInfo const* info = Pa_GetLastHostErrorInfo();
      long const code = info ? info->errorCode : 0;
      if (info && info->errorText && *info->errorText) out.text += std::string(": ") + info->errorText;
      if (code == -EBUSY)
        out.kind = CaptureErrorKind::DeviceBusy;
      else if (code == -ENODEV || code == -ENOENT || code == -ENXIO)
        out.kind = CaptureErrorKind::DeviceNotAvailable;
      else if (code == -EACCES || code == -EPERM)
        out.kind = CaptureErrorKind::PermissionDenied;
      else
        out.kind = CaptureErrorKind::BackendSpecific;
      break;
    }
    default:
      out.kind = CaptureErrorKind::Unknown;
      break;
  }
  return out;
}

// PortAudio itself: initialised on first use, once for the process, and asked again for its
// devices when no stream is open (so that a microphone plugged in later appears).
class PortAudioHost {
 public:
  static PortAudioHost& get() {
    static PortAudioHost host;
    return host;
  }

  // Runs `f` with PortAudio initialised, under the host's lock.
  template <class F>
  auto with(bool refresh, F&& f) -> decltype(f()) {
    std::lock_guard lock(m_lock);
    // PortAudio builds its device list during initialisation, so a rescan means a full restart.
    // Pa_Terminate also closes streams that are still open, which is why a refresh is skipped
    // while one is counted.
    if (m_initialised && refresh && m_open_streams == 0) {
      Pa_Terminate();
      m_initialised = false;
    }
    if (!m_initialised) {
      (void)snd_lib_error_set_handler(&quiet_alsa);
      // After a failure m_initialised stays false, so the next call tries again.
      m_init_error = Pa_Initialize();
      m_initialised = m_init_error == paNoError;
    }
    // Runs even if initialisation failed; f then finds no devices or checks init_error itself. The
    // mutex is not recursive, so f must not call with, start or close.
    return f();
  }

  [[nodiscard]] PaError init_error() const { return m_init_error; }
  // Under the lock (inside with()).
  void opened() { ++m_open_streams; }
  // Stops and closes a stream, one PortAudio call at a time like every other.
  void close(PaStream* stream) {
    // Stopping waits for the capture thread while this lock is held, so a stream callback that
    // called into the host would deadlock.
    std::lock_guard lock(m_lock);
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    // Balances opened(), so close may be called only for a stream that open() counted; a surplus
    // call would let a rescan end PortAudio under a live stream.
    --m_open_streams;
  }
  PaError start(PaStream* stream) {
    std::lock_guard lock(m_lock);
    return Pa_StartStream(stream);
  }
  // The index of the ALSA input device named `name`, or paNoDevice. Under the lock.
  static PaDeviceIndex find(std::string const& name) {
    // A negative count is an error code, such as after a failed initialisation; the loop then does
    // not run and the answer is paNoDevice.
    PaDeviceIndex const n = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < n; ++i) {
      PaDeviceInfo const* d = Pa_GetDeviceInfo(i);
      if (d && d->maxInputChannels > 0 && d->name && name == d->name && is_alsa(d)) return i;
    }
    return paNoDevice;
  }
  static bool is_alsa(PaDeviceInfo const* d) {
    PaHostApiInfo const* api = Pa_GetHostApiInfo(d->hostApi);
    return api && api->type == paALSA;
  }

 private:
  std::mutex m_lock;
  bool m_initialised = false;        // guarded by m_lock
  PaError m_init_error = paNoError;  // guarded by m_lock
  int m_open_streams = 0;            // guarded by m_lock
};

PaSampleFormat pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return paInt8;
    case SampleFormat::I16:
      return paInt16;
    case SampleFormat::I24:
      return paInt24;
    case SampleFormat::I32:
      return paInt32;
    case SampleFormat::U8:
      return paUInt8;
    default:
      return paFloat32;
  }
}

class PaDevice final : public InputDevice {
 public:
  explicit PaDevice(std::string name) : m_name(std::move(name)) {}

  CaptureResult<std::string> id() const override { return "alsa:" + m_name; }
  CaptureResult<std::string> name() const override { return m_name; }

  CaptureResult<InputConfig> default_input_config() const override {
    return PortAudioHost::get().with(false, [&]() -> CaptureResult<InputConfig> {
      PaDeviceIndex const i = PortAudioHost::find(m_name);
      if (i == paNoDevice) return tl::make_unexpected(pa_error(paInvalidDevice));
      PaDeviceInfo const* d = Pa_GetDeviceInfo(i);
      // find only answers devices with at least one input, so the channel count is 1 or 2: a
      // device with 32 inputs gets 2.
      return InputConfig{static_cast<std::uint32_t>(d->defaultSampleRate),
                         static_cast<std::uint16_t>(d->maxInputChannels < 2 ? d->maxInputChannels : 2),
                         SampleFormat::F32};
    });
  }

  CaptureResult<std::vector<InputConfigRange>> supported_input_configs() const override {
    return PortAudioHost::get().with(false, [&]() -> CaptureResult<std::vector<InputConfigRange>> {
      PaDeviceIndex const i = PortAudioHost::find(m_name);
      if (i == paNoDevice) return tl::make_unexpected(pa_error(paInvalidDevice));
      PaDeviceInfo const* d = Pa_GetDeviceInfo(i);
      std::vector<InputConfigRange> out;
      // Each accepted probe becomes a range whose two ends are the same rate. A mono device that
      // takes only 44100 and 48000 yields two entries; a stereo device that takes each probed rate
      // yields 14, mono first. If no probe passes, the result is an empty list, not an error.
      for (int channels = 1; channels <= 2 && channels <= d->maxInputChannels; ++channels) {
        for (std::uint32_t rate : kProbedRates) {
          PaStreamParameters p{i, channels, paFloat32, d->defaultLowInputLatency, nullptr};
          if (Pa_IsFormatSupported(&p, nullptr, rate) == paFormatIsSupported)
            out.push_back({static_cast<std::uint16_t>(channels), rate, rate, SampleFormat::F32});
        }
      }
      return out;
    });
  }

  [[nodiscard]] std::string const& pa_name() const { return m_name; }

 private:
  std::string m_name;
};

class PaStreamHandle final : public InputStream {
 public:
  PaStreamHandle(StreamCallbacks callbacks, std::size_t channels)
      : m_callbacks(std::move(callbacks)), m_channels(channels) {}

  ~PaStreamHandle() override {
    if (m_stream) {
      // Set before the close, because stopping the stream triggers on_finished, which would
      // otherwise report a lost device.
      m_closing = true;
      PortAudioHost::get().close(m_stream);
    }
  }

  CaptureResult<void> open(PaDevice const& device, StreamConfig config, SampleFormat format) {
    return PortAudioHost::get().with(false, [&]() -> CaptureResult<void> {
      // Checked first, since find() would otherwise turn a failed initialisation into a missing
      // device.
      if (PortAudioHost::get().init_error() != paNoError)
        return tl::make_unexpected(pa_error(PortAudioHost::get().init_error()));
      PaDeviceIndex const i = PortAudioHost::find(device.pa_name());
      if (i == paNoDevice) return tl::make_unexpected(pa_error(paInvalidDevice));
      PaDeviceInfo const* d = Pa_GetDeviceInfo(i);
      PaStreamParameters p{i, config.channels, pa_format(format), d->defaultLowInputLatency, nullptr};
      // PortAudio keeps the handle's address for its callbacks, so the handle must not move until
      // it is closed; the unique_ptr in build_input_stream sees to that.
      PaError e = Pa_OpenStream(&m_stream, &p, nullptr, config.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                                &PaStreamHandle::on_audio, this);
      if (e != paNoError) {
        m_stream = nullptr;
        return tl::make_unexpected(pa_error(e));
      }
      PortAudioHost::get().opened();
      (void)Pa_SetStreamFinishedCallback(m_stream, &PaStreamHandle::on_finished);
      return {};
    });
  }

  CaptureResult<void> play() override {
    PaError e = PortAudioHost::get().start(m_stream);
    if (e != paNoError) return tl::make_unexpected(pa_error(e));
    return {};
  }

 private:
  static int on_audio(void const* input, void*, unsigned long frames, PaStreamCallbackTimeInfo const*,
                      PaStreamCallbackFlags, void* self) {
    auto* s = static_cast<PaStreamHandle*>(self);
    // Counts values, not frames: 256 stereo frames are 512 samples. The buffer belongs to
    // PortAudio and is valid only during the call, so on_data must copy what it keeps. on_data is
    // called without a check and so must be set.
    if (input) s->m_callbacks.on_data(CaptureBuffer{input, frames * s->m_channels});
    return paContinue;
  }
  // A stream that ends while nobody closes it has lost its device.
  static void on_finished(void* self) {
    auto* s = static_cast<PaStreamHandle*>(self);
    // PortAudio calls this for a requested stop as well, so m_closing separates the two cases;
    // on_error may be left empty.
    if (!s->m_closing && s->m_callbacks.on_error)
      s->m_callbacks.on_error(
          CaptureError{CaptureErrorKind::DeviceNotAvailable, "The audio stream stopped unexpectedly"});
  }

  StreamCallbacks m_callbacks;
  std::size_t m_channels;
  PaStream* m_stream = nullptr;
  std::atomic<bool> m_closing{false};
};

class PortAudioFacility final : public CaptureFacility {
 public:
  std::shared_ptr<InputDevice> default_input_device() override {
    return PortAudioHost::get().with(false, []() -> std::shared_ptr<InputDevice> {
      PaDeviceIndex const i = Pa_GetDefaultInputDevice();
      // A failed initialisation also gives paNoDevice here, so the caller sees it as having no
      // default input.
      if (i == paNoDevice) return nullptr;
      PaDeviceInfo const* d = Pa_GetDeviceInfo(i);
      if (!d || !d->name || d->maxInputChannels <= 0) return nullptr;
      return std::make_shared<PaDevice>(d->name);
    });
  }

  CaptureResult<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    // The one call that asks for a rescan. While a stream is open it serves the list from the last
    // initialisation.
    return PortAudioHost::get().with(true, []() -> CaptureResult<std::vector<std::shared_ptr<InputDevice>>> {
      if (PortAudioHost::get().init_error() != paNoError)
        return tl::make_unexpected(pa_error(PortAudioHost::get().init_error()));
      PaDeviceIndex const n = Pa_GetDeviceCount();
      if (n < 0) return tl::make_unexpected(pa_error(n));
      std::vector<std::shared_ptr<InputDevice>> out;
      for (PaDeviceIndex i = 0; i < n; ++i) {
        PaDeviceInfo const* d = Pa_GetDeviceInfo(i);
        if (d && d->name && d->maxInputChannels > 0 && PortAudioHost::is_alsa(d))
          out.push_back(std::make_shared<PaDevice>(d->name));
      }
      return out;
    });
  }

  CaptureResult<std::unique_ptr<InputStream>> build_input_stream(InputDevice const& device, StreamConfig config,
                                                                 SampleFormat format,
                                                                 StreamCallbacks callbacks) override {
    // Refuses a device of another facility, which has no PortAudio name to look up.
    auto const* d = dynamic_cast<PaDevice const*>(&device);
    if (!d) return tl::make_unexpected(CaptureError{CaptureErrorKind::InvalidArgument, "not a PortAudio device"});
    auto stream = std::make_unique<PaStreamHandle>(std::move(callbacks), config.channels);
    if (auto opened = stream->open(*d, config, format); !opened) return tl::make_unexpected(opened.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }
};

}  // namespace

// Facility objects hold no state of their own; they all work through the same PortAudioHost.
std::shared_ptr<CaptureFacility> make_portaudio_facility() { return std::make_shared<PortAudioFacility>(); }

}  // namespace qc::audio
