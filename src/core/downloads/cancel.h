#pragma once

// Cancellation of download tasks: the shared cancel token (with child tokens), the cancellable
// back-off wait, a wait that wakes on a notification, a stop request or a deadline of the
// injectable clock, and the registry of running download and extraction tasks.

#include "utils/clock.h"

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::downloads {

inline constexpr std::string_view kDownloadCancelled = "Download cancelled";

// A cancellation token shared by a task and everything it starts. Copies share one state;
// cancelling is permanent. A child is cancelled with its parent, and can be cancelled alone.
class CancelToken {
 public:
  CancelToken();

  [[nodiscard]] CancelToken child() const;
  void cancel() const;
  [[nodiscard]] bool cancelled() const;
  [[nodiscard]] std::stop_token stop_token() const;

  // Same token (not merely the same state of being cancelled).
  [[nodiscard]] bool same_as(CancelToken const& other) const { return m_state == other.m_state; }

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

// Waits `duration` on the clock unless the token fires first; "Download cancelled" then. A token
// that has already fired answers at once.
[[nodiscard]] tl::expected<void, std::string> sleep_or_cancel(utils::Clock& clock, std::chrono::nanoseconds duration,
                                                              CancelToken const& token);

// One thread waits here for a condition that other threads signal under `mutex()`, for a stop
// request, or for a deadline of the clock, whichever comes first. With a manual clock the
// deadline is an alarm; the clock's step is held until the waiter has made its next wait (or
// ends), so that a reaction to one deadline is ordered before anything due later.
class DeadlineWait {
 public:
  enum class Woke { Ready, Stopped, Deadline };

  explicit DeadlineWait(utils::Clock& clock) : m_clock(clock) {}
  ~DeadlineWait();
  DeadlineWait(DeadlineWait const&) = delete;
  DeadlineWait& operator=(DeadlineWait const&) = delete;

  // Waits with `lock` (of the mutex the signalling side uses, see cv()) held as a condition
  // variable does. `ready` is checked first, then the stop, then the deadline.
  template <class Pred>
  Woke wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token const& stop,
            std::optional<utils::Clock::TimePoint> deadline, Pred ready) {
    if (ready()) return finish(Woke::Ready);
    if (stop.stop_requested()) return finish(Woke::Stopped);
    if (!deadline) {
      release_hold();
      cv.wait(lock, stop, ready);
      if (ready()) return finish(Woke::Ready);
      return finish(Woke::Stopped);
    }
    if (!m_clock.is_manual()) {
      release_hold();
      auto const real_deadline = std::chrono::steady_clock::now() + (*deadline - m_clock.now());
      bool const ok = cv.wait_until(lock, stop, real_deadline, ready);
      if (ok) return Woke::Ready;
      if (stop.stop_requested()) return Woke::Stopped;
      return Woke::Deadline;
    }
    auto alarm = std::make_shared<AlarmState>();
    std::condition_variable_any* cvp = &cv;
    std::mutex* mutex = lock.mutex();
    lock.unlock();
    auto const id = m_clock.add_alarm(*deadline, [alarm, cvp, mutex](std::shared_ptr<void> hold) {
      std::lock_guard const guard(*mutex);
      alarm->fired = true;
      alarm->hold = std::move(hold);
      cvp->notify_all();
    });
    lock.lock();
    // The alarm of the previous wait may hold the clock's step; this wait is registered now.
    release_hold();
    cv.wait(lock, stop, [&] { return ready() || alarm->fired; });
    lock.unlock();
    m_clock.remove_alarm(id);
    lock.lock();
    m_hold = std::move(alarm->hold);
    if (ready()) return Woke::Ready;
    if (stop.stop_requested()) return Woke::Stopped;
    return Woke::Deadline;
  }

  // Lets the clock move on (also done by the next wait and on destruction).
  void release_hold() { m_hold.reset(); }

 private:
  struct AlarmState {
    bool fired = false;
    std::shared_ptr<void> hold;
  };
  Woke finish(Woke woke) {
    release_hold();
    return woke;
  }

  utils::Clock& m_clock;
  std::shared_ptr<void> m_hold;
};

// One running download or extraction task: its token and the flag set when a newer task with
// the same id replaced it. Two entries are the same entry when they share the flag object.
struct DownloadTaskEntry {
  CancelToken token;
  std::shared_ptr<std::atomic<bool>> superseded = std::make_shared<std::atomic<bool>>(false);

  [[nodiscard]] bool same_entry(DownloadTaskEntry const& other) const { return superseded == other.superseded; }
};

// Sets the entry's superseded flag, then fires its token.
void supersede_entry(DownloadTaskEntry const& entry);

// The application state's downloads member: task id -> running task. The lock is held only to
// register, unregister or cancel, never across a download.
class DownloadTaskRegistry {
 public:
  static constexpr std::string_view state_member = "downloads";

  // A fresh entry stored under the id; an entry already stored there is taken out, logged
  // ("Cancelling existing download task: <id>") and superseded.
  DownloadTaskEntry register_download_task(std::string const& task_id);
  // The same without the log line (the extraction command registers this way).
  DownloadTaskEntry register_quietly(std::string const& task_id);
  // Removes the id's entry only when it is `entry`; a newer entry stays.
  void unregister_download_task(std::string const& task_id, DownloadTaskEntry const& entry);
  // Takes the id's entry out and fires its token; "No download task: <id>" when there is none.
  [[nodiscard]] tl::expected<void, std::string> cancel_download_task(std::string const& task_id);

  // Entries right now, read without waiting: nothing when the lock is busy (the window's close
  // handler counts that as one running download).
  [[nodiscard]] std::optional<std::size_t> try_count() const;
  [[nodiscard]] std::size_t count() const;

 private:
  DownloadTaskEntry register_entry(std::string const& task_id, bool log_replacement);

  mutable std::mutex m_mutex;
  std::map<std::string, DownloadTaskEntry> m_tasks;  // guarded by m_mutex
};

}  // namespace qc::downloads
