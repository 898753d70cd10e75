/*
 * Decodes a reply's text out of a tool-call answer while it is still arriving, and turns it into
 * events. The sink takes each delta, sends separate reasoning first, then feeds the text to the
 * extractor, a state machine whose state persists between pieces so that a cut may fall anywhere.
 * What the extractor yields goes out as reasoning and assistant deltas. After the step, the
 * streamed text is compared with the terminal text to decide what still has to be sent. A meter
 * shared with the sink gathers the token and timing figures.
 */
#include "core/agent/turn/reply_stream.h"

#include <array>
#include <string_view>

namespace qc::agent::turn {

namespace {

// The call is matched as a fixed token sequence, not parsed as general JSON, so key order matters:
// the tool name must come first and the text must be the first argument. The lone quote ending
// each list opens the string that the next state reads.
constexpr std::array<std::string_view, 5> kOpeningTokens = {"[", "{", "\"tool\"", ":", "\""};
constexpr std::array<std::string_view, 7> kArgumentTokens = {",", "\"args\"", ":", "{", "\"text\"", ":", "\""};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Picks the UTF-8 length from the code point's size and puts the top bits in the lead byte and six
// bits in each following one. U+00E9 becomes 0xC3 0xA9.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Without tags no prelude is looked for, so an answer that starts with one stops the streaming.
ReplyStreamExtractor::ReplyStreamExtractor(std::optional<ReasoningTags> tags)
    : m_state(tags ? State::Prelude : State::Scan), m_tags(std::move(tags)) {}

// Takes one raw byte of the string, which may be part of a multi-byte character. A high surrogate
// still waiting for its partner makes the sequence invalid, so decoding ends.
void ReplyStreamExtractor::emit_byte(char c, std::string& reply) {
  if (m_pending_high) {
    m_state = State::Dead;
    return;
  }
  m_reply_text += c;
  reply += c;
}

// Used for decoded escapes. A surrogate pair must clear the pending half before calling this, or
// its own first half would end the decoding.
void ReplyStreamExtractor::emit(char32_t cp, std::string& reply) {
  if (m_pending_high) {
    m_state = State::Dead;
    return;
  }
  std::string bytes;
  append_utf8(cp, bytes);
  m_reply_text += bytes;
  reply += bytes;
}

// In the prelude states the match counter is a position within a tag; in the scan state it is the
// index of a token, with the progress counter as the position inside that token. Each change into
// scanning therefore resets both.
void ReplyStreamExtractor::push_char(char c, std::string& thinking, std::string& reply) {
  switch (m_state) {
    case State::Prelude: {
      std::string const& open = m_tags->first;
      if (m_matched == 0 && is_blank(c)) return;
      if (c == open[m_matched]) {
        if (++m_matched == open.size()) {
          m_state = State::InPrelude;
          m_matched = 0;
        }
        return;
      }
      // The answer did not open with the tag after all. The characters matched so far are given
      // back to the scanner along with the current one, so "[" at the start still begins a call.
      // The state changes before the replay, so the nested calls cannot return to this branch.
      std::string const replay = open.substr(0, m_matched) + c;
      m_state = State::Scan;
      m_matched = 0;
      m_progress = 0;
      for (char r : replay) push_char(r, thinking, reply);
      return;
    }
    case State::InPrelude: {
      std::string const& close = m_tags->second;
      if (c == close[m_matched]) {
        if (++m_matched == close.size()) {
          m_state = State::Scan;
          m_matched = 0;
          m_progress = 0;
        }
        return;
      }
      // A partial closing tag was ordinary thinking and is handed over late. In "</thin</think>"
      // the second "<" releases "</thin" and starts a new match at position one.
      thinking.append(close, 0, m_matched);
      if (close.front() == c) {
        m_matched = 1;
      } else {
        thinking += c;
        m_matched = 0;
      }
      return;
    }
    case State::Scan: {
      auto const& tokens = m_phase ? std::span<std::string_view const>(kOpeningTokens)
                                   : std::span<std::string_view const>(kArgumentTokens);
      // Blanks are skipped between tokens only; one inside a token fails the comparison below.
      if (m_progress == 0 && is_blank(c)) return;
      std::string_view const token = tokens[m_matched];
      if (c != token[m_progress]) {
        m_state = State::Dead;
        return;
      }
      if (++m_progress < token.size()) return;
      m_progress = 0;
      if (++m_matched < tokens.size()) return;
      m_matched = 0;
      // The flag starts true for the opening tokens and turns false once the name is accepted, so
      // the second pass leads to the reply text.
      m_state = m_phase ? State::ToolName : State::ReplyText;
      return;
    }
    case State::ToolName:
      if (c == '"') {
        if (m_tool_name == "reply") {
          m_phase = false;
          m_state = State::Scan;
          m_matched = 0;
          m_progress = 0;
        } else {
          m_state = State::Dead;
        }
      } else if (c == '\\') {
        // An escaped name is refused outright and never decoded.
        m_state = State::Dead;
      } else {
        m_tool_name += c;
      }
      return;
    // The unescaped closing quote also leads to the dead state, which is therefore the normal end
    // of a complete reply as well as the result of an error.
    case State::ReplyText:
      switch (m_escape) {
        case Escape::Normal:
          if (c == '"')
            m_state = State::Dead;
          else if (c == '\\')
            m_escape = Escape::AfterBackslash;
          else
            emit_byte(c, reply);
          return;
        case Escape::AfterBackslash: {
          m_escape = Escape::Normal;
          switch (c) {
            case '"':
            case '/':
            case '\\':
              emit(static_cast<unsigned char>(c), reply);
              return;
            case 'b':
              emit(U'\b', reply);
              return;
            case 'f':
              emit(U'\f', reply);
              return;
            case 'n':
              emit(U'\n', reply);
              return;
            case 'r':
              emit(U'\r', reply);
              return;
            case 't':
              emit(U'\t', reply);
              return;
            case 'u':
              m_hex.clear();
              m_escape = Escape::Unicode;
              return;
            default:
              m_state = State::Dead;
              return;
          }
        }
        case Escape::Unicode: {
          if (hex_value(c) < 0) {
            m_state = State::Dead;
            return;
          }
          // The digits are kept in a member, so an escape may be split across pieces.
          m_hex += c;
          if (m_hex.size() < 4) return;
          m_escape = Escape::Normal;
          std::uint32_t value = 0;
          for (char h : m_hex) value = value * 16 + static_cast<std::uint32_t>(hex_value(h));
          bool const high = value >= 0xD800 && value <= 0xDBFF;
          bool const low = value >= 0xDC00 && value <= 0xDFFF;
          // With nothing waiting, a high surrogate is held back without output, a low one is an
          // error and any other value is emitted at once.
          if (!m_pending_high) {
            if (high)
              m_pending_high = static_cast<std::uint16_t>(value);
            else if (low)
              m_state = State::Dead;
            else
              emit(static_cast<char32_t>(value), reply);
            return;
          }
          if (!low) {
            m_state = State::Dead;
            return;
          }
          char32_t const combined = 0x10000 + ((static_cast<char32_t>(*m_pending_high) - 0xD800) << 10) +
                                    (static_cast<char32_t>(value) - 0xDC00);
          m_pending_high.reset();
          emit(combined, reply);
          return;
        }
      }
      return;
    case State::Dead:
      return;
  }
}

void ReplyStreamExtractor::push_text(std::string_view text, std::string& thinking, std::string& reply) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (m_state == State::Dead) return;
    // A pending surrogate must take the slow path, where the next plain byte is rejected; the bulk
    // copy would let it through.
    if (m_state == State::ReplyText && m_escape == Escape::Normal && !m_pending_high) {
      // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they cannot be mistaken for a
      // quote or backslash, even in a piece that starts mid-character.
      std::size_t const end = text.find_first_of("\"\\", i);
      std::size_t const stop = end == std::string_view::npos ? text.size() : end;
      m_reply_text.append(text.substr(i, stop - i));
      reply.append(text.substr(i, stop - i));
      i = stop;
      if (i == text.size()) return;
    }
    push_char(text[i++], thinking, reply);
  }
}

void TurnUsageMeter::record_first_token() {
  if (!first_token_at) first_token_at = std::chrono::steady_clock::now();
}

// Also marks the first token, so a completion that streamed nothing still gets a time to first
// token.
void TurnUsageMeter::record_step_usage(runtime::AgentCompletionResult const& result) {
  counted = true;
  record_first_token();
  double const prompt = result.prompt_tokens + result.cached_tokens;
  // A result without prompt figures leaves the earlier prompt size in place.
  if (prompt > 0) tokens_in = prompt;
  tokens_out += result.predicted_tokens;
  if (result.predicted_tokens > 0 && result.predicted_ms > 0)
    tps = result.predicted_tokens / (result.predicted_ms / 1000.0);
}

std::optional<runtime::AgentTurnUsage> TurnUsageMeter::usage() const {
  if (!counted) return std::nullopt;
  runtime::AgentTurnUsage u{.tokens_in = tokens_in, .tokens_out = tokens_out, .tps = tps, .ttft_ms = std::nullopt};
  if (first_token_at) u.ttft_ms = std::chrono::duration<double, std::milli>(*first_token_at - started_at).count();
  return u;
}

// The sender and the meter are held by reference and must outlive the sink.
ReplyStreamSink::ReplyStreamSink(EventSender& send, TurnUsageMeter& usage, std::uint32_t step_index,
                                 std::optional<ReasoningTags> tags)
    : m_send(send), m_usage(usage), m_step_index(step_index), m_extractor(std::move(tags)) {}

// A failed send is returned at once and the rest of the delta is dropped; text behind a failed
// reasoning event never reaches the extractor.
tl::expected<void, std::string> ReplyStreamSink::operator()(runtime::AgentStreamDelta const& delta) {
  if (!delta.reasoning.empty()) {
    m_reasoning_streamed = true;
    m_usage.record_first_token();
    if (auto sent = m_send(runtime::ReasoningDelta{m_step_index, delta.reasoning}); !sent) return sent;
  }
  if (delta.text.empty()) return {};
  m_usage.record_first_token();
  std::string thinking;
  std::string reply;
  m_extractor.push_text(delta.text, thinking, reply);
  if (!thinking.empty()) {
    m_prelude_streamed = true;
    if (auto sent = m_send(runtime::ReasoningDelta{m_step_index, std::move(thinking)}); !sent) return sent;
  }
  if (!reply.empty())
    if (auto sent = m_send(runtime::AssistantDelta{std::move(reply)}); !sent) return sent;
  return {};
}

// The remainder is sent only if the streamed text is a true beginning of the terminal text: "He"
// before "Hello" yields "llo". On a mismatch no delta is added, and the closing reply alone
// carries the full text.
std::vector<runtime::AgentEvent> final_reply_events(std::string const& terminal_text, std::string const& streamed) {
  std::vector<runtime::AgentEvent> events;
  if (streamed.empty())
    events.emplace_back(runtime::AssistantDelta{terminal_text});
  else if (terminal_text.size() > streamed.size() && terminal_text.starts_with(streamed))
    events.emplace_back(runtime::AssistantDelta{terminal_text.substr(streamed.size())});
  events.emplace_back(runtime::AssistantReply{terminal_text});
  return events;
}

}  // namespace qc::agent::turn
