/*
 * Makes speech recordings by running espeak-ng and sox as child processes, and runs a separate
 * PulseAudio server whose null sink feeds its default source. A phrase passes through two files in
 * one folder: the raw one espeak-ng writes, then the one sox converts and pads from it. Helpers
 * report failure as text, where an empty text means success. The server's socket path derives from
 * the folder given to start, so start comes before play or handing out the client variables.
 */
#include "testing/audio-source/speech.h"

#include "utils/process.h"

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace qc::testing {

namespace {

// The 60 seconds apply to paplay too, which runs as long as its WAV plays.
std::string run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  utils::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  auto r = utils::run_capture_with(o, std::chrono::seconds(60));
  if (!r) return "cannot run " + o.argv[0] + ": " + r.error().message;
  if (!r->status.success()) return o.argv[0] + " failed: " + r->stderr_bytes;
  return {};
}

// `command` is built into the shell, hence sh; the name goes in unquoted, so it must be a plain
// word.
bool on_path(std::string const& program) {
  auto r = utils::run_capture({"sh", "-c", "command -v " + program});
  return r && r->status.success();
}

}  // namespace

bool speech_tools_present() { return on_path("espeak-ng") && on_path("sox"); }

tl::expected<std::filesystem::path, std::string> speech_wav(std::filesystem::path const& dir, std::string const& text,
                                                            SpeechShape const& s, std::string const& name) {
  std::filesystem::create_directories(dir);
  // Both file names come from `name`, so a second phrase in the same folder needs another name or
  // it replaces the first.
  auto const raw = dir / (name + ".espeak.wav");
  auto const out = dir / (name + ".wav");
  if (auto e = run({"espeak-ng", "-v", "en", "-w", raw.string(), text}); !e.empty()) return tl::make_unexpected(e);
  // sox applies format options to the file named after them, so these shape the output, while the
  // input's format is read from its header. With lead_ms 1000 and tail_ms 250 the effect is `pad
  // 1.000 0.250`.
  std::vector<std::string> argv{"sox",
                                "-V1",
                                raw.string(),
                                "-r",
                                std::to_string(s.rate),
                                "-c",
                                std::to_string(s.channels),
                                "-e",
                                s.encoding,
                                "-b",
                                std::to_string(s.bits),
                                out.string(),
                                "pad",
                                fmt::format("{:.3f}", s.lead_ms / 1000.0),
                                fmt::format("{:.3f}", s.tail_ms / 1000.0)};
  if (auto e = run(argv); !e.empty()) return tl::make_unexpected(e);
  return out;
}

tl::expected<std::filesystem::path, std::string> concat_wavs(std::vector<std::filesystem::path> const& parts,
                                                             std::filesystem::path const& out) {
  // sox joins its inputs in the order given and takes the last name as the output.
  std::vector<std::string> argv{"sox", "-V1"};
  for (auto const& p : parts) argv.push_back(p.string());
  argv.push_back(out.string());
  if (auto e = run(argv); !e.empty()) return tl::make_unexpected(e);
  return out;
}

PrivatePulse::~PrivatePulse() { stop(); }

std::string PrivatePulse::server() const { return "unix:" + (m_dir / "native").string(); }

std::vector<std::pair<std::string, std::string>> PrivatePulse::client_env() const {
  return {{"PULSE_SERVER", server()}, {"PULSE_RUNTIME_PATH", (m_dir / "runtime").string()}};
}

std::string PrivatePulse::start(std::filesystem::path const& dir) {
  m_dir = dir;
  std::filesystem::create_directories(dir / "runtime");
  // The temporary stream closes at the end of this statement, so the script is complete before the
  // server reads it. The sink loads before the remap because its monitor is the remap's master.
  std::ofstream(dir / "default.pa") << fmt::format(
      "load-module module-native-protocol-unix socket={} auth-anonymous=1\n"
      "load-module module-null-sink sink_name=qc_sink rate=48000 channels=2\n"
      "load-module module-remap-source master=qc_sink.monitor source_name=qc_mic\n"
      "set-default-sink qc_sink\n"
      "set-default-source qc_mic\n",
      (dir / "native").string());
  utils::SpawnOptions o;
  // Staying in the foreground keeps the spawned PID the server's own, which the polling and stop()
  // rely on.
  o.argv = {"pulseaudio",
            "-n",
            "-F",
            (dir / "default.pa").string(),
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--use-pid-file=false",
            "--disable-shm=true",
            "--log-target=file:" + (dir / "pulse.log").string()};
  o.env = {{"HOME", dir.string()},
           {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
           {"PULSE_RUNTIME_PATH", (dir / "runtime").string()}};
  o.stdout_mode = utils::Stdio::Null;
  o.stderr_mode = utils::Stdio::Null;
  auto pid = utils::spawn_detached(o);
  if (!pid) return "cannot start pulseaudio: " + pid.error().message;
  // Stored before the wait, so a server that never answers is still ended by stop() or the
  // destructor.
  m_pid = *pid;
  // Ready once it answers a client on its socket.
  for (int i = 0; i < 600; ++i) {
    // The pauses alone add up to 600 x 50 ms = 30 s; slow pactl calls extend that.
    auto r = utils::run_capture({"pactl", "--server=" + server(), "info"}, std::chrono::seconds(10));
    if (r && r->status.success()) return {};
    if (!utils::process_is_running(m_pid)) return "pulseaudio ended at start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "pulseaudio did not answer";
}

void PrivatePulse::stop() {
  if (m_pid <= 0) return;
  (void)utils::terminate_process_tree(m_pid, std::chrono::seconds(5));
  // Makes a second stop, such as the destructor's, do nothing instead of signalling a PID that may
  // have been reused.
  m_pid = -1;
}

std::string PrivatePulse::play(std::filesystem::path const& wav) const {
  // A short playback latency: the null sink then renders (and its monitor records) in small
  // blocks, as a microphone delivers them, instead of in long ones.
  return run({"paplay", "--server=" + server(), "--latency-msec=20", "-d", "qc_sink", wav.string()});
}

}  // namespace qc::testing
