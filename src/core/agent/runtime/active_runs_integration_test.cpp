/*
 * Drives the run registry, the cancel command and the session lock through a scripted agent turn,
 * using real threads and the application state's own pending tables. The turn registers its run,
 * takes its session's lock, passes the named calls to the dispatcher one after another and gives
 * lock and registration back at the end. An approval-gated call parks the turn in the gate until
 * the test answers the pending entry or cancels the run. A test waits on the recorded events to
 * learn how far the turn on the other thread has come, then checks messages, log, tokens and table
 * sizes.
 */
#include "core/agent/runtime/active_runs.h"

#include "core/agent/policy/pending.h"
#include "core/agent/runtime/events.h"
#include "core/agent/tools/tool_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace qc::agent::runtime {
namespace {

using namespace std::chrono_literals;
using policy::AgentApprovalDecision;
using tools::ToolOutcomeStatus;

// Every wait of these tests is bounded, so a fault fails the test instead of hanging it.
constexpr auto kLimit = 30s;

// The event channel of one run: keeps the messages and wakes waiters.
class RecordingChannel final : public AgentEventChannel {
 public:
  // Called on the turn's thread while the test thread reads, so the append is made under the
  // mutex; the notify comes after it, so that a woken waiter already counts the new message.
  tl::expected<void, std::string> deliver(Json message) override {
    std::lock_guard const lock(m_mutex);
    m_messages.push_back(std::move(message));
    m_changed.notify_all();
    return {};
  }
  // Waits for a message of `type`; false at the limit.
  bool wait_for(std::string_view type) {
    // The count is the predicate: a message that came before this call is found at once, and a
    // spurious wakeup only counts again.
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kLimit, [&] { return count_locked(type) > 0; });
  }
  std::size_t count(std::string_view type) {
    std::lock_guard const lock(m_mutex);
    return count_locked(type);
  }
  // Answers a copy made under the lock, so the caller can look through it while a turn goes on
  // appending.
  std::vector<Json> messages() {
    std::lock_guard const lock(m_mutex);
    return m_messages;
  }

 private:
  // The caller holds m_mutex; locking it here again would be undefined, as std::mutex is not
  // recursive. Each message must have a "type" key, because operator[] on a const Json cannot add
  // a missing one.
  std::size_t count_locked(std::string_view type) const {
    std::size_t n = 0;
    for (auto const& m : m_messages) n += m["type"] == type ? 1 : 0;
    return n;
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Json> m_messages;  // guarded by m_mutex
};

// The gate of a run: sends approval_requested, adds its entry to the real pending table and
// waits for the answer or the turn's cancellation.
class ScriptedGate final : public policy::AgentDecisionGate {
 public:
  // The application state and the channel are kept by reference and must outlive the gate.
  ScriptedGate(state::AppState& app, std::string run_id, AgentEventChannel& events)
      : m_app(app), m_run_id(std::move(run_id)), m_events(events) {}

  policy::GateAnswer await_approval(std::string_view tool, std::string_view reason, std::stop_token cancel) override {
    // The sending half goes into the pending table, where a test or a cancellation finds it; the
    // receiving half stays on this thread.
    auto [tx, rx] = policy::make_oneshot<AgentApprovalDecision>();
    // The first approval of run r1 gets the id "r1-approval-1", the next one "r1-approval-2".
    std::string const id = m_run_id + "-approval-" + std::to_string(++m_count);
    // The entry goes in before the event is sent. A test that has seen approval_requested answers
    // the entry straight away, and in the other order it could find the table still empty.
    m_app.member<policy::PendingApprovals>()->entries.with([&](auto& map) {
      map.emplace(id, policy::PendingApproval{m_run_id, std::move(tx)});
    });
    (void)send_agent_event(m_events,
                           ApprovalRequested{m_run_id, id, std::string(tool), std::string(reason), nullptr, {}, false});
    // A wait that ends without an answer gives an empty result, which counts as a denial just as
    // Deny does; any other decision, such as AllowOnce, allows the call.
    auto answer = rx.wait(cancel);
    bool const allowed = answer && *answer != AgentApprovalDecision::Deny;
    return allowed ? policy::GateAnswer::Allowed : policy::GateAnswer::Denied;
  }
  bool await_folder_access(std::string_view, std::filesystem::path const&, std::stop_token) override { return false; }

 private:
  state::AppState& m_app;
  std::string m_run_id;
  AgentEventChannel& m_events;
  int m_count = 0;
};

// A dispatcher with one scripted step per tool name: its outcome and how long it takes. A
// waiting step ends early, cancelled, when the turn is cancelled; an approval-gated tool first
// asks the gate. Records the start and end of every call.
class ScriptedDispatcher final : public tools::AgentToolDispatcher {
 public:
  struct Step {
    tools::ToolOutcome outcome;
    std::chrono::milliseconds delay{0};
  };
  // Filled before the turns start and only read afterwards, so it needs no lock. A call that gets
  // as far as the lookup must have an entry, since at() throws for an unknown name.
  std::map<std::string, Step> steps;

  tools::ToolOutcome dispatch_agent_tool(tools::ToolCallPayload const& call, tools::ToolContext& context) override {
    // The end line also carries the status, as in "end os.shell.run denied", so the log shows both
    // the order of the calls and how they came out.
    record("start " + call.tool);
    tools::ToolOutcome outcome = run(call, context);
    record("end " + call.tool + " " + std::string(tools::tool_status_name(outcome.status)));
    return outcome;
  }
  std::vector<std::string> log() {
    std::lock_guard const lock(m_mutex);
    return m_log;
  }

 private:
  tools::ToolOutcome run(tools::ToolCallPayload const& call, tools::ToolContext& context) {
    // Checked ahead of the gate, so that a call of an already cancelled turn asks for no approval.
    if (context.cancel.stop_requested())
      return {ToolOutcomeStatus::Cancelled, std::string(tools::kToolCallCancelled), {}};
    // Only an approval-gated tool reaches the gate. A denial returns before the lookup in steps,
    // so a tool that is going to be denied needs no step.
    if (tools::classify_tool(call.tool) == tools::ToolClass::ApprovalGated &&
        context.gate->await_approval(call.tool, "needs approval", context.cancel) == policy::GateAnswer::Denied)
      return {ToolOutcomeStatus::Denied, "The user denied the call", {}};
    Step const step = steps.at(call.tool);
    // Nobody notifies this local condition variable and its predicate is always false, so the wait
    // ends by the delay or by the stop token alone: a sleep that can be cancelled.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The wait returns the predicate's value, which is false after a time-out and after a stop
    // alike; the second check tells the two apart. A delay of 0ms goes straight on to the outcome.
    if (cv.wait_for(lock, context.cancel, step.delay, [] { return false; }) || context.cancel.stop_requested())
      return {ToolOutcomeStatus::Cancelled, std::string(tools::kToolCallCancelled), {}};
    return step.outcome;
  }
  void record(std::string line) {
    std::lock_guard const lock(m_mutex);
    m_log.push_back(std::move(line));
  }
  std::mutex m_mutex;
  std::vector<std::string> m_log;  // guarded by m_mutex
};

// A turn body standing in for the real one: registration, the session lock, the calls, the end.
tl::expected<void, std::string> scripted_turn(state::AppState& app, std::string run_id, std::string session_id,
                                              std::vector<std::string> const& calls,
                                              tools::AgentToolDispatcher& dispatcher, RecordingChannel& events,
                                              std::stop_source* token_out = nullptr) {
  std::stop_source token;
  // Copies of a std::stop_source share one stop state, so the test's copy shows a cancellation
  // made through the registry.
  if (token_out) *token_out = token;
  // Registration comes before the wait for the session, so a turn queued behind another can
  // already be cancelled, and a taken id ends the turn before it has sent an event or touched the
  // lock.
  auto ticket = register_active_run(app, run_id, token);
  if (!ticket) return tl::make_unexpected(ticket.error());
  // Held across all the calls: another turn of this session sends no turn_started until the guard
  // is released.
  SessionLock::Guard session = session_lock_for(app, session_id)->lock(token.get_token());
  (void)send_agent_event(events, TurnStarted{run_id, session_id});
  ScriptedGate gate(app, run_id, events);
  tools::ToolContext context{token.get_token(), &gate};
  std::uint32_t step = 0;
  for (std::string const& tool : calls) {
    // A cancellation lets the running call end and its event go out; the next call is not started.
    // The step count therefore covers the calls that came back, denied ones included.
    if (token.stop_requested()) break;
    tools::ToolCallPayload const call{tool, Json::object()};
    auto outcome = dispatcher.dispatch_agent_tool(call, context);
    (void)send_agent_event(events, ToolCallExecuted{{call, outcome, 0, 1}});
    ++step;
  }
  (void)send_agent_event(events, TurnFinished{token.stop_requested() ? "cancelled" : "completed", step, std::nullopt});
  // Both are given back before the turn returns, so a test that has seen the future become ready
  // finds the session free and the id no longer active.
  session.release();
  release_active_run(app, *ticket);
  return {};
}

// Counts the entries of all runs together, not those of one run.
std::size_t pending_approvals(state::AppState& app) {
  return app.member<policy::PendingApprovals>()->entries.with([](auto& m) { return m.size(); });
}

// The second turn names another session, so the run id is the only thing the two turns share.
TEST(ActiveRunsTest, DuplicateRunIdIsRefusedAndTheFirstRunGoesOn) {
  state::AppState app;
  ScriptedDispatcher dispatcher;
  dispatcher.steps["os.shell.run"] = {{ToolOutcomeStatus::Ok, "ran", {}}, 0ms};
  RecordingChannel first_events, second_events;
  auto first = std::async(std::launch::async,
                          [&] { return scripted_turn(app, "r1", "s1", {"os.shell.run"}, dispatcher, first_events); });
  // Once this event is seen the entry is in the pending table and the first turn is registered, so
  // the checks below do not race with its start.
  ASSERT_TRUE(first_events.wait_for("approval_requested"));

  auto second = scripted_turn(app, "r1", "s2", {"os.fs.read"}, dispatcher, second_events);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Agent run 'r1' is already active");
  EXPECT_TRUE(second_events.messages().empty()) << "a refused run sends no event";
  EXPECT_EQ(pending_approvals(app), 1u) << "the first run still waits";

  // The user allows the first run's call; it finishes on its own.
  app.member<policy::PendingApprovals>()->entries.with([](auto& m) {
    (void)m.begin()->second.answer.send(AgentApprovalDecision::AllowOnce);
    // The gate leaves its entry in the table, so the side that answers also removes it. Clearing
    // everything is right here because this is the only entry.
    m.clear();
  });
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(first_events.messages().back()["reason"], "completed");
  EXPECT_EQ(agent_cancel_turn(app, "r1").error(), "Agent run 'r1' is not active") << "released at the end";
}

// One cancellation has to reach the waiting gate, the token, the rest of the calls and the reason
// of the final event.
TEST(ActiveRunsTest, CancelWhileTheGateWaitsDeniesCancelsAndAnswersAtOnce) {
  state::AppState app;
  // No steps are set: the first call is denied before the lookup and the loop stops before the
  // second.
  ScriptedDispatcher dispatcher;
  RecordingChannel events;
  // The turn overwrites this with its own token before it registers; waiting for
  // approval_requested puts that write before the reads below.
  std::stop_source token;
  auto turn = std::async(std::launch::async, [&] {
    return scripted_turn(app, "r1", "s1", {"os.shell.run", "os.fs.read"}, dispatcher, events, &token);
  });
  ASSERT_TRUE(events.wait_for("approval_requested"));
  ASSERT_EQ(pending_approvals(app), 1u);

  auto const before = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent_cancel_turn(app, "r1"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the command does not wait for the turn";
  // Looked at before the turn is waited for, so it is the command itself that must have emptied
  // the table.
  EXPECT_EQ(pending_approvals(app), 0u) << "the approval was answered";

  ASSERT_EQ(turn.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(turn.get());
  EXPECT_TRUE(token.stop_requested());
  // The status is "denied" whichever reaches the gate first, the Deny answer or the stopped token,
  // as both make it answer Denied. That os.fs.read is missing shows that the loop ended.
  EXPECT_EQ(dispatcher.log(), (std::vector<std::string>{"start os.shell.run", "end os.shell.run denied"}));
  auto const messages = events.messages();
  EXPECT_EQ(messages.back()["type"], "turn_finished");
  EXPECT_EQ(messages.back()["reason"], "cancelled");

  // The first cancellation took the entry out, so a second one finds no run of that id.
  auto again = agent_cancel_turn(app, "r1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Agent run 'r1' is not active");
}

// Entries are put in for a run that is not registered, and a cancellation of a different id must
// fail without answering them.
TEST(ActiveRunsTest, CancelOfAnUnknownRunTouchesNothing) {
  state::AppState app;
  auto [tx, rx] = policy::make_oneshot<AgentApprovalDecision>();
  auto [ftx, frx] = policy::make_oneshot<bool>();
  app.member<policy::PendingApprovals>()->entries.with([&](auto& m) {
    m.emplace("a1", policy::PendingApproval{"other", std::move(tx)});
  });
  app.member<policy::PendingFolderAccesses>()->entries.with([&](auto& m) {
    m.emplace("f1", policy::PendingFolderAccess{"other", std::move(ftx)});
  });
  EXPECT_EQ(agent_cancel_turn(app, "r9").error(), "Agent run 'r9' is not active");
  EXPECT_EQ(pending_approvals(app), 1u);
  EXPECT_EQ(app.member<policy::PendingFolderAccesses>()->entries.with([](auto& m) { return m.size(); }), 1u);

  // A cancel of the run they belong to answers both: a denial and a refusal.
  std::stop_source token;
  // Dropping the ticket does not end the registration, since it is a plain struct without a
  // destructor of its own; the cancellation below still finds the run. The entries are matched by
  // the run id they carry, although they are older than this registration.
  ASSERT_TRUE(register_active_run(app, "other", token));
  ASSERT_TRUE(agent_cancel_turn(app, "other"));
  // A default stop token can never be stopped, so no cancellation can end this wait in place of
  // the answer.
  EXPECT_EQ(rx.wait({}), AgentApprovalDecision::Deny);
  EXPECT_EQ(frx.wait({}), false);
  EXPECT_TRUE(token.stop_requested());
}

// Both registrations use the id r1, so only the number in the ticket sets A's late release apart
// from B's.
TEST(ActiveRunsTest, AReleaseRemovesOnlyItsOwnRegistration) {
  state::AppState app;
  std::stop_source token_a, token_b;
  auto a = register_active_run(app, "r1", token_a);
  ASSERT_TRUE(a);
  ASSERT_TRUE(agent_cancel_turn(app, "r1"));  // A winds down, no longer registered
  auto b = register_active_run(app, "r1", token_b);
  ASSERT_TRUE(b) << "the id is free again";
  auto [tx, rx] = policy::make_oneshot<AgentApprovalDecision>();
  app.member<policy::PendingApprovals>()->entries.with([&](auto& m) {
    m.emplace("b-approval", policy::PendingApproval{"r1", std::move(tx)});
  });

  // Finds B's entry under r1 with a different registration number, and so has to leave both that
  // entry and the pending approval alone.
  release_active_run(app, *a);  // A ends now
  // At one point A's release removed B's entry and denied B's approval by id.
  EXPECT_EQ(pending_approvals(app), 1u) << "B's approval stays pending";
  EXPECT_FALSE(token_b.stop_requested());
  ASSERT_TRUE(agent_cancel_turn(app, "r1")) << "B stays cancellable";
  EXPECT_TRUE(token_b.stop_requested());
  EXPECT_EQ(rx.wait({}), AgentApprovalDecision::Deny);
}

// The release drops the cancel sender unsent, and destroying a std::stop_source requests no stop
// on the state it shares with the test's token.
TEST(ActiveRunsTest, ANormalEndNeverCancelsTheToken) {
  state::AppState app;
  std::stop_source token;
  auto t = register_active_run(app, "r1", token);
  ASSERT_TRUE(t);
  release_active_run(app, *t);
  EXPECT_FALSE(token.stop_requested());
  EXPECT_EQ(agent_cancel_turn(app, "r1").error(), "Agent run 'r1' is not active");
}

// The unanswered approval keeps the first turn, and with it the lock of s1, in place for as long
// as the test needs.
TEST(ActiveRunsTest, TwoTurnsOfOneSessionAreSerialised) {
  state::AppState app;
  ScriptedDispatcher dispatcher;
  dispatcher.steps["os.shell.run"] = {{ToolOutcomeStatus::Ok, "ran", {}}, 0ms};
  dispatcher.steps["os.fs.read"] = {{ToolOutcomeStatus::Ok, "read", {}}, 0ms};
  RecordingChannel first_events, second_events, other_events;
  auto first = std::async(std::launch::async,
                          [&] { return scripted_turn(app, "r1", "s1", {"os.shell.run"}, dispatcher, first_events); });
  // Makes sure the first turn holds the session before the second one starts; otherwise either of
  // them could get the lock first.
  ASSERT_TRUE(first_events.wait_for("approval_requested"));
  auto second = std::async(std::launch::async,
                           [&] { return scripted_turn(app, "r2", "s1", {"os.fs.read"}, dispatcher, second_events); });
  // A turn of another session does not wait.
  ASSERT_TRUE(scripted_turn(app, "r3", "s2", {}, dispatcher, other_events));
  EXPECT_EQ(other_events.count("turn_finished"), 1u);
  // The time-out is the expected result. The 100ms give a second turn that did not wait a chance
  // to show itself, and a slow machine cannot make this check fail.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(second_events.count("turn_started"), 0u) << "the second turn waits for the session";

  // The first entry must be r1's: r3 makes no calls and r2 is still waiting for the session.
  app.member<policy::PendingApprovals>()->entries.with([](auto& m) {
    (void)m.begin()->second.answer.send(AgentApprovalDecision::AllowOnce);
    m.clear();
  });
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // The first turn's end line stands before the second turn's start line, so their calls did not
  // overlap.
  EXPECT_EQ(dispatcher.log(), (std::vector<std::string>{"start os.shell.run", "end os.shell.run ok", "start os.fs.read",
                                                        "end os.fs.read ok"}));
}

// Runs on a single thread, so anything that blocked on the held lock would never return.
TEST(SessionLockTest, OneSharedLockPerSessionHandedOnInOrder) {
  state::AppState app;
  auto lock = session_lock_for(app, "s1");
  EXPECT_EQ(lock, session_lock_for(app, "s1"));
  EXPECT_NE(lock, session_lock_for(app, "s2"));
  auto held = lock->try_lock();
  ASSERT_TRUE(held.owns());
  EXPECT_FALSE(lock->try_lock().owns());
  std::vector<int> order;
  // The lock is held, so both callbacks are queued and lock_async returns without running them.
  lock->lock_async([&](SessionLock::Guard) { order.push_back(1); });
  lock->lock_async([&](SessionLock::Guard) { order.push_back(2); });
  std::stop_source gave_up;
  // Stopped before the call, so lock() answers an empty guard although the lock is still held.
  gave_up.request_stop();
  EXPECT_FALSE(lock->lock(gave_up.get_token()).owns());
  EXPECT_TRUE(order.empty());
  // Runs the first callback on this thread. Its guard ends with the call, which releases the lock
  // again and runs the second, so order is {1, 2} by the time release() returns.
  held.release();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(lock->try_lock().owns()) << "free again once every waiter had its turn";
}

}  // namespace
}  // namespace qc::agent::runtime
