#pragma once

// The API usage window: every request the core's local API server finishes is counted here,
// and every 180 s the window is closed and, when it saw a request, summarised to the front end
// as "analytics://api_server_session_summary". Also the normalisation of endpoint names, error
// kinds and backends that the request inspector shares.

#include "utils/clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qc::quorix_core {

inline constexpr std::string_view kApiRequestsTarget = "app_lib::core::quorix_core::api_requests";
inline constexpr std::string_view kSummaryEvent = "analytics://api_server_session_summary";
inline constexpr std::chrono::seconds kSummaryPeriod{180};

// The texts kept as they are; every other text becomes "other" (endpoints, error kinds) or
// "unknown" (backends).
[[nodiscard]] std::string normalize_endpoint(std::string_view endpoint);
[[nodiscard]] std::string normalize_error_kind(std::string_view kind);
[[nodiscard]] std::string normalize_backend(std::string_view backend);

// One finished request as the core observed it.
struct ApiRequestObservation {
  std::string endpoint;
  std::string method;
  std::optional<std::string> model_id;
  std::string backend = "unknown";
  std::optional<std::string> provider;
  bool stream = false;
  std::uint16_t status = 0;
  std::uint64_t latency_ms = 0;
  bool is_anthropic_fallback = false;
  std::optional<std::string> error_kind;
  std::optional<std::uint16_t> upstream_status;
  bool oom_detected = false;
  bool ctx_overflow_detected = false;
};

// The observation of an "api:request" payload of phase "finished", when it has the required
// members (endpoint, method, status below 65536).
[[nodiscard]] std::optional<ApiRequestObservation> read_observation(nlohmann::json const& payload);

struct UsageCounts {
  std::uint64_t window_started_at_ms = 0;
  std::uint64_t request_count = 0, success_count = 0, client_error_count = 0, server_error_count = 0,
                other_status_count = 0, latency_sum_ms = 0, latency_max_ms = 0, stream_request_count = 0,
                anthropic_fallback_count = 0, oom_count = 0, ctx_overflow_count = 0;
  std::map<std::string, std::uint64_t> endpoint_counts, method_counts, backend_counts, provider_counts, status_counts,
      upstream_status_counts, error_kind_counts;
  std::set<std::string> models_used;

  void count(ApiRequestObservation const& o);
};

// ApiRequestSummary of a closed window.
[[nodiscard]] nlohmann::ordered_json build_summary(UsageCounts const& window, std::uint64_t ended_at_ms);

class UsageWindow {
 public:
  using EmitSummary = std::function<void(nlohmann::ordered_json summary)>;

  // `clock` (not owned) gives the time stamps and the 180-second ticks.
  UsageWindow(utils::Clock& clock, EmitSummary emit);
  ~UsageWindow();
  UsageWindow(UsageWindow const&) = delete;
  UsageWindow& operator=(UsageWindow const&) = delete;

  // record_api_observation: counts a finished request; the first valid one creates the window
  // and starts the summary task. Answers whether the payload was counted.
  bool record(nlohmann::json const& payload);

  // A copy of the open window; none before the first observation.
  [[nodiscard]] std::optional<UsageCounts> current() const;
  // Ends the summary task (the application is ending).
  void stop();

 private:
  void run(std::stop_token stop);
  [[nodiscard]] std::uint64_t now_ms() const;

  utils::Clock& m_clock;  // owned by whoever built the link; outlives it
  EmitSummary m_emit;
  mutable std::mutex m_mutex;
  std::optional<UsageCounts> m_window;  // guarded by m_mutex
  bool m_stopped = false;               // guarded by m_mutex
  std::jthread m_task;                  // guarded by m_mutex; started with the window
};

}  // namespace qc::quorix_core
