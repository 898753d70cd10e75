// The shipped llama-server against the same tag built wholly from source: generation rate on one
// model, thread count and request, the two engines asked in turns within the same run.
//
//   QC_BASELINE_LLAMA_SERVER=<from-source llama-server> engine_generation_bench [runs] [threads]

#include "testing/gguf-writer/gguf_writer.h"
#include "testing/gguf-writer/tiny_llama.h"
#include "testing/llama-engine/engine.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kTokens = 128;

// The server's own figure for the tokens it generated: timings.predicted_per_second.
double tokens_per_second(qc::llama_engine::Engine const& engine) {
  httplib::Client client("127.0.0.1", engine.port());
  client.set_read_timeout(600, 0);
  json const request = {
      {"prompt", "Once upon a time"}, {"n_predict", kTokens}, {"ignore_eos", true}, {"temperature", 0}, {"seed", 1},
      {"cache_prompt", false}};
  auto res = client.Post("/completion", request.dump(), "application/json");
  if (!res || res->status != 200) return 0;
  json const answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded() || answer["timings"]["predicted_n"] != kTokens) return 0;
  return answer["timings"]["predicted_per_second"].get<double>();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The libggml-cpu-<variant>.so that ggml loaded into the running server, from its mappings.
std::string loaded_variant(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (auto const at = line.find("libggml-cpu-"); at != std::string::npos) return line.substr(at);
  return "the CPU code linked into the program";
}

}  // namespace

int main(int argc, char** argv) {
  int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string const threads = argc > 2 ? argv[2] : "2";
  char const* baseline_env = std::getenv("QC_BASELINE_LLAMA_SERVER");
  if (!baseline_env || !fs::exists(baseline_env)) {
    std::fprintf(stderr,
                 "QC_BASELINE_LLAMA_SERVER names no program: QC_LLAMA_SERVER_FROM_SOURCE=1 "
                 "scripts/build-llama-server.sh prints the from-source build's path\n");
    return 2;
  }
  fs::path const shipped = qc::llama_engine::shipped_llama_server(QC_BINARY_DIR);
  if (!fs::exists(shipped)) {
    std::fprintf(stderr, "the shipped llama-server is not built: scripts/build.sh builds it (%s)\n", shipped.c_str());
    return 2;
  }
  fs::path const dir = fs::temp_directory_path() / ("qc-engine-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  qc::gguf_writer::TinyLlamaOptions model;
  model.n_embd = 512;
  model.n_layer = 4;
  model.n_head = 8;
  model.n_head_kv = 8;
  model.n_ff = 1536;
  if (auto written =
          qc::gguf_writer::write_file((dir / "model.gguf").string(), qc::gguf_writer::make_tiny_llama(model));
      !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }

  struct Side {
    char const* name;
    fs::path program;
    std::optional<qc::llama_engine::Engine> engine;
    std::vector<double> rates;
  };
  std::array<Side, 2> sides{{{"shipped", shipped, {}, {}}, {"from source", baseline_env, {}, {}}}};
  for (std::size_t i = 0; i < sides.size(); ++i) {
    // Each from a folder of its own (with the libraries beside the program).
    auto folder =
        qc::llama_engine::install_backend(dir / "backends", "b" + std::to_string(i), "linux-cpu", sides[i].program);
    if (!folder) {
      std::fprintf(stderr, "%s\n", folder.error().c_str());
      return 1;
    }
    qc::llama_engine::EngineOptions options;
    options.program = *folder / "build" / "bin" / "llama-server";
    options.model = dir / "model.gguf";
    options.log = dir / ("engine-" + std::to_string(i) + ".log");
    // No busy polling after a request: an engine that spins on its cores while the other one
    // generates would slow the other one down.
    options.extra_args = {"-t", threads, "-tb", threads, "-np", "1", "--poll", "0"};
    auto engine = qc::llama_engine::Engine::start(options);
    if (!engine) {
      std::fprintf(stderr, "%s: %s\n", sides[i].name, engine.error().c_str());
      return 1;
    }
    sides[i].engine.emplace(std::move(*engine));
  }
  std::printf("shipped engine: %s\n", loaded_variant(sides[0].engine->pid()).c_str());
  // One request each first, unmeasured: the first pays for loading the weights into the cache.
  for (auto& s : sides) (void)tokens_per_second(*s.engine);
  for (int run = 0; run < runs; ++run) {
    // The order alternates, so that neither engine always goes first.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(k + static_cast<std::size_t>(run)) % sides.size()];
      double const rate = tokens_per_second(*s.engine);
      if (rate <= 0) {
        std::fprintf(stderr, "%s: the completion failed\n", s.name);
        return 1;
      }
      s.rates.push_back(rate);
    }
    std::printf("run %d: shipped %.1f tokens/s, from source %.1f tokens/s\n", run + 1, sides[0].rates.back(),
                sides[1].rates.back());
  }
  for (auto const& s : sides) {
    auto const [lo, hi] = std::minmax_element(s.rates.begin(), s.rates.end());
    std::printf("%s: median %.1f tokens/s (%.1f to %.1f), %s threads\n", s.name, median(s.rates), *lo, *hi,
                threads.c_str());
  }
  std::printf("ratio shipped/from source: %.3f\n", median(sides[0].rates) / median(sides[1].rates));
  for (auto& s : sides) (void)s.engine->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
