/*
 * Builds the JSON body, URL and headers of a completion request and turns the reply, streamed or
 * whole, into an AgentCompletionResult. On the way out, from_request maps the caller's request to
 * a CompletionPayload and to_json writes it by hand through ObjectWriter. On the way back, both
 * reading paths meet in CompletionEnvelope::decode, which checks field types, and
 * completion_from_envelope, which derives the result. For a stream, read_completion_stream passes
 * queue chunks to CompletionStreamReader::feed, which sends deltas to the sink while gathering the
 * full text, and calls finish once at the end. read_completion_plain instead collects the whole
 * body before parsing. Failures come back as tl::expected errors.
 */
#include "core/agent/llm_client/completion.h"

#include "core/agent/llm_client/event_probe_internal.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace qc::agent::llm_client {

using runtime::AgentCompletionReasoning;
using runtime::AgentStopKind;
using runtime::AgentStreamDelta;
using runtime::feed_stream_sink;

namespace {

// The shortest decimal text that reads back as the same 32-bit float.
void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {  // JSON has no such number
    out += "null";
    return;
  }
  // The longest shortest-form float, such as -1.17549435e-38, needs far fewer than 32 characters,
  // so the error code of to_chars is not checked. No terminator is written, hence the append by
  // pointer range.
  char digits[32];
  auto const written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, written.ptr);
}

// Writes one flat JSON object straight into a caller's string, in call order. The constructor
// emits the opening brace and close() must be called exactly once, last, because there is no
// destructor to do it. It holds a reference, so the string must outlive the writer. Floats go
// through append_float, which keeps 0.7f as 0.7 where widening to double would print
// 0.699999988079071.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : m_out(out) { m_out.push_back('{'); }
  void key(std::string_view name) {
    if (!m_first) m_out.push_back(',');
    m_first = false;
    m_out.push_back('"');
    // Names are copied without escaping, so they must be plain literals with no quotes,
    // backslashes or control characters.
    m_out.append(name);
    m_out += "\":";
  }
  void text(std::string_view name, std::string const& value) {
    key(name);
    m_out += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  void texts(std::string_view name, std::vector<std::string> const& values) {
    key(name);
    m_out += nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    m_out += value ? "true" : "false";
  }
  void number(std::string_view name, float value) {
    key(name);
    append_float(m_out, value);
  }
  void integer(std::string_view name, std::int64_t value) {
    key(name);
    m_out += std::to_string(value);
  }
  void close() { m_out.push_back('}'); }

 private:
  std::string& m_out;
  bool m_first = true;
};

// Returns a pointer into value, so it is good only while value lives unchanged. A non-object gives
// nullptr, while a member that is present but JSON null gives a non-null pointer, and callers must
// test for that themselves.
nlohmann::json const* find_member(nlohmann::json const& value, char const* name) {
  if (!value.is_object()) return nullptr;
  auto const it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Clamps before the cast because converting an out-of-range double or NaN to an integer is
// undefined behaviour. For example 3e9 becomes 2147483647, -1.9 becomes -1 and NaN becomes 0. NaN
// can get here because json_number_or also accepts the string "nan".
std::int32_t saturate_slot(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);  // truncates toward zero
}

}  // namespace

CompletionPayload CompletionPayload::from_request(AgentCompletionRequest const& request, bool stream) {
  CompletionPayload payload;
  // With a system prompt the two texts are joined by a single newline; without one the user prompt
  // is sent alone, with no leading newline.
  payload.prompt = request.system_prompt ? *request.system_prompt + "\n" + request.user_prompt : request.user_prompt;
  payload.stream = stream;
  payload.cache_prompt = true;
  payload.temperature = request.temperature;
  payload.top_p = request.top_p;
  payload.top_k = request.top_k;
  payload.n_predict = request.n_predict;
  payload.repeat_penalty = request.repeat_penalty;
  payload.repeat_last_n = request.repeat_last_n;
  payload.min_p = request.min_p;
  payload.frequency_penalty = request.frequency_penalty;
  payload.presence_penalty = request.presence_penalty;
  payload.grammar = request.grammar;
  payload.stop = request.stop;
  // The same slot is sent under both key names, matching the decoder, which also accepts either
  // one.
  payload.slot_id = request.slot_id;
  payload.id_slot = request.slot_id;
  // In any other mode the reasoning fields are not set here, and to_json leaves out each optional
  // that is empty.
  if (request.reasoning.mode == AgentCompletionReasoning::Mode::Enabled) {
    auto const& reasoning = request.reasoning;
    // A budget is capped at the 32-bit maximum, so 5,000,000,000 is sent as 2147483647. No budget
    // at all is sent as -1.
    payload.reasoning_budget_tokens =
        reasoning.budget_tokens
            ? std::min<std::int64_t>(*reasoning.budget_tokens, std::numeric_limits<std::int32_t>::max())
            : -1;
    payload.reasoning_budget_start_tag = reasoning.start_tag;
    payload.reasoning_budget_end_tag = reasoning.end_tag;
    // Holds an empty string rather than no value, so to_json still writes the key.
    payload.reasoning_budget_message = std::string();
    payload.preserved_tokens = std::vector<std::string>{reasoning.start_tag, reasoning.end_tag};
  }
  return payload;
}

// Optional settings are tested for presence, not for value: a min_p of 0 is still written, while
// an unset one leaves the key out. An empty stop list is left out too.
std::string CompletionPayload::to_json() const {
  std::string out;
  // Room for the two texts that can be large plus 512 bytes for the rest. It is only a starting
  // size; escaping or long stop lists can make the string grow past it.
  out.reserve(prompt.size() + (grammar ? grammar->size() : 0) + 512);
  ObjectWriter w(out);
  w.text("prompt", prompt);
  w.boolean("stream", stream);
  w.boolean("cache_prompt", cache_prompt);
  w.number("temperature", temperature);
  w.number("top_p", top_p);
  w.integer("top_k", top_k);
  w.integer("n_predict", n_predict);
  w.number("repeat_penalty", repeat_penalty);
  w.integer("repeat_last_n", repeat_last_n);
  if (min_p) w.number("min_p", *min_p);
  if (frequency_penalty) w.number("frequency_penalty", *frequency_penalty);
  if (presence_penalty) w.number("presence_penalty", *presence_penalty);
  if (grammar) w.text("grammar", *grammar);
  if (!stop.empty()) w.texts("stop", stop);
  if (slot_id) w.integer("slot_id", *slot_id);
  if (id_slot) w.integer("id_slot", *id_slot);
  if (reasoning_budget_tokens) w.integer("reasoning_budget_tokens", *reasoning_budget_tokens);
  if (reasoning_budget_start_tag) w.text("reasoning_budget_start_tag", *reasoning_budget_start_tag);
  if (reasoning_budget_end_tag) w.text("reasoning_budget_end_tag", *reasoning_budget_end_tag);
  if (reasoning_budget_message) w.text("reasoning_budget_message", *reasoning_budget_message);
  if (preserved_tokens) w.texts("preserved_tokens", *preserved_tokens);
  w.close();
  return out;
}

// Only the port varies; the host is fixed to loopback over plain HTTP.
std::string completion_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/completion", port); }

// The Accept header has to agree with the stream flag in the payload, since it names an event
// stream or a single JSON document. Authorization is added only when a key is given.
std::vector<CompletionHeader> completion_headers(bool stream, std::string_view api_key) {
  std::vector<CompletionHeader> headers{
      {"Content-Type", "application/json", false},
      {"Accept", stream ? "text/event-stream" : "application/json", false},
  };
  if (!api_key.empty()) headers.push_back({"Authorization", fmt::format("Bearer {}", api_key), true});
  return headers;
}

// Decodes leniently on absence and strictly on type: a missing or null member keeps the envelope's
// default, but a string or boolean member of the wrong type fails the whole decode. Unknown
// members are ignored. The helpers record an error and carry on, so the first mismatch in the
// order of the calls below is the one reported.
tl::expected<CompletionEnvelope, std::string> CompletionEnvelope::decode(nlohmann::json const& value) {
  if (!value.is_object())
    return tl::make_unexpected(fmt::format("invalid type: {}, expected a completion object", value.type_name()));
  CompletionEnvelope envelope;
  std::string error;
  auto text = [&](char const* name, auto& field) {
    auto const* found = find_member(value, name);
    if (found == nullptr || found->is_null()) return;
    if (!found->is_string()) {
      if (error.empty())
        error = fmt::format("invalid type: {} for \"{}\", expected a string", found->type_name(), name);
      return;
    }
    field = found->get<std::string>();
  };
  auto flag = [&](char const* name, bool& field) {
    auto const* found = find_member(value, name);
    if (found == nullptr || found->is_null()) return;
    if (!found->is_boolean()) {
      if (error.empty())
        error = fmt::format("invalid type: {} for \"{}\", expected a boolean", found->type_name(), name);
      return;
    }
    field = found->get<bool>();
  };
  // Copies the member whatever its type, null included, so no mismatch is raised here;
  // completion_from_envelope sorts out these values later.
  auto any = [&](char const* name, nlohmann::json& field) {
    if (auto const* found = find_member(value, name)) field = *found;
  };
  text("content", envelope.content);
  text("reasoning_content", envelope.reasoning_content);
  flag("stop", envelope.stop);
  flag("truncated", envelope.truncated);
  text("stop_type", envelope.stop_type);
  any("timings", envelope.timings);
  any("tokens_evaluated", envelope.tokens_evaluated);
  any("tokens_predicted", envelope.tokens_predicted);
  any("tokens_cached", envelope.tokens_cached);
  any("slot_id", envelope.slot_id);
  any("id_slot", envelope.id_slot);
  text("model", envelope.model);
  if (!error.empty()) return tl::make_unexpected(std::move(error));
  return envelope;
}

// Accepts a JSON number or a string that is a number from end to end. So 12, "12" and "+12" all
// give 12, while "12ms", "" and true give the fallback.
double json_number_or(nlohmann::json const& value, double fallback) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return fallback;
  auto const& text = value.get_ref<std::string const&>();
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so one is removed first. The check after it
  // keeps "+-5" from being read as -5.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return fallback;
  }
  double parsed = 0;
  auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (error != std::errc() || end != digits.data() + digits.size()) return fallback;
  return parsed;
}

AgentCompletionResult completion_from_envelope(CompletionEnvelope const& envelope) {
  AgentCompletionResult result;
  result.content = envelope.content;
  result.reasoning = envelope.reasoning_content;
  result.model = envelope.model;
  result.stopped = envelope.stop;
  result.truncated = envelope.truncated;
  // Any stop_type other than these three, including an absent one, maps to None.
  if (envelope.stop_type == "eos")
    result.stop_kind = AgentStopKind::Eos;
  else if (envelope.stop_type == "word")
    result.stop_kind = AgentStopKind::Word;
  else if (envelope.stop_type == "limit")
    result.stop_kind = AgentStopKind::Limit;
  else
    result.stop_kind = AgentStopKind::None;
  static nlohmann::json const kNull;
  auto const& timings = envelope.timings;
  if (timings.is_object()) {
    auto number = [&](char const* name) { return json_number_or(timings.value(name, kNull), 0); };
    result.prompt_ms = number("prompt_ms");
    result.predicted_ms = number("predicted_ms");
    // The test is for the key's presence, not a usable value: if prompt_n exists but is not
    // numeric the count is 0, and tokens_evaluated is not consulted. The predicted count below
    // works the same way.
    result.prompt_tokens =
        timings.contains("prompt_n") ? number("prompt_n") : json_number_or(envelope.tokens_evaluated, 0);
    result.predicted_tokens =
        timings.contains("predicted_n") ? number("predicted_n") : json_number_or(envelope.tokens_predicted, 0);
  } else {
    result.prompt_tokens = json_number_or(envelope.tokens_evaluated, 0);
    result.predicted_tokens = json_number_or(envelope.tokens_predicted, 0);
  }
  // The cached part of the prompt is `timings.cache_n`: the engine's `tokens_cached` counts the
  // slot's whole cache, the reply's tokens included, which doubled the prompt size of a second
  // step (an 11,354-token prompt read as 22,816).
  result.cached_tokens = timings.is_object() ? json_number_or(timings.value("cache_n", kNull), 0) : 0;
  // slot_id wins unless it is null or absent, then id_slot is tried. With neither, the fallback
  // gives -1.
  auto const& slot = envelope.slot_id.is_null() ? envelope.id_slot : envelope.slot_id;
  result.slot_id = saturate_slot(json_number_or(slot, -1));
  return result;
}

// The requested slot, or -1, is what finish() reports if no stop chunk arrives. A stop chunk
// replaces the whole result, slot included.
CompletionStreamReader::CompletionStreamReader(std::optional<std::int32_t> request_slot) {
  m_result.slot_id = request_slot.value_or(-1);
}

// May be called with chunks cut at any byte. The UTF-8 decoder, m_text and m_scanned are members
// because their state must carry over from one call to the next. One chunk may yield no events or
// several, and the first error from decoding or from the sink ends the call.
tl::expected<void, LlmClientError> CompletionStreamReader::feed(std::string_view chunk, AgentStreamSink& sink) {
  if (auto decoded = m_utf8.feed(chunk, m_text); !decoded)
    return tl::make_unexpected(LlmClientError::invalid_response(std::move(decoded).error()));
  std::string joined;
  for (auto const& event : split_sse_events(m_text, m_scanned)) {
    auto const data = internal::sse_data_text(event, joined);
    if (!data) continue;
    auto fields = internal::probe_native_chunk(*data);
    if (!fields) continue;  // not JSON: skipped
    // Only the chunk marked stop is decoded whole.
    if (fields->needs_document || fields->stop) {
      if (auto taken = take_chunk(nlohmann::json::parse(*data, nullptr, false), sink); !taken) return taken;
      continue;
    }
    std::string text = std::move(fields->content).value_or("");
    std::string reasoning = std::move(fields->reasoning_content).value_or("");
    if (text.empty() && reasoning.empty()) continue;
    // The text is appended to the running totals before it is moved into the delta; the other way
    // round would append moved-from strings.
    m_content += text;
    m_reasoning += reasoning;
    if (auto fed = feed_stream_sink(sink, AgentStreamDelta{std::move(text), std::move(reasoning), false}); !fed)
      return fed;
  }
  return {};
}

// Handles a fully parsed chunk in two steps: first it forwards any text as an ordinary delta,
// then, if stop is true, it builds the final result and sends a closing delta. Text carried by the
// stop chunk therefore reaches the sink before the end marker.
tl::expected<void, LlmClientError> CompletionStreamReader::take_chunk(nlohmann::json const& data,
                                                                      AgentStreamSink& sink) {
  // Ordinary chunks are probed for three keys; only the one marked stop is decoded whole.
  std::string text;
  std::string reasoning;
  if (auto const* content = find_member(data, "content"); content != nullptr && content->is_string())
    text = content->get<std::string>();
  if (auto const* thought = find_member(data, "reasoning_content"); thought != nullptr && thought->is_string())
    reasoning = thought->get<std::string>();
  if (!text.empty() || !reasoning.empty()) {
    m_content += text;
    m_reasoning += reasoning;
    if (auto fed = feed_stream_sink(sink, AgentStreamDelta{std::move(text), std::move(reasoning), false}); !fed)
      return fed;
  }
  auto const* stop = find_member(data, "stop");
  // A missing or non-boolean stop counts as not stopped, so the stream simply continues.
  if (stop == nullptr || !stop->is_boolean() || !stop->get<bool>()) return {};
  auto envelope = CompletionEnvelope::decode(data);
  if (!envelope) return tl::make_unexpected(LlmClientError::invalid_response(std::move(envelope).error()));
  m_result = completion_from_envelope(*envelope);
  // The assignment above replaced m_result entirely, so the gathered text is put back here. It
  // fills in only where the stop chunk brought no text of its own.
  if (m_result.content.empty()) m_result.content = m_content;
  if (m_result.reasoning.empty()) m_result.reasoning = m_reasoning;
  return feed_stream_sink(sink, AgentStreamDelta{{}, {}, true});
}

// Call once, after the last chunk: it moves m_result out. A stop chunk is not required; without
// one the result carries the gathered text and the slot set by the constructor, and the sink has
// had no closing delta.
tl::expected<AgentCompletionResult, LlmClientError> CompletionStreamReader::finish() {
  if (m_utf8.pending())
    return tl::make_unexpected(LlmClientError::invalid_response("stream ended inside a UTF-8 code point"));
  if (m_result.content.empty()) m_result.content = m_content;
  if (m_result.reasoning.empty()) m_result.reasoning = m_reasoning;
  return std::move(m_result);
}

// Runs until the queue reports something other than a chunk, or until feed fails. Deltas already
// given to the sink are not taken back when a later error ends the read.
tl::expected<AgentCompletionResult, LlmClientError> read_completion_stream(ChunkQueue& body, AgentStreamSink& sink,
                                                                           std::stop_token stop,
                                                                           std::optional<std::int32_t> request_slot) {
  CompletionStreamReader reader(request_slot);
  while (true) {
    auto next = body.wait(stop);
    switch (next.kind) {
      case ChunkWait::Kind::Cancelled:
        return tl::make_unexpected(LlmClientError::cancelled());
      case ChunkWait::Kind::TimedOut:
        return tl::make_unexpected(LlmClientError::deadline_exceeded());
      case ChunkWait::Kind::Failed:
        return tl::make_unexpected(LlmClientError::transport(std::move(next.data)));
      case ChunkWait::Kind::End:
        return reader.finish();
      case ChunkWait::Kind::Chunk:
        if (auto fed = reader.feed(next.data, sink); !fed) return tl::make_unexpected(fed.error());
        // Leaves the switch only; the loop then waits for the next chunk.
        break;
    }
  }
}

// Malformed or empty text throws inside the parser and is turned into invalid_response here. Valid
// JSON that is not an object, such as [], parses but is then rejected by decode with the same
// error kind.
tl::expected<AgentCompletionResult, LlmClientError> parse_completion_body(std::string_view body) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (nlohmann::json::parse_error const& e) {
    return tl::make_unexpected(LlmClientError::invalid_response(e.what()));
  }
  auto envelope = CompletionEnvelope::decode(parsed);
  if (!envelope) return tl::make_unexpected(LlmClientError::invalid_response(std::move(envelope).error()));
  return completion_from_envelope(*envelope);
}

// Nothing is parsed until End arrives, so an interrupted body yields an error and never a partial
// result.
tl::expected<AgentCompletionResult, LlmClientError> read_completion_plain(ChunkQueue& body, std::stop_token stop) {
  std::string whole;
  while (true) {
    auto next = body.wait(stop);
    switch (next.kind) {
      case ChunkWait::Kind::Cancelled:
        return tl::make_unexpected(LlmClientError::cancelled());
      case ChunkWait::Kind::TimedOut:
      case ChunkWait::Kind::Failed:
        return tl::make_unexpected(LlmClientError::invalid_response(std::move(next.data)));
      case ChunkWait::Kind::End:
        return parse_completion_body(whole);
      case ChunkWait::Kind::Chunk:
        whole += next.data;
        break;
    }
  }
}

}  // namespace qc::agent::llm_client
