// The approval and folder-access gates of one run through the real tool dispatcher and the real
// commands of a headless host: questions wait on an injected clock, answers arrive through
// agent_resolve_approval and agent_resolve_folder_access, a cancellation through agent_cancel_turn.

#include "core/agent/policy/gates.h"

#include "core/agent/path_policy/path_policy.h"
#include "core/agent/runtime/active_runs.h"
#include "core/agent/runtime/events.h"
#include "core/agent/tools/dispatcher/dispatcher.h"
#include "testing/harness/temp_host.h"
#include "utils/file.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>

namespace qc::agent::policy {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using tools::ToolOutcome;
using tools::ToolOutcomeStatus;
using namespace std::chrono_literals;

// The events the run would send on its channel, in the runtime's own JSON.
class EventLog {
 public:
  // Called on the dispatching threads, through the gates' sinks. The lock is released before the
  // notify, so a woken reader does not run straight into a held mutex.
  void add(runtime::AgentEvent event) {
    {
      std::lock_guard const lock(m_mutex);
      m_events.push_back(runtime::agent_event_json(event));
    }
    m_changed.notify_all();
  }
  // Waits until `n` events are there (bounded in real time so that a fault fails, not hangs).
  Json at(std::size_t index) {
    // The index counts from zero: at(1) returns once two events are logged. The result is a copy,
    // so a later push_back that moves the vector's storage cannot disturb the caller.
    std::unique_lock lock(m_mutex);
    EXPECT_TRUE(m_changed.wait_for(lock, 60s, [&] { return m_events.size() > index; })) << "no event " << index;
    // After a time-out the failure is already recorded, and a null Json is returned instead of
    // reading past the end.
    return m_events.size() > index ? m_events[index] : Json();
  }
  std::size_t size() {
    std::lock_guard const lock(m_mutex);
    return m_events.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Json> m_events;  // guarded by m_mutex
};

// Joins a headless host, both gates and a dispatcher. The gates write to the pending tables owned
// by the host's AppState, the same tables the commands answer from. A test therefore dispatches a
// call on another thread, reads the question's id from the event log, and answers by command or
// moves the fake clock.
struct GatesHost : ::testing::Test, harness::TempHost {
  utils::FakeClock clock;
  std::shared_ptr<state::AppState> app;
  fs::path data, work, sibling;
  EventLog events;
  std::stop_source run_cancel;
  std::string const run_id = "run-1";
  std::optional<std::string> sink_failure;  // the approval sink fails with this text
  std::unique_ptr<AgentApprovalGate> approvals;
  std::unique_ptr<AgentFolderAccessGate> folders;
  tools::ToolContext context;
  std::unique_ptr<tools::ToolDispatcher> dispatcher;

  void SetUp() override {
    // start answers with a failure text; an empty one means the host is up.
    ASSERT_EQ(start("qc-gates-host"), "");
    app = host->app_state();
    data = tmp / "profile" / "data";
    work = tmp / "work";
    sibling = tmp / "sibling";
    fs::create_directories(work);
    fs::create_directories(sibling);
    std::ofstream(sibling / "s.txt") << "s";
    fs::create_directories(data);
    ASSERT_TRUE(load_approval_allowlist(*app->member<RememberedApprovals>(), data));
    make_gates(false);
    tools::ToolBodies bodies;
    tools::register_builtin_tool_bodies(bodies);
    // This body echoes its arguments and opens no file, so an Ok outcome shows that the call got
    // past the folder question, not that a read worked.
    bodies.add("os.fs.read", [](tools::ToolCallPayload const& call, tools::ToolContext&) {
      return ToolOutcome{ToolOutcomeStatus::Ok, "read", call.args};
    });
    dispatcher = std::make_unique<tools::ToolDispatcher>(std::move(bodies));
  }
  void TearDown() override {
    run_cancel.request_stop();  // no question outlives the test
    stop();
  }

  // Builds both gates anew and points the context at them. The context holds raw pointers and the
  // old gates are destroyed here, so no call may be in flight. The connected roots are reset as
  // well, which drops a folder granted earlier.
  void make_gates(bool auto_approve) {
    approvals = std::make_unique<AgentApprovalGate>(
        ApprovalGateOptions{run_id, kGateTimeout, app->member<PendingApprovals>(), app->member<RememberedApprovals>(),
                            [this](ApprovalRequestedEvent e) -> tl::expected<void, std::string> {
                              // Fails before anything is logged. By then ask has already put its
                              // entry in the table and has to take it out again.
                              if (sink_failure) return tl::make_unexpected(*sink_failure);
                              std::vector<runtime::ApprovalResource> resources;
                              for (auto const& r : e.affected_resources)
                                resources.push_back({r.kind, r.value, r.operation});
                              events.add(runtime::ApprovalRequested{e.run_id, e.approval_id, e.tool, e.reason,
                                                                    e.preview, resources, e.can_remember});
                              return {};
                            },
                            run_cancel.get_token(), auto_approve, &clock});
    folders = std::make_unique<AgentFolderAccessGate>(
        FolderAccessGateOptions{run_id, kGateTimeout, app->member<PendingFolderAccesses>(),
                                [this](FolderAccessRequestedEvent e) -> tl::expected<void, std::string> {
                                  events.add(runtime::FolderAccessRequested{e.run_id, e.access_id, e.tool, e.path,
                                                                            e.display_name, e.root_id, e.reason});
                                  return {};
                                },
                                run_cancel.get_token(), &clock});
    // The same stop source feeds the context and both gates, so one request_stop reaches a waiting
    // question through the run's token.
    context.cancel = run_cancel.get_token();
    context.gate = approvals.get();
    context.folder_gate = folders.get();
    context.working_folder = work;
    // Starts with the work folder as the single root; the folder tests count from this 1.
    context.connected_roots = std::make_shared<tools::ConnectedRoots>(std::vector<tools::ConnectedRoot>{{work, true}});
  }

  // The dispatcher blocks until its question is answered, so the call needs a thread of its own.
  // Without launch::async the library could defer it until get(), and the test would wait for an
  // event that nobody sends.
  std::future<ToolOutcome> dispatch(std::string tool, Json args) {
    return std::async(std::launch::async, [this, tool = std::move(tool), args = std::move(args)] {
      return dispatcher->dispatch_agent_tool({tool, args}, context);
    });
  }
  // The named file appears in the working folder if the command ran, which lets a test check the
  // effect as well as the status.
  static Json touch(std::string const& name, std::optional<std::string> cwd = std::nullopt) {
    Json args = {{"cmd", "touch"}, {"args", Json::array({name})}};
    if (cwd) args["cwd"] = *cwd;
    return args;
  }
  shell::Answer answer(std::string const& id, std::string const& decision) {
    return call("agent_resolve_approval", {{"decision", {{"approval_id", id}, {"decision", decision}}}});
  }
  // The run is a parameter so that a test can answer in the name of another run.
  shell::Answer allow_folder(std::string const& id, std::string const& run, bool allow = true) {
    return call("agent_resolve_folder_access", {{"decision", {{"access_id", id}, {"run_id", run}, {"allow", allow}}}});
  }
  std::size_t pending_approvals() {
    return app->member<PendingApprovals>()->entries.with([](auto& m) { return m.size(); });
  }
  std::size_t pending_folders() {
    return app->member<PendingFolderAccesses>()->entries.with([](auto& m) { return m.size(); });
  }
  // The exact summary tells a denial from a gate that could not ask, whose summary starts with
  // "Approval failed: ".
  static void expect_denied(ToolOutcome const& o) {
    EXPECT_EQ(o.status, ToolOutcomeStatus::Denied) << o.summary;
    EXPECT_EQ(o.summary, "Approval denied");
  }
};

TEST_F(GatesHost, AnAnswerAt119SecondsIsUsedAndSilenceFor120SecondsDenies) {
  auto first = dispatch("os.shell.run", touch("answered"));
  Json const event = events.at(0);
  // Comparing vectors pins the order of the members as well as their names.
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "run_id", "approval_id", "tool", "reason", "preview",
                                            "affected_resources", "can_remember"}));
  EXPECT_EQ(event["type"], "approval_requested");
  EXPECT_EQ(event["run_id"], run_id);
  EXPECT_EQ(event["tool"], "os.shell.run");
  EXPECT_EQ(event["can_remember"], true);
  std::string const id = event["approval_id"];
  // The fixed 4 is the UUID's version digit, and [89ab] its variant.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // The gate sends the event before it computes its deadline. Advancing without this wait could
  // move the clock first: the deadline would then be 119 + 120 = 239 seconds after the start, and
  // the next checks would no longer test the 120-second limit.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(119s);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the question ended before its time";
  shell::Answer const a = answer(id, "allow_once");
  EXPECT_FALSE(a.is_error()) << a.error_message();
  EXPECT_EQ(first.get().status, ToolOutcomeStatus::Ok);
  EXPECT_TRUE(fs::exists(work / "answered"));
  EXPECT_EQ(pending_approvals(), 0u);

  auto second = dispatch("os.shell.run", touch("silent"));
  std::string const id2 = events.at(1)["approval_id"];
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The second question began at 119 seconds, so its deadline is 239, and this step lands exactly
  // on it. Reaching the deadline counts as a time-out.
  clock.advance(120s);
  expect_denied(second.get());
  EXPECT_FALSE(fs::exists(work / "silent"));
  EXPECT_EQ(pending_approvals(), 0u);
  EXPECT_EQ(answer(id2, "allow_once").error_message(), "Approval '" + id2 + "' is not pending");
}

TEST_F(GatesHost, ACancelledTurnDeniesAndALaterAnswerFindsNothing) {
  // Ties the run id to the stop source, so that agent_cancel_turn can find it and fire the token
  // the gates watch.
  auto ticket = runtime::register_active_run(*app, run_id, run_cancel);
  ASSERT_TRUE(ticket);
  auto pending = dispatch("os.shell.run", touch("never"));
  std::string const id = events.at(0)["approval_id"];
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  shell::Answer const cancelled = call("agent_cancel_turn", {{"runId", run_id}});
  EXPECT_FALSE(cancelled.is_error()) << cancelled.error_message();
  // Any status but Ok will do here: the test asks that the call did not run, not how the
  // dispatcher labels a cancelled turn.
  EXPECT_NE(pending.get().status, ToolOutcomeStatus::Ok);
  EXPECT_FALSE(fs::exists(work / "never"));
  EXPECT_EQ(pending_approvals(), 0u);
  EXPECT_EQ(answer(id, "allow_once").error_message(), "Approval '" + id + "' is not pending");
}

TEST_F(GatesHost, ASecondAnswerIsNotPendingAndADenialDenies) {
  auto denied = dispatch("os.shell.run", touch("denied"));
  std::string const id = events.at(0)["approval_id"];
  // No wait for a sleeper is needed: the entry is in the table before the event is sent, so an id
  // read from the log can be answered at once.
  EXPECT_FALSE(answer(id, "deny").is_error());
  expect_denied(denied.get());
  EXPECT_EQ(answer(id, "allow_once").error_message(), "Approval '" + id + "' is not pending");
  EXPECT_EQ(answer("no-such-id", "deny").error_message(), "Approval 'no-such-id' is not pending");
  // A decision outside the three texts is refused by the argument reader; the question stays.
  auto open = dispatch("os.shell.run", touch("later"));
  std::string const id2 = events.at(1)["approval_id"];
  // The reader rejects the text before agent_resolve_approval touches the table, so the entry
  // survives and the proper answer below still finds it.
  std::string const refused = answer(id2, "maybe").error_message();
  EXPECT_NE(refused.find("decision"), std::string::npos) << refused;
  EXPECT_EQ(pending_approvals(), 1u);
  EXPECT_FALSE(answer(id2, "allow_once").is_error());
  EXPECT_EQ(open.get().status, ToolOutcomeStatus::Ok);
}

TEST_F(GatesHost, AlwaysAllowRemembersTheCallSoTheSameCallRunsWithoutAQuestion) {
  auto first = dispatch("os.shell.run", touch("again"));
  std::string const id = events.at(0)["approval_id"];
  EXPECT_FALSE(answer(id, "always_allow").is_error());
  EXPECT_EQ(first.get().status, ToolOutcomeStatus::Ok);
  // The command stores the fingerprint before it delivers the answer, so the file is complete once
  // the first call has returned.
  auto const stored = parse_approval_allowlist(*utils::read_file(data / kApprovalAllowlistFileName));
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 1u);
  // Without this the file left by the first run would satisfy the existence check below.
  fs::remove(work / "again");
  // Runs on the test's own thread, which works because no question is asked; a question would wait
  // here with nobody to answer it or advance the clock.
  EXPECT_EQ(dispatcher->dispatch_agent_tool({"os.shell.run", touch("again")}, context).status, ToolOutcomeStatus::Ok);
  EXPECT_TRUE(fs::exists(work / "again"));
  EXPECT_EQ(events.size(), 1u) << "a remembered call was asked again";
}

TEST_F(GatesHost, AlwaysAllowOfACallThatCannotBeRememberedOrStoredDenies) {
  // A shell folder outside the roots: approval, but nothing to remember.
  auto escape = dispatch("os.shell.run", touch("out", "../sibling"));
  Json const event = events.at(0);
  EXPECT_EQ(event["can_remember"], false);
  // The command fails but still sends Deny to the waiting call, so get() below returns without the
  // clock moving.
  EXPECT_EQ(answer(event["approval_id"], "always_allow").error_message(), "This Agent action cannot be remembered");
  expect_denied(escape.get());
  EXPECT_FALSE(fs::exists(sibling / "out"));
  // A folder where the allowlist should be: the store's text, and the call denied.
  fs::create_directory(data / kApprovalAllowlistFileName);
  auto blocked = dispatch("os.shell.run", touch("blocked"));
  std::string const failed = answer(events.at(1)["approval_id"], "always_allow").error_message();
  EXPECT_TRUE(failed.starts_with("Failed to commit Agent approval allowlist: ")) << failed;
  expect_denied(blocked.get());
  EXPECT_FALSE(fs::exists(work / "blocked"));
  // A failed store must leave nothing in memory either, or the same call would later run without a
  // question.
  EXPECT_EQ(app->member<RememberedApprovals>()->fingerprints().size(), 0u);
}

TEST_F(GatesHost, AutoApproveAsksNothingAndAFailingSinkRemovesTheEntry) {
  // With the flag set, ask returns "allow once" before it makes an id, an entry or an event, so
  // both counts below stay at zero.
  make_gates(true);
  EXPECT_EQ(dispatcher->dispatch_agent_tool({"os.shell.run", touch("auto")}, context).status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(events.size(), 0u);
  EXPECT_EQ(pending_approvals(), 0u);
  make_gates(false);
  sink_failure = "the window 'main' that owns the event channel has gone";
  // Safe to call directly: the sink's error makes ask return before it starts to wait.
  ToolOutcome const failed = dispatcher->dispatch_agent_tool({"os.shell.run", touch("nobody")}, context);
  EXPECT_EQ(failed.status, ToolOutcomeStatus::Denied);
  EXPECT_EQ(failed.summary, "Approval failed: the window 'main' that owns the event channel has gone");
  EXPECT_EQ(pending_approvals(), 0u);
  EXPECT_FALSE(fs::exists(work / "nobody"));
}

TEST_F(GatesHost, QuestionsOfOneBatchWaitSideBySide) {
  auto a = dispatch("os.shell.run", touch("a"));
  auto b = dispatch("os.shell.run", touch("b"));
  std::string const first = events.at(0)["approval_id"];
  std::string const second = events.at(1)["approval_id"];
  EXPECT_NE(first, second);
  // Entries go in before their events, so two logged events mean two entries, and neither call has
  // been answered yet.
  EXPECT_EQ(pending_approvals(), 2u);
  // Answered in the reverse order, to show that the questions do not queue behind one another.
  EXPECT_FALSE(answer(second, "allow_once").is_error());
  EXPECT_FALSE(answer(first, "deny").is_error());
  ToolOutcome const oa = a.get();
  ToolOutcome const ob = b.get();
  // Which call asked first is up to the threads; the answers went to their own questions.
  EXPECT_NE(oa.status == ToolOutcomeStatus::Ok, ob.status == ToolOutcomeStatus::Ok);
  EXPECT_NE(fs::exists(work / "a"), fs::exists(work / "b"));
}

TEST_F(GatesHost, FolderAnswersCheckTheRunAndAGrantJoinsTheRoots) {
  auto read = dispatch("os.fs.read", {{"path", (sibling / "s.txt").string()}});
  Json const event = events.at(0);
  EXPECT_EQ(event["type"], "folder_access_requested");
  // The question names the folder that holds the file, not the file that was asked for.
  EXPECT_EQ(event["path"], sibling.string());
  EXPECT_EQ(event["root_id"], path_policy::workspace_root_id(sibling));
  std::string const id = event["access_id"];
  // A mismatched run leaves the entry in the table, so the right run can still answer it below.
  EXPECT_EQ(allow_folder(id, "run-2").error_message(), "Folder access '" + id + "' belongs to another Agent run");
  EXPECT_EQ(pending_folders(), 1u);
  EXPECT_FALSE(allow_folder(id, run_id).is_error());
  ToolOutcome const outcome = read.get();
  EXPECT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
  // The work folder plus the granted sibling make two roots.
  EXPECT_EQ(context.connected_roots->snapshot().size(), 2u);
  EXPECT_EQ(allow_folder(id, run_id).error_message(), "Folder access '" + id + "' is not pending");
}

TEST_F(GatesHost, FolderQuestionsSayNoOnTimeOutAndOnARefusal) {
  auto timed_out = dispatch("os.fs.read", {{"path", (sibling / "s.txt").string()}});
  std::string const id = events.at(0)["access_id"];
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(120s);
  EXPECT_NE(timed_out.get().status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(pending_folders(), 0u);
  EXPECT_EQ(allow_folder(id, run_id).error_message(), "Folder access '" + id + "' is not pending");
  auto refused = dispatch("os.fs.read", {{"path", (sibling / "s.txt").string()}});
  // Refusing is a successful command: the error covers an answer that could not be delivered, not
  // a "no".
  EXPECT_FALSE(allow_folder(events.at(1)["access_id"], run_id, false).is_error());
  EXPECT_NE(refused.get().status, ToolOutcomeStatus::Ok);
  // Neither the time-out nor the refusal added a root; the work folder is still the only one.
  EXPECT_EQ(context.connected_roots->snapshot().size(), 1u);
}

}  // namespace
}  // namespace qc::agent::policy
