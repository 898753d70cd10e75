/*
 * Drives ContextExpansionState and read_done_event through an in-memory event port and a fake
 * clock. A request normally runs on its own thread: the first for a backend and model becomes the
 * leader and emits an event, and later ones for the same pair share its outcome. A test waits
 * until the event is recorded and the threads sleep on the clock, then answers by request id,
 * fires a stop source or advances the time. That order matters, because time moved before a
 * request sleeps would not count towards its limit. Several tests finish by checking that no
 * listener or leader entry is left.
 */
#include "core/context_expansion/context_expansion.h"

#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace qc::context_expansion {
namespace {

using namespace std::chrono_literals;
using OrderedJson = nlohmann::ordered_json;

// Events in memory: what was emitted, and the listeners a responder can answer.
class FakeEvents final : public EventPort {
 public:
  // emit() reads both hooks without m_mutex, so a test changes them while no request is running.
  std::function<void()> throw_on_emit;
  std::optional<std::string> refuse_emit;

  tl::expected<void, std::string> emit(std::string_view name, OrderedJson const& payload) override {
    // The hook runs before the lock is taken, so it may block while other threads still use this
    // object. A throw or a refusal leaves nothing in m_emitted and does not count in emitted().
    if (throw_on_emit) throw_on_emit();
    if (refuse_emit) return tl::make_unexpected(*refuse_emit);
    std::lock_guard lock(m_mutex);
    m_emitted.push_back(OrderedJson{{"event", name}, {"payload", payload}});
    m_changed.notify_all();
    return {};
  }
  std::uint64_t listen(std::string name, Listener listener) override {
    std::lock_guard lock(m_mutex);
    m_listeners[++m_next] = {std::move(name), std::move(listener)};
    return m_next;
  }
  void unlisten(std::uint64_t id) override {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(id);
  }

  // Waits (real time, bounded) until `count` requests were emitted; their payloads.
  std::vector<OrderedJson> requests(std::size_t count) {
    // The result of the wait is dropped: after 30 real seconds the list may be shorter than
    // `count`, and it may also be longer. It is cumulative, so a second leader's payload is at
    // index 1.
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, 30s, [&] { return m_emitted.size() >= count; });
    std::vector<OrderedJson> out;
    for (auto const& e : m_emitted) out.push_back(e["payload"]);
    return out;
  }
  std::size_t emitted() {
    std::lock_guard lock(m_mutex);
    return m_emitted.size();
  }
  // A responder's answer under an event name, delivered to its listeners.
  void answer(std::string const& name, std::string const& text) {
    // Listeners are copied out and called after the lock is released, because one that calls
    // listen() or unlisten() would otherwise deadlock on m_mutex. The name must match exactly; an
    // answer without a listener is dropped.
    std::vector<Listener> targets;
    {
      std::lock_guard lock(m_mutex);
      for (auto const& [id, l] : m_listeners)
        if (l.first == name) targets.push_back(l.second);
    }
    for (auto const& t : targets) t(text);
  }
  void answer_request(OrderedJson const& request, std::string const& text) {
    answer(std::string(kDoneEventPrefix) + request["request_id"].get<std::string>(), text);
  }
  std::size_t listeners() {
    std::lock_guard lock(m_mutex);
    return m_listeners.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<OrderedJson> m_emitted;
  std::map<std::uint64_t, std::pair<std::string, Listener>> m_listeners;
  std::uint64_t m_next = 0;
};

class ContextExpansionTest : public ::testing::Test {
 protected:
  std::future<ExpansionOutcome> request(std::string backend = "llamacpp", std::string model = "qwen",
                                        std::stop_token cancel = {}) {
    // The arguments are captured by value, since the thread outlives this call. The default token
    // has no stop source and so can never be cancelled.
    return std::async(std::launch::async, [=, this] {
      return m_state.request_context_expansion(m_events, backend, model, "error", cancel);
    });
  }
  // Waits until `n` requests (leaders and followers) are waiting on the clock.
  void waiting(std::size_t n) { ASSERT_TRUE(m_clock.wait_for_sleepers(n)); }

  // The clock is declared before m_state because m_state's constructor takes it.
  utils::FakeClock m_clock;
  FakeEvents m_events;
  ContextExpansionState m_state{m_clock};
};

ExpansionOutcome ok(std::uint64_t len) { return {true, len, std::nullopt}; }

TEST_F(ContextExpansionTest, FollowersOfTheSameModelShareTheLeadersAnswer) {
  auto leader = request();
  auto const reqs = m_events.requests(1);
  // The follower starts after the leader is known to wait, which fixes the roles. waiting(2) then
  // makes sure that the follower has joined before the answer ends the shared wait; a later
  // arrival would become a new leader.
  waiting(1);
  auto follower = request();
  waiting(2);
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(
      reqs[0].dump(),
      OrderedJson(
          {{"request_id", reqs[0]["request_id"]}, {"backend", "llamacpp"}, {"model_id", "qwen"}, {"trigger", "error"}})
          .dump());
  EXPECT_EQ(reqs[0]["request_id"].get<std::string>().size(), 36u);
  m_events.answer_request(reqs[0], R"({"ok":true,"new_ctx_len":16384})");
  EXPECT_EQ(leader.get(), ok(16384));
  EXPECT_EQ(follower.get(), ok(16384));
  EXPECT_EQ(m_events.emitted(), 1u);
  EXPECT_EQ(m_events.listeners(), 0u);
  EXPECT_EQ(m_state.leader_count_for_testing(), 0u);
}

TEST_F(ContextExpansionTest, TheSameModelUnderTwoBackendsIsAskedTwice) {
  auto a = request("llamacpp", "m");
  auto b = request("mlx", "m");
  auto const reqs = m_events.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["request_id"], reqs[1]["request_id"]);
  // The two threads may emit in either order, so the answer is picked by the backend in the
  // payload and not by index. The mlx answer uses the array form: ok, new length, reason.
  for (auto const& r : reqs)
    m_events.answer_request(
        r, r["backend"] == "mlx" ? R"([false,null,"no memory"])" : R"({"ok":true,"new_ctx_len":8192})");
  EXPECT_EQ(a.get(), ok(8192));
  EXPECT_EQ(b.get(), (ExpansionOutcome{false, std::nullopt, "no memory"}));
}

TEST_F(ContextExpansionTest, MalformedAndMisaddressedAnswersAreIgnoredUntilTheLimit) {
  auto& log = log::testing::LogCapture::get();
  // The capture is shared, so lines left by earlier tests must go before counting.
  log.clear();
  auto leader = request();
  auto const reqs = m_events.requests(1);
  waiting(1);
  for (std::string text : {R"({"new_ctx_len":5})", R"({"ok":true,"new_ctx_len":-1})", R"({"ok":true,"ok":false})",
                           R"({"ok":true,"new_ctx_len":1.5})", R"([true,1])"})
    m_events.answer_request(reqs[0], text);
  m_events.answer("local_backend://auto_increase_ctx_done", R"({"ok":true})");
  m_events.answer(std::string(kDoneEventPrefix) + "00000000-0000-4000-8000-000000000000", R"({"ok":true})");
  // Five answers reach the parser and fail: no ok, a negative length, a repeated key, a fraction,
  // and an array of two. The two misaddressed events find no listener and add no log line, hence 5
  // and not 7.
  EXPECT_EQ(log.count("auto_increase_ctx_done payload parse failed: "), 5u);
  EXPECT_EQ(log.count(R"(; raw={"ok":true,"new_ctx_len":-1})"), 1u);
  m_clock.advance(60s);
  EXPECT_EQ(leader.get(), failure("timeout_after_60s"));
}

TEST_F(ContextExpansionTest, TheFirstWellFormedAnswerDecides) {
  auto leader = request();
  auto const reqs = m_events.requests(1);
  waiting(1);
  m_events.answer_request(reqs[0], R"({"ok":false,"reason":"busy","other":1})");
  // By now the listener may or may not be gone; in both cases this success must not replace the
  // earlier refusal.
  m_events.answer_request(reqs[0], R"({"ok":true,"new_ctx_len":4096})");
  EXPECT_EQ(leader.get(), (ExpansionOutcome{false, std::nullopt, "busy"}));
}

TEST_F(ContextExpansionTest, WithoutAResponderLeaderAndFollowersTimeOut) {
  auto leader = request();
  m_events.requests(1);
  waiting(1);
  m_clock.advance(30s);
  // The follower joins at 30s. It has waited just 30s when the clock reaches 60s, yet its reason
  // names the leader's full limit.
  auto follower = request();
  waiting(2);
  m_clock.advance(30s);  // the leader's limit; the follower gets the leader's outcome
  EXPECT_EQ(leader.get(), failure("timeout_after_60s"));
  EXPECT_EQ(follower.get(), failure("timeout_after_60s"));
}

TEST_F(ContextExpansionTest, ACancelledLeaderCompletesForItsFollowers) {
  std::stop_source cancel;
  auto leader = request("llamacpp", "qwen", cancel.get_token());
  m_events.requests(1);
  waiting(1);
  auto follower = request();
  waiting(2);
  // Only the leader holds this token; the follower's default token cannot fire, so its "cancelled"
  // can only come from the leader.
  cancel.request_stop();
  EXPECT_EQ(leader.get(), failure("cancelled"));
  EXPECT_EQ(follower.get(), failure("cancelled"));
  EXPECT_EQ(m_events.listeners(), 0u);
  EXPECT_EQ(m_state.leader_count_for_testing(), 0u);

  // A follower's own token ends only its own wait.
  auto next_leader = request();
  // The cancelled leader's request is still recorded at index 0, so the new one is the second,
  // reqs[1].
  auto const reqs = m_events.requests(2);
  waiting(1);
  std::stop_source mine;
  auto quitter = request("llamacpp", "qwen", mine.get_token());
  waiting(2);
  mine.request_stop();
  EXPECT_EQ(quitter.get(), failure("cancelled"));
  // The leader is still waiting after the quitter has left. A null length is a valid success that
  // carries no number.
  m_events.answer_request(reqs[1], R"({"ok":true,"new_ctx_len":null})");
  EXPECT_EQ(next_leader.get(), (ExpansionOutcome{true, std::nullopt, std::nullopt}));
}

TEST_F(ContextExpansionTest, ALaterRequestIsANewLeaderWithANewId) {
  auto first = request();
  auto reqs = m_events.requests(1);
  // There is no waiting(1) here: the answer goes to the listeners present at this moment, so it
  // arrives only if the leader listens before it emits.
  m_events.answer_request(reqs[0], R"({"ok":true,"new_ctx_len":100})");
  EXPECT_EQ(first.get(), ok(100));
  auto second = request();
  reqs = m_events.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["request_id"], reqs[1]["request_id"]);
  waiting(1);
  m_clock.advance(60s);
  EXPECT_EQ(second.get(), failure("timeout_after_60s"));
}

TEST_F(ContextExpansionTest, AFailedEmitAndAnAbandonedLeaderReleaseTheKey) {
  // A refused emit ends the request at once, so it can run on the test's own thread without an
  // answer or a clock step.
  m_events.refuse_emit = "window gone";
  EXPECT_EQ(m_state.request_context_expansion(m_events, "llamacpp", "qwen", "error"),
            failure("emit_failed: window gone"));
  EXPECT_EQ(m_events.listeners(), 0u);
  m_events.refuse_emit.reset();

  // A leader that leaves by an exception still publishes, so nothing waits for it.
  std::promise<void> in_emit;
  std::promise<void> leave;
  auto leave_future = leave.get_future().share();
  // The leader is parked inside emit() while it holds the key, which gives the follower time to
  // join. in_emit can be set once only, so a second emit would fail with std::future_error.
  m_events.throw_on_emit = [&] {
    in_emit.set_value();
    leave_future.wait();
    throw std::runtime_error("gone");
  };
  auto leader = std::async(std::launch::async, [&] {
    try {
      (void)m_state.request_context_expansion(m_events, "llamacpp", "qwen", "error");
    } catch (std::runtime_error const&) {
      return true;
    }
    return false;
  });
  in_emit.get_future().wait();
  auto follower = request();
  // One sleeper is the follower alone: the leader is blocked in the hook and not on the clock.
  waiting(1);
  leave.set_value();
  EXPECT_TRUE(leader.get());
  EXPECT_EQ(follower.get(), failure("cancelled"));
  EXPECT_EQ(m_events.listeners(), 0u);
  EXPECT_EQ(m_state.leader_count_for_testing(), 0u);
}

TEST(ContextExpansionLimitTest, TheReasonNamesTheInjectedLimit) {
  utils::FakeClock clock;
  FakeEvents events;
  // The limit is passed in here; the reason must be built from it, "5s" and not the "60s" seen
  // with the default.
  ContextExpansionState state(clock, 5s);
  auto r = std::async(std::launch::async, [&] { return state.request_context_expansion(events, "mlx", "m", "error"); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  EXPECT_EQ(r.get(), failure("timeout_after_5s"));
}

TEST(DoneEventReadTest, ObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    std::optional<ExpansionOutcome> outcome;
  };
  // An empty outcome marks text that must be rejected. In an object the length and the reason may
  // be absent or null, and unknown members are ignored; the array needs its three elements, so
  // [true,null] fails. A repeated key fails even when both values agree.
  Case const cases[] = {
      {R"({"ok":true,"new_ctx_len":16384})", ExpansionOutcome{true, 16384, std::nullopt}},
      {R"({"ok":true,"new_ctx_len":null,"reason":null})", ExpansionOutcome{true, std::nullopt, std::nullopt}},
      {R"({"ok":true})", ExpansionOutcome{true, std::nullopt, std::nullopt}},
      {R"({"ok":false,"reason":"oom","x":[1]})", ExpansionOutcome{false, std::nullopt, "oom"}},
      {R"([true,32768,"grown"])", ExpansionOutcome{true, 32768, "grown"}},
      {R"([true,null])", std::nullopt},
      {R"({"reason":"x"})", std::nullopt},
      {R"({"ok":"true"})", std::nullopt},
      {R"({"ok":true,"new_ctx_len":-5})", std::nullopt},
      {R"({"ok":true,"reason":5})", std::nullopt},
      {R"({"ok":true,"ok":true})", std::nullopt},
      {R"("ok")", std::nullopt},
      {"", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto const r = read_done_event(c.text);
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.outcome);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

}  // namespace
}  // namespace qc::context_expansion
