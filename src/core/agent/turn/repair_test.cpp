/*
 * Pins the exact text, token budget and request fields of a repair, using plain values and no
 * client. The last test covers the step and output limits that come from the step loop header.
 */
#include "core/agent/turn/repair.h"

#include "core/agent/turn/step_loop.h"

#include <gtest/gtest.h>

namespace qc::agent::turn {
namespace {

TEST(Repair, TheSectionQuotesTheAnswerWithoutItsReasoningAndAtMostFourThousandCharacters) {
  std::string const empty = repair_section("late", "", false);
  EXPECT_TRUE(empty.ends_with("Previous output:\n"));
  EXPECT_TRUE(
      empty.starts_with("### tool-call-repair\nThe previous tool-call output was invalid: late\nEmit one "
                        "corrected JSON array only."));
  // 10,000 characters go in and exactly 4,000 come out, taken from the start of the answer.
  std::string const long_answer = repair_section("bad", std::string(10'000, 'z'), false);
  EXPECT_TRUE(long_answer.ends_with("Previous output:\n" + std::string(4'000, 'z')));
  std::string const thought = repair_section("bad", "<think>plan</think>[oops", false);
  EXPECT_TRUE(thought.ends_with("Previous output:\n[oops"));
}

// Covers the three outcomes: the floor for an empty previous answer, a plain subtraction, and the
// floor again when 8,192 less 7,500 would leave just 692.
TEST(Repair, TheBudgetIsTheStepsLessTheSectionNeverBelow1024) {
  EXPECT_EQ(repair_token_budget("anything", true, 8'192), 1'024u);
  std::string const section(7'200, 'x');  // 2,000 estimated tokens
  EXPECT_EQ(repair_token_budget(section, false, 8'192), 6'192u);
  std::string const huge(27'000, 'x');  // 7,500
  EXPECT_EQ(repair_token_budget(huge, false, 8'192), 1'024u);
}

// The step prompt already ends with the turn markers, so the expected string shows them moved
// behind the section and not doubled. Outside channel mode the parts are simply joined by a blank
// line.
TEST(Repair, TheChannelPromptClosesTheUserTurnOnce) {
  std::string const prompt = repair_prompt("step text\n<turn|>\n<|turn>model\n", "SECTION", true);
  EXPECT_EQ(prompt, "step text\n\nSECTION\n\n<turn|>\n<|turn>model\n");
  EXPECT_EQ(repair_prompt("step", "SECTION", false), "step\n\nSECTION");
}

TEST(Repair, TheRequestTakesThePlainGrammarAndDropsReasoningOnlyWhenTheyDiffer) {
  runtime::AgentCompletionRequest step("prompt", std::string("sys"), std::string("think grammar"), nullptr);
  step.reasoning.mode = runtime::AgentCompletionReasoning::Mode::Enabled;
  step.temperature = 0.5f;
  std::optional<std::string> plain = std::string("plain grammar");
  // The empty previous output makes the expected budget 1,024, whatever the step's own allowance
  // is.
  RepairInputs inputs{"bad", "", &step, &plain, false, {}};
  auto const r = repair_request(inputs);
  EXPECT_EQ(r.grammar, plain);
  EXPECT_EQ(r.reasoning.mode, runtime::AgentCompletionReasoning::Mode::Unset);
  EXPECT_EQ(r.n_predict, 1'024u);
  EXPECT_EQ(r.temperature, 0.5f);
  EXPECT_EQ(r.system_prompt, step.system_prompt);
  EXPECT_EQ(r.user_prompt, "prompt\n\n" + repair_section("bad", "", false));
  // An identical grammar is the counter-case: the reasoning mode must stay enabled.
  std::optional<std::string> same = step.grammar;
  RepairInputs kept{"bad", "", &step, &same, false, {}};
  EXPECT_EQ(repair_request(kept).reasoning.mode, runtime::AgentCompletionReasoning::Mode::Enabled);
}

// Step counts are held between 1 and 25. Enabled reasoning adds its budget to the base of 8,192,
// so 4,000 gives 12,192, and a missing budget counts as another 8,192.
TEST(StepLimits, StepAndOutputLimits) {
  EXPECT_EQ(step_limit_for(0), 1u);
  EXPECT_EQ(step_limit_for(3), 3u);
  EXPECT_EQ(step_limit_for(40), 25u);
  EXPECT_EQ(output_limit_for(std::nullopt), 8'192u);
  EXPECT_EQ(output_limit_for(TurnReasoning{false, {}, {}}), 8'192u);
  EXPECT_EQ(output_limit_for(TurnReasoning{true, {}, 4'000}), 12'192u);
  EXPECT_EQ(output_limit_for(TurnReasoning{true, {}, {}}), 16'384u);
  // The sum must saturate, since 32-bit addition would wrap round to 8,191.
  EXPECT_EQ(output_limit_for(TurnReasoning{true, {}, 4'294'967'295u}), 4'294'967'295u);
}

}  // namespace
}  // namespace qc::agent::turn
