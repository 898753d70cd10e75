// Lines per second that the logger writes to its file, against plain buffered writes of the
// same lines to a std::FILE* in the same run. Standard output and the front-end event are
// off, so the figure is that of the file output and the path to it.

#include "utils/log.h"
#include "utils/log_format.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

constexpr std::string_view TARGET = "app_lib::core::downloads";
constexpr std::string_view MESSAGE = "downloaded chunk 42 of qwen3-0.6b-q4_k_m.gguf in 17 ms";

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qc-logger-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::filesystem::path const& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

std::string the_line() {
  std::string line;
  qc::log::format_log_line(line, std::chrono::system_clock::now(),
                           qc::log::Record{TARGET, qc::log::Level::Info, MESSAGE});
  line.push_back('\n');
  return line;
}

TempFolder* g_folder = nullptr;
std::FILE* g_plain = nullptr;

void BM_PlainBufferedWrites(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_folder = new TempFolder;
    g_plain = std::fopen((g_folder->path() / "plain.log").c_str(), "a");
  }
  std::string const line = the_line();
  std::size_t written = 0;
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), g_plain);
    // Start over at the logger's cap, so that both keep about as much on disk.
    if ((written += line.size()) >= qc::log::kMaxFileSize && state.thread_index() == 0) {
      written = 0;
      std::fflush(g_plain);
      if (::ftruncate(::fileno(g_plain), 0) != 0) state.SkipWithError("ftruncate failed");
    }
  }
  if (state.thread_index() == 0) {
    std::fclose(g_plain);
    delete g_folder;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_Logger(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_folder = new TempFolder;
    qc::log::reset_for_testing();
    qc::log::LoggerConfig config = qc::log::app_logger_config(g_folder->path());
    config.stdout_output = false;
    config.event_output = false;
    qc::log::install(std::move(config));
  }
  for (auto _ : state) QC_LOG_INFO(TARGET, "{}", MESSAGE);
  if (state.thread_index() == 0) {
    qc::log::flush();
    qc::log::reset_for_testing();
    delete g_folder;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainBufferedWrites)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Logger)->Threads(1)->Threads(4)->UseRealTime();

// Prints the ratio of each logger run to the plain run with the same thread count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto const& run : runs) {
      // With --benchmark_repetitions the median decides, else the single run.
      if (run.error_occurred) continue;
      bool const median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      std::string const name = run.run_name.str();
      if (median || !m_from_median.contains(name)) {
        m_rates[name] = it->second.value;
        m_from_median[name] = median;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto const& [name, rate] : m_rates) {
      if (!name.starts_with("BM_Logger")) continue;
      std::string const plain = "BM_PlainBufferedWrites" + name.substr(std::string_view("BM_Logger").size());
      auto base = m_rates.find(plain);
      if (base == m_rates.end() || rate <= 0) continue;
      std::printf("%s: %.0f lines/s, plain %.0f lines/s, plain/logger = %.2fx\n", name.c_str(), rate, base->second,
                  base->second / rate);
    }
  }

 private:
  std::map<std::string, double> m_rates;
  std::map<std::string, bool> m_from_median;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
