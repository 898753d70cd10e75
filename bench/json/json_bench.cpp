// The strict JSON reader against nlohmann's own parser on the same ~10 MB document, for both
// DOM kinds. After the runs the program prints the ratio strict / nlohmann of each pair
// (the goal is at most 1.5).

#include "utils/json_strict.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// A document shaped like the program's own records: many objects with short keys, texts
// (some with escapes and non-ASCII), integers, floats, booleans, nulls and small arrays.
std::string const& document() {
  static std::string const doc = [] {
    std::string out = "{\"version\":1,\"threads\":[";
    std::size_t i = 0;
    while (out.size() < 10 * 1024 * 1024) {
      if (i > 0) out += ',';
      out +=
          fmt::format(R"({{"id":"thread-{:08x}","title":"Chat number {} \u00e9\u20ac \"quoted\"","created_at_ms":{},)"
                      R"("updated_at_ms":{},"score":{:.6f},"pinned":{},"parent":null,"tags":["a","b{}","caf\u00e9"],)"
                      R"("metadata":{{"model_id":"llama-3.2-{}b","temperature":0.7,"top_k":40,"ctx":[{},{},{}]}},)"
                      R"("messages":[{{"role":"user","content":"Hello, how are you today? Line\nbreak {}"}},)"
                      R"({{"role":"assistant","content":"Fine, thanks. ÄÖÜ 日本語 {}"}}]}})",
                      i, i, 1700000000000ULL + i, 1700000500000ULL + i * 7, static_cast<double>(i) / 3.0,
                      i % 2 == 0 ? "true" : "false", i % 10, i % 9, i, i * 2, i * 3, i, i);
      ++i;
    }
    out += "]}";
    return out;
  }();
  return doc;
}

template <class Json>
void BM_Nlohmann(benchmark::State& state) {
  std::string const& doc = document();
  for (auto _ : state) {
    Json j = Json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
}

template <class Json>
void BM_Strict(benchmark::State& state) {
  std::string const& doc = document();
  for (auto _ : state) {
    auto j = qc::utils::parse_json_strict<Json>(doc);
    if (!j) {
      state.SkipWithError(j.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
}

BENCHMARK_TEMPLATE(BM_Nlohmann, nlohmann::json)->Name("sorted/nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Strict, nlohmann::json)->Name("sorted/strict")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Nlohmann, nlohmann::ordered_json)->Name("ordered/nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Strict, nlohmann::ordered_json)->Name("ordered/strict")->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each run's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median is used, else the single run.
    for (auto const& run : runs) {
      if (run.error_occurred) continue;
      std::string const name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") m_medians[name] = run.GetAdjustedRealTime();
      } else {
        m_times[name] = run.GetAdjustedRealTime();
      }
    }
  }
  void print_ratios() const {
    for (char const* kind : {"sorted", "ordered"}) {
      auto const base = time_of(std::string(kind) + "/nlohmann");
      auto const strict = time_of(std::string(kind) + "/strict");
      if (base <= 0 || strict <= 0) continue;
      std::printf("ratio %s strict/nlohmann: %.3f\n", kind, strict / base);
    }
  }

 private:
  double time_of(std::string const& name) const {
    if (auto it = m_medians.find(name); it != m_medians.end()) return it->second;
    if (auto it = m_times.find(name); it != m_times.end()) return it->second;
    return 0;
  }
  std::map<std::string, double> m_times;
  std::map<std::string, double> m_medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %zu bytes\n", document().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
