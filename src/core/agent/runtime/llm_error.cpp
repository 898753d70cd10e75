/*
 * Turns an LlmClientError into what others show or send: a display text, a category for a failed
 * turn or step, and a step message. The other half reads a failed answer's body, shortening it to
 * one line and recognising a context overflow from status and text. Matching on server text is
 * done on lower-cased copies, so the phrases searched for must themselves be lower case. The
 * functions keep no state.
 */
#include "core/agent/runtime/llm_error.h"

#include "utils/json_strict.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <array>

namespace qc::agent::runtime {

using Kind = LlmClientError::Kind;

std::string describe_llm_error(LlmClientError const& e) {
  switch (e.kind()) {
    case Kind::NoActiveSession:
      return fmt::format("no active session for model '{}'", e.text());
    case Kind::Cancelled:
      return "completion request was cancelled";
    case Kind::DeadlineExceeded:
      // The number is written out and not taken from kToolStepDeadline, so a change to that
      // constant needs a change here too.
      return "completion exceeded the 600-second deadline";
    case Kind::AuthRejected:
      return fmt::format("{} rejected the API key", e.by_provider() ? "the model provider" : "the Local API Server");
    case Kind::RateLimited:
      return "rate limit exceeded";
    case Kind::ContextOverflow:
      return fmt::format("model context window exceeded: {}", e.text());
    case Kind::LocalServerNotRunning:
      return "the Local API Server is not running";
    case Kind::HttpStatus:
      return fmt::format("model server returned HTTP {}: {}", e.status(), e.text());
    case Kind::Transport:
      return fmt::format("transport error: {}", e.text());
    case Kind::InvalidResponse:
      return fmt::format("invalid model server response: {}", e.text());
    case Kind::InvalidToolCall:
      return fmt::format("invalid tool-call completion: {}", e.text());
    case Kind::OutputLimit:
      return fmt::format(
          "the model's tool call was cut off at the {}-token output limit before it finished; ask for a smaller "
          "step (for example a file written in parts), or lower the reasoning level",
          e.limit());
    case Kind::StreamConsumer:
      return fmt::format("stream consumer failed: {}", e.text());
  }
  // Each kind returns above; this is reached only by a value outside the enumeration. Without a
  // default label the compiler can warn when a new kind is not handled.
  return {};
}

std::string_view turn_error_category(LlmClientError const& e) {
  switch (e.kind()) {
    case Kind::Cancelled:
      return "cancelled";
    case Kind::DeadlineExceeded:
      return "timeout";
    case Kind::AuthRejected:
    case Kind::RateLimited:
      return "auth";
    case Kind::ContextOverflow:
      return "context";
    case Kind::LocalServerNotRunning:
      return "server";
    case Kind::InvalidResponse:
      return "grammar";
    case Kind::OutputLimit:
      return "budget";
    // Takes a missing session, HTTP status, transport, tool-call and stream-consumer errors. A new
    // kind lands here silently unless it gets a case.
    default:
      return "llm";
  }
}

std::string_view step_error_category(LlmClientError const& e) {
  switch (e.kind()) {
    case Kind::NoActiveSession:
      return "session";
    case Kind::AuthRejected:
    case Kind::RateLimited:
      return "auth";
    case Kind::ContextOverflow:
      return "context";
    case Kind::LocalServerNotRunning:
      return "server";
    case Kind::Transport:
      // One kind, two categories: "connection reset by peer" gives "server", while "dns" gives
      // "llm".
      return is_interrupted_transport(e.text()) ? "server" : "llm";
    // Cancelled, DeadlineExceeded, InvalidResponse and OutputLimit end here as well, although
    // turn_error_category gives each of them a category of its own.
    default:
      return "llm";
  }
}

std::string step_error_message(LlmClientError const& e) {
  if (e.kind() == Kind::Transport && is_interrupted_transport(e.text())) return std::string(kInterruptedStepMessage);
  return describe_llm_error(e);
}

bool is_interrupted_transport(std::string_view detail) {
  std::string const lower = utils::ascii_lower(detail);
  for (std::string_view phrase : {"unexpected eof", "error reading a body", "connection reset", "connection closed"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

namespace {

// The first text among "error" (a text), "error"."message", and "message".
std::optional<std::string> json_error_text(std::string_view body) {
  // With a repeated key the last value counts, so such a body is still read and not refused.
  auto doc = utils::parse_json_sorted(body, {.duplicate_keys = utils::JsonDuplicateKeys::KeepLast});
  if (!doc || !doc->is_object()) return std::nullopt;
  auto const& o = *doc;
  if (auto it = o.find("error"); it != o.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
      // An "error" object without a text message does not end the search; the top-level "message"
      // is tried next.
      if (auto m = it->find("message"); m != it->end() && m->is_string()) return m->get<std::string>();
    }
  }
  if (auto it = o.find("message"); it != o.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::string summarize_error_body(std::string_view body) {
  std::string_view const trimmed = utils::trim_whitespace(body);
  // When no text is found the body itself is summarised, so {"error":{"code":1}} comes back
  // unchanged.
  std::string const source = json_error_text(trimmed).value_or(std::string(trimmed));
  std::string collapsed;
  collapsed.reserve(source.size());
  bool in_space = false;
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t const start = pos;
    // Moves pos past the decoded character; start to pos is then its byte range, copied as it
    // stands below.
    char32_t const c = utils::decode_utf8(source, pos);
    if (utils::is_unicode_whitespace(c)) {
      if (!in_space) collapsed.push_back(' ');
      in_space = true;
    } else {
      collapsed.append(source, start, pos - start);
      in_space = false;
    }
  }
  // Counts characters, not bytes. Exactly 300 pass whole; 301 are cut to 299 plus the ellipsis,
  // which makes 300 again.
  if (utils::count_code_points(collapsed) > 300) {
    std::string cut(utils::cut_code_points(collapsed, 299));
    cut += "…";
    return cut;
  }
  return collapsed;
}

bool is_context_size_error(std::uint16_t status, std::string_view text) {
  // Other statuses are refused whatever the text says, so a 404 that mentions the context size is
  // not an overflow.
  if (status != 400 && status != 413 && status != 500 && status != 503) return false;
  std::string const t = utils::ascii_lower(text);
  auto has = [&t](std::string_view p) { return t.find(p) != std::string::npos; };
  if (has("the request exceeds the available context size") || has("max_kv_size") || has("max-kv-size") ||
      has("max kv size"))
    return true;
  // The bare "too" lets "KV cache is too small" match, while "kv cache ok" does not.
  if (has("kv cache") && (has("exceed") || has("overflow") || has("too"))) return true;
  if (has("context")) {
    // The word "context" alone proves nothing; a second word must tell of a size or an excess, as
    // in "context window too large".
    for (std::string_view w : {"size", "length", "limit", "exceed", "overflow", "too long", "too large"})
      if (has(w)) return true;
  }
  return false;
}

}  // namespace qc::agent::runtime
