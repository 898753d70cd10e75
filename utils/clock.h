#pragma once

// Time as components see it. Everything that waits, times out or stamps goes through a Clock
// handed in at construction, so that a test can swap in FakeClock and make a 1,800-second idle
// limit or a 15-second restart delay pass at once.
//
//   bool slept = clock.sleep_for(5s, stop);   // false: stop was requested first
//
// Waiting on sockets or on an asio io_context cannot block inside the clock. Such code asks
// is_manual(): a real clock is followed with real timers (asio::steady_timer, poll time-outs);
// a manual one is followed with add_alarm(), which calls back when the time has been moved past
// the deadline (qc::utils::Timer in runtime.h and the HTTP engine do this).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

namespace qc::utils {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTimePoint = std::chrono::system_clock::time_point;
  using AlarmId = std::uint64_t;
  // Called once the clock's time has reached an alarm's deadline. `step_hold` keeps the clock's
  // current step open: a FakeClock does not move on to a later deadline before every copy of it
  // is gone, so a holder that keeps it until its reaction has run sees its reaction ordered
  // before anything due later.
  using AlarmFn = std::function<void(std::shared_ptr<void> step_hold)>;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and durations.
  [[nodiscard]] virtual TimePoint now() const = 0;
  // Wall-clock time, for stamps shown to people or written to files.
  [[nodiscard]] virtual SystemTimePoint system_now() const = 0;

  // Blocks until now() reaches `deadline` or `stop` is requested, whichever comes first.
  // True when the deadline was reached, false when the stop came first.
  virtual bool sleep_until(TimePoint deadline, std::stop_token stop) = 0;
  bool sleep_for(Duration duration, std::stop_token stop);

  // True for a clock whose time moves only when someone moves it (FakeClock).
  [[nodiscard]] virtual bool is_manual() const noexcept { return false; }

  // Manual clocks only: calls `fn` (on the thread that moves the time, outside any lock of the
  // clock) once now() reaches `deadline`; at once, from this call, when it already has. The id
  // is never 0. On a clock that is not manual nothing is registered and 0 is returned.
  virtual AlarmId add_alarm(TimePoint deadline, AlarmFn fn);
  // Forgets an alarm that has not fired yet; unknown ids (0, fired, removed) are ignored. After
  // the call returns `fn` is not called any more, unless it is running already.
  virtual void remove_alarm(AlarmId id);
};

// The machine's clocks: std::chrono::steady_clock and std::chrono::system_clock.
class RealClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] SystemTimePoint system_now() const override;
  bool sleep_until(TimePoint deadline, std::stop_token stop) override;
};

// One stateless RealClock for the whole process, for components whose owner has no clock to
// give them (production code); tests hand in their own FakeClock instead.
[[nodiscard]] Clock& real_clock();

// A clock for tests. Its time stands still until advance() moves it; both now() and
// system_now() move by the same amount. Sleepers and alarms wake when their deadline passes.
class FakeClock final : public Clock {
 public:
  // 2025-01-01T00:00:00Z, a fixed, unremarkable wall-clock start.
  static constexpr std::chrono::seconds kDefaultSystemStart{1'735'689'600};

  explicit FakeClock(SystemTimePoint system_start = SystemTimePoint(kDefaultSystemStart));
  ~FakeClock() override;
  FakeClock(FakeClock const&) = delete;
  FakeClock& operator=(FakeClock const&) = delete;

  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] SystemTimePoint system_now() const override;
  bool sleep_until(TimePoint deadline, std::stop_token stop) override;
  [[nodiscard]] bool is_manual() const noexcept override { return true; }
  AlarmId add_alarm(TimePoint deadline, AlarmFn fn) override;
  void remove_alarm(AlarmId id) override;

  // Moves the time forward by `by`, one deadline at a time: the time is set to the earliest
  // pending deadline, the sleepers and alarms due then are woken, and advance() waits until
  // those sleepers have returned and every step hold handed to those alarms is released
  // before it goes on to the next deadline; at the end the time is now() + by. Waits that
  // start while it runs are honoured when their deadline lies within the move. Must not be
  // called from a thread whose work a woken alarm waits for (it would wait for itself).
  void advance(Duration by);

  // Pending sleepers plus pending alarms.
  [[nodiscard]] std::size_t waiter_count() const;
  // Blocks (in real time, at most `real_limit`) until at least `count` waits are pending, so a
  // test moves the time only once the code under test is waiting. False on the real limit.
  [[nodiscard]] bool wait_for_waiters(std::size_t count,
                                      std::chrono::milliseconds real_limit = std::chrono::seconds(60)) const;
  // The same for sleepers alone: alarms (such as a read deadline) come and go on other threads,
  // so a test that waits for a sleep to begin counts only sleepers.
  [[nodiscard]] std::size_t sleeper_count() const;
  [[nodiscard]] bool wait_for_sleepers(std::size_t count,
                                       std::chrono::milliseconds real_limit = std::chrono::seconds(60)) const;

 private:
  struct Sleeper {
    TimePoint deadline;
    bool woken_by_step = false;
  };
  struct Alarm {
    TimePoint deadline;
    AlarmFn fn;
  };

  void release_hold();
  [[nodiscard]] std::size_t pending_sleepers_locked() const;  // m_mutex held

  mutable std::mutex m_mutex;
  mutable std::condition_variable_any m_changed;  // time moved, a wait began or ended, a hold went
  std::mutex m_advance_mutex;                     // one advance() at a time
  TimePoint m_now;                                // guarded by m_mutex
  TimePoint const m_steady_start;
  SystemTimePoint const m_system_start;
  std::map<std::uint64_t, Sleeper*> m_sleepers;  // guarded by m_mutex
  std::map<AlarmId, Alarm> m_alarms;             // guarded by m_mutex
  std::uint64_t m_next_id = 1;                   // guarded by m_mutex
  std::size_t m_open_holds = 0;                  // woken sleepers and holds not yet back
};

}  // namespace qc::utils
