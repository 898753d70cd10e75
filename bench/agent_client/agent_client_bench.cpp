// A streamed completion through the native model client against curl -N fetching the same
// request from the same engine in the same run: the client's first delta and its result against
// curl's time_starttransfer and time_total, medians of 20 alternating rounds.

#include "core/agent/llm_client/completion.h"
#include "core/agent/llm_client/native_client.h"
#include "testing/llama-engine/engine.h"
#include "utils/process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace lc = qc::agent::llm_client;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts one local engine with a tiny model on first use, then in each round streams a completion
// through the client and right after it runs curl as a child process with the same body. The
// engine, its folder and any start-up error sit in one static object that the benchmark and main
// share. The client is timed by a steady clock around the call, while curl reports its own
// transfer times, so starting the curl process is not in them. Samples gather in four vectors and
// become medians after the loop.
constexpr int kRounds = 20;
constexpr std::uint32_t kPredict = 64;

// Takes a copy, so sorting leaves the caller's samples in order. With 20 values it averages the
// sorted ones at index 9 and 10; an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  auto const n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The floating-point duration keeps fractions: 1,500 microseconds give 1.5, where whole
// milliseconds would give 1.
double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// An empty engine means that the setup failed and problem says why. dir stays empty if the setup
// stopped before making a folder.
struct Bench {
  fs::path dir;
  std::optional<qc::llama_engine::Engine> engine;
  std::string problem;
};

Bench& bench() {
  // The lambda runs once, so a failed start is remembered as well and is not tried again by later
  // calls.
  static Bench b = [] {
    Bench out;
    if (auto missing = qc::llama_engine::missing_install()) {
      out.problem = *missing;
      return out;
    }
    // The process id keeps the folders of two runs at the same time apart.
    out.dir = fs::temp_directory_path() / ("qc-agent-client-bench-" + std::to_string(::getpid()));
    fs::create_directories(out.dir);
    if (auto written = qc::llama_engine::write_tiny_model(out.dir / "tiny.gguf"); !written) {
      out.problem = written.error();
      return out;
    }
    qc::llama_engine::EngineOptions options;
    options.model = out.dir / "tiny.gguf";
    // The client's target and curl's Authorization header repeat this key, so the three must
    // change together.
    options.api_key = "bench-key";
    options.ctx_size = 1024;
    options.log = out.dir / "engine.log";
    auto started = qc::llama_engine::Engine::start(std::move(options));
    if (!started) {
      out.problem = started.error();
      return out;
    }
    out.engine.emplace(std::move(*started));
    return out;
  }();
  return b;
}

void BM_StreamedCompletion(benchmark::State& state) {
  auto& b = bench();
  if (!b.engine) {
    state.SkipWithError(b.problem.c_str());
    return;
  }
  qc::http::Engine http;
  auto client_http = qc::http::Client::create(http, lc::model_client_options(false));
  lc::NativeLlamaClient client(*client_http, lc::LlamaTarget{.api_key = "bench-key",
                                                             .model_id = "tiny.gguf",
                                                             .port = b.engine->port(),
                                                             .vision = false,
                                                             .provider_mode = 0});
  qc::agent::runtime::AgentCompletionRequest request("Tell me about the sea and the ships on it.", std::nullopt,
                                                     std::nullopt, nullptr);
  // Temperature 0 asks for the most likely token at each step, so both requests of a round ask for
  // the same text.
  request.temperature = 0;
  request.n_predict = kPredict;
  // curl sends the very body the client sends.
  auto const body_file = b.dir / "body.json";
  // The unnamed stream is closed at the end of this statement, so the body is in the file before
  // curl opens it.
  std::ofstream(body_file) << lc::CompletionPayload::from_request(request, true).to_json();
  // -N turns off curl's output buffering. The response goes to /dev/null, which leaves only the
  // two -w numbers on standard output for the parsing below.
  std::vector<std::string> const curl = {"curl",
                                         "-N",
                                         "-s",
                                         "-o",
                                         "/dev/null",
                                         "-w",
                                         "%{time_starttransfer} %{time_total}",
                                         "-H",
                                         "Content-Type: application/json",
                                         "-H",
                                         "Accept: text/event-stream",
                                         "-H",
                                         "Authorization: Bearer bench-key",
                                         "--data-binary",
                                         "@" + body_file.string(),
                                         b.engine->url("/completion")};
  std::vector<double> first_delta, result, starttransfer, total;
  for (auto _ : state) {
    std::optional<Clock::time_point> first;
    qc::agent::runtime::AgentStreamSink sink =
        [&](qc::agent::runtime::AgentStreamDelta d) -> tl::expected<void, std::string> {
      // Deltas without text don't count as the first one, and later ones don't move the time.
      if (!first && !d.text.empty()) first = Clock::now();
      return {};
    };
    auto const start = Clock::now();
    auto const answer = client.complete_streaming(request, {}, sink);
    auto const end = Clock::now();
    // A completion that brought no text counts as failed too, since first would be empty when it
    // is read below.
    if (!answer || !first) {
      state.SkipWithError("the client's completion failed");
      return;
    }
    first_delta.push_back(ms_since(start, *first));
    result.push_back(ms_since(start, end));
    // Manual time is in seconds, so 250 ms is passed as 0.25. Only the client's part is reported;
    // the curl run in the same iteration stays out.
    state.SetIterationTime(ms_since(start, end) / 1000.0);

    auto const fetched = qc::utils::run_capture(curl, std::chrono::minutes(5));
    double st = 0, tt = 0;
    // Both numbers must parse, as in "0.012 0.234"; a missing one counts as a curl failure.
    if (!fetched || !fetched->status.success() || !(std::istringstream(fetched->stdout_bytes) >> st >> tt)) {
      state.SkipWithError("curl failed");
      return;
    }
    // curl prints seconds, so 0.012 becomes 12 ms.
    starttransfer.push_back(st * 1000);
    total.push_back(tt * 1000);
  }
  double const fd = median(first_delta), rs = median(result), st = median(starttransfer), tt = median(total);
  state.counters["first_delta_ms"] = fd;
  state.counters["result_ms"] = rs;
  state.counters["curl_starttransfer_ms"] = st;
  state.counters["curl_total_ms"] = tt;
  std::printf("median of %zu: first delta %.2f ms, curl time_starttransfer %.2f ms, ratio %.3f\n", first_delta.size(),
              fd, st, st > 0 ? fd / st : 0);
  std::printf("median of %zu: result %.2f ms, curl time_total %.2f ms, ratio %.3f\n", result.size(), rs, tt,
              tt > 0 ? rs / tt : 0);
}
// The fixed iteration count gives each vector 20 samples in a complete run, and the manual time is
// what SetIterationTime passes in.
BENCHMARK(BM_StreamedCompletion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRounds);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& b = bench();
  // The engine goes before its folder, which holds the model and the log it was started with.
  b.engine.reset();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing at exit.
  if (!b.dir.empty()) fs::remove_all(b.dir, ec);
  return 0;
}
