// os.fs.grep (a rare literal, a character-class regex) and os.fs.glob ("**/*.rs") on the
// project's tree and on a generated one (50,000 files under 64 KiB, nested .gitignore files,
// a git work tree), against ripgrep and fd on the same file set, single-threaded ("single")
// and with their default threads ("multi"); then os.fs.patch testing a 1,000-file,
// 10,000-hunk patch against patch --dry-run, and the same patch applied (with its fsyncs) and
// reverted. After the runs the program prints the ratios ours / base.
//
//   agent_file_tools_bench [--project <folder>] [benchmark flags]

#include "bench/common/ratio_reporter.h"

#include "core/agent/tools/fs/fs_tools.h"
#include "utils/ignore_walk.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace tools = qc::agent::tools;

// Builds a tree and a patch in a temporary folder, prints how our walk and ripgrep differ on both
// corpora, and then times our tools against the command-line programs. Our tools run inside this
// process, while the programs are started anew in each iteration, so their times include process
// start. The corpus roots and patch texts are globals that main fills before anything is
// registered, and the benchmark bodies read them when they run. Benchmarks are named
// kind_corpus/who, and main asks the reporter for ratios by those same strings, so both places
// must agree.
fs::path g_project;
fs::path g_generated;
fs::path g_patch_folder;
std::string g_patch;
std::string g_reverse;

// Makes the parent folders first, and writes in binary mode so that the bytes stay as given. The
// stream closes before the function returns.
void write_file(fs::path const& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// 50,000 files of text lines in 500 folders two levels deep; every top folder ignores "*.log"
// and "cache/" in a .gitignore of its own, and a few lines hold the searched texts.
void generate_tree(fs::path const& root) {
  // A fixed seed makes the same tree in each run. The generator's sequence is set by the C++
  // standard, and the code takes remainders instead of a distribution, whose results may differ
  // between libraries.
  std::mt19937 random(7);
  std::vector<std::string> words{"alpha", "beta",  "gamma",  "delta",  "render", "buffer", "socket", "stream",
                                 "value", "index", "return", "struct", "match",  "token",  "parse",  "write"};
  char const* extensions[] = {".rs", ".txt", ".md", ".c", ".log"};
  (void)qc::utils::run_capture({"git", "init", "-q", root.string()});
  // ripgrep by default heeds .gitignore files only inside a git repository, hence the git init
  // above. The leading slash ties the rule to the root; no folder of that name is made, so the
  // rule adds matching work but hides nothing.
  write_file(root / ".gitignore", "/top-ignored/\n");
  int file = 0;
  for (int a = 0; a < 50; ++a) {
    fs::path const top = root / fmt::format("pkg{:02}", a);
    write_file(top / ".gitignore", "*.log\ncache/\n");
    for (int b = 0; b < 10; ++b) {
      // The tenth folder of each package is named cache, so the package's own rule hides it whole:
      // 50 folders of 100 files, 5,000 files in all.
      fs::path const folder = top / (b == 9 ? std::string("cache") : fmt::format("mod{}", b));
      for (int c = 0; c < 100; ++c, ++file) {
        std::string text;
        // The target lies between 200 and 7,999 bytes. The loop adds whole lines of at most 56
        // bytes (eight words of up to six letters, each with a separator), so the text passes its
        // target by less than one line.
        std::size_t const target = 200 + random() % 7800;
        while (text.size() < target) {
          for (int w = 0; w < 8; ++w) text += words[random() % words.size()] + (w == 7 ? "\n" : " ");
        }
        if (file % 5000 == 17) text += "the zebrafinch literal\n";
        // This hits 17 files, from 11 to 48,011. In each of them c is 11, which gives the
        // extension .md, and the folder is mod0, so no ignore rule hides these matches.
        if (file % 3000 == 11) text += "ticket QX-48213 filed\n";
        // file and c have the same remainder by 5, so the index is 2c modulo 5: c = 3 gives 1,
        // which is .txt. Each folder thus gets 20 files of each extension.
        write_file(folder / fmt::format("f{}{}", c, extensions[(file + c) % 5]), text);
      }
    }
  }
}

// 1,000 files of 100 numbered lines and a patch that changes every tenth line of each.
void generate_patch(fs::path const& folder) {
  for (int f = 0; f < 1000; ++f) {
    std::string text;
    for (int l = 1; l <= 100; ++l) text += fmt::format("file {} line {}\n", f, l);
    write_file(folder / fmt::format("d{}/f{}.txt", f / 100, f), text);
    std::string forward = fmt::format("--- d{0}/f{1}.txt\n+++ d{0}/f{1}.txt\n", f / 100, f);
    // Both patches share the file header. The paths carry no a/ or b/ prefix, which is why
    // patch_base passes -p0.
    std::string reverse = forward;
    for (int h = 0; h < 10; ++h) {
      // The changed lines are 5, 15 and so on to 95, so there is a context line on both sides even
      // in the first and last hunk.
      int const line = h * 10 + 5;
      auto const ctx = [&](int l) { return fmt::format(" file {} line {}\n", f, l); };
      std::string const header =
          fmt::format("@@ -{} +{} @@\n", fmt::format("{},3", line - 1), fmt::format("{},3", line - 1));
      forward += header + ctx(line - 1) + fmt::format("-file {} line {}\n+FILE {} LINE {}\n", f, line, f, line) +
                 ctx(line + 1);
      // The reverse hunk swaps the two texts, so it fits only a folder that the forward patch has
      // already changed.
      reverse += header + ctx(line - 1) + fmt::format("-FILE {} LINE {}\n+file {} line {}\n", f, line, f, line) +
                 ctx(line + 1);
    }
    // The texts are appended to the globals, so a second call would list each file twice.
    g_patch += forward;
    g_reverse += reverse;
  }
  // The patch lies beside the folder, not among the files it changes. The path goes through "..",
  // which resolves because the loop above has already created the folder.
  write_file(folder / "../forward.patch", g_patch);
}

tools::ToolOutcome run_tool(char const* name, tools::Json args, fs::path const& root) {
  tools::ToolContext context;
  context.working_folder = root;
  return tools::run_fs_tool({name, std::move(args)}, context);
}

// A program's whole output through a pipe, as a caller of it would read it.
void run_program(benchmark::State& state, std::vector<std::string> argv) {
  auto run = qc::utils::run_capture(std::move(argv));
  // Exit code 1 is accepted because ripgrep uses it for "no match". A missing code or a higher one
  // counts as a failure.
  if (!run || !run->status.code || *run->status.code > 1) state.SkipWithError("the program failed");
  benchmark::DoNotOptimize(run);
}

// The root comes as a pointer and is read when the benchmark runs. Each iteration passes a copy of
// args, since run_tool moves its arguments into the call.
void ours(benchmark::State& state, char const* tool, tools::Json args, fs::path const* root) {
  for (auto _ : state) {
    auto outcome = run_tool(tool, args, *root);
    if (outcome.status != tools::ToolOutcomeStatus::Ok) state.SkipWithError(outcome.summary.c_str());
    benchmark::DoNotOptimize(outcome);
  }
}

void program(benchmark::State& state, std::vector<std::string> argv) {
  for (auto _ : state) run_program(state, argv);
}

constexpr char kLiteral[] = "zebrafinch";
// Two capitals, a hyphen and five digits: this matches the QX-48213 that generate_tree plants.
constexpr char kClass[] = "[A-Z]{2}-[0-9]{5}";

void register_corpus(std::string const& name, fs::path const* root) {
  // Joins the parts of a name: "grep_literal", "project" and "ours" give
  // "grep_literal_project/ours".
  auto add = [&](std::string const& kind, std::string const& who, auto fn) {
    benchmark::RegisterBenchmark((kind + "_" + name + "/" + who).c_str(), fn)->Unit(benchmark::kMillisecond);
  };
  for (auto const& [kind, pattern] : {std::pair{"grep_literal", kLiteral}, std::pair{"grep_class", kClass}}) {
    // The callbacks run after this function has returned, so they hold their own copy of the
    // pattern and of the root pointer.
    std::string const p = pattern;
    add(kind, "ours", [p, root](benchmark::State& s) { ours(s, "os.fs.grep", {{"pattern", p}}, root); });
    // -j1 sets one thread, --no-config keeps the user's ripgrep settings out of the timing, and --
    // stops a pattern with a leading dash from being read as an option.
    add(kind, "single", [p, root](benchmark::State& s) {
      program(s, {"rg", "-j1", "--no-config", "-n", "--", p, root->string()});
    });
    add(kind, "multi", [p, root](benchmark::State& s) {
      program(s, {"rg", "--no-config", "-n", "--", p, root->string()});
    });
  }
  add("glob", "ours", [root](benchmark::State& s) { ours(s, "os.fs.glob", {{"pattern", "**/*.rs"}}, root); });
  add("glob", "single", [root](benchmark::State& s) {
    program(s, {"fdfind", "-u", "-j1", "-g", "*.rs", ".", root->string()});
  });
  add("glob", "multi", [root](benchmark::State& s) {
    program(s, {"fdfind", "-u", "-g", "*.rs", ".", root->string()});
  });
}

void patch_ours(benchmark::State& state) {
  for (auto _ : state) {
    // The last argument is false, so nothing is written and each iteration meets the same files.
    auto result = tools::apply_unified_patch(g_patch, g_patch_folder, false);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}

void patch_base(benchmark::State& state) {
  std::string const file = (g_patch_folder / "../forward.patch").string();
  for (auto _ : state)
    run_program(state, {"patch", "--dry-run", "-s", "-p0", "-d", g_patch_folder.string(), "-i", file});
}

// One iteration applies the patch and reverts it: two commits of 1,000 synced replaces.
void patch_apply(benchmark::State& state) {
  for (auto _ : state) {
    auto forward = tools::apply_unified_patch(g_patch, g_patch_folder, true);
    // The revert puts back the lower-case lines that the next iteration's forward patch expects,
    // so both calls must succeed.
    auto reverse = tools::apply_unified_patch(g_reverse, g_patch_folder, true);
    if (!forward || !reverse) state.SkipWithError("apply failed");
  }
}

// The files our walk keeps against those ripgrep searches, so that the two do the same work.
void compare_file_sets(fs::path const& root) {
  std::vector<std::string> ours;
  qc::utils::walk_ignoring(root.string(), {}, [&](qc::utils::WalkEntry const& e) {
    if (e.kind == qc::utils::WalkEntryKind::File) ours.push_back(e.path);
    return true;
  });
  auto rg = qc::utils::run_capture({"rg", "--no-config", "--files", root.string()});
  std::vector<std::string> theirs;
  // If ripgrep can't be run, its list stays empty and each walked file is reported as only ours.
  if (rg) {
    std::string_view rest = rg->stdout_bytes;
    while (!rest.empty()) {
      auto const end = rest.find('\n');
      theirs.emplace_back(rest.substr(0, end));
      // A last line without a line break is kept: find then gives npos, substr takes what is left,
      // and the whole rest is dropped, which ends the loop.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  // set_difference needs both lists sorted by the same order.
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::vector<std::string> only_ours, only_theirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(only_ours));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(only_theirs));
  std::fprintf(stderr, "%s: %zu files walked, %zu listed by rg, %zu only ours, %zu only rg's\n", root.c_str(),
               ours.size(), theirs.size(), only_ours.size(), only_theirs.size());
  // At most five names per side are printed; the full counts are in the line above.
  for (std::size_t i = 0; i < only_ours.size() && i < 5; ++i)
    std::fprintf(stderr, "  only ours: %s\n", only_ours[i].c_str());
  for (std::size_t i = 0; i < only_theirs.size() && i < 5; ++i)
    std::fprintf(stderr, "  only rg's: %s\n", only_theirs[i].c_str());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path project = fs::current_path();
  // The benchmark library expects the program name first, so it is kept while --project and its
  // value are taken out.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    // A --project at the very end, with no value, goes to the library's list and is rejected there
    // as unrecognized.
    if (std::string_view(argv[i]) == "--project" && i + 1 < argc)
      project = argv[++i];
    else
      rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  // Made only after the flags are accepted, so a mistyped flag doesn't cost the generation of
  // 50,000 files.
  qc::utils::TempDir dir("qc-bench-files");
  // canonical gives an absolute path without symbolic links, and throws if the folder doesn't
  // exist.
  g_project = fs::canonical(project);
  g_generated = dir.path() / "tree";
  g_patch_folder = dir.path() / "patched";
  std::fprintf(stderr, "generating the trees in %s\n", dir.path().c_str());
  generate_tree(g_generated);
  generate_patch(g_patch_folder);
  compare_file_sets(g_project);
  compare_file_sets(g_generated);
  register_corpus("project", &g_project);
  register_corpus("generated", &g_generated);
  benchmark::RegisterBenchmark("patch/ours", patch_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("patch/base", patch_base)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("patch_apply_and_revert/ours", patch_apply)->Unit(benchmark::kMillisecond);
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must equal those that register_corpus builds.
  std::initializer_list<char const*> const kinds{"grep_literal_project",   "grep_class_project",   "glob_project",
                                                 "grep_literal_generated", "grep_class_generated", "glob_generated"};
  reporter.print_ratios(kinds, "ours", "single");
  reporter.print_ratios(kinds, "ours", "multi");
  reporter.print_ratios({"patch"}, "ours", "base");
  benchmark::Shutdown();
  return 0;
}
