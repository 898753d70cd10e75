// call_tool on "echo" through the host's headless IPC and dispatcher against the SDK's client
// sending the same tools/list and tools/call to the same kind of stdio server, in the same run;
// and an agent turn's call of the same tool (the registry's lookup, the call and the rendered
// result, no listing) against the SDK's callTool alone.
// Counters: ours_ms and sdk_ms per call, and ratio = ours / sdk.

#include "core/agent/prompt/mcp_catalog.h"
#include "core/agent/tools/dispatcher/mcp_tools.h"
#include "core/mcp/registry.h"
#include "lib/commands/agent_mcp.h"
#include "lib/host.h"
#include "platform/headless/server.h"
#include "platform/known_folders/environment.h"
#include "utils/process.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string const kPeers = QC_MCP_PEERS_DIR;
std::string const kEverything = kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// Used for our timed loop, for the SDK client's argument and for the iteration time, which must
// agree.
constexpr int kCalls = 200;
constexpr int kWarmUp = 20;

// The mode picks what the SDK client does for each call. The default is the counterpart of the
// host's route, which lists the tools too; BM_AgentRouteCall passes "stdio" for the call alone.
double sdk_ms_per_call(char const* mode = "stdio-listed") {
  auto r = qc::utils::run_capture({"node", kPeers + "/bench-client.mjs", mode, std::to_string(kCalls)},
                                  std::chrono::milliseconds(300000));
  if (!r || !r->status.success()) throw std::runtime_error("the SDK client failed");
  return std::stod(r->stdout_bytes);
}

// Sets up a host on a throwaway profile, serves it over loopback HTTP, starts the echo server
// through an IPC request, and then times whole HTTP requests to call_tool. The teardown at the end
// runs in the reverse direction and is also reached when a call fails.
void BM_CallToolThroughTheHost(benchmark::State& state) {
  // The process id keeps two runs at the same time out of each other's folder.
  auto const dir = std::filesystem::temp_directory_path() / ("qc-bench-mcp-call-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data");
  // mcp_version 4 and no servers: nothing is migrated in and nothing leaves the machine.
  std::ofstream(dir / "data" / "store.json") << R"({"mcp_version":4})";
  std::ofstream(dir / "data" / "mcp_config.json") << R"({"mcpServers":{}})";
  // The host options take a pointer to this object, so it is declared before the host and outlives
  // it.
  qc::platform::FakeEnvironment env;
  env.set("QUORIX_CHAT_PROFILE_DIR", dir.string()).set("HOME", dir.string());
  qc::lib::HostOptions options;
  options.services.settings.environment = &env;
  options.adjust_logger = [](qc::log::LoggerConfig& c) { c.stdout_output = false; };
  // The host starts no MCP servers by itself; the one under test is activated by request below,
  // where its failure can be reported.
  options.start_mcp_servers = false;
  auto host = qc::lib::Host::create(std::move(options));
  if (!host) return state.SkipWithError(host.error().c_str());
  // The IPC server and the client's Authorization header must carry the same token.
  std::string const token = (*host)->app_state()->token();
  qc::headless::Server server((*host)->app(), (*host)->streams(), qc::headless::ServerOptions{0, token, {}, 8, {}, {}});
  if (!server.start()) return state.SkipWithError("server did not start");
  // The main loop needs a thread of its own because this one blocks in the HTTP client while it
  // waits for answers.
  std::thread loop([&] { (*host)->app().main_loop().run(); });
  {
    // The block around the client closes its kept-alive connection before the server is stopped.
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    // Without this, a small request sent in two writes could wait for an acknowledgement, and that
    // wait would be counted as the host's time.
    client.set_tcp_nodelay(true);
    client.set_read_timeout(120, 0);
    httplib::Headers const auth{{"Authorization", "Bearer " + token}};
    // The double braces matter to nlohmann::json: a list of pairs that start with a string becomes
    // an object, while the two plain strings under "args" become an array.
    Json const entry = {{"name", "ev"}, {"config", {{"command", "node"}, {"args", {kEverything, "stdio"}}}}};
    auto started = client.Post("/__ipc/activate_mcp_server", auth, entry.dump(), "application/json");
    if (!started || started->status != 200) {
      state.SkipWithError("the server did not start");
    } else {
      // A thread without a project: the environment is looked up and none applies.
      std::string const body = Json{
          {"toolName", "echo"},
          {"serverName", "ev"},
          {"arguments", {{"message", "ping"}}},
          {"threadId", "bench"}}.dump();
      // Checks the text as well as the status, so a reply with status 200 that carries an error
      // instead of the echo ends the benchmark. The null check comes first because r is empty when
      // no answer arrived.
      auto one = [&] {
        auto r = client.Post("/__ipc/call_tool", auth, body, "application/json");
        if (!r || r->status != 200 || r->body.find("Echo: ping") == std::string::npos)
          throw std::runtime_error(r ? r->body : std::string("no answer"));
      };
      // Exceptions have to be caught here. One that left the function would destroy the joinable
      // loop thread, which ends the process, and would skip the teardown.
      try {
        for (auto _ : state) {
          // The warm-up is repeated in each iteration, since the SDK's run in between leaves our
          // side idle.
          for (int i = 0; i < kWarmUp; ++i) one();
          auto const t0 = std::chrono::steady_clock::now();
          for (int i = 0; i < kCalls; ++i) one();
          double const ours =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kCalls;
          // Runs after our clock has stopped, so the two sides do not compete for the processor
          // while ours is measured.
          double const sdk = sdk_ms_per_call();
          // Seconds for our timed calls only: 0.5 ms times 200 calls is 0.1 s.
          state.SetIterationTime(ours * kCalls / 1000.0);
          state.counters["ours_ms"] = ours;
          state.counters["sdk_ms"] = sdk;
          state.counters["ratio"] = sdk > 0 ? ours / sdk : 0;
          // Printed for every iteration, whereas the counters keep only the last one's values.
          fmt::print("call_tool echo: ours {:.3f} ms, SDK {:.3f} ms, ratio {:.3f}\n", ours, sdk, ours / sdk);
        }
      } catch (std::exception const& e) {
        state.SkipWithError(e.what());
      }
    }
    (void)client.Post("/__ipc/deactivate_mcp_server", auth, R"({"name":"ev"})", "application/json");
  }
  // The order matters: first no new requests, then the main loop ends and its thread is joined,
  // and only then is the host shut down and destroyed, because that thread uses it by reference.
  server.stop();
  (*host)->app().main_loop().quit();
  loop.join();
  (*host)->shutdown();
  // The sink is set through a free function and not through the host, so it is cleared while the
  // host still exists.
  qc::log::set_event_sink({});
  // Destroys the host now and not at the end of the function, so that its profile folder is
  // removed after it.
  host->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CallToolThroughTheHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Uses the same setup as the benchmark above, but HTTP serves only to activate and deactivate the
// server. The timed calls go straight to the registry object in this process, from this thread.
void BM_AgentRouteCall(benchmark::State& state) {
  auto const dir = std::filesystem::temp_directory_path() / ("qc-bench-mcp-agent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "data" / "store.json") << R"({"mcp_version":4})";
  std::ofstream(dir / "data" / "mcp_config.json") << R"({"mcpServers":{}})";
  qc::platform::FakeEnvironment env;
  env.set("QUORIX_CHAT_PROFILE_DIR", dir.string()).set("HOME", dir.string());
  qc::lib::HostOptions options;
  options.services.settings.environment = &env;
  options.adjust_logger = [](qc::log::LoggerConfig& c) { c.stdout_output = false; };
  options.start_mcp_servers = false;
  auto host = qc::lib::Host::create(std::move(options));
  if (!host) return state.SkipWithError(host.error().c_str());
  std::string const token = (*host)->app_state()->token();
  qc::headless::Server server((*host)->app(), (*host)->streams(), qc::headless::ServerOptions{0, token, {}, 8, {}, {}});
  if (!server.start()) return state.SkipWithError("server did not start");
  std::thread loop([&] { (*host)->app().main_loop().run(); });
  httplib::Client client("127.0.0.1", server.port());
  // No keep-alive or no-delay settings here, as none of this client's requests is timed.
  client.set_read_timeout(120, 0);
  httplib::Headers const auth{{"Authorization", "Bearer " + token}};
  Json const entry = {{"name", "ev"}, {"config", {{"command", "node"}, {"args", {kEverything, "stdio"}}}}};
  auto started = client.Post("/__ipc/activate_mcp_server", auth, entry.dump(), "application/json");
  if (!started || started->status != 200) {
    state.SkipWithError("the server did not start");
  } else {
    auto app_state = (*host)->app_state();
    auto servers = qc::lib::agent_mcp_servers(app_state->member<qc::mcp::McpRegistry>());
    // Built after the activation, so that the catalogue can contain the new server's tools.
    auto registry = qc::agent::prompt::make_mcp_registry(qc::agent::prompt::build_mcp_catalog(servers.servers, {}),
                                                         *app_state, servers.lookup);
    // The name joins the server's "ev" from the activation request with the tool's "echo". The
    // lookup by name happens once, outside the timed calls, and the pointer is used only while the
    // registry is alive.
    auto const* echo = registry ? registry->find("mcp.ev.echo") : nullptr;
    if (echo == nullptr) {
      state.SkipWithError("echo is not in the turn's catalogue");
    } else {
      Json const arguments = {{"message", "ping"}};
      auto one = [&] {
        // A default std::stop_token has no stop state, so these calls can't be cancelled through
        // it.
        auto result = registry->call(*echo, arguments, std::stop_token{});
        if (!result) throw std::runtime_error(result.error());
        auto outcome = qc::agent::tools::render_mcp_call_result(*echo, *result);
        // Keeps the compiler from dropping the rendering, whose result is otherwise unused.
        benchmark::DoNotOptimize(outcome);
      };
      try {
        for (auto _ : state) {
          for (int i = 0; i < kWarmUp; ++i) one();
          auto const t0 = std::chrono::steady_clock::now();
          for (int i = 0; i < kCalls; ++i) one();
          double const ours =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kCalls;
          // Plain "stdio" mode, because our side makes no tool listing per call here either.
          double const sdk = sdk_ms_per_call("stdio");
          state.SetIterationTime(ours * kCalls / 1000.0);
          state.counters["ours_ms"] = ours;
          state.counters["sdk_ms"] = sdk;
          state.counters["ratio"] = sdk > 0 ? ours / sdk : 0;
          fmt::print("agent route echo: ours {:.3f} ms, SDK callTool {:.3f} ms, ratio {:.3f}\n", ours, sdk, ours / sdk);
        }
      } catch (std::exception const& e) {
        state.SkipWithError(e.what());
      }
    }
    (void)client.Post("/__ipc/deactivate_mcp_server", auth, R"({"name":"ev"})", "application/json");
  }
  // The same teardown order as in the benchmark above, for the same reasons.
  server.stop();
  (*host)->app().main_loop().quit();
  loop.join();
  (*host)->shutdown();
  qc::log::set_event_sink({});
  host->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AgentRouteCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
