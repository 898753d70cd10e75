// 256 MiB of 64-byte text lines from `cat` through os.proc.spawn (our pseudo-terminal, reader thread and
// OutputBuffer) against a bare read loop on a pseudo-terminal running the same `cat`, and against
// a plain pipe from it. After the runs the program prints the ratios (goal: ours/pty at most 1.25).

#include "bench/common/ratio_reporter.h"

#include "core/agent/tools/proc/process_tools.h"
#include "core/agent/tools/proc/pty.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>

namespace {

namespace tools = qc::agent::tools;
// Sets both the file size and the throughput figures. It has to stay a multiple of the 65,536-byte
// block text_file writes, or the file overshoots it and the total check in cat_pipe fails.
constexpr std::int64_t kBytes = 256LL << 20;

// A file of exactly 256 MiB in lines of 63 characters and a line feed.
std::string const& text_file() {
  // Declared before path, whose initializer uses it. Being static, both are set up once and serve
  // every later call.
  static qc::utils::TempDir dir("qc-bench-terminal");
  static std::string const path = [] {
    std::string p = (dir.path() / "lines.txt").string();
    std::string line(63, 'x');
    line += '\n';
    std::string block;
    for (int i = 0; i < 1024; ++i) block += line;  // 64 KiB
    std::ofstream out(p, std::ios::binary);
    // 268,435,456 / 65,536 gives 4,096 writes. The stream closes when the lambda returns, so the
    // file is flushed before path can be used.
    for (std::int64_t written = 0; written < kBytes; written += static_cast<std::int64_t>(block.size()))
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  return path;
}

void cat_ours(benchmark::State& state) {
  qc::utils::TempDir dir("qc-bench-terminal-run");
  tools::ToolContext context;
  context.working_folder = dir.path();
  for (auto _ : state) {
    // A fresh table per iteration keeps processes of earlier iterations from piling up in this
    // context.
    context.processes = std::make_shared<tools::AgentProcessTable>();
    tools::ToolOutcome const out =
        tools::run_proc_spawn({"os.proc.spawn", {{"cmd", "cat"}, {"args", {text_file()}}}}, context);
    if (out.status != tools::ToolOutcomeStatus::Ok) {
      state.SkipWithError(out.summary.c_str());
      break;
    }
    // The spawn outcome carries the process id in its details, and the table turns that id into
    // the object to wait on.
    auto process = *context.processes->find("", (*out.details)["procId"].get<std::string>());
    if (!process->wait_for_exit(std::chrono::minutes(5))) state.SkipWithError("cat did not end");
    benchmark::DoNotOptimize(process->with_output([](tools::OutputBuffer& b) { return b.total_lines(); }));
  }
  // Counts the file's bytes, not those that crossed the terminal, which can differ when a terminal
  // expands line feeds.
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void cat_pty(benchmark::State& state) {
  for (auto _ : state) {
    auto pty = tools::open_pty(40, 120);
    // A failed open_pty passes its error on into child, so the single check below covers both
    // steps.
    auto child = pty ? tools::start_in_pty(*pty, "cat", {text_file()}, "/") : tl::make_unexpected(pty.error());
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    std::array<char, 8192> buffer;
    std::int64_t total = 0;
    for (;;) {
      // The terminal must be drained before the wait, since cat blocks once the terminal's buffer
      // is full.
      ssize_t const got = ::read(pty->master.get(), buffer.data(), buffer.size());
      // A signal can interrupt the read without ending the stream, so it is tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // EIO once cat has closed the terminal
      total += got;
    }
    (void)(*child)->wait();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void cat_pipe(benchmark::State& state) {
  for (auto _ : state) {
    qc::utils::SpawnOptions options;
    options.argv = {"cat", text_file()};
    options.stdout_mode = qc::utils::Stdio::Pipe;
    auto child = qc::utils::spawn_process(options);
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    std::array<char, 8192> buffer;
    std::int64_t total = 0;
    for (;;) {
      ssize_t const got = ::read(child->stdout_pipe().get(), buffer.data(), buffer.size());
      // Zero means that the write end of the pipe is closed.
      if (got <= 0) break;
      total += got;
    }
    (void)child->wait();
    // A pipe passes bytes unchanged, so the total must equal the file size exactly.
    if (total != kBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

}  // namespace

// The names join the group and variant that main hands to print_ratios, so both places must change
// together.
BENCHMARK(cat_ours)->Name("cat/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(cat_pty)->Name("cat/pty")->Unit(benchmark::kMillisecond);
BENCHMARK(cat_pipe)->Name("cat/pipe")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // True when unknown flags remain. Past this check the text file is built up front, which keeps
  // its creation out of the first timing.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)text_file();
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios need the results gathered by the run above.
  reporter.print_ratios({"cat"}, "ours", "pty");
  reporter.print_ratios({"cat"}, "ours", "pipe");
  reporter.print_ratios({"cat"}, "pty", "pipe");
  benchmark::Shutdown();
  return 0;
}
