// agent_workspace_list of a 10,000-entry folder through the host's dispatcher against GNU
// `ls -la --time-style=+%s` of the same folder; prints the ratio ours / ls (goal: at most 1.0).

#include "bench/common/ratio_reporter.h"

#include "testing/harness/temp_host.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// POSIX has the program declare this itself; list_ls hands it to the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Counts the broken link too. list_ours compares the listing's size with it, so the fixture must
// create exactly this many entries.
constexpr int kEntries = 10'000;

// One host and one folder for the whole program: 9,000 files of a few bytes, 999 folders and a
// broken link, with mixed-case names.
struct Fixture {
  qc::harness::TempHost host;
  fs::path folder;
  Fixture() {
    // Without a host there is nothing to measure, so the program ends here instead of reporting
    // times for failed calls.
    if (std::string const failed = host.start("qc-bench-workspace"); !failed.empty()) {
      std::fprintf(stderr, "host: %s\n", failed.c_str());
      std::exit(1);
    }
    folder = host.tmp / "listing";
    fs::create_directories(folder);
    // i runs from 0 to 9,998: the multiples of ten make 1,000 folders and the rest 8,999 files.
    // The link after the loop brings the total to 10,000.
    for (int i = 0; i < kEntries - 1; ++i) {
      // Every third name has a capital: Entry-0, entry-1, entry-2, Entry-3.
      std::string const name = (i % 3 == 0 ? "Entry-" : "entry-") + std::to_string(i);
      if (i % 10 == 0)
        fs::create_directory(folder / name);
      else
        std::ofstream(folder / (name + ".txt")) << name;
    }
    // The target is never created, so following the link fails, yet the entry must still appear in
    // the listing.
    fs::create_symlink(folder / "nowhere", folder / "broken-link");
  }
  ~Fixture() { host.stop(); }
};

// Made on first use. Both benchmarks fetch it before their loops, so neither the host's start nor
// the creation of the files is timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void list_ours(benchmark::State& state) {
  Fixture& f = fixture();
  qc::shell::Json const args = {{"request", {{"rootPath", f.folder.string()}}}};
  for (auto _ : state) {
    qc::shell::Answer const answer = f.host.call("agent_workspace_list", args);
    // A short listing would look fast, so a wrong count fails the run just as an error does.
    if (answer.is_error() || answer.json().size() != kEntries) state.SkipWithError("the listing failed");
    benchmark::DoNotOptimize(answer);
  }
}

void list_ls(benchmark::State& state) {
  Fixture& f = fixture();
  // A named copy, because argv keeps a pointer into it for the whole loop.
  std::string const folder = f.folder.string();
  char const* argv[] = {"ls", "-la", "--time-style=+%s", folder.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens /dev/null as the child's descriptor 1, so ls does its formatting but no terminal or pipe
  // slows it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "ls", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      state.SkipWithError("ls did not start");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has meaning only after a normal exit, so that is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ls failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

// The words around the slash must match those given to print_ratios.
BENCHMARK(list_ours)->Name("list/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(list_ls)->Name("list/ls")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"list"}, "ours", "ls");
  benchmark::Shutdown();
  return 0;
}
