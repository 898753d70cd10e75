// The message log of a long thread: reading all 10,000 messages, and appending one more, whose
// cost must not grow with the thread (the append is compared with one to a 10-message thread).

#include "core/threads/thread_store.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace qc::threads;

struct Fixture {
  fs::path root;
  std::string long_thread;
  std::string short_thread;

  Fixture() {
    // mkdtemp replaces the six X's in place, so the string must be writable and is copied to root
    // only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qc-threads-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    long_thread = fill(10'000);
    short_thread = fill(10);
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Needs root to be set. Appends messages numbered 0 to count - 1 and returns the new thread's
  // id.
  std::string fill(int count) {
    auto thread = create_thread(root, {{"title", "bench"}});
    if (!thread) std::abort();
    std::string const id = (*thread)["id"];
    for (int i = 0; i < count; ++i) {
      if (!create_message(root, message(id, i))) std::abort();
    }
    return id;
  }
  // Odd n gives an assistant message: n = 3 is stamped 1700000003 and holds 300 x's followed by
  // "3", so sizes barely vary with n.
  static Json message(std::string const& thread_id, int n) {
    return {{"thread_id", thread_id},
            {"role", n % 2 ? "assistant" : "user"},
            {"content", {{{"type", "text"}, {"text", {{"value", std::string(300, 'x') + std::to_string(n)}}}}}},
            {"created_at", 1700000000 + n},
            {"metadata", {{"tokens", n}}}};
  }
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListMessages10k(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto messages = list_messages(f.root, f.long_thread);
    // More than 10,000 is accepted because the append benchmark adds to this same thread.
    if (!messages || messages->size() < 10'000) std::abort();
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_ListMessages10k)->Unit(benchmark::kMillisecond);

// Appends to the long and to the short thread in turn; `ratio` = long / short.
void BM_CreateMessageLongVsShort(benchmark::State& state) {
  Fixture& f = fixture();
  double long_s = 0;
  double short_s = 0;
  int n = 0;
  for (auto _ : state) {
    // The timed span includes building the message, a cost both threads bear alike.
    auto append = [&](std::string const& thread, double& total) {
      auto const start = std::chrono::steady_clock::now();
      auto made = create_message(f.root, Fixture::message(thread, n));
      if (!made) std::abort();
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    append(f.long_thread, long_s);
    append(f.short_thread, short_s);
    ++n;
  }
  // Seconds to microseconds per append: 0.5 s over 2,000 rounds gives 250.
  state.counters["long_us"] = long_s / n * 1e6;
  state.counters["short_us"] = short_s / n * 1e6;
  state.counters["ratio"] = long_s / short_s;
}
// The fixed count bounds the growth: 2,000 appends take the short thread from 10 to 2,010
// messages, still well below the long one.
BENCHMARK(BM_CreateMessageLongVsShort)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
