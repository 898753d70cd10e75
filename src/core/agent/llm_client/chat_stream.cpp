/*
 * Turns chat-completion answers into one result, either from a whole JSON document or from a
 * stream of server-sent events. For a stream, the transport fills a ChunkQueue from its side while
 * read_chat_stream waits on it and passes each chunk to a ChatStreamReader. The reader decodes
 * UTF-8, cuts events at blank lines, sends text and reasoning pieces to the sink and accumulates
 * them. At the end it rebuilds a plain document from what it gathered and runs it through
 * parse_chat_completion, so both forms share one set of rules. The queue's state is guarded by its
 * mutex; the reader has no lock and belongs to one thread.
 */
#include "core/agent/llm_client/chat_stream.h"

#include "core/agent/llm_client/event_probe_internal.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>

namespace qc::agent::llm_client {

using runtime::AgentStopKind;
using runtime::AgentStreamDelta;
using runtime::feed_stream_sink;

namespace {

// Replaces CR LF pairs by one line feed in buffer[from..].
void normalize_line_ends(std::string& buffer, std::size_t from) {
  // Text without a pair returns here untouched, which keeps the usual case to a single search.
  auto const pair = buffer.find("\r\n", from);
  if (pair == std::string::npos) return;
  std::size_t out = pair;
  for (std::size_t in = pair; in < buffer.size(); ++in) {
    // Compacts in place: `out` stays at or behind `in`, so no unread byte is overwritten. Only the
    // CR of a pair is dropped. A lone CR is kept, including one at the very end whose line feed
    // may still arrive with the next chunk.
    if (buffer[in] == '\r' && in + 1 < buffer.size() && buffer[in + 1] == '\n') continue;
    buffer[out++] = buffer[in];
  }
  buffer.resize(out);
}

// The pointer refers into `value` and is valid only while that document lives unchanged. A member
// holding JSON null is returned as a non-null pointer, so callers that care must test is_null
// themselves.
nlohmann::json const* member(nlohmann::json const& value, char const* name) {
  if (!value.is_object()) return nullptr;
  auto const it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

nlohmann::json const* first_choice(nlohmann::json const& document) {
  auto const* choices = member(document, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

// Accepts nullptr so that lookups can be chained without a check at each step; a missing member
// and one of another type both give nullptr.
std::string const* text_member(nlohmann::json const* value, char const* name) {
  if (value == nullptr) return nullptr;
  auto const* found = member(*value, name);
  return found != nullptr && found->is_string() ? &found->get_ref<std::string const&>() : nullptr;
}

// Follows the path one object at a time. A missing step, a non-object on the way or a non-number
// at the end gives 0, so absent token counts read as zero.
double number_at(nlohmann::json const* value, std::initializer_list<char const*> path) {
  for (auto const* name : path) {
    if (value == nullptr) return 0;
    value = member(*value, name);
  }
  return value != nullptr && value->is_number() ? value->get<double>() : 0;
}

// Length of a UTF-8 sequence from its lead byte; 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, and leads above 0xF4 would pass
  // U+10FFFF, so they fall through to 0 along with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after `lead` (overlong forms, surrogates and code points above
// U+10FFFF excluded); the later continuation bytes are 0x80..0xBF.
bool second_byte_ok(unsigned char lead, unsigned char next) {
  switch (lead) {
    case 0xE0:
      return next >= 0xA0 && next <= 0xBF;
    case 0xED:
      return next >= 0x80 && next <= 0x9F;
    case 0xF0:
      return next >= 0x90 && next <= 0xBF;
    case 0xF4:
      return next >= 0x80 && next <= 0x8F;
    default:
      return next >= 0x80 && next <= 0xBF;
  }
}

}  // namespace

std::vector<std::string> split_sse_events(std::string& buffer) {
  std::size_t scanned = 0;
  return split_sse_events(buffer, scanned);
}

// `scanned` belongs to this one buffer: start it at 0 and only append to the buffer between calls.
// Example: the buffer held "a\n\r", so `scanned` is 3, and a line feed arrives. `from` is 2, the
// pair there shrinks to one line feed, and the search starts at 1, where "\n\n" is found. Starting
// at `from` would miss that separator.
std::vector<std::string> split_sse_events(std::string& buffer, std::size_t& scanned) {
  // One byte back: a CR LF pair or a blank line may straddle the old end.
  std::size_t const from = scanned == 0 ? 0 : std::min(scanned, buffer.size()) - 1;
  normalize_line_ends(buffer, from);
  std::vector<std::string> events;
  std::size_t start = 0;
  // A pair that ended the old text may now be followed by the line feed that completes a blank line.
  std::size_t const search = from == 0 ? 0 : from - 1;
  while (true) {
    auto const separator = buffer.find("\n\n", std::max(search, start));
    if (separator == std::string::npos) break;
    events.emplace_back(buffer, start, separator - start);
    start = separator + 2;
  }
  // Erased once after the loop, so a chunk with many events shifts the remaining text only a
  // single time.
  if (start != 0) buffer.erase(0, start);
  scanned = buffer.size();
  return events;
}

std::optional<nlohmann::json> parse_sse_data(std::string_view event) {
  std::string joined;
  auto const data = internal::sse_data_text(event, joined);
  if (!data) return std::nullopt;
  // Exceptions are switched off, so malformed JSON comes back as a discarded value instead of
  // throwing.
  auto parsed = nlohmann::json::parse(*data, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The first non-empty text wins, so the same reasoning sent under two names is not doubled. An
// empty string counts as absent and the search goes on. "delta" is the streamed shape and
// "message" the plain one, which finish also builds.
std::optional<std::string> extract_reasoning(nlohmann::json const& choice) {
  static constexpr std::pair<char const*, char const*> kPlaces[] = {
      {"delta", "reasoning_content"},
      {"message", "reasoning_content"},
      {"delta", "reasoning"},
      {"message", "reasoning"},
  };
  for (auto const& [outer, inner] : kPlaces) {
    auto const* text = text_member(member(choice, outer), inner);
    if (text != nullptr && !text->empty()) return *text;
  }
  // Tried only when the plain fields gave nothing. The text parts of one list are joined in order
  // without a separator, and parts without text are skipped.
  for (auto const* outer : {"delta", "message"}) {
    auto const* holder = member(choice, outer);
    auto const* details = holder == nullptr ? nullptr : member(*holder, "reasoning_details");
    if (details == nullptr || !details->is_array()) continue;
    std::string joined;
    for (auto const& detail : *details)
      if (auto const* text = text_member(&detail, "text")) joined += *text;
    if (!joined.empty()) return joined;
  }
  return std::nullopt;
}

tl::expected<AgentCompletionResult, LlmClientError> parse_chat_completion(nlohmann::json const& document) {
  auto const* choice = first_choice(document);
  auto const* message = choice == nullptr ? nullptr : member(*choice, "message");
  if (message == nullptr)
    return tl::make_unexpected(LlmClientError::invalid_response("response did not contain choices[0].message"));
  AgentCompletionResult result;
  if (auto const* content = text_member(message, "content")) result.content = *content;
  result.reasoning = extract_reasoning(*choice).value_or("");
  if (auto const* model = text_member(&document, "model")) result.model = *model;
  auto const* finish = text_member(choice, "finish_reason");
  result.stopped = finish != nullptr && *finish == "stop";
  // Any other finish reason, such as "tool_calls", gives None, just like a missing one.
  result.stop_kind = finish == nullptr     ? AgentStopKind::None
                     : *finish == "stop"   ? AgentStopKind::Eos
                     : *finish == "length" ? AgentStopKind::Limit
                                           : AgentStopKind::None;
  result.truncated = false;
  auto const* usage = member(document, "usage");
  double const cached = number_at(usage, {"prompt_tokens_details", "cached_tokens"});
  // The cached part is taken out of the prompt count: 100 prompt tokens with 80 cached give 20
  // here and 80 in cached_tokens. A server reporting more cached than prompt tokens gets 0, not a
  // negative count.
  double const prompt = number_at(usage, {"prompt_tokens"}) - cached;
  result.prompt_tokens = prompt > 0 ? prompt : 0;
  result.predicted_tokens = number_at(usage, {"completion_tokens"});
  result.cached_tokens = cached;
  result.prompt_ms = 0;
  result.predicted_ms = 0;
  result.slot_id = -1;
  return result;
}

// Works directly in `out`: held bytes and new bytes are appended, then checked in place. On an
// error `out` is cut back to its old length. Example: E2 82 is held and adds nothing; when AC
// follows, all three bytes go out as one character.
tl::expected<void, std::string> Utf8Assembler::feed(std::string_view bytes, std::string& out) {
  std::size_t const base = out.size();
  out.append(m_held, m_held_len);
  out.append(bytes);
  m_held_len = 0;
  auto const* data = reinterpret_cast<unsigned char const*>(out.data());
  std::size_t pos = base;
  std::size_t const size = out.size();
  while (pos < size) {
    // Plain ASCII, eight bytes at a time.
    while (pos + 8 <= size) {
      // memcpy reads the word without an alignment requirement. The mask tests the top bit of all
      // eight bytes at once; if one is set, the code below steps bytewise up to it.
      std::uint64_t word;
      std::memcpy(&word, data + pos, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos >= size) break;
    if (data[pos] < 0x80) {
      ++pos;
      continue;
    }
    std::size_t const length = sequence_length(data[pos]);
    bool ok = length != 0;
    std::size_t i = 1;
    // Checks as many bytes of the sequence as have arrived, so E0 80 is refused at once instead of
    // being held for a third byte.
    for (; ok && i < length && pos + i < size; ++i)
      ok = i == 1 ? second_byte_ok(data[pos], data[pos + i]) : (data[pos + i] & 0xC0) == 0x80;
    if (!ok) {
      auto const at = pos - base;
      out.resize(base);
      return tl::make_unexpected(fmt::format("invalid UTF-8 sequence at byte {} of the chunk", at));
    }
    if (pos + length > size) {  // a valid beginning: the rest comes with the next chunk
      // At most three bytes are held, since a sequence has at most four and one is still missing;
      // m_held has room for that.
      m_held_len = size - pos;
      std::copy(out.begin() + static_cast<std::ptrdiff_t>(pos), out.end(), m_held);
      out.resize(pos);
      return {};
    }
    pos += length;
  }
  return {};
}

// The first error, whether from decoding or from the sink, ends the call, and events already cut
// from this chunk but not yet handled are dropped. The caller should stop feeding then, as
// read_chat_stream does.
tl::expected<void, LlmClientError> ChatStreamReader::feed(std::string_view chunk, AgentStreamSink& sink) {
  if (auto decoded = m_utf8.feed(chunk, m_text); !decoded)
    return tl::make_unexpected(LlmClientError::invalid_response(std::move(decoded).error()));
  std::string joined;
  for (auto const& event : split_sse_events(m_text, m_scanned)) {
    auto const data = internal::sse_data_text(event, joined);
    if (!data) continue;
    auto fields = internal::probe_chat_event(*data);
    // The probe pulls out the common fields without building a document; only events it marks with
    // needs_document are parsed in full. Both ways must update the reader's state by the same
    // rules.
    if (!fields) continue;  // not JSON: skipped
    auto taken = fields->needs_document ? take_event(nlohmann::json::parse(*data, nullptr, false), sink)
                                        : take_fields(*std::move(fields), sink);
    if (!taken) return taken;
  }
  return {};
}

// The quick counterpart of take_event. It reads no usage or timings.
tl::expected<void, LlmClientError> ChatStreamReader::take_fields(internal::ChatEventFields fields,
                                                                 AgentStreamSink& sink) {
  if (!m_model && fields.model) m_model = std::move(fields.model);
  if (!fields.saw_choice) return {};
  m_saw_choice = true;
  // The model name is kept from the first event that has one, whereas a later finish reason
  // replaces an earlier one.
  if (fields.finish_reason) m_finish_reason = std::move(fields.finish_reason);
  std::string text = std::move(fields.delta_content).value_or("");
  std::string reasoning;
  for (auto& place : fields.reasoning)
    if (place && !place->empty()) {
      reasoning = std::move(*place);
      break;
    }
  if (text.empty() && reasoning.empty()) return {};
  m_content += text;
  m_reasoning += reasoning;
  return feed_stream_sink(sink, AgentStreamDelta{std::move(text), std::move(reasoning), false});
}

tl::expected<void, LlmClientError> ChatStreamReader::take_event(nlohmann::json const& data, AgentStreamSink& sink) {
  if (!m_model)
    if (auto const* model = text_member(&data, "model")) m_model = *model;
  // Read before the choice check, because the event that carries the usage may have an empty
  // choices array and would otherwise return too early.
  if (auto const* usage = member(data, "usage"); usage != nullptr && !usage->is_null()) m_usage = *usage;
  if (auto const* timings = member(data, "timings"); timings != nullptr && !timings->is_null()) m_timings = *timings;
  auto const* choice = first_choice(data);
  if (choice == nullptr) return {};
  m_saw_choice = true;
  if (auto const* finish = text_member(choice, "finish_reason")) m_finish_reason = *finish;
  std::string text;
  if (auto const* content = text_member(member(*choice, "delta"), "content")) text = *content;
  std::string reasoning = extract_reasoning(*choice).value_or("");
  // Events with only a role or a finish reason change the state but do not reach the sink.
  if (text.empty() && reasoning.empty()) return {};
  m_content += text;
  m_reasoning += reasoning;
  return feed_stream_sink(sink, AgentStreamDelta{std::move(text), std::move(reasoning), false});
}

// Call once, after the last chunk: the gathered text is moved out. A stream cut inside a character
// or without a single choice is an error, even if some text was already shown.
tl::expected<AgentCompletionResult, LlmClientError> ChatStreamReader::finish(AgentStreamSink& sink) {
  if (m_utf8.pending())
    return tl::make_unexpected(LlmClientError::invalid_response("stream ended inside a UTF-8 code point"));
  if (!m_saw_choice) return tl::make_unexpected(LlmClientError::invalid_response("stream ended without any choices"));
  // If no usage arrived, m_usage is null and the token counts come out as 0.
  nlohmann::json document = {
      {"model", m_model ? nlohmann::json(*m_model) : nlohmann::json(nullptr)},
      {"choices", nlohmann::json::array({{
                      {"message", {{"content", std::move(m_content)}, {"reasoning_content", std::move(m_reasoning)}}},
                      {"finish_reason", m_finish_reason ? nlohmann::json(*m_finish_reason) : nlohmann::json(nullptr)},
                  }})},
      {"usage", m_usage},
  };
  auto result = parse_chat_completion(document);
  if (!result) return result;
  // parse_chat_completion leaves both times at 0; they are filled in only when the server sent
  // timings.
  if (m_timings.is_object()) {
    if (auto const* ms = member(m_timings, "prompt_ms"); ms != nullptr && ms->is_number())
      result->prompt_ms = ms->get<double>();
    auto const* predicted = member(m_timings, "predicted_ms");
    auto const* count = member(m_timings, "predicted_n");
    auto const* rate = member(m_timings, "predicted_per_second");
    // A direct time is preferred; otherwise it is derived from count and rate: 50 tokens at 25 per
    // second give 2000 ms. The test for a rate above 0 prevents a division by zero.
    if (predicted != nullptr && predicted->is_number())
      result->predicted_ms = predicted->get<double>();
    else if (count != nullptr && count->is_number() && rate != nullptr && rate->is_number() && rate->get<double>() > 0)
      result->predicted_ms = count->get<double>() / rate->get<double>() * 1000.0;
  }
  // The done call comes only after the result was built, so a failed stream does not report
  // completion. If the sink refuses it, the result is lost and its error returned.
  if (auto done = feed_stream_sink(sink, AgentStreamDelta{{}, {}, true}); !done)
    return tl::make_unexpected(done.error());
  return result;
}

void ChunkQueue::push(std::string chunk) {
  auto& s = *m_state;
  {
    std::lock_guard const lock(s.mutex);
    s.chunks.push_back(std::move(chunk));
  }
  s.changed.notify_all();
}

void ChunkQueue::close() {
  auto& s = *m_state;
  {
    std::lock_guard const lock(s.mutex);
    s.closed = true;
  }
  s.changed.notify_all();
}

void ChunkQueue::fail(std::string message) {
  auto& s = *m_state;
  {
    std::lock_guard const lock(s.mutex);
    // Keeps the first failure; later ones do not replace its text.
    if (!s.failure) s.failure = std::move(message);
  }
  s.changed.notify_all();
}

// s.mutex held.
ChunkWait ChunkQueue::take(State& s, bool expired) {
  // The order matters: chunks that arrived before a failure or the end are handed out first, and a
  // failure is not hidden by a later close. Failure and closed stay set, so further waits report
  // them again.
  ChunkWait result;
  if (!s.chunks.empty()) {
    result.kind = ChunkWait::Kind::Chunk;
    result.data = std::move(s.chunks.front());
    s.chunks.pop_front();
  } else if (s.failure) {
    result.kind = ChunkWait::Kind::Failed;
    result.data = *s.failure;
  } else if (s.closed) {
    result.kind = ChunkWait::Kind::End;
  } else {
    result.kind = expired ? ChunkWait::Kind::TimedOut : ChunkWait::Kind::End;
  }
  return result;
}

ChunkWait ChunkQueue::wait(std::stop_token stop, utils::Clock& clock, utils::Clock::TimePoint deadline) {
  auto const state = m_state;
  auto& s = *state;
  // A manual clock reports its deadline through an alarm, which holds the state it wakes.
  auto expired = std::make_shared<bool>(false);  // guarded by s.mutex
  utils::Clock::AlarmId alarm = 0;
  // Added before s.mutex is locked, since the callback takes that same mutex.
  if (clock.is_manual()) {
    alarm = clock.add_alarm(deadline, [state, expired](std::shared_ptr<void>) {
      {
        std::lock_guard const lock(state->mutex);
        *expired = true;
      }
      state->changed.notify_all();
    });
  }
  ChunkWait result;
  {
    std::unique_lock lock(s.mutex);
    auto ready = [&] { return !s.chunks.empty() || s.closed || s.failure || *expired; };
    // With a manual clock real time must not end the wait, so there is no timeout and the alarm
    // sets `expired`. With a real clock, wait_until gives false when the deadline passes with
    // nothing ready.
    bool const woke =
        clock.is_manual() ? s.changed.wait(lock, stop, ready) : s.changed.wait_until(lock, stop, deadline, ready);
    // Cancellation is checked first and wins even over a queued chunk. A chunk that arrives just
    // as the deadline passes is still delivered, because take looks at the chunks before
    // `expired`.
    if (stop.stop_requested())
      result.kind = ChunkWait::Kind::Cancelled;
    else
      result = take(s, !woke || *expired);
  }
  if (alarm != 0) clock.remove_alarm(alarm);
  return result;
}

ChunkWait ChunkQueue::wait(std::stop_token stop) {
  auto& s = *m_state;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, stop, [&] { return !s.chunks.empty() || s.closed || s.failure; });
  if (stop.stop_requested()) return ChunkWait{ChunkWait::Kind::Cancelled, {}};
  return take(s, false);
}

tl::expected<AgentCompletionResult, LlmClientError> read_chat_stream(ChunkQueue& body, AgentStreamSink& sink,
                                                                     std::stop_token stop, utils::Clock& clock) {
  ChatStreamReader reader;
  while (true) {
    // The deadline is computed anew for each wait, so it limits the gap between chunks and not the
    // whole answer: chunks 100 s apart can go on for an hour.
    auto next = body.wait(stop, clock, clock.now() + kStreamIdleLimit);
    switch (next.kind) {
      case ChunkWait::Kind::Cancelled:
        return tl::make_unexpected(LlmClientError::cancelled());
      case ChunkWait::Kind::TimedOut:
        return tl::make_unexpected(LlmClientError::deadline_exceeded());
      case ChunkWait::Kind::Failed:
        return tl::make_unexpected(LlmClientError::transport(std::move(next.data)));
      // Only a regular end reaches finish. On the other exits the partial text is discarded with
      // the reader, and the sink gets no done call.
      case ChunkWait::Kind::End:
        return reader.finish(sink);
      case ChunkWait::Kind::Chunk:
        if (auto fed = reader.feed(next.data, sink); !fed) return tl::make_unexpected(fed.error());
        break;
    }
  }
}

}  // namespace qc::agent::llm_client
