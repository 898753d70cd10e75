// bench_stream: a chat completion streamed by the scripted model server, read through
// stream_local_http of a headless host (dispatcher, proxy, onChunk channel, the window's message
// stream) against the same stream read directly with libcurl, alternately in the same run.
//
//   BM_StreamThroughput     4000 chunks as fast as the server sends them: events per second of
//                           both paths, ratio = host / direct
//   BM_StreamChunkLatency   200 chunks 2 ms apart: per event, arrival since the request's start,
//                           host minus direct; the median over the events (an upper bound of the
//                           added latency per chunk, since the request's setup counts in)

#include "lib/host.h"
#include "platform/headless/headless.h"
#include "platform/known_folders/environment.h"
#include "testing/harness/harness.h"
#include "utils/port.h"
#include "utils/process.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qc;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char const* kKey = "bench-key";
constexpr int kFastChunks = 4000;
constexpr int kPacedChunks = 200;
constexpr int kPaceMs = 2;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One SSE event of about the size of a chat completion delta.
std::string chunk(int i) {
  return fmt::format(
      "data: {{\"id\":\"b\",\"object\":\"chat.completion.chunk\",\"choices\":[{{\"index\":0,\"delta\":"
      "{{\"content\":\" tok{}\"}},\"finish_reason\":null}}]}}\n\n",
      i);
}

Json script() {
  Json fast = Json::array();
  for (int i = 0; i < kFastChunks; ++i) fast.push_back(chunk(i));
  fast.push_back("data: [DONE]\n\n");
  Json paced = Json::array();
  for (int i = 0; i < kPacedChunks; ++i) paced.push_back(chunk(i));
  paced.push_back("data: [DONE]\n\n");
  return Json{{"responses",
               {{{"path", "/v1/chat/completions"}, {"match", "fast-stream"}, {"raw_chunks", fast}},
                {{"path", "/v1/chat/completions"},
                 {"match", "paced-stream"},
                 {"raw_chunks", paced},
                 {"chunk_delay_ms", kPaceMs}}}}};
}

std::string body(std::string_view marker) {
  return Json{{"model", "tiny"},
              {"stream", true},
              {"messages", Json::array({{{"role", "user"}, {"content", marker}}})}}
      .dump();
}

// Counts the events ("\n\n"-terminated blocks) in pieces of a body and stamps each one with the
// arrival of the piece that completed it.
class EventClock {
 public:
  void feed(std::string_view piece, Clock::time_point at) {
    for (char c : piece) {
      if (c == '\n' && m_last == '\n') {
        m_arrivals.push_back(at);
        m_last = 0;
        continue;
      }
      m_last = c;
    }
  }
  [[nodiscard]] std::vector<Clock::time_point> const& arrivals() const { return m_arrivals; }

 private:
  char m_last = 0;
  std::vector<Clock::time_point> m_arrivals;
};

// The newlines of a JSON text as newlines; every other escape as one other character.
std::string unescape_newlines(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    if (json_text[i] == '\\' && i + 1 < json_text.size()) {
      out += json_text[++i] == 'n' ? '\n' : 'x';
      continue;
    }
    out += json_text[i];
  }
  return out;
}

struct Run {
  Clock::time_point start;
  Clock::time_point end;
  std::vector<Clock::time_point> events;
  bool ok = false;
};

class Bench {
 public:
  Bench() {
    std::string pattern = (fs::temp_directory_path() / "qc-stream-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      m_problem = "no temporary folder";
      return;
    }
    m_tmp = pattern;
    auto port = utils::pick_free_port();
    if (!port) {
      m_problem = "no free port";
      return;
    }
    m_port = *port;
    fs::path const model = m_tmp / "tiny.gguf";
    std::ofstream(model) << "GGUF";
    utils::SpawnOptions options;
    // Too long for an environment variable: the script goes in a file.
    fs::path const script_file = m_tmp / "script.json";
    std::ofstream(script_file) << script().dump();
    options.argv = {QC_MODEL_SERVER_BINARY, "-m",      model.string(), "--port", std::to_string(m_port),
                    "--api-key",            kKey,      "--script",     script_file.string()};
    options.stdout_mode = utils::Stdio::Null;
    options.stderr_mode = utils::Stdio::Null;
    auto child = utils::spawn_process(options);
    if (!child) {
      m_problem = "the model server did not start: " + child.error().message;
      return;
    }
    m_server.emplace(std::move(*child));

    m_env.set("QUORIX_CHAT_PROFILE_DIR", (m_tmp / "profile").string())
        .set("HOME", (m_tmp / "home").string())
        .set("XDG_CONFIG_HOME", (m_tmp / "config").string());
    lib::HostOptions host_options;
    host_options.services.settings.environment = &m_env;
    host_options.services.resource_folder = m_tmp / "resources";
    host_options.adjust_logger = [](log::LoggerConfig& c) {
      c.stdout_output = false;
      c.file_output = false;
    };
    host_options.runtime = utils::Runtime::Options{2, 2};
    auto host = lib::Host::create(std::move(host_options));
    if (!host) {
      m_problem = "the host did not start: " + host.error();
      return;
    }
    m_host = std::move(*host);
    m_curl = curl_easy_init();
    for (int i = 0; i < 500 && !m_ready; ++i) {
      m_ready = direct("health-check", true).ok;
      if (!m_ready) std::this_thread::sleep_for(20ms);
    }
    if (!m_ready) m_problem = "the model server did not answer /health";
  }
  ~Bench() {
    if (m_curl) curl_easy_cleanup(m_curl);
    if (m_host) m_host->shutdown();
    m_host.reset();
    if (m_server) (void)m_server->kill_tree(2s);
    std::error_code ec;
    if (!m_tmp.empty()) fs::remove_all(m_tmp, ec);
  }
  [[nodiscard]] bool ready() const { return m_ready; }
  [[nodiscard]] std::string const& problem() const { return m_problem; }

  // The stream read with libcurl on this thread, on a kept connection like the proxy's.
  Run direct(std::string_view marker, bool health = false) {
    Run run;
    EventClock events;
    std::string const url = fmt::format("http://127.0.0.1:{}{}", m_port, health ? "/health" : "/v1/chat/completions");
    std::string const payload = body(marker);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kKey).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_reset(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
    if (!health) curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* user) -> size_t {
      static_cast<EventClock*>(user)->feed(std::string_view(p, s * n), Clock::now());
      return s * n;
    });
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &events);
    run.start = Clock::now();
    CURLcode const rc = curl_easy_perform(m_curl);
    run.end = Clock::now();
    long status = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    run.ok = rc == CURLE_OK && status == 200;
    run.events = events.arrivals();
    return run;
  }

  // The stream through stream_local_http; the channel's messages are stamped as the window's
  // stream delivers them.
  Run through_host(std::string_view marker) {
    Run run;
    std::uint64_t const channel = ++m_channel;
    auto sub = m_host->streams().subscribe("main");
    EventClock events;
    std::string const prefix = fmt::format(R"({{"kind":"channel","id":{},)", channel);
    std::thread watcher([&] {
      while (true) {
        auto got = sub->wait(5ms);
        if (!got) return;
        auto const at = Clock::now();
        // The lines are read without a JSON parser, so that the watcher adds as little as it
        // can to the host's side: only "\n" escapes matter for counting events.
        for (auto const& line : *got) {
          if (!line.starts_with(prefix)) continue;
          events.feed(unescape_newlines(line.substr(prefix.size())), at);
          if (line.find(R"("done":true)") != std::string::npos) return;  // the stream's last message
        }
      }
    });
    Json const args = {{"url", fmt::format("http://127.0.0.1:{}/v1/chat/completions", m_port)},
                       {"headers", {{"Authorization", std::string("Bearer ") + kKey}, {"Content-Type", "application/json"}}},
                       {"body", body(marker)},
                       {"timeoutSecs", 600},
                       {"onChunk", "__CHANNEL__:" + std::to_string(channel)}};
    run.start = Clock::now();
    harness::CallResult result = harness::call(*m_host, "stream_local_http", args.dump());
    // The watcher ends with the stream's last message, or once the stream is closed.
    if (result.answer.is_error()) sub->close();
    watcher.join();
    sub->close();
    m_host->streams().unsubscribe("main", sub);
    run.ok = !result.answer.is_error() && result.answer.json() == 200;
    run.events = events.arrivals();
    run.end = run.events.empty() ? Clock::now() : run.events.back();
    return run;
  }

 private:
  fs::path m_tmp;
  std::uint16_t m_port = 0;
  std::optional<utils::Child> m_server;
  platform::FakeEnvironment m_env;
  std::unique_ptr<lib::Host> m_host;
  CURL* m_curl = nullptr;
  bool m_ready = false;
  std::string m_problem;
  std::uint64_t m_channel = 0;
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_StreamThroughput(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready()) {
    state.SkipWithError(b.problem().c_str());
    return;
  }
  // One of each first, so that both paths have their connection.
  (void)b.direct("fast-stream");
  (void)b.through_host("fast-stream");
  std::vector<double> host_rate, direct_rate;
  for (auto _ : state) {
    Run const d = b.direct("fast-stream");
    Run const h = b.through_host("fast-stream");
    if (!d.ok || !h.ok || d.events.size() != h.events.size() || d.events.size() < kFastChunks) {
      state.SkipWithError(fmt::format("a stream failed (direct {} events, host {})", d.events.size(), h.events.size()).c_str());
      return;
    }
    double const host_ms = ms_between(h.start, h.end);
    double const direct_ms = ms_between(d.start, d.end);
    host_rate.push_back(static_cast<double>(h.events.size()) * 1000.0 / host_ms);
    direct_rate.push_back(static_cast<double>(d.events.size()) * 1000.0 / direct_ms);
    state.SetIterationTime(host_ms / 1000.0);
  }
  double const host = median(host_rate);
  double const direct = median(direct_rate);
  state.counters["host_events_per_s"] = host;
  state.counters["direct_events_per_s"] = direct;
  state.counters["ratio"] = direct > 0 ? host / direct : 0;
}
BENCHMARK(BM_StreamThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_StreamChunkLatency(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready()) {
    state.SkipWithError(b.problem().c_str());
    return;
  }
  (void)b.direct("paced-stream");
  (void)b.through_host("paced-stream");
  std::vector<double> added, first;
  for (auto _ : state) {
    Run const d = b.direct("paced-stream");
    Run const h = b.through_host("paced-stream");
    if (!d.ok || !h.ok || d.events.size() != h.events.size() || d.events.empty()) {
      state.SkipWithError("a paced stream failed");
      return;
    }
    std::vector<double> diff;
    for (std::size_t i = 0; i < d.events.size(); ++i)
      diff.push_back(ms_between(h.start, h.events[i]) - ms_between(d.start, d.events[i]));
    added.push_back(median(diff));
    first.push_back(diff.front());
    state.SetIterationTime(ms_between(h.start, h.end) / 1000.0);
  }
  state.counters["added_median_ms"] = median(added);
  state.counters["added_first_ms"] = median(first);
}
BENCHMARK(BM_StreamChunkLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
