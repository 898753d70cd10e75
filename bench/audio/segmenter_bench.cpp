// Down-mix, resampling, voice-activity segmentation and WAV encoding over 450 s of 48 kHz
// stereo espeak-ng speech held in memory, in 10 ms chunks as a microphone delivers them, against
// `sox in.wav -r 16000 -c 1 out.wav` on the same file in the same run. Before timing, the
// program checks that the fused filter evaluation gives the same output bits as the plain one.
// Prints "ratio segmenter ours/sox" and "ratio segmenter plain/sox" (the aim: ours at most
// 0.833, that is at least 1.2x sox's rate). Times are wall-clock times (sox runs as a child).

#include "bench/common/ratio_reporter.h"

#include "plugins/quorix-audio/src/commands/vad.h"
#include "testing/audio-source/speech.h"
#include "testing/audio-source/wav_source.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

using qc::audio::FilterEvaluation;

constexpr char const* kText =
    "Dictation turns speech into text. The microphone is captured, the audio is cut into "
    "segments where someone speaks, and each segment is sent to a transcription model. "
    "Silence between sentences closes a segment, and a long sentence is cut after fifteen seconds.";

struct Input {
  qc::utils::TempDir dir{"qc-audio-bench"};
  std::filesystem::path wav;
  std::vector<float> samples;  // interleaved stereo, 48 kHz
};

Input& input() {
  static Input x;
  static bool made = [] {
    auto phrase = qc::testing::speech_wav(x.dir.path(), kText, {48000, 2, "floating-point", 32, 0, 800}, "phrase");
    if (!phrase) {
      std::fprintf(stderr, "%s\n", phrase.error().c_str());
      std::exit(1);
    }
    x.wav = x.dir.path() / "in.wav";
    auto r =
        qc::utils::run_capture({"sox", "-V1", phrase->string(), x.wav.string(), "repeat", "100", "trim", "0", "450"});
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "sox could not arrange the input\n");
      std::exit(1);
    }
    auto w = qc::testing::read_wav(x.wav);
    if (!w) {
      std::fprintf(stderr, "%s\n", w.error().c_str());
      std::exit(1);
    }
    x.samples = qc::testing::wav_to_floats(*w);
    return true;
  }();
  (void)made;
  return x;
}

struct Outcome {
  std::vector<float> resampled;
  std::size_t segments = 0;
  std::size_t wav_bytes = 0;
};

// The segmenter thread's work without the thread: chunks in, frames analysed, segments encoded.
Outcome run_pipeline(std::vector<float> const& samples, FilterEvaluation evaluation, bool keep_output) {
  qc::audio::VadParams params;
  qc::audio::Segmenter segmenter(params);
  qc::audio::FramePipeline pipeline(48000, 2, segmenter.frame_length(), evaluation);
  Outcome out;
  constexpr std::size_t kChunk = 480 * 2;
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    std::size_t const n = std::min(kChunk, samples.size() - at);
    pipeline.push(std::span<float const>(samples.data() + at, n), [&](std::span<float const> frame) {
      if (keep_output) out.resampled.insert(out.resampled.end(), frame.begin(), frame.end());
      auto report = segmenter.analyse(frame);
      if (report.segment) {
        ++out.segments;
        out.wav_bytes += qc::audio::encode_wav_16k_mono(report.segment->samples).size();
      }
    });
  }
  auto last = segmenter.finish(false);
  if (last.segment) out.wav_bytes += qc::audio::encode_wav_16k_mono(last.segment->samples).size();
  return out;
}

void BM_segmenter(benchmark::State& state, FilterEvaluation evaluation) {
  auto const& in = input();
  for (auto _ : state) {
    Outcome o = run_pipeline(in.samples, evaluation, false);
    benchmark::DoNotOptimize(o.wav_bytes);
    state.counters["segments"] = static_cast<double>(o.segments);
  }
}

void BM_sox(benchmark::State& state) {
  auto const& in = input();
  auto const out = in.dir.path() / "out.wav";
  for (auto _ : state) {
    auto r = qc::utils::run_capture({"sox", "-V1", in.wav.string(), "-r", "16000", "-c", "1", out.string()});
    if (!r || !r->status.success()) state.SkipWithError("sox failed");
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_segmenter, ours, FilterEvaluation::Fused)->Name("segmenter/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_segmenter, plain, FilterEvaluation::Plain)->Name("segmenter/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sox)->Name("segmenter/sox")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The fused evaluation must give the plain one's bits.
  auto const& in = input();
  Outcome const fused = run_pipeline(in.samples, FilterEvaluation::Fused, true);
  Outcome const plain = run_pipeline(in.samples, FilterEvaluation::Plain, true);
  bool const same =
      fused.resampled.size() == plain.resampled.size() &&
      std::memcmp(fused.resampled.data(), plain.resampled.data(), fused.resampled.size() * sizeof(float)) == 0;
  std::printf("output: %zu samples, %zu segments, fused and plain bit-identical: %s\n", fused.resampled.size(),
              fused.segments, same ? "yes" : "NO");
  if (!same) return 1;
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"segmenter"}, "ours", "sox");
  reporter.print_ratios({"segmenter"}, "plain", "sox");
  benchmark::Shutdown();
  return 0;
}
