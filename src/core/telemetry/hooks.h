#pragma once

// The two hooks the error-report client calls before it keeps a breadcrumb or sends an event.
// Both drop everything while consent is off. The event hook then drops repeats (the same event
// within 60 seconds) and the update check's network noise, groups model-load failures by their
// code, removes identifying fields, redacts every text it carries, and attaches the redacted
// tail of the application log.
//
// Events and breadcrumbs are JSON objects in the error-report service's payload form; the
// fields used here are
//   event:      level, message, logentry.message, exception.values[].{type, value,
//               stacktrace.frames[].{filename, abs_path, vars}}, logger, fingerprint,
//               server_name, user.{id, email, username, ip_address}, extra
//   breadcrumb: message, data
// A missing field is skipped; the hooks never fail.

#include "core/telemetry/telemetry.h"

#include "utils/clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qc::telemetry {

inline constexpr std::chrono::seconds kDedupWindow{60};
inline constexpr std::size_t kLogTailBytes = 51'200;
inline constexpr std::string_view kUpdatePluginLogger = "plugin_updater";
inline constexpr std::string_view kUpdateCheckLogger = "app_lib::core::updater::custom_updater";
inline constexpr std::string_view kLoadFailureMarker = "Error in load command";
inline constexpr std::string_view kLoadFailureFingerprint = "model-load-failure";
inline constexpr std::string_view UNCLASSIFIED = "UNCLASSIFIED";
inline constexpr std::string_view kLogTailKey = "app_log_tail";

// SipHash-1-3 of `data` under the key (k0, k1).
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;
// SipHash-2-4, the reference form of the same construction (its published test vectors check
// the shared rounds).
[[nodiscard]] std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

// The load-failure code of a text holding "Error in load command": the text between its first
// "[" and the first "]" after it, when that is not empty and only 0-9, A-Z and "_"; otherwise
// "UNCLASSIFIED".
[[nodiscard]] std::string load_failure_code(std::string_view text);

// classify_load_failure: an event whose message (with its logentry message) holds the marker
// gets the fingerprint ["model-load-failure", <code>].
void classify_load_failure(nlohmann::json& event);

// Redacts every text inside a JSON value, at every depth; keys and other values stay.
void scrub_json_strings(nlohmann::json& value);

// The last `size` bytes of a file (all of it when it is shorter), decoded as UTF-8 with
// replacement characters; none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_file_tail(std::filesystem::path const& path, std::size_t size);

class EventHooks {
 public:
  using LogPath = std::function<std::optional<std::filesystem::path>()>;

  // `telemetry` and `clock` are not owned and outlive the hooks. `log_path` answers where the
  // application log lies (default: the logger's recorded app.log path).
  EventHooks(Telemetry const& telemetry, utils::Clock& clock, LogPath log_path = {});

  // The breadcrumb hook: the breadcrumb as kept, or none to drop it.
  [[nodiscard]] std::optional<nlohmann::json> before_breadcrumb(nlohmann::json breadcrumb) const;
  // The event hook: the event as sent, or none to drop it.
  [[nodiscard]] std::optional<nlohmann::json> before_send(nlohmann::json event);

  // Events seen within the window, for tests.
  [[nodiscard]] std::size_t dedup_entries_for_testing() const;

 private:
  // False when the same event passed less than kDedupWindow ago.
  bool admit(std::uint64_t fingerprint);

  Telemetry const& m_telemetry;  // owned by the process (or the test)
  utils::Clock& m_clock;         // owned by the caller
  LogPath m_log_path;
  mutable std::mutex m_dedup_mutex;
  std::unordered_map<std::uint64_t, utils::Clock::TimePoint> m_dedup;  // guarded by m_dedup_mutex
};

}  // namespace qc::telemetry
