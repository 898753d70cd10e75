#pragma once

// The one second chance of a step: the step's prompt followed by a section that names what was
// wrong and quotes the rejected answer, sent once without streaming; the answer is checked with
// the same parser and batch rules as a step's.

#include "core/agent/prompt/batch_rules.h"
#include "core/agent/runtime/llm_client.h"
#include "utils/clock.h"

#include <tl/expected.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::turn {

inline constexpr std::size_t kRepairExcerptChars = 4'000;
inline constexpr std::uint32_t kRepairMinTokens = 1'024;
inline constexpr std::string_view kStepDeadlineReason = "Tool-step completion exceeded the 600-second deadline";

struct RepairInputs {
  std::string error_text;
  std::string previous_output;
  runtime::AgentCompletionRequest const* step_request = nullptr;
  std::optional<std::string> const* grammar_plain = nullptr;
  bool channel_mode = false;
  prompt::ToolClassContext classes{};
};

struct RepairedBatch {
  std::vector<tools::ToolCallPayload> calls;
  runtime::AgentCompletionResult completion;
};

[[nodiscard]] std::string repair_section(std::string_view error_text, std::string_view previous_output,
                                         bool channel_mode);
[[nodiscard]] std::string repair_prompt(std::string_view step_prompt, std::string_view section, bool channel_mode);
[[nodiscard]] std::uint32_t repair_token_budget(std::string_view section, bool previous_empty,
                                                std::uint32_t step_n_predict);
// The repair request: a copy of the step's with the repair prompt, the plain grammar and the
// repair's budget.
[[nodiscard]] runtime::AgentCompletionRequest repair_request(RepairInputs const& inputs);

[[nodiscard]] tl::expected<RepairedBatch, runtime::LlmClientError> repair_tool_call(RepairInputs const& inputs,
                                                                                    runtime::AgentLlmClient& client,
                                                                                    std::stop_token cancel,
                                                                                    utils::Clock& clock);

}  // namespace qc::agent::turn
