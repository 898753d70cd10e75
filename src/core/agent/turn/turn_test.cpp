/*
 * Pins down how a turn request is turned into settings before a turn runs, using plain values with
 * no host or engine. Sampling overrides are bounded or dropped, the request's web and document
 * settings decide which tools are withheld, and blank or malformed fields are refused with an
 * error. The tests share no state, so their order does not matter.
 */
#include "core/agent/turn/turn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qc::agent::turn {
namespace {

TEST(TurnSampling, OverridesAreClampedAndOnlyUsedWhenAskedFor) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  float const inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(clamp_sampling_value(std::nullopt, 0, 2), std::nullopt);
  EXPECT_EQ(clamp_sampling_value(nan, 0, 2), std::nullopt);
  // Non-finite input is dropped, not clamped: minus infinity gives no value where clamping would
  // give 0.
  EXPECT_EQ(clamp_sampling_value(-inf, 0, 2), std::nullopt);
  EXPECT_EQ(clamp_sampling_value(3.0f, 0, 2), 2.0f);
  EXPECT_EQ(clamp_sampling_value(-1.0f, -2, 2), -1.0f);

  runtime::AgentTurnRequest request;
  // Each finite value lies outside its range, so the result below exposes the bound it hits: 5
  // becomes 2, and 0.1 rises to 0.5.
  request.sampling = runtime::AgentSamplingRequest{.temperature = 5.0f,
                                                   .top_p = -1.0f,
                                                   .top_k = -4,
                                                   .min_p = nan,
                                                   .frequency_penalty = -3.0f,
                                                   .presence_penalty = 3.0f,
                                                   .repeat_penalty = 0.1f};
  EXPECT_EQ(turn_sampling(request), runtime::AgentSamplingRequest{});  // not overridden
  request.sampling_overridden = true;
  EXPECT_EQ(turn_sampling(request), (runtime::AgentSamplingRequest{.temperature = 2.0f,
                                                                   .top_p = 0.0f,
                                                                   .top_k = 0,
                                                                   .min_p = std::nullopt,
                                                                   .frequency_penalty = -2.0f,
                                                                   .presence_penalty = 2.0f,
                                                                   .repeat_penalty = 0.5f}));
}

TEST(TurnDisabledTools, WebAndDocumentToolsFollowTheRequest) {
  runtime::AgentTurnRequest request;
  EXPECT_EQ(turn_disabled_tools(request), (prompt::DisabledTools{"docs.chunks", "docs.list", "docs.retrieve"}));
  request.web_search = false;
  // The request's presence is enough to enable the document tools, even with its other fields
  // unset or empty.
  request.rag = runtime::AgentRagRequest{"thread_1", std::nullopt, {}};
  EXPECT_EQ(turn_disabled_tools(request), (prompt::DisabledTools{"os.web.fetch", "os.web.search"}));
}

TEST(TurnRequestChecks, EachEmptyValueIsNamed) {
  runtime::AgentTurnRequest good;
  good.run_id = "r";
  good.session_id = "s1";
  good.model_id = "m";
  good.user_message = "hi";
  // The baseline must pass, or the cases below could fail for a reason other than their own
  // change.
  EXPECT_TRUE(check_turn_request(good));
  struct Case {
    std::function<void(runtime::AgentTurnRequest&)> change;
    std::string error;
  };
  std::vector<Case> const cases = {
      {[](auto& r) { r.run_id = " \t"; }, "run_id must not be empty"},
      {[](auto& r) { r.model_id = " "; }, "model_id must not be empty"},
      {[](auto& r) { r.user_message = "\n"; }, "user_message must not be empty"},
  };
  for (auto const& c : cases) {
    // A fresh copy keeps each case to one broken field, so the exact message shows which check
    // refused it.
    auto r = good;
    c.change(r);
    auto const checked = check_turn_request(r);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
  auto bad_session = good;
  // Not blank, yet refused for its form; the message is left unpinned.
  bad_session.session_id = "../x";
  EXPECT_FALSE(check_turn_request(bad_session));
}

}  // namespace
}  // namespace qc::agent::turn
