/*
 * Gives code one interface for time, with a real clock and a fake one that moves only when
 * advance() is called. In FakeClock, sleepers and alarms register under m_mutex, and advance()
 * steps from deadline to deadline, waking what is due. Each step ends only when m_open_holds is
 * back at zero, so woken sleepers and alarm work finish with the clock standing at their deadline.
 * m_changed announces the changes that waiting threads look for.
 */
#include "utils/clock.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace qc::utils {

bool Clock::sleep_for(Duration duration, std::stop_token stop) {
  return sleep_until(now() + duration, std::move(stop));
}

// The default drops the function uncalled; a clock that runs alarms must override this and
// remove_alarm.
Clock::AlarmId Clock::add_alarm(TimePoint, AlarmFn) { return 0; }

void Clock::remove_alarm(AlarmId) {}

Clock::TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

Clock::SystemTimePoint RealClock::system_now() const { return std::chrono::system_clock::now(); }

bool RealClock::sleep_until(TimePoint deadline, std::stop_token stop) {
  // A private condition variable: nothing notifies it but the stop request, so the wait ends
  // at the deadline or at the stop.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up does not end the sleep early.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  // Time decides the result: a stop that comes after the deadline still counts as a full sleep.
  return now() >= deadline;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(SystemTimePoint system_start)
    // An arbitrary start well away from zero, so that "now - 60 s" stays after the epoch of
    // steady_clock and code that treats a zero time as "never" is not fooled.
    : m_now(TimePoint(std::chrono::hours(1'000'000))), m_steady_start(m_now), m_system_start(system_start) {}

FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lock(m_mutex);
  return m_now;
}

// Moves in step with the fake steady time: after advancing 60 s it reads the start plus 60 s.
Clock::SystemTimePoint FakeClock::system_now() const {
  std::lock_guard lock(m_mutex);
  return m_system_start + std::chrono::duration_cast<SystemTimePoint::duration>(m_now - m_steady_start);
}

bool FakeClock::sleep_until(TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  // Tested before the stop, so a deadline already reached gives true even when a stop was
  // requested.
  if (m_now >= deadline) return true;
  if (stop.stop_requested()) return false;
  Sleeper me{deadline};
  std::uint64_t const id = m_next_id++;
  // The map points at a local variable, so the entry must be erased, under the lock, before this
  // function returns.
  m_sleepers.emplace(id, &me);
  m_changed.notify_all();
  bool const reached = m_changed.wait(lock, stop, [&] { return m_now >= deadline; });
  m_sleepers.erase(id);
  // Gives back the hold advance() took when it marked this sleeper, also if a stop ended the wait;
  // otherwise advance() would wait forever.
  if (me.woken_by_step) --m_open_holds;
  m_changed.notify_all();
  return reached;
}

Clock::AlarmId FakeClock::add_alarm(TimePoint deadline, AlarmFn fn) {
  std::unique_lock lock(m_mutex);
  AlarmId const id = m_next_id++;
  if (m_now >= deadline) {
    // Unlocked first so that the function can use the clock. It runs on the caller's thread
    // without a hold, and the id returned is not registered.
    lock.unlock();
    fn(nullptr);
    return id;
  }
  m_alarms.emplace(id, Alarm{deadline, std::move(fn)});
  m_changed.notify_all();
  return id;
}

// An alarm that advance() has already taken out is not found here, and its function still runs.
void FakeClock::remove_alarm(AlarmId id) {
  std::lock_guard lock(m_mutex);
  if (m_alarms.erase(id) > 0) m_changed.notify_all();
}

void FakeClock::release_hold() {
  std::lock_guard lock(m_mutex);
  --m_open_holds;
  m_changed.notify_all();
}

void FakeClock::advance(Duration by) {
  std::lock_guard serial(m_advance_mutex);
  std::unique_lock lock(m_mutex);
  // A negative step counts as zero; fake time never goes back.
  TimePoint const target = m_now + std::max(by, Duration::zero());
  // Deadlines are searched afresh each round. With alarms at 5 and 10, advancing from 0 by 12
  // stops at 5, 10 and 12; if the first adds one for 7, that runs before 10.
  for (;;) {
    std::optional<TimePoint> next;
    for (auto const& [id, sleeper] : m_sleepers) {
      if (!sleeper->woken_by_step && sleeper->deadline <= target && (!next || sleeper->deadline < *next))
        next = sleeper->deadline;
    }
    for (auto const& [id, alarm] : m_alarms) {
      if (alarm.deadline <= target && (!next || alarm.deadline < *next)) next = alarm.deadline;
    }
    if (!next) break;
    m_now = std::max(m_now, *next);

    for (auto& [id, sleeper] : m_sleepers) {
      if (!sleeper->woken_by_step && sleeper->deadline <= m_now) {
        sleeper->woken_by_step = true;
        ++m_open_holds;
      }
    }
    // Due functions are moved out first, because they run unlocked and may add or remove alarms.
    std::vector<AlarmFn> due;
    for (auto it = m_alarms.begin(); it != m_alarms.end();) {
      if (it->second.deadline <= m_now) {
        due.push_back(std::move(it->second.fn));
        it = m_alarms.erase(it);
      } else {
        ++it;
      }
    }
    std::shared_ptr<void> hold;
    if (!due.empty()) {
      ++m_open_holds;
      // A shared_ptr runs its deleter even for a null pointer, once the last copy is gone. An
      // alarm function can keep a copy to make advance() wait for work it started elsewhere.
      hold = std::shared_ptr<void>(nullptr, [this](void*) { release_hold(); });
    }
    m_changed.notify_all();

    lock.unlock();
    for (auto& fn : due) fn(hold);
    due.clear();
    // Must come before relocking, since dropping the last copy calls release_hold(), which takes
    // m_mutex itself.
    hold.reset();
    lock.lock();
    m_changed.wait(lock, [&] { return m_open_holds == 0; });
  }
  m_now = std::max(m_now, target);
  m_changed.notify_all();
}

// The caller must hold m_mutex. Sleepers already woken but not yet gone are left out.
std::size_t FakeClock::pending_sleepers_locked() const {
  return static_cast<std::size_t>(std::count_if(m_sleepers.begin(), m_sleepers.end(),
                                                [](auto const& entry) { return !entry.second->woken_by_step; }));
}

std::size_t FakeClock::waiter_count() const {
  std::lock_guard lock(m_mutex);
  return pending_sleepers_locked() + m_alarms.size();
}

std::size_t FakeClock::sleeper_count() const {
  std::lock_guard lock(m_mutex);
  return pending_sleepers_locked();
}

// Lets a test make sure that other threads are waiting before it advances. The limit is real time,
// and false means it ran out.
bool FakeClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, real_limit, [&] { return pending_sleepers_locked() + m_alarms.size() >= count; });
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, real_limit, [&] { return pending_sleepers_locked() >= count; });
}

}  // namespace qc::utils
