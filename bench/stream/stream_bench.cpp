// bench_stream: a chat completion streamed by a loopback server, read through stream_local_http
// of a headless host (dispatcher, proxy, onChunk channel, the window's message stream, one
// reader of it as the page would be) against the same stream read directly with libcurl,
// alternately in the same run. Both paths open a fresh connection for every stream, as the
// proxy does for a POST. The host's side includes the proxy's cutting into whole UTF-8
// characters and the JSON of every message; the direct side reads the raw body.
//
//   BM_StreamThroughput     the scripted model server sends 4000 chunks as fast as it can:
//                           events per second from the request's start to the last event's
//                           arrival on both paths, ratio = host / direct
//   BM_StreamChunkLatency   a server of the bench's own sends 200 chunks 2 ms apart and stamps
//                           each send: per event, the delay from its send to its arrival; the
//                           median delay, host minus direct

#include "lib/host.h"
#include "platform/headless/headless.h"
#include "platform/known_folders/environment.h"
#include "utils/listen_options.h"
#include "utils/port.h"
#include "utils/process.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <glib.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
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
  return Json{{"responses", {{{"path", "/v1/chat/completions"}, {"match", "fast-stream"}, {"raw_chunks", fast}}}}};
}

std::string body(std::string_view marker) {
  return Json{{"model", "tiny"}, {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", marker}}})}}
      .dump();
}

// Counts the events ("\n\n"-terminated blocks) in pieces of a body and stamps each one with the
// arrival of the piece that completed it.
class EventClock {
 public:
  void feed(std::string_view piece, Clock::time_point at) {
    ++m_pieces;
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
  [[nodiscard]] std::size_t pieces() const { return m_pieces; }

 private:
  std::size_t m_pieces = 0;
  char m_last = 0;
  std::vector<Clock::time_point> m_arrivals;
};

// The `data` text of a channel line ({..."message":{"data":"<text>"[,"done":true]}}), decoded
// without a JSON parser so that the watcher adds as little as it can to the host's side. Only
// newlines matter for counting events; every other escape stands as one other character. The
// events are counted in the decoded text, never across the envelope: a body piece may end
// between the two newlines of an event.
struct ChannelData {
  std::string text;
  bool done = false;
};

std::optional<ChannelData> channel_data(std::string_view line) {
  constexpr std::string_view kData = R"("message":{"data":")";
  std::size_t const at = line.find(kData);
  if (at == std::string_view::npos) return std::nullopt;
  ChannelData out;
  out.text.reserve(line.size() - at);
  std::size_t i = at + kData.size();
  for (; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out.text += line[i];
      continue;
    }
    char const escaped = line[++i];
    if (escaped == 'u') i += 4;
    out.text += escaped == 'n' ? '\n' : 'x';
  }
  out.done = line.substr(std::min(i + 1, line.size())).starts_with(R"(,"done":true)");
  return out;
}

// Calls a command from the window "main" on the host's main loop, as the page's bridge does, and
// runs the loop until the answer. Unlike harness::call, which records every message of the
// window on a reader thread of its own, this adds no second reader of the window's stream: the
// watcher below is the only one, as the page is in the application.
shell::Answer invoke(lib::Host& host, std::string name, shell::Json arguments) {
  shell::App& app = host.app();
  // Shared with the reply, which may come after a call that ran out of time has returned.
  struct Outcome {
    std::mutex mutex;
    std::optional<shell::Answer> answer;  // guarded by mutex
  };
  auto outcome = std::make_shared<Outcome>();
  shell::CommandCall call;
  call.name = std::move(name);
  call.payload = std::move(arguments);
  call.caller = shell::CallerInfo{"main", ""};
  call.reply = shell::Reply([outcome, &app](shell::Answer a) {
    {
      std::lock_guard const lock(outcome->mutex);
      outcome->answer = std::move(a);
    }
    app.main_loop().post([&app] { app.main_loop().quit(); });
  });
  app.main_loop().post([&app, call = std::move(call)]() mutable { app.invoke(std::move(call)); });
  guint const timer = g_timeout_add(
      60'000,
      [](gpointer loop) -> gboolean {
        static_cast<shell::MainLoop*>(loop)->quit();
        return G_SOURCE_REMOVE;
      },
      &app.main_loop());
  app.main_loop().run();
  std::lock_guard const lock(outcome->mutex);
  if (!outcome->answer) return shell::Answer::error_text("the command did not answer within a minute");
  g_source_remove(timer);
  return std::move(*outcome->answer);
}

// A paced stream for the latency: kPacedChunks events kPaceMs apart and the "[DONE]" event, each
// sent as one HTTP chunk and stamped with its send time, so that every event's delay from the
// server's send to its reader is known on both paths. (Two requests to a server that paces with
// sleeps drift apart by its oversleeps, which would swamp a sub-millisecond difference.)
class StampingServer {
 public:
  StampingServer() {
    m_http.set_exception_handler(
        [](httplib::Request const&, httplib::Response& res, std::exception_ptr) { res.status = 500; });
    m_http.set_tcp_nodelay(true);
    m_http.Post("/v1/chat/completions", [this](httplib::Request const&, httplib::Response& res) {
      auto sends = std::make_shared<std::vector<Clock::time_point>>();
      {
        std::lock_guard const lock(m_mutex);
        m_sends = sends;
      }
      res.set_chunked_content_provider("text/event-stream", [this, sends](std::size_t, httplib::DataSink& sink) {
        std::size_t const i = sends->size();
        if (i > static_cast<std::size_t>(kPacedChunks)) {
          sink.done();
          return true;
        }
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs));
        std::string const event =
            i < static_cast<std::size_t>(kPacedChunks) ? chunk(static_cast<int>(i)) : "data: [DONE]\n\n";
        {
          std::lock_guard const lock(m_mutex);
          sends->push_back(Clock::now());
        }
        return sink.write(event.data(), event.size());
      });
    });
    m_http.set_socket_options(qc::utils::set_exclusive_listen_options);
    m_port = m_http.bind_to_any_port("127.0.0.1");
    if (m_port > 0) m_thread = std::thread([this] { m_http.listen_after_bind(); });
    for (int i = 0; i < 2000 && m_port > 0 && !m_http.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~StampingServer() {
    m_http.stop();
    if (m_thread.joinable()) m_thread.join();
  }
  [[nodiscard]] std::uint16_t port() const { return m_port > 0 ? static_cast<std::uint16_t>(m_port) : 0; }
  [[nodiscard]] bool running() const { return m_port > 0 && m_http.is_running(); }
  // The send times of the last stream's events.
  [[nodiscard]] std::vector<Clock::time_point> last_sends() {
    std::lock_guard const lock(m_mutex);
    return m_sends ? *m_sends : std::vector<Clock::time_point>{};
  }

 private:
  httplib::Server m_http;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;  // guards m_sends and the vector it points to
  std::shared_ptr<std::vector<Clock::time_point>> m_sends;
};

struct Run {
  Clock::time_point start;
  Clock::time_point end;  // the last event's arrival, on both paths
  std::vector<Clock::time_point> events;
  std::size_t pieces = 0;  // write callbacks (direct) or channel messages (host)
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
    options.argv = {QC_MODEL_SERVER_BINARY, "-m",        model.string(), "--port",
                    std::to_string(m_port), "--api-key", kKey,           "--script",
                    script_file.string()};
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
    host_options.start_mcp_servers = false;
    auto host = lib::Host::create(std::move(host_options));
    if (!host) {
      m_problem = "the host did not start: " + host.error();
      return;
    }
    m_host = std::move(*host);
    m_curl = curl_easy_init();
    for (int i = 0; i < 500 && !m_ready; ++i) {
      m_ready = direct(m_port, "health-check", true).ok;
      if (!m_ready) std::this_thread::sleep_for(20ms);
    }
    if (!m_ready) m_problem = "the model server did not answer /health";
    if (m_ready && !m_stamping.running()) {
      m_ready = false;
      m_problem = "the stamping server did not start";
    }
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
  [[nodiscard]] std::uint16_t model_port() const { return m_port; }
  [[nodiscard]] StampingServer& stamping() { return m_stamping; }

  // The stream of the server on `port` read with libcurl on this thread. Like the proxy, which
  // sends every POST on a connection of its own (a POST is not safe to repeat on a kept
  // connection the server may have dropped), it opens a fresh connection for each stream: the
  // server answers the first request of a connection several milliseconds later than a request
  // on a kept one, and that cost is the server's, not the relay's.
  Run direct(std::uint16_t port, std::string_view marker, bool health = false) {
    Run run;
    EventClock events;
    std::string const url = fmt::format("http://127.0.0.1:{}{}", port, health ? "/health" : "/v1/chat/completions");
    std::string const payload = body(marker);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kKey).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_reset(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, 1L);
    if (!health) curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(
        m_curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* user) -> size_t {
          static_cast<EventClock*>(user)->feed(std::string_view(p, s * n), Clock::now());
          return s * n;
        });
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &events);
    run.start = Clock::now();
    CURLcode const rc = curl_easy_perform(m_curl);
    long status = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    run.ok = rc == CURLE_OK && status == 200;
    run.events = events.arrivals();
    run.pieces = events.pieces();
    run.end = run.events.empty() ? Clock::now() : run.events.back();
    return run;
  }

  // The stream through stream_local_http; the channel's messages are stamped as the window's
  // stream delivers them.
  Run through_host(std::uint16_t port, std::string_view marker) {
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
        for (auto const& line : *got) {
          if (!line.starts_with(prefix)) continue;
          auto const data = channel_data(line);
          if (!data) continue;
          events.feed(data->text, at);
          if (data->done) return;  // the stream's last message
        }
      }
    });
    shell::Json args = {
        {"url", fmt::format("http://127.0.0.1:{}/v1/chat/completions", port)},
        {"headers", {{"Authorization", std::string("Bearer ") + kKey}, {"Content-Type", "application/json"}}},
        {"body", body(marker)},
        {"timeoutSecs", 600},
        {"onChunk", "__CHANNEL__:" + std::to_string(channel)}};
    run.start = Clock::now();
    shell::Answer const answer = invoke(*m_host, "stream_local_http", std::move(args));
    // The watcher ends with the stream's last message, or once the stream is closed.
    if (answer.is_error()) sub->close();
    watcher.join();
    sub->close();
    m_host->streams().unsubscribe("main", sub);
    run.ok = !answer.is_error() && answer.json() == 200;
    run.events = events.arrivals();
    run.pieces = events.pieces();
    run.end = run.events.empty() ? Clock::now() : run.events.back();
    return run;
  }

 private:
  fs::path m_tmp;
  std::uint16_t m_port = 0;
  std::optional<utils::Child> m_server;
  StampingServer m_stamping;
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
  // One of each first, so that both paths have started once.
  (void)b.direct(b.model_port(), "fast-stream");
  (void)b.through_host(b.model_port(), "fast-stream");
  std::vector<double> host_rate, direct_rate, paired, host_steady, direct_steady, host_pieces, direct_pieces,
      host_first, direct_first;
  // Events per second between the first event's arrival and the last one's.
  auto steady_rate = [](Run const& run) {
    double const ms = ms_between(run.events.front(), run.events.back());
    return ms > 0 ? static_cast<double>(run.events.size() - 1) * 1000.0 / ms : 0.0;
  };
  for (auto _ : state) {
    Run const d = b.direct(b.model_port(), "fast-stream");
    Run const h = b.through_host(b.model_port(), "fast-stream");
    if (!d.ok || !h.ok || d.events.size() != h.events.size() || d.events.size() < kFastChunks) {
      state.SkipWithError(
          fmt::format("a stream failed (direct {} events, host {})", d.events.size(), h.events.size()).c_str());
      return;
    }
    double const host_ms = ms_between(h.start, h.end);
    double const direct_ms = ms_between(d.start, d.end);
    host_rate.push_back(static_cast<double>(h.events.size()) * 1000.0 / host_ms);
    direct_rate.push_back(static_cast<double>(d.events.size()) * 1000.0 / direct_ms);
    paired.push_back(host_rate.back() / direct_rate.back());
    host_steady.push_back(steady_rate(h));
    direct_steady.push_back(steady_rate(d));
    host_pieces.push_back(static_cast<double>(h.pieces));
    direct_pieces.push_back(static_cast<double>(d.pieces));
    host_first.push_back(ms_between(h.start, h.events.front()));
    direct_first.push_back(ms_between(d.start, d.events.front()));
    state.SetIterationTime(host_ms / 1000.0);
  }
  double const host = median(host_rate);
  double const direct = median(direct_rate);
  state.counters["host_events_per_s"] = host;
  state.counters["direct_events_per_s"] = direct;
  state.counters["ratio"] = direct > 0 ? host / direct : 0;
  // The median of each iteration's own ratio: the two streams of an iteration run back to back,
  // so they share the machine's load more closely than the medians of all iterations do.
  state.counters["paired_ratio"] = median(paired);
  // The same from the first event on: without the time to the first event, in which the
  // server's start of a response on a fresh connection (2 to 17 ms here) outweighs the host's
  // own setup (host_first_ms minus direct_first_ms).
  double const direct_from_first = median(direct_steady);
  state.counters["steady_ratio"] = direct_from_first > 0 ? median(host_steady) / direct_from_first : 0;
  // How the body was cut: fewer, larger pieces mean a reader that fell behind the server.
  state.counters["host_messages"] = median(host_pieces);
  state.counters["direct_pieces"] = median(direct_pieces);
  state.counters["host_first_ms"] = median(host_first);
  state.counters["direct_first_ms"] = median(direct_first);
}
BENCHMARK(BM_StreamThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_StreamChunkLatency(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready()) {
    state.SkipWithError(b.problem().c_str());
    return;
  }
  std::uint16_t const port = b.stamping().port();
  (void)b.direct(port, "paced-stream");
  (void)b.through_host(port, "paced-stream");
  // Per event, the delay from its send to its arrival.
  auto delays = [](Run const& run, std::vector<Clock::time_point> const& sends) {
    std::vector<double> out;
    for (std::size_t i = 0; i < run.events.size() && i < sends.size(); ++i)
      out.push_back(ms_between(sends[i], run.events[i]));
    return out;
  };
  std::vector<double> added, first, since_start;
  for (auto _ : state) {
    Run const d = b.direct(port, "paced-stream");
    std::vector<Clock::time_point> const d_sends = b.stamping().last_sends();
    Run const h = b.through_host(port, "paced-stream");
    std::vector<Clock::time_point> const h_sends = b.stamping().last_sends();
    std::size_t const events = static_cast<std::size_t>(kPacedChunks) + 1;
    if (!d.ok || !h.ok || d.events.size() != events || h.events.size() != events || d_sends.size() != events ||
        h_sends.size() != events) {
      state.SkipWithError("a paced stream failed");
      return;
    }
    std::vector<double> const d_delay = delays(d, d_sends);
    std::vector<double> const h_delay = delays(h, h_sends);
    added.push_back(median(h_delay) - median(d_delay));
    first.push_back(h_delay.front() - d_delay.front());
    std::vector<double> diff;
    for (std::size_t i = 0; i < d.events.size(); ++i)
      diff.push_back(ms_between(h.start, h.events[i]) - ms_between(d.start, d.events[i]));
    since_start.push_back(median(diff));
    state.SetIterationTime(ms_between(h.start, h.end) / 1000.0);
  }
  // The aim's figure: the median delay from the server's send, host minus direct.
  state.counters["added_median_ms"] = median(added);
  state.counters["added_first_ms"] = median(first);
  // The older, coarser figure: arrival since each request's start, host minus direct. It also
  // carries the request's setup and the drift between two paced responses.
  state.counters["since_start_median_ms"] = median(since_start);
}
BENCHMARK(BM_StreamChunkLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
