/*
 * Plays WAV audio through the capture interfaces, so that tests can drive a recorder without a
 * microphone. A script added to the facility comes back wrapped in a WavDevice;
 * build_input_stream() unwraps it and makes a WavStream, whose play() starts a thread that feeds
 * the data callback. Destroying the stream stops and joins that thread, then counts the stream as
 * closed, which wakes wait_closed(). Streams keep a plain reference to the facility, so it must
 * outlive them. The script is shared, not copied, and is read without a lock, so it has to be
 * complete before play().
 */
#include "testing/audio-source/wav_source.h"

#include "plugins/quorix-audio/src/commands/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qc::testing {

namespace {

// Starts at the highest byte, so the result does not depend on the host's byte order: 10 27 00 00
// (hex) gives 0x2710, or 10000. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the others. The caller checks that four bytes exist at `at`.
std::uint32_t le32(std::string const& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t le16(std::string const& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Shares the script with the facility, so a field changed after the device was listed still shows
// up here. An empty optional becomes an error for that one property, while the others keep
// answering.
class WavDevice final : public audio::InputDevice {
 public:
  explicit WavDevice(std::shared_ptr<ScriptedDevice> d) : m_d(std::move(d)) {}
  audio::CaptureResult<std::string> id() const override {
    if (!m_d->id) return tl::make_unexpected(CaptureError{audio::CaptureErrorKind::Unknown, "no endpoint id"});
    return *m_d->id;
  }
  audio::CaptureResult<std::string> name() const override {
    if (!m_d->name) return tl::make_unexpected(CaptureError{audio::CaptureErrorKind::Unknown, "no name"});
    return *m_d->name;
  }
  audio::CaptureResult<audio::InputConfig> default_input_config() const override {
    if (!m_d->default_config)
      return tl::make_unexpected(CaptureError{audio::CaptureErrorKind::DeviceNotAvailable, "no default configuration"});
    return *m_d->default_config;
  }
  audio::CaptureResult<std::vector<audio::InputConfigRange>> supported_input_configs() const override {
    if (!m_d->ranges)
      return tl::make_unexpected(CaptureError{audio::CaptureErrorKind::DeviceNotAvailable, "no configurations"});
    return *m_d->ranges;
  }
  [[nodiscard]] std::shared_ptr<ScriptedDevice> const& scripted() const { return m_d; }

 private:
  std::shared_ptr<ScriptedDevice> m_d;
};

}  // namespace

class WavStream final : public audio::InputStream {
 public:
  WavStream(WavSourceFacility& owner, std::shared_ptr<ScriptedDevice> d, audio::StreamCallbacks callbacks)
      : m_owner(owner), m_d(std::move(d)), m_callbacks(std::move(callbacks)) {}

  // The order matters. The flag is set under m_lock so that the delivery thread cannot miss it
  // between its check and its wait. The pokes are needed because a thread held at a gate does not
  // listen to m_changed. The thread is joined before the callbacks are cleared, since it calls
  // them. If play() failed or was not called, there is nothing to join.
  ~WavStream() override {
    {
      std::lock_guard lock(m_lock);
      m_closing = true;
    }
    m_changed.notify_all();
    if (m_d->start_gate) m_d->start_gate->poke();
    if (m_d->resume) m_d->resume->poke();
    if (m_thread.joinable()) m_thread.join();
    // Lets go of whatever the callbacks captured before the stream is counted, so it is already
    // released when wait_closed() returns.
    m_callbacks = {};
    m_owner.count_closed();
  }

  // Blocks the caller until the start gate opens or the stream closes. play_error is looked at
  // after the gate, so a test can delay a failing start as well. It may succeed only once per
  // stream, because assigning to a std::thread that is still joinable ends the program.
  audio::CaptureResult<void> play() override {
    if (m_d->start_gate) m_d->start_gate->wait([this] { return closing(); });
    if (m_d->play_error) return tl::make_unexpected(*m_d->play_error);
    m_thread = std::thread([this] { deliver(); });
    return {};
  }

 private:
  // Takes m_lock, so it must not be called with that lock held; the waits on m_changed read
  // m_closing directly. Gates call it under their own lock, which fixes the order as gate first,
  // then m_lock. That is why the destructor releases m_lock before it pokes a gate.
  bool closing() {
    std::lock_guard lock(m_lock);
    return m_closing;
  }

  void deliver() {
    WavData const& a = m_d->audio;
    // The default is a tenth of a second, 4800 frames at 48000 Hz. The lower bound of 1 keeps the
    // loop moving at rates below 10.
    std::size_t const fpb = m_d->frames_per_buffer ? m_d->frames_per_buffer : std::max<std::size_t>(a.rate / 10, 1);
    std::size_t const frame_bytes = audio::sample_format_bytes(a.format) * a.channels;
    std::size_t const frames = a.frames();
    std::optional<std::size_t> hold_frame;
    // Rounds down to a whole frame: 250 ms at 16000 Hz is frame 4000.
    if (m_d->hold_at_ms) hold_frame = static_cast<std::size_t>(*m_d->hold_at_ms * a.rate / 1000);
    auto const start = std::chrono::steady_clock::now();
    m_owner.note_delivery(start);
    std::size_t pos = 0;
    while (pos < frames && !closing()) {
      // Without a `resume` gate the hold does not stop anything. After the wait the loop condition
      // is checked again, so a stream closed during the hold sends no further buffer.
      if (hold_frame && pos >= *hold_frame && m_d->resume && !m_d->resume->is_open()) {
        m_d->resume->wait([this] { return closing(); });
        continue;
      }
      std::size_t n = std::min(fpb, frames - pos);
      // Shortens the last buffer before the hold so that it ends exactly there: with 1600-frame
      // buffers and a hold at frame 4000, the sizes are 1600, 1600 and 800.
      if (hold_frame && pos < *hold_frame) n = std::min(n, *hold_frame - pos);
      // The length counts samples over all channels, not frames. The pointer goes straight into
      // the script's bytes.
      m_callbacks.on_data(audio::CaptureBuffer{a.bytes.data() + pos * frame_bytes, n * a.channels});
      pos += n;
      if (m_d->real_time) {
        // The due time is worked out from the start and the total position, so small delays do not
        // add up: frame 4800 at 48000 Hz is due 100000 microseconds after the start. Time spent in
        // a hold counts too, so the audio after it comes without pauses until it has caught up.
        // Waiting on m_changed instead of sleeping lets the destructor cut the pause short.
        auto const due = start + std::chrono::microseconds(static_cast<std::int64_t>(pos) * 1'000'000 / a.rate);
        std::unique_lock lock(m_lock);
        m_changed.wait_until(lock, due, [this] { return m_closing; });
      }
    }
    if (!closing() && m_d->error_after_audio && m_callbacks.on_error) m_callbacks.on_error(*m_d->error_after_audio);
    std::unique_lock lock(m_lock);
    // The thread stays until the stream is destroyed, like a device that is open but has gone
    // quiet.
    m_changed.wait(lock, [this] { return m_closing; });
  }

  WavSourceFacility& m_owner;
  std::shared_ptr<ScriptedDevice> m_d;
  audio::StreamCallbacks m_callbacks;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_closing = false;  // guarded by m_lock
  std::thread m_thread;
};

// An incomplete frame at the end is not counted: 10 bytes of 16-bit stereo are 2 frames. Zero
// channels give 0 instead of a division by zero.
std::size_t WavData::frames() const {
  std::size_t const per = audio::sample_format_bytes(format) * channels;
  return per ? bytes.size() / per : 0;
}

// Walks the chunks after the 12-byte RIFF header, skips those it does not know and returns at the
// first data chunk. The fmt chunk therefore has to come before it.
tl::expected<WavData, std::string> parse_wav(std::string const& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    return tl::make_unexpected(std::string("not a RIFF/WAVE file"));
  std::optional<WavData> fmt_seen;
  std::uint16_t bits = 0;
  std::uint16_t tag = 0;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string const id = b.substr(at, 4);
    std::uint32_t const size = le32(b, at + 4);
    std::size_t const body = at + 8;
    // Only a data chunk may claim more bytes than the file has, and it is then cut to what is
    // there.
    if (body + size > b.size() && id != "data") return tl::make_unexpected("chunk " + id + " runs past the end");
    if (id == "fmt ") {
      if (size < 16) return tl::make_unexpected(std::string("short fmt chunk"));
      WavData w;
      tag = le16(b, body);
      w.channels = le16(b, body + 2);
      w.rate = le32(b, body + 4);
      bits = le16(b, body + 14);
      // 0xFFFE marks the extensible layout, where the real tag is in the first two bytes of the
      // subformat at offset 24. A chunk too short to hold it keeps 0xFFFE and is refused below.
      if (tag == 0xFFFE && size >= 40) tag = le16(b, body + 24);
      // Tag 1 is integer PCM and tag 3 is IEEE float. WAV stores 8-bit samples unsigned and wider
      // integers signed.
      if (tag == 1 && bits == 8)
        w.format = SampleFormat::U8;
      else if (tag == 1 && bits == 16)
        w.format = SampleFormat::I16;
      else if (tag == 1 && bits == 24)
        w.format = SampleFormat::I24;
      else if (tag == 1 && bits == 32)
        w.format = SampleFormat::I32;
      else if (tag == 3 && bits == 32)
        w.format = SampleFormat::F32;
      else if (tag == 3 && bits == 64)
        w.format = SampleFormat::F64;
      else
        return tl::make_unexpected(fmt::format("unsupported WAV format {} with {} bits", tag, bits));
      fmt_seen = std::move(w);
    } else if (id == "data") {
      if (!fmt_seen) return tl::make_unexpected(std::string("data before fmt"));
      std::size_t const n = std::min<std::size_t>(size, b.size() - body);
      fmt_seen->bytes = b.substr(body, n);
      return std::move(*fmt_seen);
    }
    // Chunks are padded to an even length, and the size does not include the pad byte: a body of 5
    // bytes at offset 20 puts the next chunk at 26.
    at = body + size + (size & 1);
  }
  return tl::make_unexpected(std::string("no data chunk"));
}

// Binary mode keeps line-ending translation away from the samples. An empty file becomes an empty
// string, which parse_wav() refuses.
tl::expected<WavData, std::string> read_wav(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::make_unexpected("cannot open " + path.string());
  std::stringstream s;
  s << in.rdbuf();
  return parse_wav(s.str());
}

// `samples` is interleaved, so its size counts all channels. Integer formats clamp to [-1, 1] and
// scale by the largest positive value, which keeps both ends in range: in U8, -1, 0 and 1 become
// 1, 128 and 255.
WavData wav_from_floats(std::vector<float> const& samples, std::uint32_t rate, std::uint16_t channels,
                        SampleFormat format) {
  WavData w{rate, channels, format, {}};
  std::size_t const bytes = audio::sample_format_bytes(format);
  w.bytes.resize(samples.size() * bytes);
  char* out = w.bytes.data();
  for (std::size_t i = 0; i < samples.size(); ++i, out += bytes) {
    double const x = std::clamp(static_cast<double>(samples[i]), -1.0, 1.0);
    switch (format) {
      case SampleFormat::I8: {
        auto v = static_cast<std::int8_t>(std::lround(x * 127));
        std::memcpy(out, &v, 1);
        break;
      }
      case SampleFormat::U8: {
        auto v = static_cast<std::uint8_t>(std::lround(x * 127) + 128);
        std::memcpy(out, &v, 1);
        break;
      }
      case SampleFormat::I16: {
        auto v = static_cast<std::int16_t>(std::lround(x * 32767));
        std::memcpy(out, &v, 2);
        break;
      }
      case SampleFormat::U16: {
        auto v = static_cast<std::uint16_t>(std::lround(x * 32767) + 32768);
        std::memcpy(out, &v, 2);
        break;
      }
      case SampleFormat::I24: {
        auto v = static_cast<std::int32_t>(std::lround(x * 8388607));
        out[0] = static_cast<char>(v & 0xFF);
        out[1] = static_cast<char>((v >> 8) & 0xFF);
        out[2] = static_cast<char>((v >> 16) & 0xFF);
        break;
      }
      case SampleFormat::I32: {
        auto v = static_cast<std::int32_t>(std::llround(x * 2147483647.0));
        std::memcpy(out, &v, 4);
        break;
      }
      // Takes the sample as it came, not the clamped `x`, so float values outside [-1, 1] are
      // kept.
      case SampleFormat::F32: {
        float v = samples[i];
        std::memcpy(out, &v, 4);
        break;
      }
      default: {
        double v = samples[i];
        std::memcpy(out, &v, std::min<std::size_t>(bytes, 8));
        break;
      }
    }
  }
  return w;
}

std::vector<float> wav_to_floats(WavData const& wav) {
  std::size_t const n = wav.frames() * wav.channels;
  std::vector<float> out(n);
  if (wav.format == SampleFormat::I24) {
    for (std::size_t i = 0; i < n; ++i) {
      auto const* p = reinterpret_cast<unsigned char const*>(wav.bytes.data() + 3 * i);
      std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      // Extends the sign from bit 23: FF FF FF reads as 0xFFFFFF and becomes -1.
      if (v & 0x800000) v -= 0x1000000;
      out[i] = static_cast<float>(v) / 8388608.0f;
    }
    return out;
  }
  (void)audio::convert_samples(wav.format, wav.bytes.data(), n, out.data());
  return out;
}

void Gate::open() {
  {
    std::lock_guard lock(m_lock);
    m_open = true;
  }
  m_changed.notify_all();
}
// Makes waiters ask `give_up` again without opening the gate. Whatever `give_up` reads has to be
// changed before this call.
void Gate::poke() {
  std::lock_guard lock(m_lock);
  m_changed.notify_all();
}
bool Gate::is_open() const {
  std::lock_guard lock(m_lock);
  return m_open;
}
// Does not tell which of the two conditions ended the wait, so a caller that cares has to check
// again, as deliver() does through its loop.
void Gate::wait(std::function<bool()> const& give_up) {
  // `give_up` is asked under the gate's lock, and poke() takes it: no wake-up is lost.
  std::unique_lock lock(m_lock);
  m_changed.wait(lock, [&] { return m_open || give_up(); });
}

// The configuration is read from `wav` before the last step moves it away. The range has the same
// lowest and highest rate.
std::shared_ptr<ScriptedDevice> ScriptedDevice::playing(std::string id, std::string name, WavData wav) {
  auto d = std::make_shared<ScriptedDevice>();
  d->id = std::move(id);
  d->name = std::move(name);
  d->default_config = audio::InputConfig{wav.rate, wav.channels, wav.format};
  d->ranges = std::vector<audio::InputConfigRange>{{wav.channels, wav.rate, wav.rate, wav.format}};
  d->audio = std::move(wav);
  return d;
}

void WavSourceFacility::add(std::shared_ptr<ScriptedDevice> device, bool is_default) {
  std::lock_guard lock(m_lock);
  // This is the index the device is about to get, so it is taken before push_back. Devices are not
  // removed, so it stays valid, and a later default replaces an earlier one.
  if (is_default) m_default = m_devices.size();
  m_devices.push_back(std::move(device));
}

void WavSourceFacility::set_list_error(std::optional<CaptureError> error) {
  std::lock_guard lock(m_lock);
  m_list_error = std::move(error);
}

// Returns null when no default was added, and set_list_error() does not affect it. Each call makes
// a new wrapper, so two results for one device differ as pointers.
std::shared_ptr<audio::InputDevice> WavSourceFacility::default_input_device() {
  std::lock_guard lock(m_lock);
  if (!m_default) return nullptr;
  return std::make_shared<WavDevice>(m_devices[*m_default]);
}

audio::CaptureResult<std::vector<std::shared_ptr<audio::InputDevice>>> WavSourceFacility::input_devices() {
  std::lock_guard lock(m_lock);
  if (m_list_error) return tl::make_unexpected(*m_list_error);
  std::vector<std::shared_ptr<audio::InputDevice>> out;
  for (auto const& d : m_devices) out.push_back(std::make_shared<WavDevice>(d));
  return out;
}

// Nothing is resampled or converted: the request has to match the audio exactly. A foreign device,
// a scripted build error or a mismatch returns before the counter and last_stream() change. No
// callback runs until play().
audio::CaptureResult<std::unique_ptr<audio::InputStream>> WavSourceFacility::build_input_stream(
    audio::InputDevice const& device, audio::StreamConfig config, SampleFormat format,
    audio::StreamCallbacks callbacks) {
  auto const* w = dynamic_cast<WavDevice const*>(&device);
  if (!w) return tl::make_unexpected(CaptureError{audio::CaptureErrorKind::InvalidArgument, "not a WAV source device"});
  auto const& d = w->scripted();
  if (d->build_error) return tl::make_unexpected(*d->build_error);
  if (config.sample_rate != d->audio.rate || config.channels != d->audio.channels || format != d->audio.format)
    return tl::make_unexpected(
        CaptureError{audio::CaptureErrorKind::ConfigurationNotSupported,
                     fmt::format("the WAV source plays {} Hz, {} channels, {}; asked for {} Hz, {} channels, {}",
                                 d->audio.rate, d->audio.channels, audio::sample_format_name(d->audio.format),
                                 config.sample_rate, config.channels, audio::sample_format_name(format))});
  {
    std::lock_guard lock(m_lock);
    ++m_opened;
    m_last = std::make_pair(config, format);
  }
  return std::unique_ptr<audio::InputStream>(new WavStream(*this, d, std::move(callbacks)));
}

void WavSourceFacility::count_closed() {
  {
    std::lock_guard lock(m_lock);
    ++m_closed;
  }
  m_changed.notify_all();
}

void WavSourceFacility::note_delivery(std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(m_lock);
  m_delivery = at;
}

std::optional<std::chrono::steady_clock::time_point> WavSourceFacility::delivery_started() const {
  std::lock_guard lock(m_lock);
  return m_delivery;
}

int WavSourceFacility::streams_opened() const {
  std::lock_guard lock(m_lock);
  return m_opened;
}
int WavSourceFacility::streams_closed() const {
  std::lock_guard lock(m_lock);
  return m_closed;
}
// `closed` is a total since the facility was made, not a number of further closes: after two
// closed streams, waiting for the next one means passing 3. Returns at once if the total is
// already reached.
bool WavSourceFacility::wait_closed(int closed, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_lock);
  return m_changed.wait_for(lock, limit, [&] { return m_closed >= closed; });
}
std::optional<std::pair<audio::StreamConfig, SampleFormat>> WavSourceFacility::last_stream() const {
  std::lock_guard lock(m_lock);
  return m_last;
}

}  // namespace qc::testing
