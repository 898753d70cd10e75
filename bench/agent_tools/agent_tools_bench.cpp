// os.shell.run of /bin/true end to end against a bare posix_spawn + waitpid of it, and
// run_process capturing 1 GiB against a plain pipe read loop of the same program. After the runs
// the program prints the ratios ours / base (goals: true at most 1.2, capture at most 1.11).

#include "bench/common/ratio_reporter.h"

#include "core/agent/policy/gate.h"
#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/process_runner.h"
#include "utils/temp_dir.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// environment of the benchmark.
extern char** environ;

namespace {

namespace tools = qc::agent::tools;

// Approves whatever is asked at once, so a dispatch never waits for a person and the timing holds
// the tool's own cost.
class AllowAll final : public qc::agent::policy::AgentDecisionGate {
 public:
  qc::agent::policy::GateDecision request_approval(qc::agent::policy::ApprovalRequest const&,
                                                   std::stop_token) override {
    return true;
  }
};

// Folder, gate, context, dispatcher and parsed call are made once before the loop, so the timed
// part is the dispatch and the check of its outcome.
void true_ours(benchmark::State& state) {
  qc::utils::TempDir dir("qc-bench-tools");
  AllowAll gate;
  tools::ToolContext context;
  // The context keeps a plain pointer, so the gate has to outlive it; declaring the gate first
  // ensures that.
  context.gate = &gate;
  context.working_folder = dir.path();
  // The temporary folder is both the working folder and the one connected root, so the command
  // runs inside a connected place.
  context.connected_roots =
      std::make_shared<tools::ConnectedRoots>(std::vector<tools::ConnectedRoot>{{dir.path(), true}});
  auto dispatcher = tools::make_agent_tool_dispatcher();
  tools::ToolCallPayload const call{"os.shell.run", tools::Json::parse(R"({"cmd":"/bin/true"})")};
  for (auto _ : state) {
    tools::ToolOutcome outcome = dispatcher->dispatch_agent_tool(call, context);
    if (outcome.status != tools::ToolOutcomeStatus::Ok) state.SkipWithError(outcome.summary.c_str());
    benchmark::DoNotOptimize(outcome);
  }
}

void true_base(benchmark::State& state) {
  // The array must end in a null pointer. The cast below is needed because posix_spawn takes
  // pointers to non-const char, though it does not change the strings.
  char const* argv[] = {"/bin/true", nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      state.SkipWithError("posix_spawn failed");
    // Waiting makes the measurement cover the child's whole life, as the dispatched call does, and
    // reaps it so that no zombies pile up over the iterations.
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

// head reads the suffix G as 1024 * 1024 * 1024, so "1G" is 1,073,741,824 bytes, the same as 1LL
// << 30 below. The two must change together.
tools::ProcessLaunch const kGibibyte{"head", {"-c", "1G", "/dev/zero"}, std::nullopt, {}, {}, false};
constexpr std::int64_t kGibibyteBytes = 1LL << 30;

void capture_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto outcome = tools::run_process(kGibibyte, std::chrono::minutes(5), {});
    // Two failures are told apart here: no outcome at all, and a program that ran but returned a
    // nonzero code.
    if (!outcome || outcome->exit_code != 0) state.SkipWithError("head failed");
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(state.iterations() * kGibibyteBytes);
}

void capture_base(benchmark::State& state) {
  for (auto _ : state) {
    qc::utils::SpawnOptions options;
    // The same program and arguments as kGibibyte, so that the two sides differ in how the output
    // is read and not in what produces it.
    options.argv = {"head", "-c", "1G", "/dev/zero"};
    options.stdout_mode = qc::utils::Stdio::Pipe;
    auto child = qc::utils::spawn_process(options);
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    // At 8 KiB a read, the gibibyte takes at least 131,072 reads. The bytes are overwritten by the
    // next read, so the baseline keeps nothing but the total.
    std::array<char, 8192> buffer;
    std::int64_t total = 0;
    while (true) {
      ssize_t const got = ::read(child->stdout_pipe().get(), buffer.data(), buffer.size());
      // Zero is the end of the pipe and a negative value an error. Both end the loop, and the
      // total checked below tells a complete stream from a broken one.
      if (got <= 0) break;
      total += got;
    }
    (void)child->wait();
    if (total != kGibibyteBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * kGibibyteBytes);
}

}  // namespace

// Group and side are joined by the slash; print_ratios in main looks for these same words.
BENCHMARK(true_ours)->Name("true/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(true_base)->Name("true/base")->Unit(benchmark::kMicrosecond);
BENCHMARK(capture_ours)->Name("capture/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(capture_base)->Name("capture/base")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"true", "capture"}, "ours", "base");
  benchmark::Shutdown();
  return 0;
}
