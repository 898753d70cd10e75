/*
 * Drives the exit handler through a real shell app with a manual loop, a fake clock and counting
 * fakes in place of the exit services. Exit requests go through the app's loop, while two tests
 * hand the Exit event straight to the handler. Delay and clean-up tasks run on real threads, so a
 * test waits until a task sleeps on the fake clock before advancing it. TearDown releases and
 * joins those threads before the fixture's members go away.
 */
#include "lib/run_events.h"

#include "core/state/app_state.h"
#include "platform/headless/headless.h"
#include "platform/shell/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

namespace qc::lib {
namespace {

using namespace std::chrono_literals;

// Runs each task on a thread of its own; joined at the end of the test.
struct ThreadTasks {
  // Guards the thread list, since tasks can be spawned from the test's thread and from the one
  // running the final exit.
  std::mutex mutex;
  std::vector<std::thread> threads;
  std::atomic<int> running{0};
  void spawn(shell::Task t) {
    std::lock_guard const lock(mutex);
    // Counted before the thread exists, so a task that has not begun yet already keeps TearDown's
    // loop going.
    ++running;
    threads.emplace_back([this, t = std::move(t)] {
      t();
      --running;
    });
  }
  void join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard const lock(mutex);
      // Joining happens on the swapped-out list without the lock; a task that spawned another
      // would otherwise block on the mutex while being waited for.
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }
};

struct FakeCore final : CoreLinkExit {
  std::atomic<int> cleared{0}, shut{0};
  void clear_keep_alive_flags() override { ++cleared; }
  void shutdown_core_link(shell::App&) override { ++shut; }
};

struct FakeTerminals final : AgentTerminalsExit {
  std::size_t processes = 2;
  std::atomic<int> journal_writes{0};
  // Answers 2 on the first call and 0 afterwards, like a map that the first call empties.
  std::size_t kill_all_agent_processes() override { return std::exchange(processes, 0); }
  void write_pty_journal() override { ++journal_writes; }
};

struct FakeMcp final : McpExit {
  bool hang = false;
  // Holds a hanging stop call until TearDown counts it down; from then on wait() returns at once.
  std::latch release{1};
  std::atomic<int> stops{0}, clears{0}, removals{0};
  void stop_all_mcp_servers(shell::App&) override {
    ++stops;
    if (hang) release.wait();
  }
  void clear_server_table() override { ++clears; }
  void remove_own_lock_files(shell::App&) override { ++removals; }
};

struct ExitFixture : ::testing::Test {
  utils::FakeClock clock;
  ThreadTasks tasks;
  shell::ManualLoop loop;
  shell::RecordingSink sink;
  shell::App app{loop, sink, shell::Executors{[this](shell::Task t) { tasks.spawn(std::move(t)); }, {}}};
  FakeCore core;
  FakeTerminals terminals;
  FakeMcp mcp;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
  std::shared_ptr<headless::HeadlessWindow> main_window;
  std::atomic<int> announcements{0};
  std::unique_ptr<RunEventHandler> handler;

  void SetUp() override {
    ASSERT_TRUE(app.state().manage("AppState", state));
    main_window = headless::create_window(app, shell::WindowConfig{"main", "Quorix Chat", 1200, 800, 1024, 740, true});
    (void)main_window->show();
    app.events().listen_host("app-shutting-down", [this](auto, auto, auto const&) { ++announcements; });
    ExitServices s;
    s.core_link = &core;
    s.agent_terminals = &terminals;
    s.mcp = &mcp;
    s.clock = &clock;
    // Replaces the detached default thread by one that TearDown can join.
    s.run_cleanup = [this](std::function<void()> fn) { tasks.spawn(std::move(fn)); };
    handler = std::make_unique<RunEventHandler>(s);
    app.set_run_event_handler([this](shell::App& a, shell::RunEvent& e) { (*handler)(a, e); });
  }

  void TearDown() override {
    // Must come before the loop: a clean-up stuck on the latch would keep the running count above
    // zero for good.
    mcp.release.count_down();
    // Wake every delay task, also one that falls asleep only now, then join everything.
    while (tasks.running.load() > 0) {
      // One hour is past both the 400 ms delay and the 10 s limit, so either sleeper wakes.
      clock.advance(1h);
      std::this_thread::sleep_for(1ms);
    }
    tasks.join();
  }

  // Waits (in real time, generously) until the main loop has work queued.
  bool wait_for_post() {
    // At most 6000 waits of 10 ms, which is 60 s; the post comes from another thread, so it may
    // lag behind the fake clock.
    for (int i = 0; i < 6000 && loop.pending() == 0; ++i) std::this_thread::sleep_for(10ms);
    return loop.pending() > 0;
  }
};

TEST_F(ExitFixture, QuitAnnouncesOnceAndExitsAfter400Milliseconds) {
  app.request_exit(0);
  loop.run_pending();
  EXPECT_TRUE(handler->shutdown_started());
  EXPECT_EQ(announcements.load(), 1);
  EXPECT_FALSE(main_window->is_visible());
  EXPECT_EQ(core.cleared.load(), 1);

  // The delay has to be asleep first: time advanced earlier would not count towards its 400 ms.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(399ms);
  EXPECT_EQ(loop.pending(), 0u) << "the exit is held for 400 ms";
  clock.advance(1ms);
  ASSERT_TRUE(wait_for_post());

  // Takes up the delayed request, which now passes, and runs the final exit. The clean-up's stop
  // request ends the 10 s wait without the fake clock moving.
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(announcements.load(), 1) << "the final exit does not announce again";
  EXPECT_EQ(core.shut.load(), 1);
  EXPECT_EQ(terminals.journal_writes.load(), 1);
  EXPECT_EQ(mcp.stops.load(), 1);
  EXPECT_EQ(mcp.clears.load(), 1);
  EXPECT_EQ(mcp.removals.load(), 1);
  EXPECT_FALSE(handler->cleanup_abandoned());
}

TEST_F(ExitFixture, SecondRequestWithinTheDelayPassesAtOnce) {
  app.request_exit(5);
  app.request_exit(0);  // a tray Quit during the announcement
  loop.run_pending();
  // The first request, with code 5, is held back and the second passes, so the result is 0. The
  // first one's delay task is still asleep and is woken in TearDown.
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(announcements.load(), 1);
  EXPECT_EQ(core.cleared.load(), 1);
}

TEST_F(ExitFixture, RestartPassesUndelayedAndTheFinalExitAnnounces) {
  app.request_restart();
  EXPECT_EQ(app.run(), shell::kRestartExitCode);
  EXPECT_FALSE(handler->shutdown_started());
  EXPECT_EQ(announcements.load(), 1) << "announced by the final exit, since no shutdown began";
  EXPECT_EQ(core.cleared.load(), 0);
  EXPECT_EQ(clock.waiter_count(), 0u) << "no delay task was started";
}

TEST_F(ExitFixture, HangingMcpCleanupIsCutAtTenSeconds) {
  mcp.hang = true;
  std::atomic<bool> done{false};
  // The handler blocks on the fake clock, so it needs its own thread while the test advances the
  // time.
  std::thread final_exit([&] {
    shell::RunEvent e;
    e.kind = shell::RunEvent::Kind::Exit;
    (*handler)(app, e);
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(9999ms);
  // Real time, giving a thread that woke too early the chance to set done before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load()) << "still waiting inside the 10 s";
  // 9999 ms and 1 ms make exactly the 10 s limit.
  clock.advance(1ms);
  final_exit.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(handler->cleanup_abandoned());
  EXPECT_EQ(mcp.clears.load(), 0) << "the clean-up was abandoned where it stood";
}

TEST_F(ExitFixture, NonZeroMarkerSkipsTheMcpCleanup) {
  // Any value other than 0 makes the final exit return before the MCP step.
  state->mcp_exit_cleanup_marker()->set(1);
  shell::RunEvent e;
  e.kind = shell::RunEvent::Kind::Exit;
  (*handler)(app, e);
  EXPECT_EQ(terminals.journal_writes.load(), 1) << "the agent-terminal step still ran";
  EXPECT_EQ(mcp.stops.load(), 0);
}

}  // namespace
}  // namespace qc::lib
