/*
 * Exercises the run time and its timers through their public calls: tasks go to a pool, and their
 * results come back through futures or through replies posted to a strand. Timing is mostly driven
 * by a FakeClock moved by hand, so long waits cost no real time; two timer tests use the real
 * clock. Handlers refer to locals of the test, so the order in which runtime, clock and timer are
 * declared and torn down matters. After stop() the threads are joined, which is why results are
 * then checked with a wait of zero.
 */
#include "utils/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qc::utils {
namespace {

using namespace std::chrono_literals;

// Waits for a future in real time, so a broken run time fails the test instead of hanging it.
template <class T>
bool ready(std::future<T>& future, std::chrono::seconds limit = 60s) {
  // Waiting does not consume the result, so the caller can still call get() afterwards.
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(RuntimeTest, SpawnRunsTasksOnWorkersAndBlockingPool) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 3});
  EXPECT_EQ(runtime.worker_count(), 2u);
  EXPECT_EQ(runtime.blocking_thread_count(), 3u);

  auto on_worker = runtime.spawn([&] { return runtime.on_worker_thread(); });
  auto blocking = runtime.spawn_blocking([&](std::stop_token stop) {
    // Answers "blocking" only off the workers and before any stop; one string carries both checks.
    return !runtime.on_worker_thread() && !stop.stop_requested() ? std::string("blocking") : std::string("wrong");
  });
  auto nothing = runtime.spawn([] {});
  ASSERT_TRUE(ready(on_worker));
  ASSERT_TRUE(ready(blocking));
  ASSERT_TRUE(ready(nothing));
  EXPECT_TRUE(on_worker.get());
  EXPECT_EQ(blocking.get(), "blocking");
  EXPECT_FALSE(runtime.on_worker_thread());
}

TEST(RuntimeTest, BlockingWorkRepliesOnTheGivenStrand) {
  Runtime runtime({.worker_threads = 4});
  auto strand = runtime.make_strand();
  std::promise<std::pair<int, bool>> reply;
  runtime.spawn_blocking([] { return 6 * 7; }, strand,
                         [&](int value) {
                           reply.set_value({value, strand.running_in_this_thread()});
                         });
  // The reply may already have run by now; the promise keeps its value until the future is
  // fetched.
  auto answer = reply.get_future();
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), std::make_pair(42, true));

  std::promise<bool> void_reply;
  // A void task has no result to pass on, so its reply takes no argument.
  runtime.spawn([] {}, strand, [&] { void_reply.set_value(strand.running_in_this_thread()); });
  auto done = void_reply.get_future();
  ASSERT_TRUE(ready(done));
  EXPECT_TRUE(done.get());
}

TEST(RuntimeTest, ManyTasksAllRunExactlyOnce) {
  Runtime runtime({.worker_threads = 3, .blocking_threads = 3});
  constexpr int count = 2000;
  std::vector<std::future<int>> results;
  for (int i = 0; i < count; ++i) {
    // Even numbers go to the workers and odd ones to the blocking pool, both submitted from this
    // thread.
    if (i % 2 == 0)
      results.push_back(runtime.spawn([i] { return i; }));
    else
      results.push_back(runtime.spawn_blocking([i] { return i; }));
  }
  long long sum = 0;
  for (auto& result : results) {
    ASSERT_TRUE(ready(result));
    sum += result.get();
  }
  // The numbers 0 to 1999 add up to 2000 * 1999 / 2 = 1999000; a task that returned another's
  // number would normally shift the sum.
  EXPECT_EQ(sum, static_cast<long long>(count) * (count - 1) / 2);
}

TEST(RuntimeTest, StopRequestsTheTokenAndJoinsRunningTasks) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  FakeClock clock;  // never advanced: only the stop can end these sleeps
  // Counted down once by each task, so stop() meets two tasks that are already running, not merely
  // queued.
  std::latch started(2);
  auto worker = runtime.spawn([&](std::stop_token stop) {
    started.count_down();
    return clock.sleep_for(3600s, stop);
  });
  auto blocking = runtime.spawn_blocking([&](std::stop_token stop) {
    started.count_down();
    return clock.sleep_for(3600s, stop);
  });
  started.wait();
  EXPECT_FALSE(runtime.stopping());
  runtime.stop();
  EXPECT_TRUE(runtime.stopping());
  EXPECT_TRUE(runtime.stop_token().stop_requested());
  // Both threads are joined by now, so the futures are already satisfied.
  ASSERT_EQ(worker.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(blocking.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(worker.get()) << "the sleep should have ended by the stop";
  EXPECT_FALSE(blocking.get());
  runtime.stop();  // a second stop is harmless
}

TEST(RuntimeTest, StopRunsWorkAlreadyQueuedAndLaterSpawnsRunInline) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::latch first_running(1);
  // Occupies the only blocking thread until the stop, so the next tasks wait in the queue.
  auto first = runtime.spawn_blocking([&](std::stop_token stop) {
    first_running.count_down();
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only the stop token can end this wait.
    cv.wait(lock, stop, [] { return false; });
    return 1;
  });
  // Without this wait the stop could begin before the task holds the thread, and the queue behind
  // it would not be put to the test.
  first_running.wait();
  std::vector<std::future<bool>> queued;
  for (int i = 0; i < 5; ++i)
    queued.push_back(runtime.spawn_blocking([](std::stop_token stop) { return stop.stop_requested(); }));
  std::promise<int> reply;
  // stop() joins the blocking pool while the workers still run, and only then releases the
  // workers' work guard. The reply is therefore posted in time and has run before stop() returns.
  runtime.spawn_blocking([] { return 7; }, runtime.make_strand(), [&](int value) { reply.set_value(value); });

  runtime.stop();
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get(), 1);
  for (auto& task : queued) {
    ASSERT_EQ(task.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(task.get()) << "queued work runs during the stop, seeing it requested";
  }
  auto replied = reply.get_future();
  ASSERT_EQ(replied.wait_for(0s), std::future_status::ready) << "a reply queued before the stop was dropped";
  EXPECT_EQ(replied.get(), 7);

  auto const caller = std::this_thread::get_id();
  // The run time no longer accepts work, so submit() calls the task right here and the future is
  // ready when spawn() returns.
  auto late = runtime.spawn(
      [&](std::stop_token stop) { return stop.stop_requested() && std::this_thread::get_id() == caller; });
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(late.get());
}

TEST(TimerTest, FiresWhenTheFakeClockPassesItsDeadline) {
  Runtime runtime({.worker_threads = 2});
  FakeClock clock;
  Timer timer(runtime, clock);
  std::promise<Timer::Result> result;
  timer.wait_for(1800s, [&](Timer::Result r) { result.set_value(r); });
  // wait_for() only posts the start of the wait to the timer's strand, so the alarm may not be on
  // the clock yet when it returns.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  auto fired = result.get_future();
  // One second short of the 1800 s deadline, so nothing may fire yet.
  clock.advance(1799s);
  EXPECT_EQ(fired.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  // advance() returns after the handler ran (it held the clock's step).
  ASSERT_EQ(fired.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fired.get(), Timer::Result::Fired);
}

TEST(TimerTest, TimersOnOneLongAdvanceRunInDeadlineOrder) {
  Runtime runtime({.worker_threads = 4});
  FakeClock clock;
  auto const start = clock.now();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::unique_ptr<Timer>> timers;
  // Deliberately out of order, so that the order of creation cannot pass for the order of
  // deadlines.
  for (int seconds : {15, 1, 5, 60}) {
    timers.push_back(std::make_unique<Timer>(runtime, clock));
    timers.back()->wait_until(start + std::chrono::seconds(seconds), [&, seconds](Timer::Result r) {
      // A cancelled handler must leave mutex and order alone: the 60 s one may run after those
      // locals are gone, while runtime, declared first and so destroyed last, is still finishing
      // its queue.
      if (r == Timer::Result::Fired) {
        std::lock_guard lock(mutex);
        order.push_back(seconds);
      }
    });
  }
  ASSERT_TRUE(clock.wait_for_waiters(4));
  // Passes the deadlines at 1, 5 and 15 s but not the one at 60 s. Each timer has its own strand
  // and there are four workers, so only the clock's step hold keeps the handlers in order.
  clock.advance(20s);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 5, 15}));
  }
  timers.clear();  // the 60 s timer ends as cancelled
}

TEST(TimerTest, EveryWayOfCancellingEndsTheWaitOnce) {
  struct Case {
    std::string_view name;
    std::function<void(Timer&, std::stop_source&, Runtime&)> cancel;
  };
  std::vector<Case> const cases = {
      {"cancel()", [](Timer& timer, std::stop_source&, Runtime&) { timer.cancel(); }},
      {"stop token", [](Timer&, std::stop_source& stop, Runtime&) { stop.request_stop(); }},
      {"new wait", [](Timer& timer, std::stop_source&, Runtime&) { timer.wait_for(3600s, [](Timer::Result) {}); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime({.worker_threads = 2});
    FakeClock clock;
    std::stop_source stop;
    std::atomic<int> calls{0};
    std::promise<Timer::Result> result;
    {
      Timer timer(runtime, clock);
      timer.wait_for(
          10s,
          [&](Timer::Result r) {
            // Setting a promise twice throws, so only the first call sets it; further calls are
            // just counted and show up in the check at the end.
            if (calls++ == 0) result.set_value(r);
          },
          stop.get_token());
      // The wait may not have begun yet. cancel() and a new wait queue behind it on the same
      // strand, and a stop token that is already requested runs its callback as soon as begin()
      // registers it.
      c.cancel(timer, stop, runtime);
      auto ended = result.get_future();
      ASSERT_TRUE(ready(ended));
      EXPECT_EQ(ended.get(), Timer::Result::Cancelled);
      clock.advance(20s);  // a cancelled wait must not fire afterwards
    }
    // The timer is destroyed by now and has posted one more cancel; stop() runs what is queued, so
    // a stray second call would be counted before the check.
    runtime.stop();
    EXPECT_EQ(calls, 1);
  }
}

TEST(TimerTest, RuntimeStopCancelsPendingWaitsSoItCanJoin) {
  Runtime runtime({.worker_threads = 2});
  Timer real_timer(runtime, real_clock());
  std::promise<Timer::Result> result;
  real_timer.wait_for(3600s, [&](Timer::Result r) { result.set_value(r); });
  // The stop may come before or after the wait has begun; the timer's watch on the run time's
  // token covers both. Uncancelled, the pending wait would keep the workers from being joined for
  // an hour.
  runtime.stop();
  auto ended = result.get_future();
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ended.get(), Timer::Result::Cancelled);
}

TEST(TimerTest, RealClockTimerFiresOnTheGivenStrand) {
  Runtime runtime({.worker_threads = 3});
  auto strand = runtime.make_strand();
  // The timer wraps this strand in one of its own, and a handler running there still counts as
  // running in the outer strand.
  Timer timer(runtime, real_clock(), strand);
  std::promise<std::pair<Timer::Result, bool>> result;
  // Taken before the wait is set, so the time measured at the end cannot be shorter than the
  // delay.
  auto const before = real_clock().now();
  timer.wait_for(20ms, [&](Timer::Result r) { result.set_value({r, strand.running_in_this_thread()}); });
  auto fired = result.get_future();
  ASSERT_TRUE(ready(fired));
  EXPECT_EQ(fired.get(), std::make_pair(Timer::Result::Fired, true));
  EXPECT_GE(real_clock().now() - before, 20ms);
}

}  // namespace
}  // namespace qc::utils
