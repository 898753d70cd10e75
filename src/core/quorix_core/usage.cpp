/*
 * Turns relayed request events into periodic usage summaries. read_observation validates a JSON
 * payload and maps some of its text onto fixed lists, and record adds the result to the open
 * window. The first accepted payload opens that window and starts a thread, which closes it on
 * each tick and passes a built summary to the callback. m_mutex guards the window, the stop flag
 * and the thread handle; building and emitting happen outside it. After stop, record still counts
 * but starts no thread.
 */
#include "core/quorix_core/usage.h"

#include "utils/json_strict.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qc::quorix_core {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Spellings are not merged: "chat/completions" and "chat_completions" are counted under separate
// keys.
constexpr std::array<std::string_view, 15> kEndpoints = {
    "chat/completions",      "chat_completions", "responses",        "messages", "completions",        "embeddings",
    "messages/count_tokens", "models",           "muse-code/models", "metrics",  "images/generations", "videos",
    "audio/speech",          "systemone",        "router/score"};

constexpr std::array<std::string_view, 13> kErrorKinds = {"auth",
                                                          "bad_request",
                                                          "host",
                                                          "method_not_allowed",
                                                          "not_found",
                                                          "proxy_internal",
                                                          "remote_provider_error",
                                                          "upstream_error",
                                                          "local_model_error",
                                                          "local_model_unreachable",
                                                          "busy",
                                                          "timeout",
                                                          "upstream"};

constexpr std::array<std::string_view, 8> kBackends = {
    "llamacpp", "llamacpp-upstream", "quorix-prism", "mlx",
    "remote",   "quorix-diffusion",  "quorix-audio", "quorix-decision"};

// The match is exact and case-sensitive, so "Metrics" becomes "other" while "metrics" is kept.
// Folding the rest into one value bounds the number of keys: endpoint_counts can hold at most 16.
template <std::size_t N>
std::string keep_or(std::string_view text, std::array<std::string_view, N> const& kept, std::string_view other) {
  return std::find(kept.begin(), kept.end(), text) != kept.end() ? std::string(text) : std::string(other);
}

// A value of another type, null included, reads as absent; without the type check, get would
// throw.
std::optional<std::string> opt_text(json const& o, char const* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts: a missing key, null or the number 1 gives false.
bool flag(json const& o, char const* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

template <class T>
std::optional<T> opt_integer(json const& o, char const* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  auto v = utils::json_integer<T>(*it);
  if (!v) return std::nullopt;
  return *v;
}

// ordered_json keeps insertion order, so the map's order reaches the output. An empty map gives {}
// rather than null.
template <class Map>
ojson counts_object(Map const& m) {
  ojson o = ojson::object();
  for (auto const& [k, v] : m) o[k] = v;  // std::map: ascending keys
  return o;
}

}  // namespace

std::string normalize_endpoint(std::string_view endpoint) { return keep_or(endpoint, kEndpoints, "other"); }
std::string normalize_error_kind(std::string_view kind) { return keep_or(kind, kErrorKinds, "other"); }
std::string normalize_backend(std::string_view backend) { return keep_or(backend, kBackends, "unknown"); }

// Endpoint, method and status are required; without them the whole payload is refused. The other
// fields fall back to a default or stay unset, so one malformed optional field doesn't lose the
// request.
std::optional<ApiRequestObservation> read_observation(json const& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto phase = payload.find("phase");
  if (phase == payload.end() || !phase->is_string() || phase->get<std::string>() != "finished") return std::nullopt;
  auto it = payload.find("observation");
  if (it == payload.end() || !it->is_object()) return std::nullopt;
  json const& o = *it;
  ApiRequestObservation obs;
  auto endpoint = opt_text(o, "endpoint");
  auto method = opt_text(o, "method");
  auto status = opt_integer<std::uint16_t>(o, "status");
  if (!endpoint || !method || !status) return std::nullopt;
  obs.endpoint = normalize_endpoint(*endpoint);
  obs.method = std::move(*method);
  obs.status = *status;
  obs.model_id = opt_text(o, "model_id");
  obs.backend = normalize_backend(opt_text(o, "backend").value_or(""));
  obs.provider = opt_text(o, "provider");
  obs.stream = flag(o, "stream");
  // A request without a usable latency still counts, as 0 ms, and so lowers the average.
  obs.latency_ms = opt_integer<std::uint64_t>(o, "latency_ms").value_or(0);
  obs.is_anthropic_fallback = flag(o, "is_anthropic_fallback");
  // Left unset when absent, so that error_kind_counts gains an entry only for requests that
  // reported a kind.
  if (auto kind = opt_text(o, "error_kind")) obs.error_kind = normalize_error_kind(*kind);
  obs.upstream_status = opt_integer<std::uint16_t>(o, "upstream_status");
  obs.oom_detected = flag(o, "oom_detected");
  obs.ctx_overflow_detected = flag(o, "ctx_overflow_detected");
  return obs;
}

// Takes no lock itself; record calls it with m_mutex held.
void UsageCounts::count(ApiRequestObservation const& o) {
  ++request_count;
  // Exactly one branch runs, so the four status counters add up to request_count. A 302, for
  // example, lands in other_status_count.
  if (o.status >= 200 && o.status <= 299)
    ++success_count;
  else if (o.status >= 400 && o.status <= 499)
    ++client_error_count;
  else if (o.status >= 500 && o.status <= 599)
    ++server_error_count;
  else
    ++other_status_count;
  // Saturating: the sum stays at its largest value instead of overflowing.
  latency_sum_ms = latency_sum_ms > std::numeric_limits<std::uint64_t>::max() - o.latency_ms
                       ? std::numeric_limits<std::uint64_t>::max()
                       : latency_sum_ms + o.latency_ms;
  latency_max_ms = std::max(latency_max_ms, o.latency_ms);
  if (o.stream) ++stream_request_count;
  if (o.is_anthropic_fallback) ++anthropic_fallback_count;
  if (o.oom_detected) ++oom_count;
  if (o.ctx_overflow_detected) ++ctx_overflow_count;
  ++endpoint_counts[o.endpoint];
  ++method_counts[o.method];
  ++backend_counts[o.backend];
  ++status_counts[std::to_string(o.status)];
  if (o.provider) ++provider_counts[*o.provider];
  if (o.upstream_status) ++upstream_status_counts[std::to_string(*o.upstream_status)];
  if (o.error_kind) ++error_kind_counts[*o.error_kind];
  if (o.model_id) models_used.insert(*o.model_id);
}

ojson build_summary(UsageCounts const& w, std::uint64_t ended_at_ms) {
  ojson s;
  s["source"] = "local_api_server";
  s["window_started_at_ms"] = w.window_started_at_ms;
  s["window_ended_at_ms"] = ended_at_ms;
  // The wall clock can be set back during a window. The unsigned subtraction would then wrap, so a
  // start of 5000 and an end of 4000 give 0.
  s["window_duration_ms"] = ended_at_ms >= w.window_started_at_ms ? ended_at_ms - w.window_started_at_ms : 0;
  s["request_count"] = w.request_count;
  s["success_count"] = w.success_count;
  s["client_error_count"] = w.client_error_count;
  s["server_error_count"] = w.server_error_count;
  s["other_status_count"] = w.other_status_count;
  s["latency_sum_ms"] = w.latency_sum_ms;
  // Integer division drops the fraction: 10 ms over 3 requests gives 3. The zero test prevents a
  // division by zero for an empty window.
  s["latency_avg_ms"] = w.request_count == 0 ? 0 : w.latency_sum_ms / w.request_count;
  s["latency_max_ms"] = w.latency_max_ms;
  s["stream_request_count"] = w.stream_request_count;
  s["anthropic_fallback_count"] = w.anthropic_fallback_count;
  s["oom_count"] = w.oom_count;
  s["ctx_overflow_count"] = w.ctx_overflow_count;
  s["endpoint_counts"] = counts_object(w.endpoint_counts);
  s["method_counts"] = counts_object(w.method_counts);
  s["backend_counts"] = counts_object(w.backend_counts);
  s["provider_counts"] = counts_object(w.provider_counts);
  s["status_counts"] = counts_object(w.status_counts);
  s["upstream_status_counts"] = counts_object(w.upstream_status_counts);
  s["error_kind_counts"] = counts_object(w.error_kind_counts);
  ojson models = ojson::array();
  for (auto const& m : w.models_used) models.push_back(m);
  s["models_used"] = std::move(models);
  return s;
}

UsageWindow::UsageWindow(utils::Clock& clock, EmitSummary emit) : m_clock(clock), m_emit(std::move(emit)) {}

// The thread uses this object through its captured pointer, so it must be joined before the
// members go away.
UsageWindow::~UsageWindow() { stop(); }

// Setting the flag and taking the handle under one lock leaves no gap in which record could start
// another thread. The join comes after the lock is released, because run needs the same mutex to
// finish a tick. A repeated call finds no joinable task and does nothing.
void UsageWindow::stop() {
  std::jthread task;
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    task = std::move(m_task);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

// A clock set before the epoch gives 0, since casting a negative count would produce a huge value.
std::uint64_t UsageWindow::now_ms() const {
  auto const ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.system_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool UsageWindow::record(json const& payload) {
  auto obs = read_observation(payload);
  if (!obs) return false;
  std::lock_guard lock(m_mutex);
  // The window is never reset to empty afterwards, so the thread is started at most once. It is
  // filled before the thread starts, which lets run dereference it unchecked.
  if (!m_window) {
    m_window.emplace();
    m_window->window_started_at_ms = now_ms();
    if (!m_stopped) m_task = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  m_window->count(*obs);
  return true;
}

// Returns a copy made under the lock, or nullopt until a first payload has been accepted.
std::optional<UsageCounts> UsageWindow::current() const {
  std::lock_guard lock(m_mutex);
  return m_window;
}

void UsageWindow::run(std::stop_token stop) {
  // report_api_usage_summary: the first tick comes at once and is taken before the loop.
  auto next = m_clock.now() + kSummaryPeriod;
  // A false result ends the loop without a last summary; the counts since the previous tick stay
  // in m_window, where current can read them.
  while (m_clock.sleep_until(next, stop)) {
    // With ticks due at 1, 2 and 3 periods, waking at 3.5 moves next to 4 and yields one summary
    // for the whole stretch.
    auto const now = m_clock.now();
    // Missed ticks are skipped, not delivered in a burst.
    while (next <= now) next += kSummaryPeriod;
    // One reading serves as the end of this window and the start of the next, so the two adjoin
    // without a gap.
    std::uint64_t const ended = now_ms();
    UsageCounts closed;
    {
      std::lock_guard lock(m_mutex);
      closed = std::exchange(*m_window, UsageCounts{});
      m_window->window_started_at_ms = ended;
    }
    // An idle window is dropped, but its start has already moved on, so the next summary doesn't
    // include the idle time.
    if (closed.request_count == 0) continue;
    // Called without m_mutex held, so the callback can use record or current without deadlocking.
    if (m_emit) m_emit(build_summary(closed, ended));
  }
}

}  // namespace qc::quorix_core
