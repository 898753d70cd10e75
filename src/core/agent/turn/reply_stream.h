#pragma once

// Live text of a step: the sink handed to the streamed step completion turns each piece into
// reasoning_delta and assistant_delta events. The extractor reads the answer character by
// character, splits off a tagged reasoning prelude, recognises the opening of a leading `reply`
// call and decodes its `text` string as it arrives; anything it does not expect makes it stop
// streaming for the rest of the step (the final reply is still delivered after the step).
// The turn's usage figures live here too.

#include "core/agent/runtime/events.h"
#include "core/agent/runtime/llm_client.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qc::agent::turn {

using ReasoningTags = std::pair<std::string, std::string>;  // open, close

class ReplyStreamExtractor {
 public:
  enum class State : std::uint8_t { Prelude, InPrelude, Scan, ToolName, ReplyText, Dead };

  explicit ReplyStreamExtractor(std::optional<ReasoningTags> tags);

  // One byte of the answer; appends to the thinking and reply outputs as it decodes.
  void push_char(char c, std::string& thinking, std::string& reply);
  // The same as push_char for every byte of `text`, with the plain runs of a reply text copied
  // at once.
  void push_text(std::string_view text, std::string& thinking, std::string& reply);

  [[nodiscard]] State state() const { return m_state; }
  [[nodiscard]] std::string const& reply_text() const { return m_reply_text; }

 private:
  enum class Escape : std::uint8_t { Normal, AfterBackslash, Unicode };
  void emit(char32_t code_point, std::string& reply);
  void emit_byte(char c, std::string& reply);

  State m_state;
  std::size_t m_matched = 0;
  std::size_t m_progress = 0;
  std::string m_tool_name;
  std::string m_hex;
  std::string m_reply_text;
  std::optional<ReasoningTags> m_tags;
  std::optional<std::uint16_t> m_pending_high;
  bool m_phase = true;
  Escape m_escape = Escape::Normal;
};

// The turn's usage figures: the latest prompt size, generated tokens added up, the latest speed,
// the first token's instant.
struct TurnUsageMeter {
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first_token_at;
  double tokens_in = 0;
  double tokens_out = 0;
  std::optional<double> tps;
  bool counted = false;

  void record_first_token();
  void record_step_usage(runtime::AgentCompletionResult const& result);
  // Absent when nothing was counted.
  [[nodiscard]] std::optional<runtime::AgentTurnUsage> usage() const;
};

using EventSender = std::function<tl::expected<void, std::string>(runtime::AgentEvent)>;

// The delta sink of one streamed step completion.
class ReplyStreamSink {
 public:
  ReplyStreamSink(EventSender& send, TurnUsageMeter& usage, std::uint32_t step_index,
                  std::optional<ReasoningTags> tags);

  [[nodiscard]] tl::expected<void, std::string> operator()(runtime::AgentStreamDelta const& delta);

  [[nodiscard]] bool reasoning_streamed() const { return m_reasoning_streamed; }
  [[nodiscard]] bool prelude_reasoning_streamed() const { return m_prelude_streamed; }
  [[nodiscard]] std::string const& reply_text() const { return m_extractor.reply_text(); }

 private:
  EventSender& m_send;
  TurnUsageMeter& m_usage;
  std::uint32_t m_step_index;
  ReplyStreamExtractor m_extractor;
  bool m_reasoning_streamed = false;
  bool m_prelude_streamed = false;
};

// The events that deliver a terminal text T after the step, given the streamed reply text S.
[[nodiscard]] std::vector<runtime::AgentEvent> final_reply_events(std::string const& terminal_text,
                                                                  std::string const& streamed);

}  // namespace qc::agent::turn
