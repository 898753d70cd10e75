/*
 * Drives the guard with made-up calls and outcomes and checks its digests, thresholds and history
 * limit. Most tests go through step, which consults the guard and then records the result; those
 * that need a verdict alone call consult or check_call directly. All guards use the default
 * limits, so the numbers below depend on them.
 */
#include "core/agent/turn/loop_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::agent::turn {
namespace {

using runtime::LoopDetector;
using runtime::LoopLevel;

ToolCallPayload call(std::string tool, Json args) { return {std::move(tool), std::move(args)}; }
ToolOutcome ok(std::string summary, std::optional<Json> details = std::nullopt) {
  return {tools::ToolOutcomeStatus::Ok, std::move(summary), std::move(details)};
}

// Runs one call through the guard as the step loop does, with the given outcome when it runs.
GuardVerdict step(LoopGuard& guard, ToolCallPayload const& c, ToolOutcome const& result) {
  GuardVerdict v = guard.consult(c);
  // A refusal was already entered by consult and is recorded again here, so one refused step
  // raises the blocked streak by two. A stopped call is not recorded at all.
  if (!v.stop) guard.record_call_outcome(c.tool, c.args, v.refusal ? *v.refusal : result);
  return v;
}

// Covers both sides of the comparison: what must give the same digest, and what must still tell
// two calls or results apart.
TEST(LoopGuardFingerprints, KeyOrderAndVolatileMembersDoNotMatterValuesDo) {
  EXPECT_EQ(call_fingerprint("os.fs.read", Json::parse(R"({"a":1,"b":[1,{"y":2,"x":3}]})")),
            call_fingerprint("os.fs.read", Json::parse(R"({ "b":[1,{"x":3,"y":2}], "a":1 })")));
  EXPECT_NE(call_fingerprint("os.fs.read", Json::parse(R"({"a":1})")),
            call_fingerprint("os.fs.read", Json::parse(R"({"a":2})")));
  std::string const fp = call_fingerprint("os.fs.read", Json::parse(R"({"path":"a"})"));
  EXPECT_EQ(fp.substr(0, 11), "os.fs.read:");
  // Ten characters of tool name and the colon, then twelve hex digits.
  EXPECT_EQ(fp.size(), 11u + 12u);
  // Keys come out sorted, and the escaped letter comes out as plain UTF-8, not as an escape.
  EXPECT_EQ(canonical_json(Json::parse(R"({"b":"\u00e9","a":[true,null,1.5]})")),
            "{\"a\":[true,null,1.5],\"b\":\"é\"}");

  // The two details differ only in `timestamp`, a nested `id` and a `ts` inside an array element,
  // which shows that members are dropped at every depth.
  auto const a = ok("same", Json::parse(R"({"timestamp":1,"nested":{"id":"x","v":1},"list":[{"ts":3,"k":2}]})"));
  auto const b = ok("same", Json::parse(R"({"timestamp":2,"nested":{"id":"y","v":1},"list":[{"ts":4,"k":2}]})"));
  EXPECT_EQ(outcome_key("os.fs.read", a), outcome_key("os.fs.read", b));
  EXPECT_NE(outcome_key("os.fs.read", a), outcome_key("os.fs.read", ok("other", a.details)));
  auto const c = ok("same", Json::parse(R"({"nested":{"v":2}})"));
  EXPECT_NE(outcome_key("os.fs.read", a), outcome_key("os.fs.read", c));
  EXPECT_TRUE(outcome_key("x", {tools::ToolOutcomeStatus::Error, "bad", std::nullopt}).starts_with("error:"));
  // The shell's key reads the exit code, not the other details.
  EXPECT_NE(outcome_key("os.shell.run", ok("out", Json{{"exitCode", 0}})),
            outcome_key("os.shell.run", ok("out", Json{{"exitCode", 1}})));
  // The member `x` is not volatile, so these would differ for another tool; the shell's key leaves
  // it out.
  EXPECT_EQ(outcome_key("os.shell.run", ok("out", Json{{"exitCode", 0}, {"x", 1}})),
            outcome_key("os.shell.run", ok("out", Json{{"exitCode", 0}, {"x", 2}})));
}

TEST(LoopGuardRepeats, WarningsAreReportedAtThreeThirteenTwentyThreeAndThirtyThree) {
  LoopGuard guard;
  auto const c = call("os.fs.read", Json{{"path", "a"}});
  std::vector<std::uint64_t> reported;
  // The count is read before the step because step adds an entry. After i calls it is i from 3 on,
  // and 0 while the call is simply allowed.
  for (int i = 0; i < 40; ++i) {
    // The results keep changing, so nothing is refused.
    auto const count = guard.check_call(c.tool, c.args).count;
    auto const v = step(guard, c, ok("result " + std::to_string(i)));
    ASSERT_FALSE(v.refusal);
    ASSERT_FALSE(v.stop);
    if (v.report) {
      EXPECT_EQ(v.report->level, LoopLevel::Warn);
      EXPECT_EQ(v.report->detector, LoopDetector::GenericRepeat);
      reported.push_back(count);
    }
  }
  // The reports fall where a new band of ten starts, counted from 3; the last count reached is 39.
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{3, 13, 23, 33}));
}

TEST(LoopGuardRepeats, TheFourthIdenticalCallIsWarnedAndTheSixthRefused) {
  LoopGuard guard;
  auto const c = call("os.fs.read", Json{{"path", "a"}});
  // These calls see 0, 1 and 2 earlier ones, all below the warning threshold.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(step(guard, c, ok("same")).report);
  auto const fourth = step(guard, c, ok("same"));
  ASSERT_TRUE(fourth.report);
  EXPECT_EQ(fourth.report->message,
            "You called `os.fs.read` with the same arguments 3 times without progress.\nChange strategy before "
            "calling another tool. Change the command, path, URL, or arguments; otherwise end the turn with `reply`.");
  EXPECT_FALSE(step(guard, c, ok("same")).report);  // count 4: same band, not reported
  // Five equal outcomes are now on record, which is the critical streak. Calling consult alone
  // leaves the refusal recorded once.
  auto const sixth = guard.consult(c);
  ASSERT_TRUE(sixth.refusal);
  EXPECT_EQ(sixth.refusal->status, tools::ToolOutcomeStatus::Denied);
  EXPECT_EQ(sixth.refusal->details, (Json{{"deniedReason", "tool-loop"}}));
  EXPECT_TRUE(
      sixth.refusal->summary.starts_with("BLOCKED: `os.fs.read` was vetoed as a no-progress loop (5 identical "
                                         "outcomes).\n"));
  ASSERT_TRUE(sixth.report);
  EXPECT_EQ(sixth.report->level, LoopLevel::Critical);
  // The blocked streak is 1 here, short of the three that stop the turn.
  EXPECT_FALSE(sixth.stop);
}

TEST(LoopGuardRepeats, ADifferentResultResetsTheStreakAndOtherToolsDoNot) {
  LoopGuard guard;
  auto const c = call("os.fs.read", Json{{"path", "a"}});
  // Five same calls, but going back from the newest only two results match before `y` ends the
  // streak. The call is therefore warned and not refused.
  std::vector<std::string> const results = {"x", "x", "y", "x", "x"};
  for (auto const& r : results) (void)step(guard, c, ok(r));
  EXPECT_EQ(guard.check_call(c.tool, c.args).kind, GuardDecisionKind::Warn);  // streak 2: runs

  LoopGuard other;
  // The listings lie between the reads in the history, yet the streak of the reads still comes to
  // five.
  for (int i = 0; i < 5; ++i) {
    (void)step(other, c, ok("x"));
    (void)step(other, call("os.fs.list", Json{{"n", i}}), ok("listing"));
  }
  EXPECT_EQ(other.check_call(c.tool, c.args).kind, GuardDecisionKind::Refuse);
}

// Both blocks start from the same refused sixth call and differ only in what happens before the
// next attempt.
TEST(LoopGuardRepeats, ARefusalRepeatedInALaterStepStopsTheTurnAndAnotherSuccessResetsIt) {
  auto const c = call("os.fs.read", Json{{"path", "a"}});
  {
    LoopGuard guard;
    for (int i = 0; i < 5; ++i) (void)step(guard, c, ok("same"));
    auto const first = step(guard, c, ok("same"));  // refused; counted twice
    ASSERT_TRUE(first.refusal);
    EXPECT_FALSE(first.stop);
    // The blocked streak goes from 2 to 3 within this consult, so the refusal and the stop come in
    // one verdict.
    auto const second = guard.consult(c);
    ASSERT_TRUE(second.refusal);
    ASSERT_TRUE(second.report);
    EXPECT_EQ(second.report->level, LoopLevel::Critical);
    ASSERT_TRUE(second.stop);
    EXPECT_EQ(second.stop->tool, "os.fs.read");
    // The stop carries the five identical outcomes, not the number of refusals.
    EXPECT_EQ(second.stop->count, 5u);
  }
  {
    LoopGuard guard;
    for (int i = 0; i < 5; ++i) (void)step(guard, c, ok("same"));
    ASSERT_TRUE(step(guard, c, ok("same")).refusal);
    (void)step(guard, call("os.fs.list", Json::object()), ok("fine"));
    // The listing's outcome cleared the blocked streak, so this refusal counts as the first. The
    // call is still refused, because its five equal outcomes remain in the history.
    auto const again = guard.consult(c);
    EXPECT_TRUE(again.refusal);
    EXPECT_FALSE(again.stop);
  }
}

TEST(LoopGuardWandering, SixDistinctSetsWarnAndTwelveStopBeforeTheCallRuns) {
  LoopGuard guard;
  std::optional<GuardVerdict> sixth;
  // Each URL is new, so the call at index i sees i known sets and adds its own: index 5 gives 6,
  // and index 10 gives 11, one below the stop.
  for (int i = 0; i < 11; ++i) {
    auto v = step(guard, call("os.web.fetch", Json{{"url", "https://e.test/" + std::to_string(i)}}), ok("page"));
    ASSERT_FALSE(v.stop) << i;
    if (i == 5) sixth = std::move(v);
  }
  ASSERT_TRUE(sixth && sixth->report);
  EXPECT_EQ(sixth->report->detector, LoopDetector::Wandering);
  EXPECT_TRUE(sixth->report->message.starts_with("You have called `os.web.fetch` with 6 different arguments"));
  auto const size_before = guard.history().size();
  // Eleven recorded sets and this new one make 12.
  auto const twelfth = guard.consult(call("os.web.fetch", Json{{"url", "https://e.test/11"}}));
  ASSERT_TRUE(twelfth.stop);
  EXPECT_EQ(twelfth.stop->detector, LoopDetector::Wandering);
  EXPECT_EQ(twelfth.stop->count, 12u);
  EXPECT_EQ(guard.history().size(), size_before);  // nothing of the stopped call recorded

  LoopGuard skills;
  GuardVerdict v;
  // Each round overwrites the verdict, so the checks below see that of the sixth skill name.
  for (int i = 0; i < 6; ++i) v = step(skills, call("skill.view", Json{{"name", "s" + std::to_string(i)}}), ok("x"));
  ASSERT_TRUE(v.report);
  EXPECT_TRUE(v.report->message.starts_with("You have called `skill.view` with 6 different skill names"));
}

TEST(LoopGuardHistory, KeepsFortyEntriesSoOldRepeatsNoLongerCount) {
  LoopGuard guard;
  auto const c = call("os.fs.read", Json{{"path", "a"}});
  for (int i = 0; i < 5; ++i) (void)step(guard, c, ok("same"));
  // Forty newer entries push out all five reads. Had they remained, their streak would refuse the
  // call.
  for (int i = 0; i < 40; ++i) (void)step(guard, call("os.fs.list", Json{{"i", i}}), ok("l" + std::to_string(i)));
  EXPECT_EQ(guard.history().size(), 40u);
  EXPECT_EQ(guard.check_call(c.tool, c.args).kind, GuardDecisionKind::Allow);
}

TEST(LoopGuardBatch, AnUnchangedBatchWarnsInItsFourthStepAndNeverRefuses) {
  LoopGuard guard;
  std::vector<ToolCallPayload> const batch = {call("os.fs.read", Json{{"path", "a"}}),
                                              call("os.fs.list", Json{{"path", "b"}})};
  std::vector<ToolOutcome> const outcomes = {ok("A"), ok("B")};
  std::vector<std::optional<runtime::LoopDetected>> warnings;
  // The calls of a step are recorded before the batch is checked, as check_batch expects. The
  // single calls also earn warnings of their own in the fourth step, which this test ignores.
  for (int s = 0; s < 4; ++s) {
    for (std::size_t i = 0; i < batch.size(); ++i) (void)step(guard, batch[i], outcomes[i]);
    warnings.push_back(guard.check_batch(batch, outcomes));
  }
  EXPECT_FALSE(warnings[0] || warnings[1] || warnings[2]);
  // The fourth check finds three earlier batches; its own entry is added only afterwards.
  ASSERT_TRUE(warnings[3]);
  EXPECT_EQ(warnings[3]->level, LoopLevel::Warn);
  EXPECT_TRUE(warnings[3]->message.starts_with("You called `<batch>` with the same arguments 3 times"));
  // No single call was refused either: in the fourth step each has a streak of three.
  EXPECT_EQ(guard.blocked_streak(), 0u);

  // Order matters; the key order of the arguments does not.
  LoopGuard fp;
  // Only check_batch is used on this guard, so its history holds batch entries alone and can be
  // read by index.
  std::vector<ToolCallPayload> const reversed = {batch[1], batch[0]};
  (void)fp.check_batch(batch, outcomes);
  (void)fp.check_batch(reversed, outcomes);
  EXPECT_NE(fp.history()[0].fingerprint, fp.history()[1].fingerprint);
  std::vector<ToolCallPayload> const reordered_args = {call("os.fs.read", Json::parse(R"({"path":"a"})")),
                                                       call("os.fs.list", Json::parse(R"({"path":"b"})"))};
  (void)fp.check_batch(reordered_args, outcomes);
  EXPECT_EQ(fp.history()[0].fingerprint, fp.history()[2].fingerprint);
}

// The text takes no detector, so a stop for wandering speaks of blocked attempts as well.
TEST(LoopGuardTexts, StopLogKeepsTheBlockedAttemptsWording) {
  EXPECT_TRUE(loop_stop_log_text("os.web.fetch", 12)
                  .starts_with("(stopped: stuck in a no-progress loop on `os.web.fetch` after 12 blocked attempts). "));
}

}  // namespace
}  // namespace qc::agent::turn
