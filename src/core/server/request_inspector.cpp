/*
 * Follows each API request from its "started" event to its "finished" one, keeps the latest
 * records in a bounded queue and passes every phase on to the front end. A started event gets a
 * sequence number and is entered under its id in in_flight_ids; progress and finished events look
 * that id up and are dropped when it is absent. The store's mutexes are taken one at a time in
 * short scopes, and the emitter runs with none of them held. Snapshots combine the queue with the
 * atomic counters, and the watcher count decides what the core is told about the API screen.
 */
#include "core/server/request_inspector.h"

#include "core/quorix_core/usage.h"
#include "utils/log.h"

#include <chrono>
#include <limits>

namespace qc::server {

namespace {

// The pointer leads into obj, so it is valid only while obj lives unchanged. A non-object gives
// nullptr, which lets the readers below take any payload.
Json const* member(Json const& obj, char const* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of the wrong type reads as absent, so one malformed member costs that member and not the
// whole event.
std::optional<std::string> opt_text(Json const& obj, char const* key) {
  Json const* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An unsigned number up to `max`; larger values, negatives, fractions and other types are absent.
std::optional<std::uint64_t> opt_unsigned(Json const& obj, char const* key,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  Json const* v = member(obj, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  auto const n = v->get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

// Integers count as well: 12 is read as 12.0.
std::optional<double> opt_number(Json const& obj, char const* key) {
  Json const* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Only a JSON true gives true; a missing member, null, 1 or "true" all give false.
bool flag(Json const& obj, char const* key) {
  Json const* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Writes an explicit null for an absent value, so the key is still there for the reader of the
// event.
template <class T>
OrderedJson or_null(std::optional<T> const& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

void read_started(ApiRequestRecord& r, Json const& p) {
  // The host's clock stands in when the core sent no usable start time.
  r.started_at_ms = opt_unsigned(p, "started_at_ms").value_or(unix_now_ms());
  auto endpoint = opt_text(p, "endpoint");
  r.endpoint = endpoint ? quorix_core::normalize_endpoint(*endpoint) : std::string("other");
  r.method = opt_text(p, "method").value_or("");
  r.model_id = opt_text(p, "model_id");
  r.stream = flag(p, "stream");
  // A count above 4294967295 stays absent instead of being cut down by the cast.
  if (auto n = opt_unsigned(p, "message_count", std::numeric_limits<std::uint32_t>::max()))
    r.message_count = static_cast<std::uint32_t>(*n);
  r.prompt_preview = opt_text(p, "prompt_preview");
  r.prompt_chars = opt_unsigned(p, "prompt_chars");
  r.has_non_text_parts = flag(p, "has_non_text_parts");
  r.client_max_tokens = opt_unsigned(p, "client_max_tokens");
  // The core's own word: the request arrived while no API screen was open.
  r.unwatched = flag(p, "unwatched");
}

void read_finish(FinishFields& r, Json const& f) {
  // The limit is checked before the cast: 200 is kept, while 70000 becomes absent rather than
  // wrapping to 4464.
  if (auto s = opt_unsigned(f, "status", std::numeric_limits<std::uint16_t>::max()))
    r.status = static_cast<std::uint16_t>(*s);
  if (auto kind = opt_text(f, "error_kind")) r.error_kind = quorix_core::normalize_error_kind(*kind);
  r.aborted = flag(f, "aborted");
  r.headers_ms = opt_unsigned(f, "headers_ms");
  r.ttft_ms = opt_unsigned(f, "ttft_ms");
  r.duration_ms = opt_unsigned(f, "duration_ms");
  r.prompt_tokens = opt_unsigned(f, "prompt_tokens");
  r.cached_tokens = opt_unsigned(f, "cached_tokens");
  r.completion_tokens = opt_unsigned(f, "completion_tokens");
  r.total_tokens = opt_unsigned(f, "total_tokens");
  r.tokens_estimated = flag(f, "tokens_estimated");
  r.prompt_per_second = opt_number(f, "prompt_per_second");
  r.predicted_per_second = opt_number(f, "predicted_per_second");
  r.finish_reason = opt_text(f, "finish_reason");
  r.reply_preview = opt_text(f, "reply_preview");
  r.reply_chars = opt_unsigned(f, "reply_chars");
  r.ctx_len = opt_unsigned(f, "ctx_len");
}

// Used for both the finished event and the stored record, so the two cannot drift apart.
// OrderedJson keeps insertion order, which makes the order of these lines the order of the output.
void write_finish_fields(OrderedJson& j, FinishFields const& r) {
  j["status"] = or_null(r.status);
  j["error_kind"] = or_null(r.error_kind);
  j["aborted"] = r.aborted;
  j["headers_ms"] = or_null(r.headers_ms);
  j["ttft_ms"] = or_null(r.ttft_ms);
  j["duration_ms"] = or_null(r.duration_ms);
  j["prompt_tokens"] = or_null(r.prompt_tokens);
  j["cached_tokens"] = or_null(r.cached_tokens);
  j["completion_tokens"] = or_null(r.completion_tokens);
  j["total_tokens"] = or_null(r.total_tokens);
  j["tokens_estimated"] = r.tokens_estimated;
  j["prompt_per_second"] = or_null(r.prompt_per_second);
  j["predicted_per_second"] = or_null(r.predicted_per_second);
  j["finish_reason"] = or_null(r.finish_reason);
  j["reply_preview"] = or_null(r.reply_preview);
  j["reply_chars"] = or_null(r.reply_chars);
  j["ctx_len"] = or_null(r.ctx_len);
}

// The members known when the request starts, first in both the started event and the record.
void write_request_fields(OrderedJson& j, ApiRequestRecord const& r) {
  j["id"] = r.id;
  j["seq"] = r.seq;
  j["started_at_ms"] = r.started_at_ms;
  j["endpoint"] = r.endpoint;
  j["method"] = r.method;
  j["model_id"] = or_null(r.model_id);
  j["stream"] = r.stream;
  j["message_count"] = or_null(r.message_count);
  j["prompt_preview"] = or_null(r.prompt_preview);
  j["prompt_chars"] = or_null(r.prompt_chars);
  j["has_non_text_parts"] = r.has_non_text_parts;
  j["client_max_tokens"] = or_null(r.client_max_tokens);
}

OrderedJson started_payload(ApiRequestRecord const& r) {
  OrderedJson j;
  write_request_fields(j, r);
  j["unwatched"] = r.unwatched;
  return j;
}

// The sink: the bound emitter, or a dropped event.
void send(ApiRequestStore& store, std::string_view name, OrderedJson const& payload) {
  // The emitter is copied under the lock and called after it is released, so a slow emitter, or
  // one that comes back into the store, does not hold up or deadlock other events.
  EventEmitter emitter;
  {
    std::lock_guard lock(store.sink_mutex);
    emitter = store.emitter;
  }
  if (!emitter) {
    // Counts only events that came while no emitter was bound; a delivery that fails is logged
    // below and not counted.
    store.dropped_events.fetch_add(1);
    return;
  }
  if (auto sent = emitter(name, payload); !sent)
    QC_LOG_DEBUG(kInspectorTarget, "api-inspector emit failed on {}: {}", name, sent.error());
}

// Stops at 0, since a plain subtraction there would wrap to 4294967295. A failed exchange reloads
// current, so the loop tests the fresh value again.
void decrement_in_flight(ApiRequestStore& store) {
  std::uint32_t current = store.in_flight.load();
  while (current > 0 && !store.in_flight.compare_exchange_weak(current, current - 1)) {}
}

}  // namespace

std::uint64_t unix_now_ms() {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A request still running has the same keys as a finished one: "done" is false, and the finish
// members are null or false.
OrderedJson to_json(ApiRequestRecord const& r) {
  OrderedJson j;
  write_request_fields(j, r);
  j["done"] = r.finished;
  j["finished_at_ms"] = or_null(r.finished_at_ms);
  write_finish_fields(j, r.finish);
  j["unwatched"] = r.unwatched;
  return j;
}

void handle_api_request_event(ApiRequestStore& store, EventEmitter const& bind, Json const& payload) {
  // 2.
  {
    std::lock_guard lock(store.sink_mutex);
    // Binding comes before the payload is checked, so even an event without an id can bind the
    // emitter. An empty bind leaves the place free for a later event.
    if (!store.emitter && bind) store.emitter = bind;
  }
  // 3.
  auto id = opt_text(payload, "id");
  auto phase = opt_text(payload, "phase");
  // An event without a text id and phase is ignored, and a phase other than the three below has no
  // effect either.
  if (!id || !phase) return;

  if (*phase == "started") {
    // 4.
    std::uint64_t const seq = store.next_seq.fetch_add(1);
    store.in_flight.fetch_add(1);
    {
      std::lock_guard lock(store.in_flight_mutex);
      store.in_flight_ids[*id] = seq;
    }
    ApiRequestRecord record;
    record.id = *id;
    record.seq = seq;
    read_started(record, payload);
    // Built before the record is moved into the queue, because the move leaves record unusable for
    // it.
    OrderedJson const event = started_payload(record);
    {
      std::lock_guard lock(store.records_mutex);
      // New records go in at the back and surplus ones leave at the front: with the limit at 200,
      // the 201st pushes out the oldest.
      store.records.push_back(std::move(record));
      while (store.records.size() > kInspectorRecordLimit) store.records.pop_front();
    }
    send(store, kRequestStartedEvent, event);
  } else if (*phase == "progress") {
    // 5.
    std::optional<std::uint64_t> seq;
    {
      std::lock_guard lock(store.in_flight_mutex);
      if (auto it = store.in_flight_ids.find(*id); it != store.in_flight_ids.end()) seq = it->second;
    }
    // The id is unknown when the request never started here or has already finished, so late
    // progress is not shown.
    if (!seq) return;
    OrderedJson event;
    event["id"] = *id;
    event["seq"] = *seq;
    event["ttft_ms"] = or_null(opt_unsigned(payload, "ttft_ms"));
    event["completion_tokens"] = or_null(opt_unsigned(payload, "completion_tokens"));
    // This count and the elapsed time fall back to 0, while the two members above become null.
    event["reply_chars"] = opt_unsigned(payload, "reply_chars").value_or(0);
    event["elapsed_ms"] = opt_unsigned(payload, "elapsed_ms").value_or(0);
    send(store, kRequestProgressEvent, event);
  } else if (*phase == "finished") {
    // 6.1
    std::optional<std::uint64_t> seq;
    {
      std::lock_guard lock(store.in_flight_mutex);
      if (auto it = store.in_flight_ids.find(*id); it != store.in_flight_ids.end()) {
        seq = it->second;
        // Finding and erasing under one lock means a repeated finished event finds no id, so the
        // in-flight count drops once per request.
        store.in_flight_ids.erase(it);
      }
    }
    if (!seq) return;
    // 6.2-6.3
    decrement_in_flight(store);
    Json const* finish = member(payload, "finish");
    if (!finish || !finish->is_object()) return;
    // 6.4
    FinishFields finished;
    read_finish(finished, *finish);
    std::uint64_t const finished_at_ms = opt_unsigned(payload, "finished_at_ms").value_or(unix_now_ms());
    // 6.5 A record that already left the ring is not made again.
    {
      // The queue may have dropped the record or been cleared meanwhile. The loop then changes
      // nothing, and the event below still goes out with the seq taken from in_flight_ids.
      std::lock_guard lock(store.records_mutex);
      for (ApiRequestRecord& r : store.records) {
        if (r.id != *id) continue;
        r.finished = true;
        r.finished_at_ms = finished_at_ms;
        r.finish = finished;
        break;
      }
    }
    // 6.6
    OrderedJson event;
    event["id"] = *id;
    event["seq"] = *seq;
    event["done"] = true;
    event["finished_at_ms"] = finished_at_ms;
    write_finish_fields(event, finished);
    send(store, kRequestFinishedEvent, event);
  }
}

// Records are copied under their lock and the counters are read one by one afterwards, so an event
// arriving in between can make them differ slightly. "next_seq" is the number the next request
// will get.
OrderedJson api_request_log_snapshot(ApiRequestStore& store) {
  OrderedJson records = OrderedJson::array();
  {
    std::lock_guard lock(store.records_mutex);
    for (ApiRequestRecord const& r : store.records) records.push_back(to_json(r));
  }
  OrderedJson j;
  j["enabled"] = store.watchers.load() > 0;
  j["in_flight"] = store.in_flight.load();
  j["next_seq"] = store.next_seq.load();
  j["dropped_events"] = store.dropped_events.load();
  j["records"] = std::move(records);
  return j;
}

void clear_api_request_log(ApiRequestStore& store) {
  std::lock_guard lock(store.records_mutex);
  // in_flight_ids is left alone, so requests still running go on sending progress and finished
  // events.
  store.records.clear();
}

void change_watchers(ApiRequestStore& store, bool enabled) {
  if (enabled) {
    store.watchers.fetch_add(1);
    return;
  }
  std::int32_t current = store.watchers.load();
  while (true) {
    // From 2 this gives 1, and from 0 it stays 0. The exchange succeeds only if the count is
    // unchanged since it was read; otherwise the loop works from the new count.
    std::int32_t const next = current > 0 ? current - 1 : 0;
    if (store.watchers.compare_exchange_weak(current, next)) return;
  }
}

void tell_core_inspector_state(std::shared_ptr<ApiRequestStore> const& store,
                               std::shared_ptr<quorix_core::CoreLinkState> const& link) {
  if (!store || !link) return;
  std::weak_ptr<quorix_core::CoreLinkState> weak = link;
  // The task shares ownership of the store but holds the link only weakly, so a waiting task does
  // not keep the link alive.
  link->spawn([store, weak] {
    std::lock_guard order(store->notify_mutex);
    // Read under notify_mutex, which is held until the core has answered. Pushes therefore go out
    // one after another, and the last one carries the newest count: when a screen opens and closes
    // quickly, both tasks may send false.
    bool const enabled = store->watchers.load() > 0;
    auto l = weak.lock();
    if (!l || !l->link_active.load()) return;
    auto sent = quorix_core::core_client_for_command(*l, "PUT", "/server/inspector", Json{{"enabled", enabled}});
    if (!sent)
      QC_LOG_DEBUG(quorix_core::kApiRequestsTarget, "[quorix-core] could not tell the core about the API screen: {}",
                   quorix_core::core_error_message(sent.error()));
  });
}

}  // namespace qc::server
