/*
 * Keeps a link to the core alive and turns the core's server-sent event stream into dispatched
 * events. A spawned thread runs passes in a loop with a pause between them: each pass attaches,
 * makes sure a cursor exists for that attachment, opens the stream from that cursor, then
 * alternates heartbeats with event handling until something ends it. HTTP callbacks only fill a
 * mutex-guarded feed; parsing, cursor updates and dispatch happen on the relay thread. The cursor
 * outlives single passes, so a pass that finds the same instance and generation resumes instead of
 * applying the snapshot again.
 */
#include "core/quorix_core/relay.h"

#include "core/quorix_core/dispatch.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>

namespace qc::quorix_core {

namespace {

std::string_view strip_trailing_cr(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// One block's fields; nothing when it held only comments.
std::optional<CoreStreamEvent> parse_block(std::string_view block) {
  // Unknown field names still count as a field, so such a block yields an event with no id, name
  // or data rather than nothing.
  CoreStreamEvent e;
  std::vector<std::string_view> data;
  bool any_field = false;
  while (true) {
    std::size_t const nl = block.find('\n');
    // On the last line nl is npos, and substr then takes the whole rest of the block.
    std::string_view line = strip_trailing_cr(block.substr(0, nl));
    if (!line.empty() && line.front() != ':') {
      any_field = true;
      std::size_t const colon = line.find(':');
      std::string_view const field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      // Just one space after the colon is dropped; further spaces belong to the value. A line
      // without a colon is a field with an empty value.
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (field == "id")
        e.id = std::string(value);
      else if (field == "event")
        e.event = std::string(value);
      else if (field == "data")
        data.push_back(value);
    }
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  if (!any_field) return std::nullopt;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Several data lines become one text joined by newlines: "data: a" then "data: b" gives
    // "a\nb", with no newline at the end.
    if (i) e.data += '\n';
    e.data += data[i];
  }
  return e;
}

// What the stream's transfer delivers to the relay, from the HTTP engine's thread.
struct StreamFeed {
  std::mutex mutex;
  // The _any variant is needed because the waits take a stop token, which plain
  // std::condition_variable does not support.
  std::condition_variable_any changed;
  // Separates a refused stream, which has a status, from a transfer that finished without any
  // response head.
  bool head = false;                 // guarded by mutex
  int status = 0;                    // guarded by mutex
  std::deque<std::string> chunks;    // guarded by mutex
  std::string error_body;            // guarded by mutex
  bool done = false;                 // guarded by mutex
  std::optional<http::Error> error;  // guarded by mutex
};

// One attach-and-stream attempt. run() sets m_attachment first; the other methods dereference it
// unchecked, so they may only be called after that.
class Pass {
 public:
  Pass(CoreLinkState& link, RelayCursor& cursor, std::stop_token stop) : m_link(link), m_cursor(cursor), m_stop(stop) {}
  void run();

 private:
  void loss();
  void resync(std::string_view prefix);
  tl::expected<void, CoreError> apply_snapshot(Json const& snapshot);
  // False when the pass must end (the loss step has run).
  bool heartbeat();
  // False when the pass must end.
  bool handle_chunk(std::string_view chunk);

  CoreLinkState& m_link;
  RelayCursor& m_cursor;
  std::stop_token m_stop;
  AttachmentRef m_attachment;
  // Belongs to the pass, so half a block left over from a broken stream never gets glued to the
  // start of the next one.
  SseFramer m_framer;
  // Start of the current run of tolerated heartbeat failures; empty while heartbeats are answered.
  std::optional<std::chrono::steady_clock::time_point> m_failure_start;
};

// Drops the attachment by its generation, then tells listeners that this generation is gone. The
// cursor is left alone, since lookup ignores it once the instance or generation differs.
void Pass::loss() {
  (void)drop_attachment(m_link.supervisor(), m_attachment->generation);
  Json payload = Json::object();
  payload["generation"] = m_attachment->generation;
  dispatch_core_event(m_link, kDetachedEvent, payload);
}

tl::expected<void, CoreError> Pass::apply_snapshot(Json const& snapshot) {
  // Validation comes first, so an invalid snapshot changes neither the stored cursor nor what
  // listeners have been told.
  auto cursor = validate_snapshot(snapshot, m_attachment->instance_id);
  if (!cursor) return tl::make_unexpected(std::move(cursor).error());
  m_cursor.store(m_attachment->instance_id, m_attachment->generation, std::move(*cursor));
  Json payload = Json::object();
  payload["generation"] = m_attachment->generation;
  payload["snapshot"] = snapshot;
  dispatch_core_event(m_link, kSnapshotEvent, payload);
  return {};
}

void Pass::resync(std::string_view prefix) {
  // The attachment stays; the front end drops what it knows and gets a fresh snapshot.
  Json payload = Json::object();
  payload["generation"] = m_attachment->generation;
  dispatch_core_event(m_link, kDetachedEvent, payload);
  auto snapshot = fetch_snapshot(*m_attachment->control, m_stop);
  if (!snapshot) {
    QC_LOG_INFO(kRelayTarget, "[quorix-core] {} could not read a snapshot: {}", prefix, display(snapshot.error()));
    return;
  }
  if (auto applied = apply_snapshot(*snapshot); !applied)
    QC_LOG_INFO(kRelayTarget, "[quorix-core] {} snapshot was invalid: {}", prefix, display(applied.error()));
}

// Sends one heartbeat and decides whether the attachment survives. An expired registration ends it
// at once; other errors are put to keep_attachment_after_error, which may let the pass go on.
bool Pass::heartbeat() {
  // A command dropped this attachment and attached again: the relay follows the newer
  // registration instead of keeping this one alive.
  if (m_link.supervisor().last_generation.load() > m_attachment->generation) {
    QC_LOG_INFO(kRelayTarget, "[quorix-core] attachment {} was replaced; following the newer one",
                m_attachment->generation);
    detach_dropped_registrations(m_link.supervisor(), m_stop);
    Json payload = Json::object();
    payload["generation"] = m_attachment->generation;
    dispatch_core_event(m_link, kDetachedEvent, payload);
    return false;
  }
  auto const path = fmt::format("/clients/{}/heartbeat", m_attachment->client_id);
  auto answer = core_request(*m_attachment->control, "POST", path, Json::object(),
                             m_attachment->control->request_timeout, m_stop);
  // Checked before the answer is read, so a request cut short by shutdown is not taken for a lost
  // core.
  if (m_stop.stop_requested()) return false;
  if (answer) {
    if (m_failure_start) {
      auto const seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *m_failure_start).count();
      m_failure_start.reset();
      QC_LOG_INFO(kRelayTarget, "[quorix-core] the core answers heartbeats again after {} s", seconds);
    }
    return true;
  }
  CoreError const& e = answer.error();
  if (e.code == codes::kNotRunning) {
    QC_LOG_INFO(kRelayTarget, "[quorix-core] client registration expired; reattaching");
    loss();
    return false;
  }
  if (keep_attachment_after_error(m_link.supervisor(), *m_attachment, e)) {
    // Logs and takes the time for the first failure of a run only, so a long outage gives one line
    // here and one with its duration on recovery.
    if (!m_failure_start) {
      QC_LOG_INFO(
          kRelayTarget,
          "[quorix-core] heartbeat timed out, but the core's process still owns the folder; staying attached: {}",
          display(e));
      m_failure_start = std::chrono::steady_clock::now();
    }
    return true;
  }
  QC_LOG_INFO(kRelayTarget, "[quorix-core] heartbeat failed: {}", display(e));
  loss();
  return false;
}

bool Pass::handle_chunk(std::string_view chunk) {
  auto framed = m_framer.feed(chunk);
  if (framed.utf8_error) {
    auto const e = unreachable_error("The core's event stream was not valid UTF-8.", *framed.utf8_error);
    QC_LOG_INFO(kRelayTarget, "[quorix-core] event stream could not be decoded: {}", display(e));
    resync("UTF-8 recovery");
    return false;
  }
  for (auto& e : framed.events) {
    // Events before this one in the chunk are already dispatched; those after it are discarded,
    // and the pass ends so that the next one opens a new stream.
    if (e.event == "resync") {
      resync("resync");
      return false;
    }
    // Stored before the name check, so a block with just an id still moves the resume point. An
    // event without an id leaves the earlier cursor in place.
    m_cursor.store(m_attachment->instance_id, m_attachment->generation, e.id);
    if (!e.event) continue;
    RepeatedKey repeated;
    Json const payload = event_payload(e.data, &repeated);
    dispatch_core_event(m_link, std::string(kEventPrefix) + *e.event, payload, repeated);
  }
  return true;
}

void Pass::run() {
  // 1.
  auto attached = ensure_core(m_link.supervisor(), true, m_stop);
  if (m_stop.stop_requested()) return;
  if (!attached) {
    // The supervisor reports failed starts itself.
    if (attached.error().code != codes::kStartFailed)
      QC_LOG_INFO(kRelayTarget, "[quorix-core] could not attach or launch: {}", display(attached.error()));
    return;
  }
  m_attachment = *attached;
  // 2-3.
  auto cursor = m_cursor.lookup(m_attachment->instance_id, m_attachment->generation);
  if (!cursor) {
    if (auto applied = apply_snapshot(m_attachment->snapshot); !applied) {
      QC_LOG_INFO(kRelayTarget, "[quorix-core] registration snapshot was invalid: {}", display(applied.error()));
      loss();
      return;
    }
    // Read again because apply_snapshot has just stored the snapshot's cursor. If there is still
    // none, or it is empty, the URL carries no cursor parameter.
    cursor = m_cursor.lookup(m_attachment->instance_id, m_attachment->generation);
  }
  // 4.
  std::string url = m_attachment->control->base_url + std::string(kControlPrefix) + "/events";
  if (cursor && !cursor->empty()) url += "?cursor=" + encode_cursor(*cursor);

  // 5. No time-out: the stream is meant to stay open.
  auto feed = std::make_shared<StreamFeed>();
  // A stop source of its own lets the pass close its stream without stopping the relay, while the
  // callback below passes a relay stop on to the stream.
  std::stop_source stream_stop;
  std::stop_callback const relay_stopped(m_stop, [&stream_stop] { stream_stop.request_stop(); });
  http::Request request;
  request.url = url;
  request.headers.push_back({"Accept", "text/event-stream"});
  request.headers.push_back({"Authorization", "Bearer " + m_attachment->control->token});
  http::BodyHandlers handlers;
  handlers.on_response = [feed](http::Response const& head) {
    std::lock_guard lock(feed->mutex);
    feed->head = true;
    feed->status = head.status;
    feed->changed.notify_all();
    return http::Flow::Continue;
  };
  handlers.on_data = [feed](std::string_view piece) {
    std::lock_guard lock(feed->mutex);
    // The status decides where the body goes: 2xx pieces are queued for parsing, others are
    // collected as the text of the refusal.
    if (feed->status >= 200 && feed->status <= 299)
      feed->chunks.emplace_back(piece);
    else
      feed->error_body.append(piece);
    feed->changed.notify_all();
    return http::Flow::Continue;
  };
  m_attachment->control->http.start(
      std::move(request), std::move(handlers),
      [feed](http::Result result) {
        std::lock_guard lock(feed->mutex);
        feed->done = true;
        if (!result) feed->error = result.error();
        feed->changed.notify_all();
      },
      stream_stop.get_token());
  // Whatever way the pass ends, the stream goes with it.
  struct CloseStream {
    std::stop_source& source;
    ~CloseStream() { source.request_stop(); }
  } const close_stream{stream_stop};

  {
    std::unique_lock lock(feed->mutex);
    feed->changed.wait(lock, m_stop, [&] { return feed->head || feed->done; });
    // The wait also returns on a stop request with its condition still false, so this must be
    // ruled out before head and status are judged.
    if (m_stop.stop_requested()) return;
    bool const opened = feed->head && feed->status >= 200 && feed->status <= 299;
    if (!opened) {
      std::optional<CoreError> e;
      if (!feed->head) {
        e = unreachable_error("Could not open the core's event stream", feed->error ? feed->error->message : "");
      } else {
        // The refusal's body is read whole and decoded like any error answer.
        feed->changed.wait(lock, m_stop, [&] { return feed->done; });
        if (m_stop.stop_requested()) return;
        e = decode_error_answer(feed->status, utils::to_utf8_lossy(feed->error_body));
      }
      // Released before logging and loss(), so the HTTP thread's callbacks are not held up by the
      // dispatch.
      lock.unlock();
      QC_LOG_INFO(kRelayTarget, "[quorix-core] event stream would not open: {}", display(*e));
      loss();
      return;
    }
  }

  // 6. The first tick is taken at once; a late tick delays the next instead of bursting.
  auto const interval = m_attachment->heartbeat_interval;
  auto next_tick = std::chrono::steady_clock::now();
  m_failure_start.reset();

  // 7.
  while (!m_stop.stop_requested()) {
    std::optional<std::string> chunk;
    bool ended = false;
    std::optional<http::Error> failure;
    {
      std::unique_lock lock(feed->mutex);
      // Wakes for data, the end of the transfer, a stop, or the next heartbeat, whichever comes
      // first.
      feed->changed.wait_until(lock, m_stop, next_tick, [&] { return !feed->chunks.empty() || feed->done; });
      if (m_stop.stop_requested()) return;
      // Queued chunks go before the done flag, so events received just before the stream ended are
      // still handled.
      if (!feed->chunks.empty()) {
        chunk = std::move(feed->chunks.front());
        feed->chunks.pop_front();
      } else if (feed->done) {
        ended = true;
        failure = feed->error;
      }
    }
    // Tested on every round, even with a chunk in hand, so a busy stream cannot starve the
    // heartbeat. If the heartbeat ends the pass, that chunk is dropped without moving the cursor.
    if (std::chrono::steady_clock::now() >= next_tick) {
      if (!heartbeat()) return;
      auto const now = std::chrono::steady_clock::now();
      next_tick += interval;
      // With a 10 s interval and a tick due at 100, a heartbeat done at 104 leaves the next at
      // 110; one done at 125 moves it to 135.
      if (next_tick <= now) next_tick = now + interval;
    }
    if (chunk) {
      if (!handle_chunk(*chunk)) return;
      continue;
    }
    if (ended) {
      if (failure && failure->kind != http::ErrorKind::Cancelled) {
        auto const e = unreachable_error("The core's event stream broke.", failure->message);
        QC_LOG_INFO(kRelayTarget, "[quorix-core] event stream broke: {}", display(e));
      } else if (failure) {
        return;  // closed from here: the relay is stopping
      } else {
        QC_LOG_INFO(kRelayTarget, "[quorix-core] event stream ended");
      }
      loss();
      return;
    }
  }
}

}  // namespace

// Collects bytes until a blank line closes a block, so blocks and separators may be split across
// chunks. An unfinished tail stays in the buffer for the next call.
SseFramer::Result SseFramer::feed(std::string_view chunk) {
  m_buffer.append(chunk);
  Result result;
  while (true) {
    std::size_t const lf = m_buffer.find("\n\n");
    std::size_t const crlf = m_buffer.find("\r\n\r\n");
    if (lf == std::string::npos && crlf == std::string::npos) break;
    std::size_t end = 0;
    std::size_t separator = 0;
    // The earlier separator wins, as both styles may be mixed. For "data: x\r\n\r\ndata: y\n\n",
    // crlf is 7 and lf is 18, so the first block is 7 bytes and 11 are erased.
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      end = crlf;
      separator = 4;
    } else {
      end = lf;
      separator = 2;
    }
    std::string const block = m_buffer.substr(0, end);
    m_buffer.erase(0, end + separator);
    // Checked per complete block, not per chunk, because a chunk may end in the middle of a
    // multi-byte character. On failure the events already framed in this call are dropped too.
    if (!utils::is_valid_utf8(block)) {
      result.events.clear();
      result.utf8_error = fmt::format("invalid UTF-8 sequence in a block of {} bytes", block.size());
      return result;
    }
    if (auto e = parse_block(block)) result.events.push_back(std::move(*e));
  }
  return result;
}

// Percent-encodes byte by byte for the query string: "a b/1" becomes "a%20b%2F1". The unsigned
// loop variable keeps bytes from 0x80 up at two hex digits.
std::string encode_cursor(std::string_view cursor) {
  std::string out;
  for (unsigned char c : cursor) {
    bool const keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == ':' || c == '_' || c == '~';
    if (keep)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
  }
  return out;
}

// A different instance or generation clears the old cursor first, so a position is never carried
// over to another attachment. Passing no cursor for the same attachment keeps the stored one.
void RelayCursor::store(std::string_view instance_id, std::uint64_t generation, std::optional<std::string> cursor) {
  if (m_instance_id != instance_id || m_generation != generation) {
    m_instance_id = std::string(instance_id);
    m_generation = generation;
    m_cursor.reset();
  }
  if (cursor) m_cursor = std::move(cursor);
}

std::optional<std::string> RelayCursor::lookup(std::string_view instance_id, std::uint64_t generation) const {
  if (m_instance_id != instance_id || m_generation != generation) return std::nullopt;
  return m_cursor;
}

// Tries a strict parse first when the caller wants repeated keys reported, then a lenient one.
// {"a":1,"a":2} yields {"a":2} with repeated_key set; text that is not JSON comes back as {"raw":
// text}.
Json event_payload(std::string const& data, RepeatedKey* repeated_key) {
  if (repeated_key) {
    repeated_key->reset();
    auto strict = utils::parse_json_sorted(data);
    if (strict) return std::move(*strict);
    if (strict.error().kind == utils::JsonErrorKind::DuplicateKey) *repeated_key = strict.error().message;
  }
  utils::JsonReadOptions options;
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  auto parsed = utils::parse_json_sorted(data, options);
  if (parsed) return std::move(*parsed);
  Json raw = Json::object();
  raw["raw"] = data;
  return raw;
}

void run_core_relay(CoreLinkState& link, std::stop_token stop) {
  RelayCursor cursor;  // a new relay starts empty: its first pass applies the registration snapshot
  while (!stop.stop_requested()) {
    // Each round builds a new Pass, so only the cursor and the link's own state carry over.
    Pass(link, cursor, stop).run();
    if (!utils::real_clock().sleep_for(kRelayPause, stop)) break;
  }
}

void spawn_core_relay(CoreLinkState& link) {
  // 1.
  link.link_active.exchange(true);
  // 2-3. A relay that still runs is never started twice; a finished one is replaced.
  std::unique_ptr<RelayTask> finished;
  {
    std::lock_guard lock(link.relay_slot_mutex);
    if (link.relay_slot && !link.relay_slot->finished->load()) return;
    // Moved out under the lock but joined after it is released, so other callers do not wait on
    // the join.
    finished = std::move(link.relay_slot);
    auto task = std::make_unique<RelayTask>();
    std::stop_token const stop = task->stop.get_token();
    auto done = task->finished;
    // The thread holds link by reference, so link must outlive it. Setting done is its last step,
    // which keeps the later join short.
    task->thread = std::thread([&link, stop, done] {
      run_core_relay(link, stop);
      done->store(true);
    });
    link.relay_slot = std::move(task);
  }
  // Destroying a std::thread that is still joinable terminates the program, so the replaced task
  // is joined before it goes out of scope.
  if (finished && finished->thread.joinable()) finished->thread.join();
}

}  // namespace qc::quorix_core
