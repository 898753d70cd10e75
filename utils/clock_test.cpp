/*
 * Drives FakeClock through sleeps, alarms, step holds and stops, and gives RealClock a short run
 * in real time. Where a test needs a sleep to be in progress on the fake clock, it first waits
 * until the clock counts the sleeper as pending and only then advances or requests the stop. Alarm
 * callbacks run on the thread that moves the time, so where the test itself calls advance() plain
 * locals can record them. Results that cross threads travel through promises and atomics.
 */
#include "utils/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace qc::utils {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, StandsStillUntilAdvanced) {
  FakeClock clock;
  auto const start = clock.now();
  auto const wall = clock.system_now();
  EXPECT_EQ(clock.now(), start);
  clock.advance(90s);
  EXPECT_EQ(clock.now() - start, 90s);
  EXPECT_EQ(clock.system_now() - wall, 90s);
  EXPECT_EQ(wall, FakeClock::SystemTimePoint(FakeClock::kDefaultSystemStart));
}

TEST(FakeClockTest, SleepersWakeOneByOneAsTheirDeadlinesPass) {
  // Restart delays of 1, 5 and 15 s, started out of order.
  FakeClock clock;
  struct Sleeper {
    std::chrono::seconds delay{};
    std::atomic<bool> woke{false};
    std::atomic<bool> reached{false};
  };
  // The atomics make Sleeper neither copyable nor movable, so the vector holds pointers; the
  // threads keep the raw addresses.
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (auto delay : {15s, 1s, 5s}) {
    sleepers.push_back(std::make_unique<Sleeper>());
    sleepers.back()->delay = delay;
  }
  std::vector<std::jthread> threads;
  for (auto& sleeper : sleepers) {
    threads.emplace_back([&clock, s = sleeper.get()] {
      s->reached = clock.sleep_for(s->delay, {});
      s->woke = true;
    });
  }
  // A sleep that began after the first advance() would count its delay from the moved time, so all
  // three must be pending first.
  ASSERT_TRUE(clock.wait_for_waiters(3));

  // advance() returns only once the sleepers due have left their sleep.
  clock.advance(1s);
  EXPECT_FALSE(sleepers[0]->woke);
  EXPECT_EQ(clock.waiter_count(), 2u);
  // 1 s + 3999 ms is 4.999 s, just short of the 5 s deadline. The next 1 ms lands on it exactly,
  // which counts as reached.
  clock.advance(3999ms);
  EXPECT_EQ(clock.waiter_count(), 2u) << "the 5 s sleeper woke a millisecond early";
  clock.advance(1ms);
  EXPECT_EQ(clock.waiter_count(), 1u);
  EXPECT_FALSE(sleepers[0]->woke);
  clock.advance(10s);
  // advance() waits for the sleeps to return, not for the stores after them. Clearing the jthreads
  // joins them, so both flags are final below.
  threads.clear();
  for (auto& sleeper : sleepers) {
    EXPECT_TRUE(sleeper->woke);
    EXPECT_TRUE(sleeper->reached);
  }
}

TEST(FakeClockTest, OneLongAdvanceWakesAlarmsInDeadlineOrderAtTheirOwnTime) {
  FakeClock clock;
  auto const start = clock.now();
  std::vector<std::pair<int, std::chrono::seconds>> seen;  // (label, time of the call)
  // Added out of order, so firing by order of registration would show in `seen`.
  for (int label : {15, 1, 5}) {
    clock.add_alarm(start + std::chrono::seconds(label), [&, label](std::shared_ptr<void>) {
      seen.emplace_back(label, std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start));
    });
  }
  clock.advance(20s);
  std::vector<std::pair<int, std::chrono::seconds>> const expected = {{1, 1s}, {5, 5s}, {15, 15s}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(clock.now() - start, 20s);
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(FakeClockTest, AdvanceWaitsForStepHoldsBeforeMovingOn) {
  FakeClock clock;
  auto const start = clock.now();
  std::promise<std::shared_ptr<void>> held;
  std::atomic<bool> second_fired{false};
  // Moving the hold into the promise keeps it alive after the callback returns, which leaves the
  // step at 1 s open.
  clock.add_alarm(start + 1s, [&](std::shared_ptr<void> hold) { held.set_value(std::move(hold)); });
  clock.add_alarm(start + 2s, [&](std::shared_ptr<void>) { second_fired = true; });

  // On this thread advance() would wait forever for a hold that only this thread releases.
  std::thread mover([&] { clock.advance(5s); });
  auto hold = held.get_future().get();
  // The first alarm's reaction is still running (it holds the step): time stays at its deadline.
  EXPECT_EQ(clock.now() - start, 1s);
  EXPECT_FALSE(second_fired);
  hold.reset();
  mover.join();
  EXPECT_TRUE(second_fired);
  EXPECT_EQ(clock.now() - start, 5s);
}

TEST(FakeClockTest, AlarmAddedDuringAdvanceWithinTheMoveFires) {
  FakeClock clock;
  auto const start = clock.now();
  std::vector<int> order;
  clock.add_alarm(start + 1s, [&](std::shared_ptr<void>) {
    order.push_back(1);
    // Added at 1 s, so its deadline is 3 s: behind the alarm at 2 s, yet inside the 10 s move.
    clock.add_alarm(clock.now() + 2s, [&](std::shared_ptr<void>) { order.push_back(3); });
  });
  clock.add_alarm(start + 2s, [&](std::shared_ptr<void>) { order.push_back(2); });
  clock.advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(FakeClockTest, RemovedAlarmNeverFiresAndPastDeadlineFiresAtOnce) {
  FakeClock clock;
  bool removed_fired = false;
  auto const id = clock.add_alarm(clock.now() + 1s, [&](std::shared_ptr<void>) { removed_fired = true; });
  EXPECT_NE(id, 0u);
  EXPECT_EQ(clock.waiter_count(), 1u);
  clock.remove_alarm(id);
  EXPECT_EQ(clock.waiter_count(), 0u);
  clock.advance(5s);
  EXPECT_FALSE(removed_fired);

  bool immediate = false;
  // A deadline equal to now() has already passed, so the callback runs inside add_alarm() and no
  // advance() is needed.
  clock.add_alarm(clock.now(), [&](std::shared_ptr<void>) { immediate = true; });
  EXPECT_TRUE(immediate);
}

TEST(FakeClockTest, StopEndsASleepEarly) {
  FakeClock clock;
  std::stop_source stop;
  std::promise<bool> result;
  std::thread sleeper([&] { result.set_value(clock.sleep_for(3600s, stop.get_token())); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  stop.request_stop();
  auto answer = result.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the stop did not end the sleep";
  EXPECT_FALSE(answer.get());
  sleeper.join();
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(FakeClockTest, SleepUntilAPassedDeadlineReturnsAtOnce) {
  FakeClock clock;
  EXPECT_TRUE(clock.sleep_until(clock.now(), {}));
  EXPECT_TRUE(clock.sleep_until(clock.now() - 1s, {}));
  std::stop_source stopped;
  stopped.request_stop();
  // Nobody advances this clock, so only the stop requested beforehand keeps the call from
  // blocking.
  EXPECT_FALSE(clock.sleep_for(1s, stopped.get_token()));
}

TEST(RealClockTest, SleepsAndStopsEarly) {
  Clock& clock = real_clock();
  EXPECT_FALSE(clock.is_manual());
  EXPECT_EQ(clock.add_alarm(clock.now(), [](std::shared_ptr<void>) {}), 0u);

  auto const before = clock.now();
  EXPECT_TRUE(clock.sleep_for(20ms, {}));
  EXPECT_GE(clock.now() - before, 20ms);

  std::stop_source stop;
  std::promise<bool> result;
  std::thread sleeper([&] { result.set_value(clock.sleep_for(3600s, stop.get_token())); });
  // There is no need to wait for the sleep to begin: a stop requested before or during it gives
  // the same false.
  stop.request_stop();
  auto answer = result.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the stop did not end the sleep";
  EXPECT_FALSE(answer.get());
  sleeper.join();
}

}  // namespace
}  // namespace qc::utils
