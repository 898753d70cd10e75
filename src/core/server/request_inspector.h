#pragma once

// The request inspector: the store of the most recent requests that the core's local API server
// served (ApiRequestStore, one per AppState), fed by the core's "api:request" events and re-sent
// to the front end as "api-inspector://request-started|progress|finished"; the bodies of the
// commands get_api_request_log, clear_api_request_log and set_api_inspector_enabled; and the push
// that tells the core whether an API screen is open (PUT /server/inspector).

#include "core/quorix_core/link.h"
#include "core/server/server_context.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qc::server {

inline constexpr std::string_view kInspectorTarget = "app_lib::core::server::request_inspector";
inline constexpr std::string_view kRequestStartedEvent = "api-inspector://request-started";
inline constexpr std::string_view kRequestProgressEvent = "api-inspector://request-progress";
inline constexpr std::string_view kRequestFinishedEvent = "api-inspector://request-finished";
inline constexpr std::size_t kInspectorRecordLimit = 200;

// Sends one event to the front end; an error text when it could not be delivered.
using EventEmitter = std::function<tl::expected<void, std::string>(std::string_view name, OrderedJson const& payload)>;

// What a "finished" event tells of a request.
struct FinishFields {
  std::optional<std::uint16_t> status;
  std::optional<std::string> error_kind;
  bool aborted = false;
  std::optional<std::uint64_t> headers_ms, ttft_ms, duration_ms;
  std::optional<std::uint64_t> prompt_tokens, cached_tokens, completion_tokens, total_tokens;
  bool tokens_estimated = false;
  std::optional<double> prompt_per_second, predicted_per_second;
  std::optional<std::string> finish_reason, reply_preview;
  std::optional<std::uint64_t> reply_chars, ctx_len;
};

// One request as the store recorded it.
struct ApiRequestRecord {
  std::string id;
  std::uint64_t seq = 0;
  // Started fields.
  std::uint64_t started_at_ms = 0;
  std::string endpoint;
  std::string method;
  std::optional<std::string> model_id;
  bool stream = false;
  std::optional<std::uint32_t> message_count;
  std::optional<std::string> prompt_preview;
  std::optional<std::uint64_t> prompt_chars;
  bool has_non_text_parts = false;
  std::optional<std::uint64_t> client_max_tokens;
  // Set when the request finished.
  bool finished = false;
  std::optional<std::uint64_t> finished_at_ms;
  FinishFields finish;  // all absent until the request finished
  bool unwatched = false;
};

// The 32 members in their declared order, absent values as null.
[[nodiscard]] OrderedJson to_json(ApiRequestRecord const& record);

// The store, in AppState (created on first use).
struct ApiRequestStore {
  static constexpr std::string_view state_member = "request inspector";

  std::atomic<std::uint64_t> next_seq{1};
  std::atomic<std::uint32_t> in_flight{0};
  std::atomic<std::int32_t> watchers{0};
  std::atomic<std::uint64_t> dropped_events{0};

  std::mutex in_flight_mutex;
  std::map<std::string, std::uint64_t, std::less<>> in_flight_ids;  // guarded by in_flight_mutex

  std::mutex records_mutex;
  std::deque<ApiRequestRecord> records;  // guarded by records_mutex; oldest first

  // The event sink's emitter, bound on the first "api:request" event.
  std::mutex sink_mutex;
  EventEmitter emitter;  // guarded by sink_mutex

  // Serialises the pushes of the inspector switch to the core, in the order they take it.
  std::mutex notify_mutex;
};

// handle_api_request_event: one "api:request" payload. `bind` is the application's emitter,
// bound to the sink if none is bound yet.
void handle_api_request_event(ApiRequestStore& store, EventEmitter const& bind, Json const& payload);

// get_api_request_log's answer: {enabled, in_flight, next_seq, dropped_events, records}.
[[nodiscard]] OrderedJson api_request_log_snapshot(ApiRequestStore& store);

// clear_api_request_log: drops every record; counters and running requests stay.
void clear_api_request_log(ApiRequestStore& store);

// The watcher count's change of set_api_inspector_enabled: +1, or -1 never below 0 (an enable
// that races a surplus disable is never lost).
void change_watchers(ApiRequestStore& store, bool enabled);

// tell_core_inspector_state: when the link is enabled, a detached task (spawned through the
// link) sends {"enabled": watchers > 0}, read when the task runs, to PUT /server/inspector.
void tell_core_inspector_state(std::shared_ptr<ApiRequestStore> const& store,
                               std::shared_ptr<quorix_core::CoreLinkState> const& link);

// The payload readers' normal forms (shared with the usage window).
[[nodiscard]] std::uint64_t unix_now_ms();

}  // namespace qc::server
