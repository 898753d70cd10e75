// The API usage window: what an observation counts, the summary's form, and the 180-second
// summary task on a FakeClock.

#include "core/quorix_core/usage.h"

#include <gtest/gtest.h>

#include <mutex>

namespace qc::quorix_core {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Gives an observation the payload form that read_observation accepts. Cases that need another
// phase, or an observation that is no object, build their payload by hand.
json finished(json observation) {
  return {{"id", "r"}, {"phase", "finished"}, {"observation", std::move(observation)}};
}

// The status is an int, so 65536, 70000 and -1 reach the reader unchanged instead of being
// narrowed to 16 bits here. Only the latency is given beyond the required members; the other
// optional ones keep their defaults unless a test adds them.
json obs(int status, std::uint64_t latency = 0) {
  return {{"endpoint", "chat/completions"}, {"method", "POST"}, {"status", status}, {"latency_ms", latency}};
}

// The rows sit on both sides of the 16-bit limit: 65535 is counted, 65536 is not.
TEST(UsageObservationTest, WhatIsCountedAndWhatIsIgnored) {
  struct Case {
    std::string_view name;
    json payload;
    bool counted;
  };
  // Each copy loses exactly one required member, so a refusal can only come from that member.
  json no_status = obs(200);
  no_status.erase("status");
  json no_endpoint = obs(200);
  no_endpoint.erase("endpoint");
  json no_method = obs(200);
  no_method.erase("method");
  std::vector<Case> const cases = {
      {"finished", finished(obs(200)), true},
      {"status 65535", finished(obs(65535)), true},
      {"status 70000", finished(obs(70000)), false},
      {"status 65536", finished(obs(65536)), false},
      {"negative status", finished(obs(-1)), false},
      {"no status", finished(no_status), false},
      {"no endpoint", finished(no_endpoint), false},
      {"no method", finished(no_method), false},
      {"started phase", json{{"phase", "started"}, {"observation", obs(200)}}, false},
      {"no phase", json{{"observation", obs(200)}}, false},
      {"observation not an object", json{{"phase", "finished"}, {"observation", "x"}}, false},
      {"not an object", json::array(), false},
  };
  // The row's name is printed on a failure, and EXPECT lets the remaining rows run.
  for (Case const& c : cases) EXPECT_EQ(read_observation(c.payload).has_value(), c.counted) << c.name;
}

// Four observations, one for each status class, so each class counter must end at 1 and a status
// put in the wrong class shows up in two of them.
TEST(UsageCountsTest, CountsStatusesLatenciesFlagsAndKeys) {
  UsageCounts w;
  // The optional is dereferenced unchecked, so each observation given here must be one the reader
  // accepts. Going through the reader tests the reading and the counting together.
  auto add = [&](json o) { w.count(*read_observation(finished(std::move(o)))); };
  json a = obs(200, 100);
  a.update({{"model_id", "m2"}, {"backend", "llamacpp"}, {"provider", "p"}, {"stream", true}});
  add(a);
  json b = obs(404, 301);
  b.update({{"model_id", "m1"}, {"backend", "vllm"}, {"error_kind", "not_found"}, {"is_anthropic_fallback", true}});
  add(b);
  json c = obs(503);
  // The update also replaces the endpoint and the method. Neither the longer endpoint text nor
  // "weird" is a text that is kept, so both are counted as "other".
  c.update({{"model_id", "m2"},
            {"upstream_status", 502},
            {"error_kind", "weird"},
            {"oom_detected", true},
            {"ctx_overflow_detected", true},
            {"endpoint", "v1/chat/completions"},
            {"method", "GET"}});
  add(c);
  json d = obs(302);
  // Optional members of the wrong type or range do not refuse the observation, they are just not
  // used: 70000 adds no upstream status, "slow" no latency and "yes" no stream request, while the
  // 302 is still counted.
  d.update({{"upstream_status", 70000}, {"latency_ms", "slow"}, {"stream", "yes"}});
  add(d);

  EXPECT_EQ(w.request_count, 4u);
  EXPECT_EQ(w.success_count, 1u);
  EXPECT_EQ(w.client_error_count, 1u);
  EXPECT_EQ(w.server_error_count, 1u);
  EXPECT_EQ(w.other_status_count, 1u);
  // 100 + 301, with nothing from the last two observations.
  EXPECT_EQ(w.latency_sum_ms, 401u);
  EXPECT_EQ(w.latency_max_ms, 301u);
  EXPECT_EQ(w.stream_request_count, 1u);
  EXPECT_EQ(w.anthropic_fallback_count, 1u);
  EXPECT_EQ(w.oom_count, 1u);
  EXPECT_EQ(w.ctx_overflow_count, 1u);

  ordered_json const s = build_summary(w, w.window_started_at_ms + 5);
  EXPECT_EQ(s["latency_avg_ms"], 100);  // 401 / 4, rounded down
  // Comparing the dumped text checks the counts and the key order at once; the maps are sorted, so
  // GET comes before POST.
  EXPECT_EQ(s["endpoint_counts"].dump(), R"({"chat/completions":3,"other":1})");
  EXPECT_EQ(s["method_counts"].dump(), R"({"GET":1,"POST":3})");
  // The three unknown ones are "vllm", which is not a kept text, and the two observations that
  // name no backend.
  EXPECT_EQ(s["backend_counts"].dump(), R"({"llamacpp":1,"unknown":3})");
  // An absent provider adds no entry, unlike an absent backend.
  EXPECT_EQ(s["provider_counts"].dump(), R"({"p":1})");
  EXPECT_EQ(s["status_counts"].dump(), R"({"200":1,"302":1,"404":1,"503":1})");
  EXPECT_EQ(s["upstream_status_counts"].dump(), R"({"502":1})");
  EXPECT_EQ(s["error_kind_counts"].dump(), R"({"not_found":1,"other":1})");
  // "m2" was seen twice and first, but the set keeps it once and in sorted order.
  EXPECT_EQ(s["models_used"].dump(), R"(["m1","m2"])");

  // The sum saturates instead of wrapping.
  UsageCounts big;
  // Filled in directly, without the reader. Adding UINT64_MAX - 1 to itself would wrap to
  // UINT64_MAX - 3, so a plain sum cannot pass.
  ApiRequestObservation huge;
  huge.endpoint = "models";
  huge.method = "GET";
  huge.status = 200;
  huge.latency_ms = UINT64_MAX - 1;
  big.count(huge);
  big.count(huge);
  EXPECT_EQ(big.latency_sum_ms, UINT64_MAX);
  EXPECT_EQ(big.latency_max_ms, UINT64_MAX - 1);
}

TEST(UsageSummaryTest, MembersInTheirOrder) {
  UsageCounts w;
  w.window_started_at_ms = 1000;
  ordered_json const s = build_summary(w, 4000);
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this records the order in which build_summary
  // wrote the members.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> const expected = {"source",
                                             "window_started_at_ms",
                                             "window_ended_at_ms",
                                             "window_duration_ms",
                                             "request_count",
                                             "success_count",
                                             "client_error_count",
                                             "server_error_count",
                                             "other_status_count",
                                             "latency_sum_ms",
                                             "latency_avg_ms",
                                             "latency_max_ms",
                                             "stream_request_count",
                                             "anthropic_fallback_count",
                                             "oom_count",
                                             "ctx_overflow_count",
                                             "endpoint_counts",
                                             "method_counts",
                                             "backend_counts",
                                             "provider_counts",
                                             "status_counts",
                                             "upstream_status_counts",
                                             "error_kind_counts",
                                             "models_used"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(s["source"], "local_api_server");
  EXPECT_EQ(s["window_duration_ms"], 3000);
  // No request was counted, so the average must be 0 and not a division by zero.
  EXPECT_EQ(s["latency_avg_ms"], 0);
  // A clock that went back gives no negative span.
  EXPECT_EQ(build_summary(w, 500)["window_duration_ms"], 0);
}

// The mutex and the summaries are declared after the window and so are destroyed before it, while
// the callback uses both. TearDown therefore stops the task while they still exist.
class SummaryTaskTest : public ::testing::Test {
 protected:
  UsageWindow& window() {
    // The callback runs on the summary task's thread, hence the lock here and around each read of
    // m_summaries.
    m_window = std::make_unique<UsageWindow>(m_clock, [this](ordered_json s) {
      std::lock_guard lock(m_mutex);
      m_summaries.push_back(std::move(s));
    });
    return *m_window;
  }
  void TearDown() override {
    if (m_window) m_window->stop();
  }
  std::size_t summaries() {
    std::lock_guard lock(m_mutex);
    return m_summaries.size();
  }
  // Moves the clock one period once the task sleeps, and waits until it sleeps again: its tick
  // (the copy, the reset and any emit) is done by then.
  void tick() {
    // The clock may only move once the task sleeps; a sleep begun after the advance would wait for
    // a further period.
    ASSERT_TRUE(m_clock.wait_for_sleepers(1));
    m_clock.advance(kSummaryPeriod);
    ASSERT_TRUE(m_clock.wait_for_sleepers(1));
  }

  utils::FakeClock m_clock;
  std::unique_ptr<UsageWindow> m_window;
  std::mutex m_mutex;
  std::vector<ordered_json> m_summaries;  // guarded by m_mutex
};

TEST_F(SummaryTaskTest, EveryPeriodClosesTheWindowAndOnlyAUsedOneIsSummarised) {
  UsageWindow& w = window();
  EXPECT_FALSE(w.current());
  // The fake clock stands still until tick() moves it, so the window opened below starts at
  // exactly this time.
  std::uint64_t const start_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.system_now().time_since_epoch()).count();
  // No task before the first observation.
  EXPECT_EQ(m_clock.sleeper_count(), 0u);
  // A refused payload must neither open the window nor start the task.
  EXPECT_FALSE(w.record(finished(obs(70000))));
  EXPECT_EQ(m_clock.sleeper_count(), 0u);
  ASSERT_TRUE(w.record(finished(obs(200, 10))));
  ASSERT_TRUE(w.record(finished(obs(500, 30))));

  tick();
  {
    std::lock_guard lock(m_mutex);
    ASSERT_EQ(m_summaries.size(), 1u);
    ordered_json const& s = m_summaries[0];
    EXPECT_EQ(s["window_started_at_ms"], start_ms);
    EXPECT_EQ(s["window_ended_at_ms"], start_ms + 180'000);
    EXPECT_EQ(s["window_duration_ms"], 180'000);
    EXPECT_EQ(s["request_count"], 2);
    EXPECT_EQ(s["server_error_count"], 1);
    // (10 + 30) / 2.
    EXPECT_EQ(s["latency_avg_ms"], 20);
  }
  // The window restarted at the tick.
  ASSERT_TRUE(w.current());
  // After a tick the window is present but empty, unlike the missing window before the first
  // observation.
  EXPECT_EQ(w.current()->request_count, 0u);
  EXPECT_EQ(w.current()->window_started_at_ms, start_ms + 180'000);

  // An empty period emits nothing and restarts the window at its tick.
  tick();
  EXPECT_EQ(summaries(), 1u);
  EXPECT_EQ(w.current()->window_started_at_ms, start_ms + 360'000);

  ASSERT_TRUE(w.record(finished(obs(201))));
  tick();
  std::lock_guard lock(m_mutex);
  ASSERT_EQ(m_summaries.size(), 2u);
  // The start is that of the empty period's tick, so the silent 180 s are not part of this
  // summary.
  EXPECT_EQ(m_summaries[1]["window_started_at_ms"], start_ms + 360'000);
  EXPECT_EQ(m_summaries[1]["request_count"], 1);
}

}  // namespace
}  // namespace qc::quorix_core
