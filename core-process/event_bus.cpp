/*
 * Numbers events, keeps the newest in a ring and hands them to waiting readers. Both single-event
 * publish methods go through publish_raw_batch, the one place that assigns numbers and trims the
 * ring. A reader takes its starting number from resume_from, then calls wait_after with the last
 * number it has seen, and format_sse_block writes each event with its cursor as the id. One mutex
 * guards the ring, the last number and the closed flag.
 */
#include "core-process/event_bus.h"

#include <fmt/format.h>

#include <charconv>

namespace qc::core_process {

std::string format_cursor(std::string_view instance_id, std::uint64_t seq) {
  return fmt::format("{}:{}", instance_id, seq);
}

std::optional<ParsedCursor> parse_cursor(std::string_view text) {
  auto const colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = text.substr(colon + 1);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  // Refuses a minus sign and a second colon: "abc:1:2" leaves "1:2" here.
  for (char c : number)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t seq = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), seq);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return ParsedCursor{std::string(text.substr(0, colon)), seq};
}

EventBus::EventBus(std::string instance_id, std::size_t capacity)
    : m_instance_id(std::move(instance_id)), m_capacity(capacity == 0 ? 1 : capacity) {}

std::uint64_t EventBus::publish(std::string name, nlohmann::ordered_json const& payload) {
  // Invalid UTF-8 in the payload becomes the replacement character; the default handler would
  // throw instead.
  return publish_raw(std::move(name), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::uint64_t EventBus::publish_raw(std::string name, std::string data) {
  std::vector<std::pair<std::string, std::string>> one;
  one.emplace_back(std::move(name), std::move(data));
  return publish_raw_batch(std::move(one)).front();
}

std::vector<std::uint64_t> EventBus::publish_raw_batch(std::vector<std::pair<std::string, std::string>> events) {
  std::vector<std::uint64_t> seqs;
  seqs.reserve(events.size());
  {
    std::lock_guard lock(m_mutex);
    // Trimming waits until the whole batch is in: with capacity 3, a batch of 5 leaves its last 3
    // events, yet all 5 numbers are returned.
    for (auto& [name, data] : events) {
      // Numbers start at 1, so 0 stands before the first event.
      seqs.push_back(++m_last_seq);
      m_ring.push_back(CoreEvent{m_last_seq, std::move(name), std::move(data)});
    }
    while (m_ring.size() > m_capacity) m_ring.pop_front();
  }
  // Wakes every waiting reader, after the lock is released so that they need not block on it.
  m_cv.notify_all();
  return seqs;
}

std::uint64_t EventBus::last_seq() const {
  std::lock_guard lock(m_mutex);
  return m_last_seq;
}

std::string EventBus::cursor() const { return format_cursor(m_instance_id, last_seq()); }

ResumePoint EventBus::resume_from(std::optional<std::string_view> cursor) const {
  std::lock_guard lock(m_mutex);
  if (!cursor || cursor->empty()) return {ResumePoint::Kind::Live, m_last_seq};
  auto parsed = parse_cursor(*cursor);
  if (!parsed || parsed->instance_id != m_instance_id || parsed->seq > m_last_seq)
    return {ResumePoint::Kind::Resync, m_last_seq};
  // The oldest replayable position: the event before the ring's first one.
  std::uint64_t const oldest = m_ring.empty() ? m_last_seq : m_ring.front().seq - 1;
  // If the ring holds 8, 9 and 10, oldest is 7: a cursor at 7 has missed nothing, but one at 6 has
  // lost event 7.
  if (parsed->seq < oldest) return {ResumePoint::Kind::Resync, m_last_seq};
  return {ResumePoint::Kind::Replay, parsed->seq};
}

std::vector<CoreEvent> EventBus::wait_after(std::uint64_t after, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  m_cv.wait_for(lock, timeout, [&] { return m_closed || m_last_seq > after; });
  std::vector<CoreEvent> out;
  // A closed bus gives nothing even when the ring holds newer events. A timeout is empty too, so
  // closed() tells the two apart.
  if (m_closed) return out;
  for (auto const& e : m_ring)
    if (e.seq > after) out.push_back(e);
  return out;
}

void EventBus::close() {
  {
    std::lock_guard lock(m_mutex);
    // Set under the mutex, so a reader between its check and its sleep cannot miss the wake-up.
    m_closed = true;
  }
  m_cv.notify_all();
}

bool EventBus::closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

std::string format_sse_block(CoreEvent const& event, std::string_view instance_id, SseStyle const& style) {
  std::string_view const nl = style.crlf ? "\r\n" : "\n";
  std::string out;
  out += fmt::format("id: {}{}", format_cursor(instance_id, event.seq), nl);
  out += fmt::format("event: {}{}", event.name, nl);
  std::string data = event.data;
  if (style.multiline_data) {
    // Pretty-printed JSON is still the same value once the lines are joined with "\n".
    auto parsed = nlohmann::ordered_json::parse(data, nullptr, false);
    // Data that is not JSON stays as it is.
    if (!parsed.is_discarded()) data = parsed.dump(2);
  }
  std::size_t start = 0;
  // Each line of the data needs its own "data:" field. The body runs at least once, so empty data
  // still gives one such line.
  while (true) {
    auto const end = data.find('\n', start);
    std::string_view const line =
        std::string_view(data).substr(start, end == std::string::npos ? std::string::npos : end - start);
    out += fmt::format("data: {}{}", line, nl);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The blank line ends the block; a client delivers the event only when it reads it.
  out += nl;
  return out;
}

std::string format_sse_comment(std::string_view text, SseStyle const& style) {
  std::string_view const nl = style.crlf ? "\r\n" : "\n";
  return fmt::format(": {}{}{}", text, nl, nl);
}

}  // namespace qc::core_process
