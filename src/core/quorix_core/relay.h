#pragma once

// The event relay: the one long-lived task per application that keeps the host attached. Each
// pass asks the supervisor for an attachment (launching the core when none runs), brings the
// front end up to date with the core's snapshot, opens GET /events, sends the client heartbeats
// and hands every event to dispatch_core_event. When anything breaks the pass ends, the front
// end is told "quorix-core://detached", and the next pass starts 500 ms later.

#include "core/quorix_core/link.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::quorix_core {

inline constexpr std::chrono::milliseconds kRelayPause{500};

// One event of the stream.
struct CoreStreamEvent {
  std::string data;
  std::optional<std::string> id;
  std::optional<std::string> event;
  friend bool operator==(CoreStreamEvent const&, CoreStreamEvent const&) = default;
};

// Frames server-sent events: a block ends at the first "\n\n" or "\r\n\r\n"; its lines lose
// every trailing "\r"; empty lines and comments are skipped; a value loses one leading space;
// "id", "event" and "data" are read (data lines joined with "\n"). Bytes without a separator
// wait for the next chunk.
class SseFramer {
 public:
  struct Result {
    std::vector<CoreStreamEvent> events;
    // Set when a block was not UTF-8; the events already taken from this chunk are dropped.
    std::optional<std::string> utf8_error;
  };
  Result feed(std::string_view chunk);
  [[nodiscard]] std::size_t buffered() const { return m_buffer.size(); }

 private:
  std::string m_buffer;
};

// The cursor as a query value: ASCII letters, digits and "-", ".", ":", "_", "~" stay; every
// other byte becomes "%XX" (upper-case hexadecimal).
[[nodiscard]] std::string encode_cursor(std::string_view cursor);

// The last event id seen, or the cursor of the last applied snapshot, for one instance and
// attachment generation.
class RelayCursor {
 public:
  // Adopts the pair (dropping a cursor of another pair) and, when given, stores the cursor.
  void store(std::string_view instance_id, std::uint64_t generation, std::optional<std::string> cursor);
  // The cursor, when it belongs to this instance and generation.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view instance_id, std::uint64_t generation) const;

 private:
  std::string m_instance_id;
  std::optional<std::string> m_cursor;
  std::uint64_t m_generation = 0;
};

// spawn_core_relay: marks the link active and starts the relay unless one is running.
void spawn_core_relay(CoreLinkState& link);

// run_core_relay: the relay's body; returns once `stop` is requested.
void run_core_relay(CoreLinkState& link, std::stop_token stop);

// The event payload of a stream event's data: the JSON value, or {"raw": data}. With
// `repeated_key`, the data is also read for keys given twice (as in core_request).
[[nodiscard]] Json event_payload(std::string const& data, RepeatedKey* repeated_key = nullptr);

}  // namespace qc::quorix_core
