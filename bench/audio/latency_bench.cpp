// From the end of a spoken phrase to its transcript event: ten espeak-ng phrases played in real
// time by the WAV source (48 kHz stereo, 10 ms buffers), each followed by silence, with the
// transcription stub answering after 150 ms. The baseline is what the design costs by itself:
// the 700 ms hangover that closes a segment plus the stub's own exchange time, measured in the
// same run. Prints "ratio latency ours/baseline" (the aim: at most 1.1) and the same through a
// private PulseAudio sink recorded by the PortAudio facility ("latency/pulse", reported only),
// each with the latency counted from the audio as it reached the program (the level events'
// arrival against their audio time shows the capture path's lag).

#include "plugins/quorix-audio/src/commands/vad.h"
#include "plugins/quorix-audio/src/lib/session.h"
#include "plugins/quorix-audio/src/platform/portaudio_facility.h"
#include "testing/audio-source/speech.h"
#include "testing/audio-source/wav_source.h"
#include "testing/transcription-stub/stub.h"
#include "utils/runtime.h"
#include "utils/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using qc::audio::Json;

constexpr int kPhrases = 10;
constexpr char const* kTexts[kPhrases] = {
    "Please add milk to the list.",    "The meeting moves to Thursday.", "Call the garage about the car.",
    "Send the report before noon.",    "The train leaves at six.",       "Water the plants on the balcony.",
    "Book a table for four people.",   "Remind me to check the oven.",   "The parcel arrived this morning.",
    "Turn the heating down a little.",
};

// Events with the time they arrived.
class TimedSink final : public qc::audio::EventSink {
 public:
  std::optional<std::string> emit(std::string_view event, Json const& payload) override {
    {
      std::lock_guard lock(m_lock);
      m_events.push_back({std::string(event), payload, Clock::now()});
    }
    m_changed.notify_all();
    return std::nullopt;
  }
  struct Event {
    std::string name;
    Json payload;
    Clock::time_point at;
  };
  bool wait_transcripts(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] {
      return std::count_if(m_events.begin(), m_events.end(), [](Event const& e) {
               return e.name == qc::audio::kTranscriptEvent;
             }) >= static_cast<long>(n);
    });
  }
  std::vector<Event> events() {
    std::lock_guard lock(m_lock);
    return m_events;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

struct Setup {
  qc::utils::TempDir dir{"qc-audio-latency"};
  std::filesystem::path wav;
  double stub_ms = 0;  // the stub's own exchange, median of ten
};

[[noreturn]] void fail(std::string const& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

Setup& setup() {
  static Setup x;
  static bool made = [] {
    std::vector<std::filesystem::path> parts;
    for (int i = 0; i < kPhrases; ++i) {
      auto p = qc::testing::speech_wav(x.dir.path(), kTexts[i], {48000, 2, "floating-point", 32, 1000, 1500},
                                       "phrase" + std::to_string(i));
      if (!p) fail(p.error());
      parts.push_back(*p);
    }
    auto all = qc::testing::concat_wavs(parts, x.dir.path() / "phrases.wav");
    if (!all) fail(all.error());
    x.wav = *all;
    return true;
  }();
  (void)made;
  return x;
}

// Runs one session over the phrases; answers the latencies in milliseconds (speech end to
// transcript event). `audio_zero` gives the wall time of the session's audio time 0.
std::vector<double> run_session(std::shared_ptr<qc::audio::CaptureFacility> facility,
                                qc::testing::TranscriptionStub& stub, std::function<void()> const& play,
                                std::function<Clock::time_point(Clock::time_point started)> const& audio_zero) {
  qc::utils::Runtime runtime{qc::utils::Runtime::Options{2, 2}};
  auto sink = std::make_shared<TimedSink>();
  qc::audio::AudioServices services;
  services.facility = std::move(facility);
  services.events = sink;
  services.spawn = [&runtime](std::function<void()> f) { (void)runtime.spawn(std::move(f)); };
  qc::audio::AudioPlugin plugin(std::move(services));
  qc::audio::DictationOptions o;
  o.baseUrl = stub.base_url();
  o.apiKey = "k";
  o.model = "m";
  auto session = plugin.start_dictation(o);
  if (!session) fail("start: " + session.error().message + " " + session.error().details.value_or(""));
  Clock::time_point const started = Clock::now();
  if (play) play();
  if (!sink->wait_transcripts(kPhrases, std::chrono::seconds(180))) fail("not every phrase was transcribed");
  (void)plugin.stop_dictation(session->sessionId);
  Clock::time_point const zero = audio_zero(started);
  // The audio clock as the level events show it: the earliest arrival less its audio time.
  std::optional<Clock::time_point> heard_zero;
  for (auto const& e : sink->events()) {
    if (e.name != qc::audio::kLevelEvent) continue;
    auto const t = e.at - std::chrono::milliseconds(e.payload["elapsedMs"].get<std::uint64_t>());
    if (!heard_zero || t < *heard_zero) heard_zero = t;
  }
  if (heard_zero)
    std::printf("  audio time 0 by the level events: %+.1f ms from the assumed start\n",
                std::chrono::duration<double, std::milli>(*heard_zero - zero).count());
  std::map<int, std::uint64_t> end_ms;
  std::vector<double> latencies;
  double delivered_sum = 0;
  for (auto const& e : sink->events()) {
    if (e.name == qc::audio::kSegmentEvent) end_ms[e.payload["index"].get<int>()] = e.payload["endMs"];
    if (e.name != qc::audio::kTranscriptEvent) continue;
    int const index = e.payload["index"];
    // The segment closed 700 ms of silence after the speech's last voiced frame.
    auto const speech_end = std::chrono::milliseconds(end_ms.at(index) - 700);
    latencies.push_back(std::chrono::duration<double, std::milli>(e.at - (zero + speech_end)).count());
    if (heard_zero)
      delivered_sum += std::chrono::duration<double, std::milli>(e.at - (*heard_zero + speech_end)).count();
  }
  if (heard_zero)
    std::printf("  from the audio as delivered to the program: %.1f ms mean\n",
                delivered_sum / static_cast<double>(latencies.size()));
  return latencies;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Mean latencies of the runs, for the ratios (manual times carry their mark in the names).
std::map<std::string, double> g_mean_ms;

void report(benchmark::State& state, std::string const& name, std::vector<double> const& latencies) {
  double const mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) / static_cast<double>(latencies.size());
  g_mean_ms[name] = mean;
  state.SetIterationTime(mean / 1000.0);
  state.counters["median_ms"] = median(latencies);
  state.counters["max_ms"] = *std::max_element(latencies.begin(), latencies.end());
  state.counters["phrases"] = static_cast<double>(latencies.size());
}

void BM_baseline(benchmark::State& state) {
  qc::testing::TranscriptionStub stub;
  if (!stub.start()) fail("stub");
  stub.set_fallback({.status = 200, .body = R"({"text":"ok"})", .delay = std::chrono::milliseconds(150)});
  qc::http::Engine engine;
  auto client = qc::audio::make_transcription_client(engine, 30);
  std::string const wav = qc::audio::encode_wav_16k_mono(std::vector<float>(32000, 0.1f));
  qc::audio::TargetFields target{stub.base_url(), "k", "m", std::nullopt, std::nullopt, 30};
  for (auto _ : state) {
    std::vector<double> times;
    for (int i = 0; i < kPhrases; ++i) {
      auto const t0 = Clock::now();
      auto r = qc::audio::transcribe_segment_blocking(*client, target, wav, 0);
      if (!r) fail("stub exchange");
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    setup().stub_ms = median(times);
    state.SetIterationTime((700.0 + setup().stub_ms) / 1000.0);
    g_mean_ms["latency/baseline"] = 700.0 + setup().stub_ms;
    state.counters["stub_ms"] = setup().stub_ms;
  }
}

void BM_ours(benchmark::State& state) {
  auto wav = qc::testing::read_wav(setup().wav);
  if (!wav) fail(wav.error());
  for (auto _ : state) {
    auto facility = std::make_shared<qc::testing::WavSourceFacility>();
    auto mic = qc::testing::ScriptedDevice::playing("wav:mic", "Mic", *wav);
    mic->real_time = true;
    mic->frames_per_buffer = 480;
    facility->add(mic, true);
    qc::testing::TranscriptionStub stub;
    if (!stub.start()) fail("stub");
    stub.set_fallback({.status = 200, .body = R"({"text":"ok"})", .delay = std::chrono::milliseconds(150)});
    auto latencies = run_session(facility, stub, {}, [&](Clock::time_point) { return *facility->delivery_started(); });
    report(state, "latency/ours", latencies);
  }
}

void BM_pulse(benchmark::State& state) {
  for (auto _ : state) {
    qc::utils::TempDir dir("qc-audio-latency-pulse");
    qc::testing::PrivatePulse pulse;
    if (auto e = pulse.start(dir.path()); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    for (auto const& [k, v] : pulse.client_env()) ::setenv(k.c_str(), v.c_str(), 1);
    // The recording stream asks for short blocks as well.
    ::setenv("PULSE_LATENCY_MSEC", "20", 1);
    qc::testing::TranscriptionStub stub;
    if (!stub.start()) fail("stub");
    stub.set_fallback({.status = 200, .body = R"({"text":"ok"})", .delay = std::chrono::milliseconds(150)});
    std::thread player;
    auto latencies = run_session(
        qc::audio::make_portaudio_facility(), stub,
        [&] { player = std::thread([&pulse] { (void)pulse.play(setup().wav); }); },
        // The capture began right before start_dictation answered.
        [](Clock::time_point started) { return started; });
    if (player.joinable()) player.join();
    report(state, "latency/pulse", latencies);
    pulse.stop();
  }
}

}  // namespace

BENCHMARK(BM_baseline)->Name("latency/baseline")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours)->Name("latency/ours")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pulse)->Name("latency/pulse")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)setup();
  benchmark::RunSpecifiedBenchmarks();
  double const base = g_mean_ms["latency/baseline"];
  for (char const* kind : {"ours", "pulse"}) {
    double const ours = g_mean_ms[std::string("latency/") + kind];
    if (base > 0 && ours > 0)
      std::printf("ratio latency %s/baseline: %.3f (%.1f ms against %.1f ms)\n", kind, ours / base, ours, base);
  }
  benchmark::Shutdown();
  return 0;
}
