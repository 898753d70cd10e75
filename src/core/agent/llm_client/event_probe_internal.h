#pragma once

// The readers' fast path: an ordinary streamed event is read with a SAX pass that keeps only
// the members a reader looks at, without building the document. An event the pass cannot
// represent exactly (usage or timings, reasoning details, a member given twice) asks for the
// whole document instead, so both paths read every event alike.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::llm_client::internal {

// The data of one event (its "data:" lines joined with a line feed), a view into `event` or
// into `joined`; nothing for an event without data and for "[DONE]".
[[nodiscard]] std::optional<std::string_view> sse_data_text(std::string_view event, std::string& joined);

// What one event of an OpenAI-style stream holds.
struct ChatEventFields {
  bool needs_document = false;  // read the whole document instead
  std::optional<std::string> model;
  bool saw_choice = false;
  std::optional<std::string> finish_reason;
  std::optional<std::string> delta_content;
  // The reasoning places in their order of precedence: delta and message reasoning_content,
  // then delta and message reasoning.
  std::optional<std::string> reasoning[4];
};

// Nothing: the text is not JSON.
[[nodiscard]] std::optional<ChatEventFields> probe_chat_event(std::string_view data);

// What one chunk of a native completion stream holds.
struct NativeChunkFields {
  bool needs_document = false;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  bool stop = false;  // "stop" is the JSON value true
};

[[nodiscard]] std::optional<NativeChunkFields> probe_native_chunk(std::string_view data);

}  // namespace qc::agent::llm_client::internal
