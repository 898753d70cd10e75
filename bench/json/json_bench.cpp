// The strict JSON reader against nlohmann's own parser on the same ~10 MB document, for both
// DOM kinds. After the runs the program prints the ratio strict / nlohmann of each pair
// (the goal is at most 1.5).

#include "bench/common/ratio_reporter.h"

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %zu bytes\n", document().size());
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"sorted", "ordered"}, "strict", "nlohmann");
  benchmark::Shutdown();
  return 0;
}
