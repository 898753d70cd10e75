// The sandbox helper's start of `true` against the same bubblewrap line started directly and
// against a bare /bin/sh -c true (goal: helper/bwrap at most 1.25).

#include "core/agent/tools/process_runner.h"
#include "core/chat_exec/mxc.h"
#include "tools/wxc-exec/sandbox.h"
#include "utils/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tools = qc::agent::tools;
namespace ce = qc::chat_exec;

// Three benchmarks time one trivial command through three routes: the sandbox helper, bubblewrap
// started directly, and a bare shell. Setup builds one launch description and its encoded form,
// which the first two routes both start from, so they differ in the route and not in the sandbox
// settings. Each benchmark passes its process launch to run, which fails on a nonzero exit, and
// StartReporter keeps the times from which main prints the ratios once the runs are over.
struct Setup {
  qc::utils::TempDir dir{"qc-bench-chat-exec"};
  fs::path work = dir.path() / "work";
  ce::MxcLaunch launch;
  std::string encoded;
  Setup() {
    // The folder must exist before any launch, since it serves as both the work folder and the
    // current directory; dir is declared before work because work's initializer reads its path.
    fs::create_directories(work);
    launch.container_id = "quorix-bench";
    launch.command_line = "true";
    launch.work_folder = work;
    launch.cwd = work;
    launch.env = ce::sandbox_base_environment(work, {}, qc::platform::process_environment());
    launch.readonly_candidates = ce::sandbox_system_folders();
    launch.timeout_ms = 60000;
    launch.network = false;
    encoded = ce::encode_mxc_config(ce::build_mxc_config(launch)).value();
  }
};

void run(benchmark::State& state, tools::ProcessLaunch const& launch) {
  for (auto _ : state) {
    auto outcome = tools::run_process(launch, std::chrono::seconds(60), {});
    // A nonzero exit counts as a failure too, so a sandbox that fails quickly can't pass for a
    // fast start. The error text is the child's stdout if it ran, else the launch error.
    if (!outcome || outcome->exit_code != 0) {
      state.SkipWithError(outcome ? outcome->stdout_text.c_str() : outcome.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
}

void start_helper(benchmark::State& state) {
  // Built outside the timed loop, so making the folder and encoding the configuration cost the
  // result nothing.
  Setup s;
  run(state, ce::mxc_process_launch(QC_WXC_EXEC, s.encoded, qc::platform::process_environment()));
}

void start_bwrap(benchmark::State& state) {
  Setup s;
  // Decoding the string the helper is given yields bwrap arguments for the same configuration.
  auto config = qc::wxc::read_config(s.encoded);
  if (!config) {
    state.SkipWithError(config.error().message.c_str());
    return;
  }
  tools::ProcessLaunch launch{"/usr/bin/bwrap", qc::wxc::bwrap_arguments(*config)};
  launch.clear_env = true;
  run(state, launch);
}

void start_bare(benchmark::State& state) {
  Setup s;
  tools::ProcessLaunch launch{"/bin/sh", {"-c", "true"}};
  launch.cwd = s.work;
  run(state, launch);
}

// Keeps each benchmark's real time (the median with repetitions) by its plain name: these runs
// wait on other processes, so their names carry the real-time suffix.
class StartReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto const& run : runs) {
      if (run.error_occurred) continue;
      std::string const& name = run.run_name.function_name;
      // Aggregate runs exist only with repetitions; mean and deviation rows are passed over.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        m_median[name] = run.GetAdjustedRealTime();
      if (run.run_type != Run::RT_Aggregate) m_single[name] = run.GetAdjustedRealTime();
    }
  }
  void print_ratio(std::string const& ours, std::string const& base) const {
    double const o = time_of(ours);
    double const b = time_of(base);
    if (o > 0 && b > 0) std::printf("ratio %s/%s: %.3f\n", ours.c_str(), base.c_str(), o / b);
  }

 private:
  double time_of(std::string const& name) const {
    // The median wins over a single run; 0 means the benchmark left no time, and print_ratio then
    // prints nothing. With 6 ms against 5 ms it prints 1.200.
    if (auto it = m_median.find(name); it != m_median.end()) return it->second;
    if (auto it = m_single.find(name); it != m_single.end()) return it->second;
    return 0;
  }
  std::map<std::string, double> m_median;
  std::map<std::string, double> m_single;
};

}  // namespace

BENCHMARK(start_helper)->Name("start/helper")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(start_bwrap)->Name("start/bwrap")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(start_bare)->Name("start/bare")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StartReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("start/helper", "start/bwrap");
  reporter.print_ratio("start/helper", "start/bare");
  benchmark::Shutdown();
  return 0;
}
