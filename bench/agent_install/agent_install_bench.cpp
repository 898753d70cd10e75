// install_agent and the streamed installer run against the bare child-process work they are
// built on, measured in the same run (see README.md).

#include "../common/ratio_reporter.h"
#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_install.h"
#include "core/system/agents/agent_probe.h"
#include "platform/known_folders/environment.h"
#include "utils/process.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace agents = qc::agents;

// Times install_agent and run_installer against plain child processes, with small shell scripts
// standing in for npm, uv and a chatty installer, so the work around the process dominates. One
// shared Setup holds the scripts and a fake environment whose PATH lists them first. main creates
// it before the runs, which keeps its cost out of the timed loops. The part of a benchmark's name
// after the slash is what the ratios at the end ask for.
constexpr int kLines = 100000;

// settings points at env, and agent_env is built from settings, so the member order matters and a
// Setup must not be copied or moved. setup() therefore hands out a reference to a single static
// one.
struct Setup {
  fs::path tmp;
  qc::platform::FakeEnvironment env;
  qc::app::SettingsContext settings;
  std::unique_ptr<agents::AgentEnvironment> agent_env;

  Setup() {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/qc-bench-install-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    tmp = pattern;
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "npm-global");
    // The script prints a folder for "npm prefix" and nothing for other commands, and exits with 0
    // in both cases.
    script("npm",
           "#!/bin/sh\n"
           "case \"$1\" in prefix) echo \"" +
               (tmp / "npm-global").string() +
               "\" ;; esac\n"
               "exit 0\n");
    script("uv", "#!/bin/sh\nexit 0\n");
    // exec replaces the shell with seq, so one process writes the 100,000 lines, 588,895 bytes in
    // all.
    script("lines", "#!/bin/sh\nexec seq 1 " + std::to_string(kLines) + "\n");
    env.set("HOME", (tmp / "home").string())
        .set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin")
        .set("XDG_CONFIG_HOME", (tmp / "config").string());
    settings.environment = &env;
    agent_env = std::make_unique<agents::AgentEnvironment>(settings, tmp / "etc-environment");
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  void script(char const* name, std::string const& text) {
    // The unnamed stream is closed before chmod runs, so the script is complete when it becomes
    // executable.
    std::ofstream(tmp / "bin" / name) << text;
    ::chmod((tmp / "bin" / name).c_str(), 0755);
  }
  agents::InstallContext context() const {
    // The context borrows agent_env, so it must not outlive its Setup. Its event callback does
    // nothing, which keeps event handling out of the timing.
    agents::InstallContext c;
    c.env = agent_env.get();
    c.settings = agents::default_install_settings();
    c.events = [](std::string_view, std::string const&) {};
    return c;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_InstallOurs(benchmark::State& state) {
  auto const c = setup().context();
  for (auto _ : state)
    if (!agents::install_agent(c, "codex", std::nullopt)) state.SkipWithError("install failed");
}

void BM_InstallUv(benchmark::State& state) {
  auto const c = setup().context();
  for (auto _ : state)
    if (!agents::install_agent(c, "openhands", std::nullopt)) state.SkipWithError("install failed");
}

void BM_InstallBare(benchmark::State& state) {
  for (auto _ : state) {
    qc::utils::SpawnOptions options;
    options.argv = {(setup().tmp / "bin/npm").string(), "install", "-g", "@openai/codex"};
    // Nobody reads these pipes before wait. That can't block here, because the npm script prints
    // nothing for "install".
    options.stdout_mode = qc::utils::Stdio::Pipe;
    options.stderr_mode = qc::utils::Stdio::Pipe;
    auto child = qc::utils::spawn_process(options);
    if (!child || !child->wait()) state.SkipWithError("spawn failed");
  }
}

void BM_LinesOurs(benchmark::State& state) {
  for (auto _ : state) {
    // The options are moved into run_installer, so each iteration builds them anew.
    qc::utils::SpawnOptions options;
    options.argv = {(setup().tmp / "bin/lines").string()};
    std::size_t seen = 0;
    auto run = agents::run_installer(std::move(options), [&](std::string const&) { ++seen; }, {});
    // The callback must have run once per line; one lost or split line changes the count and fails
    // the benchmark.
    if (!run || seen != static_cast<std::size_t>(kLines)) state.SkipWithError("lines lost");
  }
}

void BM_LinesPipe(benchmark::State& state) {
  for (auto _ : state) {
    // The base reads the same output as one block, without splitting it into lines.
    auto run = qc::utils::run_capture({(setup().tmp / "bin/lines").string()});
    if (!run || run->stdout_bytes.empty()) state.SkipWithError("no output");
    benchmark::DoNotOptimize(run->stdout_bytes.data());
  }
}

BENCHMARK(BM_InstallOurs)->Name("install/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallUv)->Name("install/uv")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallBare)->Name("install/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesOurs)->Name("lines/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesPipe)->Name("lines/pipe")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"install"}, "ours", "bare");
  reporter.print_ratios({"install"}, "uv", "bare");
  reporter.print_ratios({"lines"}, "ours", "pipe");
  benchmark::Shutdown();
  return 0;
}
