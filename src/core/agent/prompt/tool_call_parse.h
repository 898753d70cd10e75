#pragma once

// Reading one step's answer into tool calls: a reasoning prelude (a <think> block, or the
// channel marker of Gemma chat templates) is split off, the first complete JSON array or object
// is located by a string-aware bracket scan, and that span is read with the strict, depth-bounded
// JSON reader, since the answer is outside input. Every failure is an InvalidToolCall with one
// reason text.

#include "core/agent/runtime/llm_error.h"
#include "core/agent/tools/tool_call.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::prompt {

using tools::Json;
using tools::ToolCallPayload;

// Nesting bound of the answer's JSON (and of arguments given as a JSON text): deeper input is a
// parse reason, never a deep recursion.
inline constexpr std::size_t kToolCallJsonMaxDepth = 128;

struct ParsedToolCalls {
  std::vector<ToolCallPayload> calls;    // at least one
  std::optional<std::string> reasoning;  // absent when no non-empty reasoning was found
};

struct ReasoningSplit {
  std::string reasoning;
  std::string answer;
};

[[nodiscard]] tl::expected<ParsedToolCalls, runtime::LlmClientError> parse_tool_calls(std::string_view answer,
                                                                                      bool channel_mode);

[[nodiscard]] ReasoningSplit strip_reasoning_prelude(std::string_view text, bool channel_mode);

// The span (a view into `text`) of the first complete JSON array or object, or a reason.
[[nodiscard]] tl::expected<std::string_view, std::string> locate_tool_call_json(std::string_view text);

// One element of the parsed array at `position` (from 0).
[[nodiscard]] tl::expected<ToolCallPayload, std::string> parse_one_tool_call(Json const& element, std::size_t position);

}  // namespace qc::agent::prompt
