// Our MCP client's "echo" round trip against the SDK 1.32.2 client (testing/mcp-peers/
// bench-client.mjs) on the same server-everything, in the same run. Counters: ours_ms and
// sdk_ms per call, and ratio = ours / sdk (the goal is at most 0.75 on both transports).

#include "core/mcp/client/client.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace qc;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The macro is expected from the build. kEverything is built from kPeers, so the two must stay in
// this order: objects at namespace scope in one file are initialised in the order of their
// definitions.
std::string const kPeers = QC_MCP_PEERS_DIR;
std::string const kEverything = kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// The same number is handed to the SDK client as its last argument, so change it here and not in
// the loop below.
constexpr int kCalls = 300;

// Starts the Node client as a child process and takes its result from standard output. The limit
// of 300000 ms, five minutes, is for the child's whole run, not for one call.
double sdk_ms_per_call(std::vector<std::string> args) {
  std::vector<std::string> argv = {"node", kPeers + "/bench-client.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = utils::run_capture(argv, std::chrono::milliseconds(300000));
  if (!r || !r->status.success()) throw std::runtime_error("the SDK client failed");
  // std::stod reads the number at the start of the text, ignores what follows it, and throws if
  // there is none.
  return std::stod(r->stdout_bytes);
}

// Needs a session that has already been initialised. The result is the mean over kCalls: 300 calls
// in 150 ms give 0.5.
double ours_ms_per_call(mcp::client::Session& session) {
  Json const args = {{"message", "ping"}};
  auto call = [&] {
    // The deadline is made anew in each call, so 30 seconds bound one call and not the loop. A
    // failed call throws, which keeps a quick error from passing as a quick round trip.
    auto r = session.call_tool("echo", args, mcp::client::deadline_after(30s), {});
    if (!r) throw std::runtime_error(r.error());
  };
  // Warm-up calls, left out of the time because the clock is read after them.
  for (int i = 0; i < 20; ++i) call();
  auto const start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kCalls;
}

// Each iteration overwrites the counters, so the figures shown are those of the last iteration.
void report(benchmark::State& state, double ours, double sdk) {
  state.counters["ours_ms"] = ours;
  state.counters["sdk_ms"] = sdk;
  state.counters["ratio"] = sdk > 0 ? ours / sdk : 0;
}

void BM_EchoStdio(benchmark::State& state) {
  for (auto _ : state) {
    utils::SpawnOptions o;
    o.argv = {"node", kEverything, "stdio"};
    // The protocol runs over the child's standard input and output, so both must be pipes.
    o.stdin_mode = o.stdout_mode = utils::Stdio::Pipe;
    o.stderr_mode = utils::Stdio::Null;
    auto child = utils::spawn_process(o);
    if (!child) return state.SkipWithError("cannot start node");
    auto session = mcp::client::Session::create(mcp::client::make_stdio_transport(std::move(*child)));
    if (!session->initialize(mcp::client::default_client_info(), mcp::client::deadline_after(60s), {}))
      return state.SkipWithError("handshake failed");
    double const ours = ours_ms_per_call(*session);
    session->close(mcp::client::deadline_after(5s));
    double const sdk = sdk_ms_per_call({"stdio", std::to_string(kCalls)});
    // The manual time is in seconds and covers our timed calls alone: 0.5 ms times 300 calls is
    // 0.15 s. Starting Node, the handshake and the SDK's run stay out of it.
    state.SetIterationTime(ours * kCalls / 1000.0);
    report(state, ours, sdk);
  }
}

// server-everything's streamable HTTP transport on loopback, on a port the system chose.
struct HttpServer {
  std::optional<utils::Child> child;
  std::thread drain;
  std::uint16_t port = 0;
  HttpServer() {
    utils::SpawnOptions o;
    o.argv = {"node", "--import", kPeers + "/loopback.mjs", kEverything, "streamableHttp"};
    o.env = {{"PORT", "0"}};
    o.stdout_mode = utils::Stdio::Null;
    // The line that announces the port is read from standard error, so this stream is piped and
    // standard output is dropped.
    o.stderr_mode = utils::Stdio::Pipe;
    auto c = utils::spawn_process(o);
    if (!c) throw std::runtime_error("cannot start node");
    child.emplace(std::move(*c));
    // release() takes the descriptor away from the child object. From here on it is this code's to
    // close, which the drain thread does through its UniqueFd.
    int const fd = child->stderr_pipe().release();
    std::string seen;
    char buf[4096];
    // A read may end inside the number, so the loop waits for the newline after the marker as
    // well. With "QC_LISTENING 41" read so far it goes on until "873\n" arrives, and the port is
    // 41873.
    while (seen.find("QC_LISTENING ") == std::string::npos ||
           seen.find('\n', seen.find("QC_LISTENING ")) == std::string::npos) {
      ssize_t const n = ::read(fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the server ended before listening");
      seen.append(buf, static_cast<std::size_t>(n));
    }
    // 13 is the length of "QC_LISTENING " with its space; std::stoi stops at the newline.
    port = static_cast<std::uint16_t>(std::stoi(seen.substr(seen.find("QC_LISTENING ") + 13)));
    // Its log must not fill the pipe while the benchmark runs.
    drain = std::thread([fd] {
      utils::UniqueFd f(fd);
      char b[4096];
      while (::read(f.get(), b, sizeof b) > 0) {}
    });
  }
  // The kill must come before the join: the drain thread leaves its loop when the pipe's writing
  // end is closed, which happens when the server's processes are gone.
  ~HttpServer() {
    (void)child->kill_tree(200ms);
    drain.join();
  }
};

void BM_EchoStreamableHttp(benchmark::State& state) {
  for (auto _ : state) {
    HttpServer server;
    std::string const url = fmt::format("http://127.0.0.1:{}/mcp", server.port);
    // Declared before the session, so that it is destroyed after it; the transport options hold
    // only a pointer to the engine.
    http::Engine engine;
    mcp::client::HttpTransportOptions o;
    o.url = url;
    o.engine = &engine;
    auto transport = mcp::client::make_streamable_http_transport(o);
    if (!transport) return state.SkipWithError("no transport");
    auto session = mcp::client::Session::create(std::move(*transport));
    if (!session->initialize(mcp::client::default_client_info(), mcp::client::deadline_after(60s), {}))
      return state.SkipWithError("handshake failed");
    double const ours = ours_ms_per_call(*session);
    session->close(mcp::client::deadline_after(5s));
    // The SDK client gets the same URL, so both sides talk to the one server process of this
    // iteration.
    double const sdk = sdk_ms_per_call({"http", url, std::to_string(kCalls)});
    state.SetIterationTime(ours * kCalls / 1000.0);
    report(state, ours, sdk);
  }
}

BENCHMARK(BM_EchoStdio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EchoStreamableHttp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
