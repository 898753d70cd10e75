// Time to the first token of a chat reply through the whole program (host command
// stream_local_http → the core's model session → the real llama.cpp engine → back on the
// onChunk channel), as a ratio to the same engine's first token asked for directly over HTTP in
// the same run; and the memory of the idle headless host program and of its core.

#include "core/quorix_core/link.h"
#include "platform/headless/headless.h"
#include "testing/core-contract/harness.h"
#include "testing/harness/temp_host.h"
#include "testing/llama-engine/engine.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qc::shell::Json;
using namespace std::chrono_literals;

// Keeps fractions of a millisecond, so 1500 microseconds come out as 1.5; b has to be the later
// point, or the result is negative.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A text piece that holds the first generated content of an OpenAI chat stream.
bool has_content(std::string_view text) { return text.find(R"("delta":{"content":")") != std::string_view::npos; }

// Both paths send this same body, so a difference in time can't come from the request. Four tokens
// are enough, as only the first one is timed.
std::string chat_body() {
  return Json{{"model", "qc-tiny"},
              {"stream", true},
              {"max_tokens", 4},
              {"seed", 1},
              {"messages", Json::array({{{"role", "user"}, {"content", "Say something."}}})}}
      .dump();
}

// The host with its core and the model loaded once for the whole run.
struct Stack {
  qc::harness::TempHost host;
  int port = 0;
  std::string key;
  // Empty means the stack is ready. Otherwise it holds the reason the constructor gave up, and the
  // benchmark has to check it before it uses port, key or direct.
  std::string problem;
  // Last channel id handed out. Each request through the host takes the next one, so messages of
  // an earlier stream can't be taken for its own.
  std::uint64_t channel = 0;
  std::unique_ptr<httplib::Client> direct;  // kept alive between requests, like the host's pool

  // Stops at the first failure and leaves the reason in problem, since a constructor has no return
  // value and the object must still be destroyed in the normal way.
  Stack() {
    if (auto missing = qc::llama_engine::missing_install()) {
      problem = *missing;
      return;
    }
    // Filled in by the callback below, by reference, because the folders they lie in depend on
    // host.tmp; the load request then passes both on.
    fs::path model;
    fs::path backend;
    std::string const started = host.start("qc-first-token", [&](qc::lib::HostOptions& options) {
      fs::path const core = *options.services.resource_folder / "resources" / "bin" / "quorix-chat-app-core";
      fs::create_directories(core.parent_path());
      fs::create_symlink(qc::core_contract::core_binary(), core);
      fs::path const data = host.tmp / "profile" / "data";
      if (auto b = qc::llama_engine::install_backend(data / "llamacpp" / "backends")) backend = *b;
      fs::create_directories(data / "llamacpp" / "models");
      model = data / "llamacpp" / "models" / "qc-tiny.gguf";
      (void)qc::llama_engine::write_tiny_model(model);
    });
    if (!started.empty()) {
      problem = started;
      return;
    }
    // The load goes through the host, and its answer names the port and key of the engine that was
    // started. The direct client uses the same two, so both measurements reach one engine process.
    qc::shell::Answer const loaded = host.call("quorix_core_call", {{"method", "POST"},
                                                                    {"path", "/models/qc-tiny/load"},
                                                                    {"body",
                                                                     {{"model_path", model.string()},
                                                                      {"backend_path", backend.string()},
                                                                      {"provider", "llamacpp"},
                                                                      {"ctx_size", 512}}}});
    if (loaded.is_error()) {
      problem = "the model did not load: " + loaded.json().dump();
      return;
    }
    port = loaded.json()["port"].get<int>();
    key = loaded.json()["api_key"].get<std::string>();
    direct = std::make_unique<httplib::Client>("127.0.0.1", port);
    // One connection serves all direct requests, so after the warm-up the direct time holds no TCP
    // connect.
    direct->set_keep_alive(true);
    direct->set_tcp_nodelay(true);  // the request goes out whole, not held back by Nagle
    direct->set_read_timeout(60s);
  }
  // Also runs after a constructor that returned early, hence the check of host.host. The core link
  // is shut down before the host stops, because it is looked up in the state of the running host's
  // app.
  ~Stack() {
    direct.reset();
    if (host.host)
      if (auto link = host.host->app().state().try_get<qc::quorix_core::CoreLinkState>())
        qc::quorix_core::shutdown_core_link(*link);
    host.stop();
  }

  // The engine directly: from sending the request to the first content chunk.
  std::optional<double> direct_first_token_ms() {
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.headers = {{"Authorization", "Bearer " + key}};
    req.set_header("Content-Type", "application/json");
    req.body = chat_body();
    std::optional<Clock::time_point> first;
    std::string seen;
    // Returning true keeps the transfer going after the first content has been seen. The reply is
    // thus read to its end, which leaves the connection usable for the next request.
    req.content_receiver = [&](char const* data, std::size_t size, std::uint64_t, std::uint64_t) {
      seen.append(data, size);
      // Searches everything received so far, not just this piece, since the marker may be split
      // between two reads. The time is that of the read that completes it.
      if (!first && has_content(seen)) first = Clock::now();
      return true;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    auto const t0 = Clock::now();
    // send comes back only when the whole reply is in, so the end point is the time noted in the
    // receiver and not the time of this return.
    if (!direct->send(req, res, error) || res.status != 200 || !first) return std::nullopt;
    return ms_between(t0, *first);
  }

  // Through the host: from posting stream_local_http to the first content message on onChunk.
  std::optional<double> host_first_token_ms() {
    std::uint64_t const id = ++channel;
    Json const args = {{"url", "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"},
                       {"headers", {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}},
                       {"body", chat_body()},
                       {"timeoutSecs", 600},
                       {"onChunk", "__CHANNEL__:" + std::to_string(id)}};
    // Subscribed before the command is posted, so that chunks sent early in the stream have a
    // subscriber waiting for them.
    auto sub = host.host->streams().subscribe("main");
    std::atomic<bool> watching{true};
    // Written by the watcher thread without a lock, so it may be read here only after the join.
    std::optional<Clock::time_point> first;
    std::thread watcher([&] {
      std::string seen;
      while (watching.load()) {
        // The short wait lets the loop look at the watching flag again about every 20 ms, even
        // when no message comes.
        auto got = sub->wait(20ms);
        if (!got) return;
        for (auto const& line : *got) {
          Json const j = Json::parse(line, nullptr, false);
          // The subscription also carries lines that are not for this request; only channel
          // messages with this id count. Once the first content is timed, the remaining lines are
          // skipped.
          if (first || j.value("kind", "") != "channel" || j.value("id", 0u) != id) continue;
          seen += j["message"].value("data", "");
          if (has_content(seen)) first = Clock::now();
        }
      }
    });
    // Taken after the watcher has been created, so starting the thread is not part of the measured
    // time.
    auto const t0 = Clock::now();
    qc::harness::CallResult const r = qc::harness::call(*host.host, "stream_local_http", args.dump());
    watching.store(false);
    sub->close();
    watcher.join();
    host.host->streams().unsubscribe("main", sub);
    if (r.answer.is_error() || !first) return std::nullopt;
    return ms_between(t0, *first);
  }
};

// Built on the first call and destroyed at program exit. A run filtered down to the memory
// benchmark never calls it and so loads no model.
Stack& stack() {
  static Stack s;
  return s;
}

void BM_FirstTokenThroughHost(benchmark::State& state) {
  Stack& s = stack();
  if (!s.problem.empty()) {
    state.SkipWithError(s.problem.c_str());
    return;
  }
  // A first exchange of each kind warms the connections and the engine.
  (void)s.direct_first_token_ms();
  (void)s.host_first_token_ms();
  double host_total = 0;
  double direct_total = 0;
  std::int64_t n = 0;
  // Each iteration measures both paths back to back, so a slow drift of the machine weighs on both
  // sides of the ratio.
  for (auto _ : state) {
    auto const direct = s.direct_first_token_ms();
    auto const through = s.host_first_token_ms();
    if (!direct || !through) {
      state.SkipWithError("a stream brought no content");
      return;
    }
    // Google Benchmark expects seconds here: 25 ms is passed as 0.025. Only the path through the
    // host counts as the benchmark's time; the direct one appears in the counters.
    state.SetIterationTime(*through / 1000.0);
    host_total += *through;
    direct_total += *direct;
    ++n;
  }
  if (n > 0) {
    state.counters["through_host_ms"] = host_total / static_cast<double>(n);
    state.counters["direct_ms"] = direct_total / static_cast<double>(n);
    // A ratio of the totals, which equals the ratio of the means: 90 ms against 60 ms over 30
    // iterations gives 3.0, 2.0 and 1.5.
    state.counters["ratio"] = direct_total > 0 ? host_total / direct_total : 0;
  }
}
BENCHMARK(BM_FirstTokenThroughHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Skips the six characters of the label; stol then passes over the blanks and stops at the unit. A
// process that is gone has no status file, so the loop never runs and the result is empty.
std::optional<long> rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return std::nullopt;
}

// The quorix-chat program headless on a fresh profile, idle once its core is ready.
void BM_IdleHeadlessHostMemory(benchmark::State& state) {
  for (auto _ : state) {
    qc::core_contract::TempDir tmp;
    fs::create_directories(tmp.path() / "run");
    ::chmod((tmp.path() / "run").c_str(), 0700);
    // Carries the child's standard output. The parent closes its own write end after the fork, or
    // read would never report the end of the output if the child died.
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    pid_t const pid = ::fork();
    // The child changes only its own environment and then becomes the host program. If exec fails,
    // _exit leaves without running the exit handlers copied from the parent.
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::setenv("QUORIX_CHAT_PROFILE_DIR", (tmp.path() / "profile").c_str(), 1);
      ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "run").c_str(), 1);
      ::setenv("QUORIX_CORE_CMD", qc::core_contract::core_binary().c_str(), 1);
      ::execl(QC_HOST_BINARY, QC_HOST_BINARY, "--headless", "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string seen;
    auto const deadline = Clock::now() + 60s;
    // Text is gathered across reads because the message may arrive in pieces. The 200 ms poll lets
    // the deadline be checked while the child is silent.
    while (seen.find("running headless at") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t const got = ::read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      seen.append(buf, static_cast<std::size_t>(got));
    }
    fs::path const lock = tmp.path() / "profile" / "data" / "quorix-core" / "instance.lock";
    pid_t core_pid = 0;
    bool const ready = qc::core_contract::eventually(
        [&] {
          // Parsing without exceptions turns unreadable content into one more failed try instead
          // of an abort of the benchmark.
          auto j = Json::parse(qc::core_contract::read_text(lock), nullptr, false);
          if (j.is_discarded() || !j.is_object() || j.value("state", "") != "ready") return false;
          core_pid = j.value("pid", 0);
          return core_pid > 0;
        },
        30s);
    // Idle: nothing asked of it for a while after start-up.
    std::this_thread::sleep_for(2s);
    // Both figures are read before the SIGTERM, while the processes still have memory to report.
    auto const host_rss = rss_kib(pid);
    auto const core_rss = ready ? rss_kib(core_pid) : std::nullopt;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    // Checked only after the child has been stopped and reaped, so a failed start leaves no host
    // process behind.
    if (!host_rss || !core_rss) {
      state.SkipWithError("the headless host or its core did not come up");
      return;
    }
    state.counters["host_rss_mib"] = static_cast<double>(*host_rss) / 1024.0;
    state.counters["core_rss_mib"] = static_cast<double>(*core_rss) / 1024.0;
  }
}
// The counters are the result here; the reported time is mostly start-up and the fixed two-second
// wait.
BENCHMARK(BM_IdleHeadlessHostMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
