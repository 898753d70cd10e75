// Export and import of a 256-file, 10 MiB skill against zip and unzip on the same tree.

#include "bench/common/ratio_reporter.h"
#include "core/agent/skills/commands/editing.h"
#include "core/agent/skills/commands/transfer.h"
#include "utils/process.h"
#include "utils/random.h"
#include "utils/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace skills = qc::agent::skills;

// Counts SKILL.md too, so the loop below writes 255 files.
constexpr std::size_t kFiles = 256;
constexpr std::uint64_t kTotal = 10ull * 1024 * 1024;

// Writes the skill's tree once and exports it once. The export benchmarks read the tree, and both
// import benchmarks read that one archive.
struct Fixture {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // order.
  qc::utils::TempDir tmp{"qc-skills-bench"};
  fs::path data = tmp.path() / "data";
  fs::path skill = data / "agent-skills" / "bench-skill";
  fs::path archive = tmp.path() / "bench-skill.skill";
  fs::path import_data = tmp.path() / "import";
  fs::path zip_out = tmp.path() / "zip-out.zip";
  fs::path unzip_out = tmp.path() / "unzip-out";

  Fixture() {
    std::string const manifest = "---\nname: bench-skill\ndescription: A benchmark skill\n---\nInstructions.\n";
    write(skill / "SKILL.md", manifest);
    // Text: a rotating vocabulary; binary: random bytes, which do not compress.
    std::string const words[] = {"skill ", "agent ", "folder ", "archive ", "deflate ", "limit ", "entry\n"};
    // Splits what the manifest leaves over the other files: (10485760 - 71) / 255 is 41120 bytes
    // each. The rounding leaves the tree 89 bytes short of kTotal.
    std::uint64_t const each = (kTotal - manifest.size()) / (kFiles - 1);
    for (std::size_t i = 1; i < kFiles; ++i) {
      std::string body;
      // Even numbers are binary and odd ones text, so about half of the data compresses well.
      if (i % 2 == 0) {
        body = qc::utils::random_bytes(each);
      } else {
        // Starting at word i makes neighbouring files begin differently: file 1 starts with "agent
        // ", file 3 with "archive ". The last word may overshoot, and resize cuts it to the exact
        // size.
        for (std::size_t w = i; body.size() < each; ++w) body += words[w % 7];
        body.resize(each);
      }
      // Spreads the files over three folders, one of them nested: file 6 goes to scripts, 7 to
      // data and 8 to docs/notes.
      char const* folder = i % 3 == 0 ? "scripts" : (i % 3 == 1 ? "data" : "docs/notes");
      write(skill / folder / ("file-" + std::to_string(i) + (i % 2 == 0 ? ".bin" : ".txt")), body);
    }
    // A failure is only printed here; the import benchmarks then report their own errors.
    if (!skills::agent_export_skill(data, "bench-skill", archive, std::chrono::system_clock::now()))
      std::fprintf(stderr, "the first export failed\n");
  }

  // Creates the parent folders first, since std::ofstream does not. The stream is a temporary, so
  // the file is closed when the statement ends.
  static void write(fs::path const& p, std::string const& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs a tool to its end in the given folder and reports whether it started and exited
// successfully. Starting the process is part of the time measured for zip and unzip.
bool run_in(fs::path const& cwd, std::vector<std::string> argv) {
  qc::utils::SpawnOptions options;
  options.argv = std::move(argv);
  options.cwd = cwd;
  auto r = qc::utils::run_capture_with(std::move(options));
  return r && r->status.success();
}

void BM_ExportOurs(benchmark::State& state) {
  Fixture& f = fixture();
  fs::path const target = f.tmp.path() / "ours.skill";
  for (auto _ : state)
    if (!skills::agent_export_skill(f.data, "bench-skill", target, std::chrono::system_clock::now()))
      state.SkipWithError("export failed");
  // Counts the unpacked size and not the archive's, in all four benchmarks, so their throughputs
  // can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_ExportZip(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // zip updates an archive that already exists, which is different work from creating one. The
    // removal itself is not timed.
    fs::remove(f.zip_out);
    state.ResumeTiming();
    // Run inside the skill's folder with ".", so the entries get paths relative to it.
    if (!run_in(f.skill, {"zip", "-r", "-q", "-6", f.zip_out.string(), "."})) state.SkipWithError("zip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_ImportOurs(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Removes the previous iteration's import, so that each one starts without an existing copy of
    // the skill.
    fs::remove_all(f.import_data);
    state.ResumeTiming();
    if (!skills::agent_import_skill(f.import_data, f.archive)) state.SkipWithError("import failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_ImportUnzip(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // unzip asks before it overwrites files, so the target must be gone before each run.
    fs::remove_all(f.unzip_out);
    state.ResumeTiming();
    if (!run_in(f.tmp.path(), {"unzip", "-q", f.archive.string(), "-d", f.unzip_out.string()}))
      state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// The part before the slash is the group and the part after it the side. main passes the same
// words to print_ratios, so rename them in both places.
BENCHMARK(BM_ExportOurs)->Name("export/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportZip)->Name("export/debian")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportOurs)->Name("import/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportUnzip)->Name("import/debian")->Unit(benchmark::kMillisecond);

}  // namespace

// Builds the fixture before the benchmarks run, so that writing the tree and the first export
// don't fall into the first benchmark's time.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)fixture();
  std::printf("skill: %zu files, %llu bytes\n", kFiles, static_cast<unsigned long long>(kTotal));
  // The ratios are printed from this object after the run, so the benchmarks have to report
  // through it.
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"export", "import"}, "ours", "debian");
  benchmark::Shutdown();
  return 0;
}
