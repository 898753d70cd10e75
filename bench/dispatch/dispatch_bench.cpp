// Dispatch overhead of a synchronous command against a direct call of the same handler, and
// headless IPC round trips per second on one keep-alive connection.

#include "lib/commands/all.h"
#include "lib/dispatcher.h"
#include "lib/host.h"
#include "platform/headless/server.h"
#include "platform/known_folders/environment.h"
#include "platform/shell/test_support.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The handler both paths run: app_token's body.
qc::shell::Answer token_handler(qc::shell::Invocation& inv) {
  // The state comes from the invocation, so the dispatched call and the direct one both need an
  // AppState supplied to them.
  return qc::shell::Answer::value(qc::state::app_token(*inv.state<qc::state::AppState>()));
}

// Times two batches per pass, one through the dispatcher and one straight into the handler. Both
// deliver through the same sink, so the difference is the cost of building the call and
// dispatching it.
void BM_SyncDispatchVersusDirectCall(benchmark::State& state) {
  // Each pair of clock reads is spread over 1000 calls, so its own cost hardly shows in a per-call
  // figure.
  constexpr int kBatch = 1000;
  qc::shell::ManualLoop loop;
  qc::shell::RecordingSink sink;
  qc::shell::App app(loop, sink, qc::shell::Executors{});
  auto app_state = std::make_shared<qc::state::AppState>();
  (void)app.state().manage("AppState", app_state);
  qc::lib::Dispatcher dispatcher(app);
  dispatcher.bind("app_token", qc::shell::Binding::sync(&token_handler));

  // The result is dereferenced at once, so the name must exist in the command table.
  qc::shell::CommandSpec const& spec = *qc::lib::find_command("app_token");
  // Built once and reused, so the direct batch pays nothing for lookup or for gathering state.
  qc::shell::Invocation direct(spec, {qc::shell::StateRef{typeid(qc::state::AppState), app_state}}, {}, &app);
  std::size_t answered = 0;
  // Only string answers are counted. The counter is captured by reference and must outlive each
  // reply.
  qc::shell::Reply::Sink const sink_fn = [&answered](qc::shell::Answer a) { answered += a.json().is_string(); };

  double dispatch_ns = 0, direct_ns = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto const t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      qc::shell::CommandCall call;
      call.name = "app_token";
      call.reply = qc::shell::Reply(sink_fn);
      dispatcher.dispatch_command(std::move(call));
    }
    auto const t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      qc::shell::Answer a = token_handler(direct);
      // The same answer delivery the dispatched call gets.
      qc::shell::Reply(sink_fn).send(std::move(a));
    }
    auto const t2 = Clock::now();
    dispatch_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    direct_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    calls += kBatch;
  }
  // Three passes make calls 3000 and answered 6000, since both batches answer. Nothing runs the
  // loop here, so replies must arrive during the dispatch itself.
  if (answered != static_cast<std::size_t>(2 * calls)) state.SkipWithError("a call went unanswered");
  state.counters["dispatch_ns"] = dispatch_ns / static_cast<double>(calls);
  state.counters["direct_ns"] = direct_ns / static_cast<double>(calls);
  // With 3,000,000 ns dispatched and 1,000,000 ns direct over 1000 calls, this gives 2000 ns and
  // the ratio is 3.
  state.counters["overhead_ns"] = (dispatch_ns - direct_ns) / static_cast<double>(calls);
  state.counters["ratio"] = dispatch_ns / direct_ns;
  // One item stands for a dispatched call plus a direct one, because the measured time covers both
  // batches.
  state.SetItemsProcessed(calls);
}
BENCHMARK(BM_SyncDispatchVersusDirectCall)->Unit(benchmark::kMillisecond);

void BM_HeadlessIpcRoundTrip(benchmark::State& state) {
  // The process id keeps two simultaneous runs out of each other's folder.
  auto const dir = std::filesystem::temp_directory_path() / ("qc-bench-dispatch-" + std::to_string(::getpid()));
  qc::platform::FakeEnvironment env;
  env.set("QUORIX_CHAT_PROFILE_DIR", dir.string()).set("HOME", dir.string());
  qc::lib::HostOptions options;
  options.services.settings.environment = &env;
  options.adjust_logger = [](qc::log::LoggerConfig& c) { c.stdout_output = false; };
  options.start_mcp_servers = false;
  auto host = qc::lib::Host::create(std::move(options));
  if (!host) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  std::string const token = (*host)->app_state()->token();
  qc::headless::Server server((*host)->app(), (*host)->streams(), qc::headless::ServerOptions{0, token, {}, 8, {}, {}});
  if (!server.start()) {
    state.SkipWithError("server did not start");
    return;
  }
  // The main loop needs its own thread because this one blocks in client.Post.
  std::thread loop([&] { (*host)->app().main_loop().run(); });
  {
    // The scope closes the kept-alive connection before the server is stopped.
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    httplib::Headers const auth{{"Authorization", "Bearer " + token}};
    for (auto _ : state) {
      auto r = client.Post("/__ipc/app_token", auth, "{}", "application/json");
      if (!r || r->status != 200) {
        state.SkipWithError("a round trip failed");
        // Leaves the loop without returning, because destroying the still joinable thread would
        // terminate the process.
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
  }
  // The server stops first, then quitting lets run() return so that join can finish, and only then
  // is the host shut down and destroyed.
  server.stop();
  (*host)->app().main_loop().quit();
  loop.join();
  (*host)->shutdown();
  qc::log::set_event_sink({});
  host->reset();
  std::filesystem::remove_all(dir);
}
// Real time is used because much of a round trip is spent on other threads, which this thread's
// CPU time would miss.
BENCHMARK(BM_HeadlessIpcRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
