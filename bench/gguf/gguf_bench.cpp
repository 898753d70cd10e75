// GGUF metadata reading with a 150,000-token vocabulary (about 40 bytes a token, ~5.8 MiB of
// header): locally against a plain sequential read of the same bytes, and remotely over a
// loopback Range server (requests and bytes per read).

#include "plugins/llamacpp-upstream/gguf_utils.h"
#include "plugins/llamacpp-upstream/range_server.h"
#include "testing/gguf-writer/gguf_writer.h"
#include "utils/http_client.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

namespace {

namespace gw = qc::gguf_writer;
namespace fs = std::filesystem;

// Holds the same GGUF content twice: as a file for the two local benchmarks and in memory for the
// Range server. The temporary folder goes away with the object.
struct Fixture {
  fs::path dir;
  fs::path file;
  std::string bytes;
  std::uint64_t header_bytes = 0;
  Fixture() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string and not
    // the path's own text.
    std::string pattern = (fs::temp_directory_path() / "qc-gguf-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    std::vector<std::string> vocab;
    vocab.reserve(150'000);
    for (int i = 0; i < 150'000; ++i) {
      std::string t = "\xC4\xA0tok" + std::to_string(i);
      // Pads each token to 32 bytes; with the 8-byte length that GGUF puts before a string this
      // makes 40. The longest number has six digits, 11 bytes with its prefix, so nothing is cut
      // off and the tokens stay distinct.
      t.resize(32, 'a');
      vocab.push_back(std::move(t));
    }
    std::vector<gw::Value> types(150'000, gw::Value::i32(1));
    gw::GgufFile f;
    // The context length comes after the two large arrays, so a reader that wants it has to get
    // past the whole vocabulary.
    f.metadata = {{"general.architecture", gw::Value::str("llama")},
                  {"llama.block_count", gw::Value::u32(32)},
                  {"tokenizer.ggml.model", gw::Value::str("gpt2")},
                  {"tokenizer.ggml.tokens", gw::Value::strings(vocab)},
                  {"tokenizer.ggml.token_type", gw::Value::array(gw::ValueType::Int32, types)},
                  {"llama.context_length", gw::Value::u32(8192)}};
    f.tensor_count_override = 0;
    gw::Layout layout;
    bytes = gw::serialize(f, nullptr, &layout);
    // Taken before the padding is appended: the benchmarks count only the metadata as their work,
    // not the 4 MiB behind it.
    header_bytes = layout.metadata_end;
    bytes.append(4 * 1024 * 1024, '\0');  // stands in for tensor data
    file = dir / "vocab.gguf";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built once, on first use, so the cost of making the vocabulary falls outside the timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SequentialRead(benchmark::State& state) {
  auto& f = fixture();
  char buffer[8192];
  for (auto _ : state) {
    int const fd = ::open(f.file.c_str(), O_RDONLY);
    std::uint64_t left = f.header_bytes, sum = 0;
    while (left > 0) {
      // The last read is cut to what is left of the header: 20,000 bytes would be read as 8192,
      // 8192 and 3616.
      ssize_t const n = ::read(fd, buffer, std::min<std::uint64_t>(left, sizeof buffer));
      if (n <= 0) break;
      sum += static_cast<unsigned char>(buffer[0]);
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // Keeps the compiler from dropping the sum, which nothing else uses.
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.header_bytes));
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond);

void BM_ReadMetadataLocal(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = qc::llamacpp::read_local_gguf_header(f.file.string());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Same byte count as in the sequential read, so the two throughput figures can be compared
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.header_bytes));
}
BENCHMARK(BM_ReadMetadataLocal)->Unit(benchmark::kMillisecond);

void BM_ReadMetadataRemote(benchmark::State& state) {
  auto& f = fixture();
  // Made anew on each call of this function, so its counts cover just the iterations of this run,
  // and dividing by them gives averages per read.
  qc::llamacpp::testing::RangeServer server(f.bytes);
  qc::http::Engine engine;
  qc::llamacpp::RemoteReadOptions options;
  options.engine = &engine;
  for (auto _ : state) {
    auto r = qc::llamacpp::read_remote_gguf_header(server.url(), options);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  auto const n = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(server.requests()) / n;
  state.counters["bytes_fetched"] = static_cast<double>(server.bytes_sent()) / n;
  // Shown beside bytes_fetched, so that a read reaching far into the padding stands out.
  state.counters["header_bytes"] = static_cast<double>(f.header_bytes);
}
BENCHMARK(BM_ReadMetadataRemote)->Unit(benchmark::kMillisecond);

// Prints the local reader's time as a ratio of the sequential read's, measured in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    // Aggregates arrive under names of their own, such as the one ending in _median, while a
    // repeated plain name keeps its last value. Both compared benchmarks report milliseconds, so
    // the unit drops out of the ratio.
    for (auto const& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With repetitions the medians are compared, else the single runs.
  auto pick = [&reporter](std::string const& name) {
    auto it = reporter.times.find(name + "_median");
    // Gives end() if the benchmark did not run, for instance because of a filter; the ratio is
    // then not printed.
    return it != reporter.times.end() ? it : reporter.times.find(name);
  };
  auto const base = pick("BM_SequentialRead");
  auto const local = pick("BM_ReadMetadataLocal");
  // A local read of 12 ms against a sequential one of 8 ms prints 1.50. The check for a base above
  // zero prevents a division by zero.
  if (base != reporter.times.end() && local != reporter.times.end() && base->second > 0)
    std::printf("local metadata read / sequential read of the header = %.2f (goal: at most 2)\n",
                local->second / base->second);
  benchmark::Shutdown();
  return 0;
}
