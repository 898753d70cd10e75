#pragma once

// Speech fixtures made at test time: espeak-ng speaks a phrase, sox places it at a known time
// and converts it (rate, channels, sample encoding); and a private PulseAudio sound server with a
// null sink whose monitor is remapped into the default source, so that what paplay plays into
// the sink is what a program records from the "default" ALSA device.
//
//   auto wav = qc::testing::speech_wav(dir, "hello world", {.rate = 48000, .channels = 2,
//                                      .encoding = "floating-point", .bits = 32, .lead_ms = 1000});
//   qc::testing::PrivatePulse pulse;
//   ASSERT_EQ(pulse.start(dir / "pulse"), "");
//   pulse.play(*wav);                       // blocks until played
//   ... children get pulse.client_env() (PULSE_SERVER)

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qc::testing {

struct SpeechShape {
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;
  std::string encoding = "signed-integer";  // sox's -e: signed-integer, unsigned-integer, floating-point
  int bits = 16;
  std::uint32_t lead_ms = 0;  // silence before the phrase
  std::uint32_t tail_ms = 0;  // silence after it
};

// `dir/<name>.wav`: the phrase in that shape ("<text>" spoken by espeak-ng, voice "en").
[[nodiscard]] tl::expected<std::filesystem::path, std::string> speech_wav(std::filesystem::path const& dir,
                                                                          std::string const& text,
                                                                          SpeechShape const& shape,
                                                                          std::string const& name = "speech");
// Joins WAV files of one shape with sox.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> concat_wavs(
    std::vector<std::filesystem::path> const& parts, std::filesystem::path const& out);
// Whether espeak-ng and sox are installed.
[[nodiscard]] bool speech_tools_present();

class PrivatePulse {
 public:
  PrivatePulse() = default;
  // Ends the server (by its PID).
  ~PrivatePulse();
  PrivatePulse(PrivatePulse const&) = delete;
  PrivatePulse& operator=(PrivatePulse const&) = delete;

  // Starts pulseaudio with its own configuration and runtime folder under `dir`, and waits until
  // it answers. An empty text when it runs, else why not.
  [[nodiscard]] std::string start(std::filesystem::path const& dir);
  void stop();
  [[nodiscard]] int pid() const { return m_pid; }
  // "unix:<dir>/native"
  [[nodiscard]] std::string server() const;
  // The variables that point a client at this server.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> client_env() const;
  // Plays a WAV into the null sink and waits until it is played.
  [[nodiscard]] std::string play(std::filesystem::path const& wav) const;

 private:
  std::filesystem::path m_dir;
  int m_pid = -1;
};

}  // namespace qc::testing
