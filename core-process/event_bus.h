#pragma once

// The core's event stream: every event gets the next number of this instance, and its id on
// the stream is the cursor "<instance_id>:<number>". A ring of recent events lets a client
// resume after a cursor; one that is too old, from the future or from another instance is
// told to resynchronise.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::core_process {

struct CoreEvent {
  std::uint64_t seq = 0;
  std::string name;
  std::string data;  // the data text, normally JSON
};

struct ParsedCursor {
  std::string instance_id;
  std::uint64_t seq = 0;
};

[[nodiscard]] std::string format_cursor(std::string_view instance_id, std::uint64_t seq);

// "<instance>:<digits>": split at the first ':', a number of decimal digits (an optional
// leading '+'), no overflow. Anything else is no cursor.
[[nodiscard]] std::optional<ParsedCursor> parse_cursor(std::string_view text);

// How a stream opened with a cursor goes on.
struct ResumePoint {
  enum class Kind { Live, Replay, Resync };
  Kind kind = Kind::Live;
  std::uint64_t after = 0;  // events with a greater number are sent
};

class EventBus {
 public:
  explicit EventBus(std::string instance_id, std::size_t capacity = 1024);

  std::uint64_t publish(std::string name, nlohmann::ordered_json const& payload);
  std::uint64_t publish_raw(std::string name, std::string data);
  // Several events under one lock, so that a reader takes them together; their numbers.
  std::vector<std::uint64_t> publish_raw_batch(std::vector<std::pair<std::string, std::string>> events);

  [[nodiscard]] std::string const& instance_id() const { return m_instance_id; }
  [[nodiscard]] std::uint64_t last_seq() const;
  [[nodiscard]] std::string cursor() const;

  // No cursor: live from now. A cursor of this instance within the ring: replay what follows.
  // Anything else: resync.
  [[nodiscard]] ResumePoint resume_from(std::optional<std::string_view> cursor) const;

  // Events numbered above `after`, waiting up to `timeout` for one when there is none yet.
  // Returns at once, empty, once the bus is closed.
  [[nodiscard]] std::vector<CoreEvent> wait_after(std::uint64_t after, std::chrono::milliseconds timeout);

  void close();
  [[nodiscard]] bool closed() const;

 private:
  std::string const m_instance_id;
  std::size_t const m_capacity;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<CoreEvent> m_ring;  // guarded by m_mutex
  std::uint64_t m_last_seq = 0;  // guarded by m_mutex
  bool m_closed = false;         // guarded by m_mutex
};

// How blocks are framed on the wire; test scenarios vary it on purpose.
struct SseStyle {
  bool crlf = false;            // "\r\n" line ends
  bool multiline_data = false;  // a JSON payload spread over several "data:" lines
};

// One server-sent event block, ending with its blank line.
[[nodiscard]] std::string format_sse_block(CoreEvent const& event, std::string_view instance_id,
                                           SseStyle const& style = {});

// A comment block (":" line), used as keep-alive.
[[nodiscard]] std::string format_sse_comment(std::string_view text, SseStyle const& style = {});

}  // namespace qc::core_process
