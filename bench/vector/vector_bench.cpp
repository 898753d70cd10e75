// Top-10 search over 100,000 chunks of 384-dimension embeddings through the collection store,
// against two baselines measured in the same run:
//   * the vector index: search_collection (the store's own search path: the collection's kept
//     search connection, its first search opening it) against sqlite-vec's own best case, a
//     long-lived connection with the whole file mapped and cached and the statement prepared
//     once, querying the vec0 table alone (no join with the chunks' texts);
//   * the linear scan: search_collection with mode "linear" against a plain in-memory C++ scan
//     of the same floats.
// Each pair reports `ratio` = store time / baseline time.

#include "plugins/vector-db/commands.h"
#include "plugins/vector-db/vector_db.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace qc::vector_db;

constexpr std::size_t kChunks = 100'000;
constexpr std::size_t kDim = 384;
constexpr std::size_t kPerFile = 1000;

struct Fixture {
  fs::path root;
  VectorDbState state;
  std::vector<float> floats;  // kChunks x kDim, in insertion order
  std::vector<std::vector<float>> queries;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "qc-vector-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    set_sqlite_vec_resource_folder(fs::read_symlink("/proc/self/exe").parent_path());
    state = setup_vector_db(root, std::nullopt);
    if (!create_collection(state, "bench", kDim)) std::abort();
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    auto unit = [&] {
      std::vector<float> v(kDim);
      float norm = 0;
      for (float& x : v) {
        x = dist(rng);
        norm += x * x;
      }
      for (float& x : v) x /= std::sqrt(norm);
      return v;
    };
    floats.reserve(kChunks * kDim);
    for (std::size_t f = 0; f < kChunks / kPerFile; ++f) {
      auto file = create_file(state, "bench", {"/doc/" + std::to_string(f), std::nullopt, std::nullopt, 1});
      if (!file) std::abort();
      std::vector<MinimalChunkInput> chunks;
      for (std::size_t c = 0; c < kPerFile; ++c) {
        auto v = unit();
        floats.insert(floats.end(), v.begin(), v.end());
        chunks.push_back({"chunk text " + std::to_string(f * kPerFile + c), std::move(v)});
      }
      if (!insert_chunks(state, "bench", file->id, chunks)) std::abort();
    }
    for (int i = 0; i < 16; ++i) queries.push_back(unit());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_of(auto&& fn) {
  auto const start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// sqlite-vec's best case: one connection, extension loaded once, the file mapped and cached.
struct VecConnection {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  explicit VecConnection(fs::path const& file) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    auto const paths = sqlite_vec_candidate_paths();
    if (paths.empty() || sqlite3_load_extension(db, paths[0].c_str(), "sqlite3_vec_init", nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_exec(db, "PRAGMA mmap_size = 4294967296", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA cache_size = -1048576", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid, distance FROM chunks_vec WHERE embedding MATCH ?1 AND k = 10", -1, &stmt,
                       nullptr);
  }
  ~VecConnection() {
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
  // The distances of the ten nearest rows, nearest first.
  std::vector<float> search(std::vector<float> const& q) {
    std::string const json = vector_json_text(q);
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    std::vector<float> distances;
    while (sqlite3_step(stmt) == SQLITE_ROW) distances.push_back(static_cast<float>(sqlite3_column_double(stmt, 1)));
    return distances;
  }
};

// The plain scan: cosine of every row, best ten kept.
std::vector<std::pair<float, std::size_t>> plain_scan(std::vector<float> const& floats, std::vector<float> const& q) {
  std::vector<std::pair<float, std::size_t>> scores(kChunks);
  float qq = 0;
  for (float x : q) qq += x * x;
  for (std::size_t r = 0; r < kChunks; ++r) {
    float const* e = floats.data() + r * kDim;
    float dot = 0;
    float ee = 0;
    for (std::size_t i = 0; i < kDim; ++i) {
      dot += q[i] * e[i];
      ee += e[i] * e[i];
    }
    scores[r] = {dot / (std::sqrt(qq) * std::sqrt(ee)), r};
  }
  std::partial_sort(scores.begin(), scores.begin() + 10, scores.end(),
                    [](auto const& a, auto const& b) { return a.first > b.first; });
  scores.resize(10);
  return scores;
}

// The same scan written for speed: eight partial sums per row, which the compiler turns into
// vector code (the sums are reordered, so its scores differ from the store's in the last bits).
std::vector<std::pair<float, std::size_t>> unrolled_scan(std::vector<float> const& floats,
                                                         std::vector<float> const& q) {
  std::vector<std::pair<float, std::size_t>> scores(kChunks);
  float qq = 0;
  for (float x : q) qq += x * x;
  for (std::size_t r = 0; r < kChunks; ++r) {
    float const* e = floats.data() + r * kDim;
    float dot[8] = {};
    float ee[8] = {};
    for (std::size_t i = 0; i < kDim; i += 8) {
      for (int k = 0; k < 8; ++k) {
        dot[k] += q[i + k] * e[i + k];
        ee[k] += e[i + k] * e[i + k];
      }
    }
    float d = 0;
    float s = 0;
    for (int k = 0; k < 8; ++k) {
      d += dot[k];
      s += ee[k];
    }
    scores[r] = {d / (std::sqrt(qq) * std::sqrt(s)), r};
  }
  std::partial_sort(scores.begin(), scores.begin() + 10, scores.end(),
                    [](auto const& a, auto const& b) { return a.first > b.first; });
  scores.resize(10);
  return scores;
}

// Both sides of a pair must have done the same search: the same ten scores in the same order.
void same_scores_or_abort(std::vector<SearchResult> const& hits, std::vector<float> const& expected) {
  if (hits.size() != 10 || expected.size() != 10) std::abort();
  for (std::size_t i = 0; i < hits.size(); ++i)
    if (!hits[i].score || *hits[i].score != expected[i]) std::abort();
}

void report(benchmark::State& state, double store, double baseline, int rounds) {
  state.counters["store_ms"] = store / rounds * 1e3;
  state.counters["baseline_ms"] = baseline / rounds * 1e3;
  state.counters["ratio"] = store / baseline;
}

void BM_AnnSearchVsSqliteVecBest(benchmark::State& state) {
  Fixture& f = fixture();
  VecConnection vec(collection_db_path(f.state, "bench"));
  double store = 0;
  double baseline = 0;
  int rounds = 0;
  std::size_t q = 0;
  for (auto _ : state) {
    auto const& query = f.queries[q++ % f.queries.size()];
    std::vector<float> expected;
    baseline += seconds_of([&] { expected = vec.search(query); });
    std::optional<std::vector<SearchResult>> answer;
    store += seconds_of([&] {
      auto hits = search_collection(f.state, "bench", query, 10, 0.0f, std::nullopt, std::nullopt, std::nullopt);
      if (!hits) std::abort();
      answer = std::move(*hits);
    });
    same_scores_or_abort(*answer, expected);
    ++rounds;
  }
  report(state, store, baseline, rounds);
}
BENCHMARK(BM_AnnSearchVsSqliteVecBest)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LinearSearchVsPlainScan(benchmark::State& state) {
  Fixture& f = fixture();
  double store = 0;
  double baseline = 0;
  double unrolled = 0;
  int rounds = 0;
  std::size_t q = 0;
  for (auto _ : state) {
    auto const& query = f.queries[q++ % f.queries.size()];
    std::vector<std::pair<float, std::size_t>> plain;
    baseline += seconds_of([&] { plain = plain_scan(f.floats, query); });
    unrolled += seconds_of([&] { benchmark::DoNotOptimize(unrolled_scan(f.floats, query)); });
    std::optional<std::vector<SearchResult>> answer;
    store += seconds_of([&] {
      auto hits = search_collection(f.state, "bench", query, 10, 0.0f, "linear", std::nullopt, std::nullopt);
      if (!hits) std::abort();
      answer = std::move(*hits);
    });
    // Without query text the store's score is the cosine, summed in the same order as the plain
    // loop's.
    std::vector<float> expected;
    for (auto const& [score, row] : plain) expected.push_back(score);
    same_scores_or_abort(*answer, expected);
    ++rounds;
  }
  report(state, store, baseline, rounds);
  state.counters["unrolled_ms"] = unrolled / rounds * 1e3;
  state.counters["ratio_unrolled"] = store / unrolled;
}
BENCHMARK(BM_LinearSearchVsPlainScan)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  // The store prints one diagnostic line per search on standard output; the table goes to
  // standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
