// How long a fresh core takes from its start until its lock says "ready", as a ratio to the
// time it takes to start and reap /bin/true in the same run.

#include "testing/core-contract/harness.h"

#include <benchmark/benchmark.h>

#include <csignal>

namespace {

using namespace qc::core_contract;
using Clock = std::chrono::steady_clock;

// Each iteration first times a trivial child, then starts a core on an empty data folder and polls
// its lock file until it reads as ready. Only the core's time is reported as the iteration's time;
// both are summed, and the counters after the loop give their means and ratio.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool lock_ready(std::filesystem::path const& lock) {
  // Passing false makes a parse failure return a discarded value instead of throwing, so a
  // half-written lock just reads as not ready. The object test must come before value(), which
  // throws on other types.
  auto j = json::parse(read_text(lock), nullptr, false);
  return !j.is_discarded() && j.is_object() && j.value("state", "") == "ready";
}

void BM_CoreLaunchToReady(benchmark::State& state) {
  double launch_total = 0;
  double baseline_total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    TempDir tmp;
    auto const t_base = Clock::now();
    {
      Child baseline({"/bin/true"}, {}, tmp.path() / "true.log");
      baseline.wait(std::chrono::seconds(30));
    }
    double const base_ms = ms_since(t_base);

    auto const data = tmp.path() / "data";
    auto const t0 = Clock::now();
    Child core({core_binary().string(), "daemon", "--data-folder", data.string(), "--control-port", "0",
                "--resources-dir", tmp.path().string(), "--telemetry", "off"},
               {}, tmp.path() / "core-start.log");
    auto const lock = data / "quorix-core" / "instance.lock";
    while (!lock_ready(lock) && ms_since(t0) < 20000) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double const ready_ms = ms_since(t0);
    // Manual time is in seconds, so 50 ms goes in as 0.05. Stopping the core comes after the
    // reading and isn't counted.
    state.SetIterationTime(ready_ms / 1000.0);
    core.signal(SIGTERM);
    core.wait(std::chrono::seconds(30));
    launch_total += ready_ms;
    baseline_total += base_ms;
    ++n;
  }
  if (n > 0) {
    state.counters["launch_to_ready_ms"] = launch_total / static_cast<double>(n);
    state.counters["spawn_baseline_ms"] = baseline_total / static_cast<double>(n);
    // A ratio of sums, not a mean of ratios: 1000 ms over 20 ms gives 50.
    state.counters["ratio"] = baseline_total > 0 ? launch_total / baseline_total : 0;
  }
}
BENCHMARK(BM_CoreLaunchToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
