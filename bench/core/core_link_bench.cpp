// The host's side of the core link: attaching to a running core (health check and registration)
// against one plain health request, and a launch through the supervisor (start, readiness polls,
// attach) against starting and reaping /bin/true, each as a ratio in the same run.

#include "core/quorix_core/supervisor.h"
#include "testing/core-contract/harness.h"

#include <benchmark/benchmark.h>

namespace {

using namespace qc::core_contract;
namespace qcq = qc::quorix_core;
using Clock = std::chrono::steady_clock;

// The double count keeps the fraction, so 1500 microseconds read as 1.5 and not 1.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Each call builds a supervisor with no earlier attachment, while the engine is shared between
// passes. The environment is handed over as a raw pointer, so the caller's object has to outlive
// the supervisor.
std::shared_ptr<qcq::CoreSupervisor> make_supervisor(std::filesystem::path const& data,
                                                     std::shared_ptr<qc::http::Engine> engine,
                                                     qc::platform::Environment const* env) {
  qcq::SupervisorConfig c;
  c.data_folder = data;
  c.engine = std::move(engine);
  c.environment = env;
  return std::make_shared<qcq::CoreSupervisor>(std::move(c));
}

// One core serves the whole benchmark. Every pass attaches a new supervisor to it, then times a
// health request over the control link that this attachment opened.
void BM_AttachToRunningCore(benchmark::State& state) {
  TempDir tmp;
  Core core(tmp.path());
  if (!core.wait_ready()) {
    state.SkipWithError("the core did not start");
    return;
  }
  auto engine = std::make_shared<qc::http::Engine>();
  qc::platform::FakeEnvironment env;
  double attach_total = 0, health_total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto sup = make_supervisor(tmp.path(), engine, &env);
    sup->attached_once = true;  // adopt, as after a dropped attachment
    auto const t0 = Clock::now();
    auto attached = qcq::ensure_core(*sup, false);
    double const attach_ms = ms_since(t0);
    if (!attached) {
      state.SkipWithError(attached.error().message.c_str());
      return;
    }
    auto const t1 = Clock::now();
    auto health = qcq::fetch_health(*(*attached)->control);
    double const health_ms = ms_since(t1);
    benchmark::DoNotOptimize(health);
    // Manual time is given in seconds, so 2.5 ms is passed as 0.0025. The client is then
    // unregistered outside both timed spans, so registrations do not pile up on the shared core.
    state.SetIterationTime(attach_ms / 1000.0);
    (void)qcq::core_request(*(*attached)->control, "DELETE", "/clients/" + (*attached)->client_id, std::nullopt,
                            std::chrono::seconds(15));
    attach_total += attach_ms;
    health_total += health_ms;
    ++n;
  }
  // Totals of 200 ms and 50 ms over 50 passes give 4 ms, 1 ms and a ratio of 4. A failed attach
  // returns earlier, so n is not zero here.
  state.counters["attach_ms"] = attach_total / static_cast<double>(n);
  state.counters["health_request_ms"] = health_total / static_cast<double>(n);
  state.counters["ratio"] = health_total > 0 ? attach_total / health_total : 0;
}
BENCHMARK(BM_AttachToRunningCore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_SupervisorLaunchToAttached(benchmark::State& state) {
  auto engine = std::make_shared<qc::http::Engine>();
  qc::platform::FakeEnvironment env;
  env.set("QUORIX_CORE_CMD", core_binary().string());
  double launch_total = 0, baseline_total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    // A new folder per pass keeps a launch from finding files of the previous core.
    TempDir tmp;
    auto const tb = Clock::now();
    {
      // The inner scope ends the Child before the clock is read, so its destructor counts towards
      // the baseline too.
      Child baseline({"/bin/true"}, {}, tmp.path() / "true.log");
      baseline.wait(std::chrono::seconds(30));
    }
    double const base_ms = ms_since(tb);
    auto sup = make_supervisor(tmp.path() / "data", engine, &env);
    auto const t0 = Clock::now();
    auto attached = qcq::ensure_core(*sup, true);
    double const launch_ms = ms_since(t0);
    if (!attached) {
      state.SkipWithError(attached.error().message.c_str());
      return;
    }
    state.SetIterationTime(launch_ms / 1000.0);
    qcq::Json body = qcq::Json::object();
    // The shutdown request carries the client id that this attachment received.
    body["client_id"] = (*attached)->client_id;
    (void)qcq::core_control_request(*(*attached)->control, "POST", "/shutdown", body);
    auto const pid = static_cast<pid_t>((*attached)->pid);
    // An exited child process keeps its pid until it is reaped, so each poll releases exited cores
    // before it asks about the pid. Waiting here, outside the timed span, lets the core go before
    // its folder is removed and the next launch is timed.
    eventually([pid] {
      (void)qcq::release_exited_cores();
      return !process_alive(pid);
    });
    launch_total += launch_ms;
    baseline_total += base_ms;
    ++n;
  }
  state.counters["launch_to_attached_ms"] = launch_total / static_cast<double>(n);
  state.counters["spawn_baseline_ms"] = baseline_total / static_cast<double>(n);
  state.counters["ratio"] = baseline_total > 0 ? launch_total / baseline_total : 0;
}
BENCHMARK(BM_SupervisorLaunchToAttached)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
