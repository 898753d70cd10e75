// The code index over a mixed tree (by default Python's standard library and the front end with
// its node_modules; QC_BENCH_CODE_ROOTS, ":"-separated, names others): a full build (all cores,
// and limited to 2), and an unchanged refresh, against universal-ctags over the same files and a raw
// single-thread parse loop (read and parse, no queries) over the same files. After the runs the
// program prints the ratios (goals: full/parse and full2/parse at most 1, unchanged/ctags at
// most 1).

#include "bench/common/ratio_reporter.h"

#include "code-index/src/index.h"
#include "code-index/src/parser.h"
#include "core/agent/tools/code/code_tools.h"
#include "utils/file.h"
#include "utils/ignore_walk.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
namespace tools = qc::agent::tools;
namespace ci = qc::code_index;

std::vector<fs::path> const& roots() {
  static std::vector<fs::path> const list = [] {
    std::string spec;
    if (char const* env = std::getenv("QC_BENCH_CODE_ROOTS"))
      spec = env;
    else
      spec = std::string("/usr/lib/python3.11:") + QC_SOURCE_ROOT + "/web-app";
    std::vector<fs::path> out;
    for (std::size_t start = 0; start <= spec.size();) {
      std::size_t const colon = std::min(spec.find(':', start), spec.size());
      if (colon > start) out.push_back(fs::canonical(spec.substr(start, colon - start)));
      start = colon + 1;
    }
    return out;
  }();
  return list;
}

struct Source {
  fs::path path;
  ci::Language language;
};

// The files a full build reads: those the walk keeps, with a language, at most 1 MiB.
std::vector<Source> const& sources() {
  static std::vector<Source> const list = [] {
    std::vector<Source> out;
    std::uint64_t bytes = 0;
    for (fs::path const& root : roots()) {
      qc::utils::walk_ignoring(root.string(), {}, [&](qc::utils::WalkEntry const& e) {
        if (e.kind != qc::utils::WalkEntryKind::File) return true;
        auto language = ci::language_for_extension(e.path);
        struct stat st {};
        if (!language || ::stat(e.path.c_str(), &st) != 0 || st.st_size > 1048576) return true;
        out.push_back({e.path, *language});
        bytes += static_cast<std::uint64_t>(st.st_size);
        return true;
      });
    }
    std::printf("tree: %zu root(s), %zu source files, %.1f MB\n", roots().size(), out.size(), bytes / 1e6);
    return out;
  }();
  return list;
}

void refresh_all(fs::path const& folder, benchmark::State& state) {
  std::size_t files = 0;
  for (fs::path const& root : roots()) files += tools::refresh_code_index(folder, root).files.size();
  if (files == 0) state.SkipWithError("nothing indexed");
  benchmark::DoNotOptimize(files);
}

void full(benchmark::State& state) {
  for (auto _ : state) {
    qc::utils::TempDir folder("qc-bench-index");
    refresh_all(folder.path(), state);
  }
}

void full_on_two_cores(benchmark::State& state) {
  cpu_set_t before;
  CPU_ZERO(&before);
  sched_getaffinity(0, sizeof before, &before);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  // The walk's threads inherit the calling thread's affinity.
  sched_setaffinity(0, sizeof two, &two);
  for (auto _ : state) {
    qc::utils::TempDir folder("qc-bench-index");
    refresh_all(folder.path(), state);
  }
  sched_setaffinity(0, sizeof before, &before);
}

void unchanged(benchmark::State& state) {
  qc::utils::TempDir folder("qc-bench-index");
  refresh_all(folder.path(), state);
  for (auto _ : state) refresh_all(folder.path(), state);
}

void ctags(benchmark::State& state) {
  // The same files as the index reads, listed for ctags (which knows no ignore files).
  qc::utils::TempDir folder("qc-bench-ctags");
  std::string list;
  for (Source const& s : sources()) list += s.path.string() + "\n";
  fs::path const list_file = folder.path() / "files";
  if (!qc::utils::write_in_place(list_file, list)) state.SkipWithError("cannot write the file list");
  std::vector<std::string> const argv = {"ctags", "-f", (folder.path() / "tags").string(), "-L", list_file.string()};
  for (auto _ : state) {
    auto ran = qc::utils::run_capture(argv);
    if (!ran || ran->status.code != 0) state.SkipWithError("ctags failed");
  }
}

void parse(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t nodes = 0;
    for (Source const& s : sources()) {
      auto text = qc::utils::read_file(s.path);
      if (!text) continue;
      auto tree = ci::parse_source(s.language, *text);
      if (tree) nodes += ts_node_child_count(ts_tree_root_node(tree->get()));
    }
    benchmark::DoNotOptimize(nodes);
  }
}

}  // namespace

BENCHMARK(full)->Name("index/full")->Unit(benchmark::kMillisecond);
BENCHMARK(full_on_two_cores)->Name("index/full2")->Unit(benchmark::kMillisecond);
BENCHMARK(unchanged)->Name("index/unchanged")->Unit(benchmark::kMillisecond);
BENCHMARK(ctags)->Name("index/ctags")->Unit(benchmark::kMillisecond);
BENCHMARK(parse)->Name("index/parse")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)sources();
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"index"}, "full", "parse");
  reporter.print_ratios({"index"}, "full2", "parse");
  reporter.print_ratios({"index"}, "unchanged", "ctags");
  benchmark::Shutdown();
  return 0;
}
