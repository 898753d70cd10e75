/*
 * Gives a rejected tool-call answer one corrective completion and judges the new answer. The error
 * and the old answer become a section, the section is joined to the step's prompt, and a copy of
 * the step's request carries both to the client under a deadline. The result then passes through
 * parsing and batch validation, and ends as a batch of calls or a typed error. Nothing here loops,
 * so a second bad answer is final.
 */
#include "core/agent/turn/repair.h"

#include "core/agent/prompt/prompt_tail.h"
#include "core/agent/prompt/tool_call_parse.h"
#include "core/agent/turn/loop_guard.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <limits>

namespace qc::agent::turn {

using runtime::LlmClientError;

// Reasoning is stripped before the cut, so the excerpt's character allowance goes to the rejected
// answer itself. An empty previous output leaves the section ending right after its last heading.
std::string repair_section(std::string_view error_text, std::string_view previous_output, bool channel_mode) {
  std::string const answer = prompt::strip_reasoning_prelude(previous_output, channel_mode).answer;
  return fmt::format(
      "### tool-call-repair\nThe previous tool-call output was invalid: {}\nEmit one corrected JSON array only. "
      "Approval-gated or dependent calls must be emitted as a length-1 array. A terminal call may appear only once "
      "and only last.\nPrevious output:\n{}",
      error_text, utils::cut_code_points(answer, kRepairExcerptChars));
}

// In channel mode the section must land inside the user turn. For "step
// text\n<turn|>\n<|turn>model\n" the trailing newline is trimmed, the turn suffix removed and the
// text trimmed again to "step text"; the section follows and the suffix is written once at the
// very end. Without the removal, the section would sit after the opening of the model's turn.
std::string repair_prompt(std::string_view step_prompt, std::string_view section, bool channel_mode) {
  if (!channel_mode) return fmt::format("{}\n\n{}", step_prompt, section);
  std::string_view base = utils::trim_whitespace_end(step_prompt);
  constexpr std::string_view kModelTurn = "<turn|>\n<|turn>model";
  if (base.ends_with(kModelTurn)) base = utils::trim_whitespace_end(base.substr(0, base.size() - kModelTurn.size()));
  return fmt::format("{}\n\n{}\n\n{}{}", base, section, "<turn|>\n", "<|turn>model\n");
}

// The longer prompt is paid for out of the step's output allowance: a section estimated at 2,000
// tokens against 8,192 leaves 6,192.
std::uint32_t repair_token_budget(std::string_view section, bool previous_empty, std::uint32_t step_n_predict) {
  if (previous_empty) return kRepairMinTokens;
  std::uint64_t const estimate = prompt::estimate_tokens(section);
  // Checked before the narrowing cast below, which would otherwise wrap a huge estimate into a
  // small one.
  if (estimate > std::numeric_limits<std::uint32_t>::max()) return kRepairMinTokens;
  // The comparison keeps the unsigned subtraction from wrapping when the section alone exceeds the
  // step's allowance.
  std::uint32_t const left = estimate > step_n_predict ? 0 : step_n_predict - static_cast<std::uint32_t>(estimate);
  return std::max(left, kRepairMinTokens);
}

// Both pointers in the inputs default to null and are dereferenced here, so the caller must set
// them first.
runtime::AgentCompletionRequest repair_request(RepairInputs const& inputs) {
  auto const& step = *inputs.step_request;
  std::string const section = repair_section(inputs.error_text, inputs.previous_output, inputs.channel_mode);
  runtime::AgentCompletionRequest request = step;
  request.user_prompt = repair_prompt(step.user_prompt, section, inputs.channel_mode);
  request.grammar = *inputs.grammar_plain;
  request.n_predict = repair_token_budget(section, inputs.previous_output.empty(), step.n_predict);
  // Reasoning settings survive only if the step already ran with the plain grammar; otherwise they
  // return to their defaults along with the grammar change.
  if (*inputs.grammar_plain != step.grammar) request.reasoning = runtime::AgentCompletionReasoning{};
  return request;
}

tl::expected<RepairedBatch, LlmClientError> repair_tool_call(RepairInputs const& inputs,
                                                             runtime::AgentLlmClient& client, std::stop_token cancel,
                                                             utils::Clock& clock) {
  runtime::AgentCompletionRequest const request = repair_request(inputs);
  auto completion = runtime::tool_step_deadline<runtime::AgentCompletionResult>(
      clock, cancel, [&](std::stop_token stop) { return client.complete(request, stop); });
  // Tested before the completion, so a cancelled turn reports cancellation even if an answer or
  // another error arrived meanwhile.
  if (cancel.stop_requested()) return tl::make_unexpected(LlmClientError::cancelled());
  if (!completion) return tl::make_unexpected(std::move(completion).error());

  std::string reason;
  auto parsed = prompt::parse_tool_calls(completion->content, inputs.channel_mode);
  if (parsed) {
    auto const issues = prompt::validate_tool_batch(parsed->calls, inputs.classes);
    if (issues.empty()) return RepairedBatch{std::move(parsed->calls), std::move(*completion)};
    // Trimming is tried only on a batch that failed validation, and a successful trim accepts the
    // kept calls.
    if (auto trimmed = prompt::trim_surplus_terminals(parsed->calls, inputs.classes)) {
      QC_LOG_WARN(kRunnerLogTarget, "Agent repair named surplus terminals; dropped {}",
                  fmt::join(trimmed->dropped_tools, ", "));
      return RepairedBatch{std::move(trimmed->kept), std::move(*completion)};
    }
    reason = prompt::describe_batch_issues(issues);
  } else {
    reason = runtime::describe_llm_error(parsed.error());
  }
  // The stop kind matters only once the answer has been refused: a valid batch that ended exactly
  // at the limit was already returned above.
  if (completion->stop_kind == runtime::AgentStopKind::Limit) {
    if (completion->truncated)
      return tl::make_unexpected(
          LlmClientError::context_overflow("the context window filled up before the corrected tool call finished"));
    return tl::make_unexpected(LlmClientError::output_limit(request.n_predict));
  }
  return tl::make_unexpected(LlmClientError::invalid_response(fmt::format("Repair failed: {}", reason)));
}

}  // namespace qc::agent::turn
