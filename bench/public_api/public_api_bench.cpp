// The local API server against the engine behind it, in the same run: the model list's
// requests per second on one and on 32 kept-alive connections, and a streamed chat
// completion's time to its first token.

#include "testing/core-contract/harness.h"
#include "testing/gguf-writer/tiny_llama.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qc::core_contract::json;
using namespace std::chrono_literals;

// What a client needs to reach either side. Server and engine are both described this way, so the
// same measuring code runs against each.
struct Target {
  int port = 0;
  std::string key;
};

// The core with the model running, and its server started, once for the whole run.
struct Stack {
  // Declared before the core, so the folder is destroyed after the core that keeps its data in it.
  qc::core_contract::TempDir tmp;
  std::unique_ptr<qc::core_contract::Core> core;
  Target server;
  Target engine;
  // Empty means the stack is usable. The constructor records a failure here and returns early, and
  // each benchmark checks it before it touches the targets.
  std::string problem;

  Stack() {
    fs::path const llama = QC_SHIPPED_LLAMA_SERVER;
    if (!fs::exists(llama)) {
      problem = "the shipped llama-server is not built";
      return;
    }
    fs::path const data = tmp.path() / "data";
    // The core is given a data folder that already looks like one with an installed backend and a
    // model; the binary is linked into it and not copied.
    fs::path const bin = data / "llamacpp-upstream" / "backends" / "b1" / "linux-cpu" / "build" / "bin";
    fs::create_directories(bin);
    fs::create_symlink(llama, bin / "llama-server");
    fs::create_directories(data / "llamacpp-upstream" / "models");
    (void)qc::gguf_writer::write_file(data / "llamacpp-upstream" / "models" / "tiny.gguf",
                                      qc::gguf_writer::make_tiny_llama());
    qc::core_contract::CoreOptions options;
    options.env["LLAMA_ARG_THREADS"] = "2";
    core = std::make_unique<qc::core_contract::Core>(data, options);
    if (!core->wait_ready()) {
      problem = "the core did not start";
      return;
    }
    // Port 0 is requested, so the port in use has to be taken from the answer.
    auto const started = core->call("POST", "/server/start",
                                    json{{"host", "127.0.0.1"},
                                         {"port", 0},
                                         {"prefix", "/v1"},
                                         {"api_key", "sk-bench"},
                                         {"trusted_hosts", json::array()},
                                         {"proxy_timeout_secs", 120},
                                         {"state_file", false},
                                         {"fallback_port", true}});
    // A missing port becomes 0, and the warm-up request below then fails and sets the problem
    // text.
    server = {started.json_body.value("port", 0), "sk-bench"};
    // This one-token chat gets the model running, so it must come before the snapshot that lists
    // the sessions. It also keeps the model's start out of the measurements.
    auto const warm = qc::core_contract::http(
        server.port, "POST", "/v1/chat/completions",
        json{{"model", "tiny"}, {"max_tokens", 1}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}},
        {{"Authorization", "Bearer sk-bench"}}, 120s);
    auto const sessions = core->call("GET", "/snapshot").json_body["sessions"];
    if (warm.status != 200 || sessions.empty()) {
      problem = "the model did not start: " + warm.body;
      return;
    }
    // The engine's own port and key, which let the benchmarks bypass the API server. The check
    // above guarantees that there is a first session.
    engine = {sessions[0]["port"].get<int>(), sessions[0]["api_key"].get<std::string>()};
  }
};

// Built on the first call, then shared by all three benchmarks, so the model is started once.
Stack& stack() {
  static Stack s;
  return s;
}

httplib::Client client_of(Target const& t) {
  httplib::Client c("127.0.0.1", t.port);
  c.set_keep_alive(true);
  // As the agents' own clients do: a request's head and body go out without waiting.
  c.set_tcp_nodelay(true);
  // Applies to each wait for data, so a stalled server ends in a failed request and not in a hang.
  c.set_read_timeout(60s);
  c.set_bearer_token_auth(t.key);
  return c;
}

// Seconds that `requests` model lists take on `connections` kept-alive connections at once.
double model_lists(Target const& t, int connections, int requests) {
  // Atomic because every connection's thread may add to it.
  std::atomic<int> failures{0};
  // Read before the threads exist, so starting them and opening their connections is part of the
  // time.
  auto const t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&] {
      auto client = client_of(t);
      // Integer division: 3200 requests on 32 connections are 100 each. A count that doesn't
      // divide evenly would send fewer requests than the caller's rate assumes.
      for (int i = 0; i < requests / connections; ++i) {
        auto r = client.Get("/v1/models");
        if (!r || r->status != 200) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  // One failed request spoils the whole run; -1 can't be a real duration, and the callers test for
  // it.
  if (failures.load() > 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void model_list_bench(benchmark::State& state, int connections) {
  Stack& s = stack();
  if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
  int const requests = connections == 1 ? 400 : 3200;
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    // Engine and server take turns within each iteration, so a change in the machine's load
    // touches both.
    double const e = model_lists(s.engine, connections, requests);
    double const o = model_lists(s.server, connections, requests);
    if (e < 0 || o < 0) return state.SkipWithError("a model list failed");
    theirs += e;
    ours += o;
  }
  // All requests sent to one side: 3200 over 3 iterations are 9600, and 2 s in total would then
  // give 4800 per second.
  double const n = static_cast<double>(requests) * static_cast<double>(state.iterations());
  state.counters["server_rps"] = n / ours;
  state.counters["engine_rps"] = n / theirs;
  // A ratio of rates, so higher is better for the server. In BM_FirstToken the ratio is of times,
  // and lower is better.
  state.counters["ratio"] = (n / ours) / (n / theirs);
}

void BM_ModelListKeptAlive(benchmark::State& state) { model_list_bench(state, 1); }
void BM_ModelList32Connections(benchmark::State& state) { model_list_bench(state, 32); }

// Milliseconds to the first content of a streamed chat reply.
double first_token_ms(Target const& t) {
  // A new client for each stream; it connects when the request is sent, so the time to the first
  // token includes the connection.
  auto client = client_of(t);
  json const body{{"model", "tiny"},
                  {"stream", true},
                  {"max_tokens", 4},
                  {"seed", 1},
                  {"messages", json::array({{{"role", "user"}, {"content", "Say something."}}})}};
  auto const t0 = Clock::now();
  std::optional<Clock::time_point> first;
  // Collects the whole body, because the searched text may be split between two pieces.
  std::string seen;
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + t.key}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  req.content_receiver = [&](char const* data, std::size_t len, std::uint64_t, std::uint64_t) {
    seen.append(data, len);
    // Matches a delta whose first key is a content string. An opening delta that starts with a
    // role, or has null content, does not count as the first token.
    if (!first && seen.find(R"("delta":{"content":")") != std::string::npos) first = Clock::now();
    // Returning true goes on reading to the end of the reply, so the engine is not left with an
    // abandoned stream when the next one starts.
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  (void)client.send(req, res, error);
  // Success is judged by whether content was seen, not by the result of send.
  if (!first) return -1;
  return std::chrono::duration<double, std::milli>(*first - t0).count();
}

void BM_FirstToken(benchmark::State& state) {
  Stack& s = stack();
  if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    double const e = first_token_ms(s.engine);
    double const o = first_token_ms(s.server);
    if (e < 0 || o < 0) return state.SkipWithError("no first token");
    theirs += e;
    ours += o;
  }
  double const n = static_cast<double>(state.iterations());
  state.counters["server_ms"] = ours / n;
  state.counters["engine_ms"] = theirs / n;
  // Both sums cover the same number of streams, so their quotient equals that of the means.
  state.counters["ratio"] = ours / theirs;
}

// No manual time is set, so the reported time per iteration covers engine and server together; the
// counters tell them apart.
BENCHMARK(BM_ModelListKeptAlive)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ModelList32Connections)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirstToken)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
