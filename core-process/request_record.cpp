/*
 * Gathers what is known about one served request and turns it into the started, progress and
 * finished events. Request bodies, answers and error bodies are searched for the fields of several
 * API dialects, and whatever is found lands in one shared set of optional fields; a field nobody
 * filled is reported as null. For streamed answers, SseRelay cuts the bytes into events, passes
 * each one's JSON to the observation and returns the text to send on. The caller sets fields such
 * as endpoint, status and watched itself, and endpoint must be set before an answer is read,
 * because a token count is recognized by it.
 */
#include "core-process/request_record.h"

#include "core-process/api_dialect.h"
#include "core-process/core_util.h"

#include "utils/uuid.h"

#include <cctype>

namespace qc::core_process {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::size_t kPreviewChars = 240;

// An absent value becomes an explicit null, so the event keeps the same keys whatever is known.
ojson opt(std::optional<std::uint64_t> const& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(std::optional<std::string> const& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(std::optional<double> const& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(std::optional<std::uint32_t> const& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(std::optional<int> const& v) { return v ? ojson(*v) : ojson(nullptr); }

// Answers null both for a missing key and for a value that is not an object, which lets callers
// chain lookups without checking types. A key holding JSON null still gives a pointer. The pointer
// leads into obj and must not outlive it.
json const* member(json const& obj, char const* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Takes whole numbers from zero up: 12 is read, while -1, 12.5 and "12" count as absent. The
// second test is for values stored as signed, which the library does for numbers built from a
// plain int.
std::optional<std::uint64_t> unsigned_member(json const& obj, char const* key) {
  json const* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> number_member(json const& obj, char const* key) {
  json const* v = member(obj, key);
  if (v != nullptr && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<std::string> string_member(json const& obj, char const* key) {
  json const* v = member(obj, key);
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Text of a message's content in any dialect: a string, or the text parts of an array of parts
// ("text", "input_text" and "output_text" parts; a tool result's own content). Other parts
// (images, files, tool calls) mark the request as carrying more than text.
std::string content_text(json const& content, bool& non_text) {
  // Content that is neither a string nor an array, such as the null beside an assistant's tool
  // calls, gives empty text and leaves non_text alone.
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (auto const& part : content) {
    std::string const type = part.is_object() ? part.value("type", "") : "";
    if ((type == "text" || type == "input_text" || type == "output_text") && part.contains("text") &&
        part["text"].is_string()) {
      // Parts are joined by a line break, which counts in the length: "a" and "b" give "a\nb",
      // three characters. Empty text so far gets no break in front.
      if (!out.empty()) out += "\n";
      out += part["text"].get<std::string>();
    } else if (type == "tool_result" && part.contains("content")) {
      // A tool result's content has the same shapes as a message's, so the function calls itself;
      // an image nested in there still sets non_text.
      std::string const inner = content_text(part["content"], non_text);
      if (!inner.empty()) {
        if (!out.empty()) out += "\n";
        out += inner;
      }
    } else {
      // Reached too by parts that are not objects and by text parts whose text is missing or not a
      // string.
      non_text = true;
    }
  }
  return out;
}

}  // namespace

// Two clocks are read: started_at_ms is the reported time, while t0 is steady, so a change of the
// system clock cannot distort the durations.
Observation::Observation() : id(utils::uuid_v4()), started_at_ms(now_ms()), t0(std::chrono::steady_clock::now()) {}

std::uint64_t Observation::elapsed_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Takes the first layout that fits: an array of messages, an array of input items, a prompt
// string, then any other input. The length of a system prompt or instructions is added in each
// case. A body that is not an object changes nothing.
void Observation::read_request(json const& body) {
  if (!body.is_object()) return;
  if (auto m = string_member(body, "model")) model_id = std::move(m);
  if (json const* s = member(body, "stream"); s != nullptr && s->is_boolean()) stream = s->get<bool>();
  // The limit has a different name in each dialect. The first one holding a usable number wins, so
  // an unreadable max_tokens still lets max_completion_tokens count.
  client_max_tokens = unsigned_member(body, "max_tokens");
  if (!client_max_tokens) client_max_tokens = unsigned_member(body, "max_completion_tokens");
  if (!client_max_tokens) client_max_tokens = unsigned_member(body, "max_output_tokens");
  std::uint64_t chars = 0;
  // Tells an empty system prompt, reported as 0 characters, from a request with no readable prompt
  // at all, reported as null.
  bool counted = false;
  // Anthropic's system prompt and the responses API's instructions count as prompt text too.
  for (char const* key : {"system", "instructions"}) {
    if (json const* s = member(body, key)) {
      chars += utf8_length(content_text(*s, has_non_text_parts));
      counted = true;
    }
  }
  json const* items = member(body, "messages");
  if (items == nullptr || !items->is_array()) {
    json const* input = member(body, "input");
    items = input != nullptr && input->is_array() ? input : nullptr;
  }
  if (items != nullptr) {
    // A count that does not fit 32 bits stays unset, as the cast would cut it to a wrong number.
    if (items->size() <= 0xFFFFFFFFu) message_count = static_cast<std::uint32_t>(items->size());
    for (auto const& m : *items) {
      // Entries that are not objects, such as the strings of an embeddings input, are in
      // message_count but add no characters.
      if (!m.is_object()) continue;
      json const* content = member(m, "content");
      if (content == nullptr) {
        // A responses item that is not a message (a function call, its output).
        if (json const* out = member(m, "output"); out != nullptr)
          chars += utf8_length(content_text(*out, has_non_text_parts));
        continue;
      }
      std::string const text = content_text(*content, has_non_text_parts);
      chars += utf8_length(text);
      // Each user message replaces the one before, so the last is kept for the preview while chars
      // sums all roles. For user "a", assistant "b", user "cd", prompt_text is "cd" and
      // prompt_chars is 4.
      if (m.value("role", "") == "user") prompt_text = text;
    }
    prompt_chars = chars;
    return;
  }
  if (auto p = string_member(body, "prompt")) {
    prompt_text = std::move(*p);
    prompt_chars = chars + utf8_length(prompt_text);
  } else if (json const* input = member(body, "input")) {
    // An array was handled above, so this is a string or something unreadable; the latter leaves
    // prompt_text empty and adds nothing.
    if (input->is_string()) prompt_text = input->get<std::string>();
    prompt_chars = chars + utf8_length(prompt_text);
  } else if (counted) {
    prompt_chars = chars;
  }
}

// Empty pieces are dropped first: a stream often opens with a chunk that carries just the role,
// and counting it would set the time to first token too early and raise the chunk count.
void Observation::add_piece(std::string const& piece) {
  if (piece.empty()) return;
  if (!ttft_ms) ttft_ms = elapsed_ms();
  reply += piece;
  ++content_chunks;
}

// Runs once for a whole answer or once per streamed event, so text is appended while reasons and
// counts are replaced by newer ones. The sections are told apart by the keys and type they find,
// not by an expected dialect, and each must leave alone what another has filled.
void Observation::read_answer(json const& j) {
  if (!j.is_object()) return;
  std::string const type = j.value("type", "");
  // Chat completions and completions, whole or one chunk.
  if (json const* choices = member(j, "choices"); choices != nullptr && choices->is_array() && !choices->empty()) {
    // Just the first entry of the array is read; further choices in the same object do not reach
    // the reply.
    auto const& c = (*choices)[0];
    std::string piece;
    if (json const* delta = member(c, "delta"); delta != nullptr && delta->is_object())
      piece = string_member(*delta, "content").value_or("");
    else if (json const* message = member(c, "message"); message != nullptr && message->is_object())
      piece = string_member(*message, "content").value_or("");
    else
      piece = string_member(c, "text").value_or("");
    add_piece(piece);
    // Chunks before the last carry a null reason, which is not a string and so leaves the field as
    // it is.
    if (auto reason = string_member(c, "finish_reason")) finish_reason = std::move(reason);
  }
  // Responses: a whole response, or the events of its stream.
  if (type == "response.output_text.delta") add_piece(string_member(j, "delta").value_or(""));
  bool const is_response = j.value("object", "") == "response";
  json const* whole = is_response ? &j : member(j, "response");
  if (whole != nullptr && whole->is_object() &&
      (is_response || type == "response.completed" || type == "response.incomplete" || type == "response.failed")) {
    // Text is taken from the output only when the response is the whole answer. The closing event
    // of a stream repeats the full output, and its text has already arrived as deltas, so reading
    // it here would double the reply.
    if (is_response) {
      if (json const* output = member(*whole, "output"); output != nullptr && output->is_array())
        for (auto const& item : *output)
          if (json const* content = member(item, "content")) {
            // has_non_text_parts describes the request, so what the answer contains must not set
            // it.
            bool ignored = false;
            add_piece(content_text(*content, ignored));
          }
    }
    if (auto status = string_member(*whole, "status")) finish_reason = std::move(status);
    if (json const* u = member(*whole, "usage"); u != nullptr && u->is_object()) {
      prompt_tokens = unsigned_member(*u, "input_tokens");
      completion_tokens = unsigned_member(*u, "output_tokens");
      total_tokens = unsigned_member(*u, "total_tokens");
      if (json const* d = member(*u, "input_tokens_details")) cached_tokens = unsigned_member(*d, "cached_tokens");
    }
  }
  // Messages: a whole message, or the events of its stream.
  if (type == "message") {
    if (json const* content = member(j, "content")) {
      bool ignored = false;
      add_piece(content_text(*content, ignored));
    }
    if (auto reason = string_member(j, "stop_reason")) finish_reason = std::move(reason);
  }
  if (type == "content_block_delta") {
    // Deltas of other types, such as pieces of a tool call's input, are not reply text.
    if (json const* delta = member(j, "delta"); delta != nullptr && delta->value("type", "") == "text_delta")
      add_piece(string_member(*delta, "text").value_or(""));
  }
  if (type == "message_delta") {
    if (json const* delta = member(j, "delta"))
      if (auto reason = string_member(*delta, "stop_reason")) finish_reason = std::move(reason);
  }
  json const* message = type == "message_start" ? member(j, "message") : nullptr;
  // A whole message and message_delta carry usage at the top level; message_start has it inside
  // its message.
  json const* anthropic_usage = type == "message" || type == "message_delta" ? member(j, "usage")
                                : message != nullptr                         ? member(*message, "usage")
                                                                             : nullptr;
  if (anthropic_usage != nullptr && anthropic_usage->is_object()) {
    // Counts come spread over events, so a missing one must not erase what an earlier event gave.
    // If message_start says input 10 and output 1, and message_delta then says output 25, the
    // result is 10 and 25.
    if (auto in = unsigned_member(*anthropic_usage, "input_tokens")) prompt_tokens = in;
    if (auto out = unsigned_member(*anthropic_usage, "output_tokens")) completion_tokens = out;
    if (auto cached = unsigned_member(*anthropic_usage, "cache_read_input_tokens")) cached_tokens = cached;
    // This dialect sends no total, so it is summed again at each update: 11, then 35 in the
    // example above.
    if (prompt_tokens && completion_tokens) total_tokens = *prompt_tokens + *completion_tokens;
  }
  // Anthropic's token count.
  if (endpoint == "messages/count_tokens") prompt_tokens = unsigned_member(j, "input_tokens");
  // OpenAI's usage record and llama.cpp's timings.
  if (json const* u = member(j, "usage"); u != nullptr && u->is_object() && member(*u, "prompt_tokens") != nullptr) {
    // These assignments clear what is absent. The check for prompt_tokens keeps them from running
    // on a usage record in input_tokens form, whose counts were stored above and would be lost.
    prompt_tokens = unsigned_member(*u, "prompt_tokens");
    completion_tokens = unsigned_member(*u, "completion_tokens");
    total_tokens = unsigned_member(*u, "total_tokens");
    if (json const* d = member(*u, "prompt_tokens_details")) cached_tokens = unsigned_member(*d, "cached_tokens");
  }
  if (json const* t = member(j, "timings"); t != nullptr && t->is_object()) {
    prompt_per_second = number_member(*t, "prompt_per_second");
    predicted_per_second = number_member(*t, "predicted_per_second");
    // The usage record's cached count takes precedence; the timing value fills in when there is
    // none.
    if (!cached_tokens) cached_tokens = unsigned_member(*t, "cache_n");
  }
}

// Looks for phrases in the first 4096 bytes, ignoring case. The flags are set but not cleared
// here, so a later body cannot undo an earlier finding.
void Observation::read_error_body(std::string_view body) {
  std::string lower(body.substr(0, 4096));
  // The cast to unsigned char is required: tolower is undefined for the negative values that bytes
  // above 127 can have as plain char.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("out of memory") != std::string::npos) oom_detected = true;
  // The word "context" alone proves nothing, so a second phrase is needed: "context size exceeded"
  // sets the flag, "invalid context" does not.
  if (lower.find("context") != std::string::npos &&
      (lower.find("exceed") != std::string::npos || lower.find("too long") != std::string::npos ||
       lower.find("too large") != std::string::npos))
    ctx_overflow_detected = true;
}

ojson Observation::started_event() const {
  ojson j;
  j["id"] = id;
  j["phase"] = "started";
  j["started_at_ms"] = started_at_ms;
  j["endpoint"] = endpoint;
  j["method"] = method;
  j["model_id"] = opt(model_id);
  j["stream"] = stream;
  j["message_count"] = opt(message_count);
  // The text itself goes out only while watched is set; the length below is reported either way.
  j["prompt_preview"] =
      watched && !prompt_text.empty() ? ojson(utf8_prefix(prompt_text, kPreviewChars)) : ojson(nullptr);
  j["prompt_chars"] = opt(prompt_chars);
  j["has_non_text_parts"] = has_non_text_parts;
  j["client_max_tokens"] = opt(client_max_tokens);
  j["unwatched"] = !watched;
  return j;
}

ojson Observation::progress_event() const {
  ojson j;
  j["id"] = id;
  j["phase"] = "progress";
  j["ttft_ms"] = opt(ttft_ms);
  // Until the server has reported a count, the number of non-empty pieces serves as a running
  // figure.
  j["completion_tokens"] = completion_tokens ? *completion_tokens : content_chunks;
  j["reply_chars"] = utf8_length(reply);
  j["elapsed_ms"] = elapsed_ms();
  return j;
}

ojson Observation::finished_event() const {
  // Read once, so that duration_ms and latency_ms in the two parts of the event agree.
  std::uint64_t const duration = elapsed_ms();
  // Twelve pieces and no reported count give completion_tokens 12 with tokens_estimated true. With
  // neither, the count is null and not marked as estimated.
  bool const estimated = !completion_tokens && content_chunks > 0;
  ojson finish;
  finish["status"] = status;
  finish["error_kind"] = opt(error_kind);
  finish["aborted"] = aborted;
  finish["headers_ms"] = opt(headers_ms);
  finish["ttft_ms"] = opt(ttft_ms);
  finish["duration_ms"] = duration;
  finish["prompt_tokens"] = opt(prompt_tokens);
  finish["cached_tokens"] = opt(cached_tokens);
  finish["completion_tokens"] = estimated ? ojson(content_chunks) : opt(completion_tokens);
  finish["total_tokens"] = opt(total_tokens);
  finish["tokens_estimated"] = estimated;
  finish["prompt_per_second"] = opt(prompt_per_second);
  finish["predicted_per_second"] = opt(predicted_per_second);
  finish["finish_reason"] = opt(finish_reason);
  finish["reply_preview"] = watched && !reply.empty() ? ojson(utf8_prefix(reply, kPreviewChars)) : ojson(nullptr);
  finish["reply_chars"] = utf8_length(reply);
  finish["ctx_len"] = opt(ctx_len);
  ojson observation;
  observation["endpoint"] = endpoint;
  observation["method"] = method;
  observation["model_id"] = opt(model_id);
  observation["backend"] = backend;
  observation["provider"] = opt(provider);
  observation["stream"] = stream;
  observation["status"] = status;
  observation["latency_ms"] = duration;
  observation["is_anthropic_fallback"] = anthropic;
  observation["error_kind"] = opt(error_kind);
  observation["upstream_status"] = opt(upstream_status);
  observation["oom_detected"] = oom_detected;
  observation["ctx_overflow_detected"] = ctx_overflow_detected;
  ojson j;
  j["id"] = id;
  j["phase"] = "finished";
  j["finished_at_ms"] = now_ms();
  j["finish"] = std::move(finish);
  j["observation"] = std::move(observation);
  return j;
}

// Keeps a reference to the observation, which must outlive the relay.
SseRelay::SseRelay(Observation& obs, std::string requested_model) : m_obs(obs), m_model(std::move(requested_model)) {}

// Events can be split anywhere between calls, so bytes wait in m_buffer until a blank line ends
// them. After "data: 1\n\ndata: 2", the first event is answered and "data: 2" stays for the next
// call.
std::string SseRelay::feed(std::string_view bytes) {
  m_buffer.append(bytes);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto const lf = m_buffer.find("\n\n", start);
    auto const crlf = m_buffer.find("\r\n\r\n", start);
    // The nearer separator ends the event. npos is the largest value, so min picks the one that
    // was found and gives npos only when both are missing.
    std::size_t const end = std::min(lf, crlf);
    if (end == std::string::npos) break;
    std::size_t const next = end + (end == crlf ? 4 : 2);
    // The view points into m_buffer, so nothing may be erased until the loop is done.
    out += relay_block(std::string_view(m_buffer).substr(start, next - start));
    start = next;
  }
  m_buffer.erase(0, start);
  return out;
}

// The remainder is handed over as it came, without being read into the observation, and the buffer
// is left empty.
std::string SseRelay::rest() { return std::exchange(m_buffer, {}); }

// https://html.spec.whatwg.org/multipage/server-sent-events.html#event-stream-interpretation
std::string SseRelay::relay_block(std::string_view block) {
  std::string data;
  bool rewrite = false;
  std::size_t data_lines = 0;
  for (std::size_t pos = 0; pos < block.size();) {
    std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      std::string_view v = line.substr(5);
      // One space after the colon belongs to the format; further spaces are data.
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      if (data_lines++ > 0) data += "\n";
      data += v;
    }
    pos = nl + 1;
  }
  // Blocks without data, such as comments sent to keep the connection open, and the closing [DONE]
  // mark hold no JSON to read.
  if (data.empty() || data == "[DONE]") return std::string(block);
  // Parsing with exceptions off gives a discarded value for bad JSON, and such a block is passed
  // on unchanged. The ordered type keeps the keys in the server's order if the event is written
  // anew.
  auto parsed = ojson::parse(data, nullptr, false);
  if (parsed.is_discarded()) return std::string(block);
  m_obs.read_answer(json(parsed));
  // Only an event that names another model is written anew; the others pass as they came.
  rewrite = data_lines == 1 && put_requested_model(parsed, m_model);
  // JSON spread over several data lines passes unchanged as well: the loop below writes the full
  // JSON for each data line and would repeat it.
  if (!rewrite) return std::string(block);
  std::string out;
  // The rewritten event keeps the line ending of the original.
  std::string_view const end = block.ends_with("\r\n\r\n") ? "\r\n" : "\n";
  for (std::size_t pos = 0; pos < block.size();) {
    std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      out += "data: ";
      // The compact form has no line breaks, so the JSON stays on one data line; the replace
      // handler substitutes invalid UTF-8 where the default would throw.
      out += parsed.dump(-1, ' ', false, ojson::error_handler_t::replace);
      out += end;
    } else if (!line.empty()) {
      // Other fields, such as event and id, keep their place and text. The blank line is skipped
      // here and written once after the loop, to end the event.
      out += line;
      out += end;
    }
    pos = nl + 1;
  }
  out += end;
  return out;
}

}  // namespace qc::core_process
