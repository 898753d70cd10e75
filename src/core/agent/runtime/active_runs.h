#pragma once

// The way into and out of a running agent turn: the active-run registry that `agent_cancel_turn`
// reaches a run through, the answers a cancellation gives to the run's pending approvals and
// folder-access requests, and the per-session lock that keeps two turns (or a turn and a session
// rewrite) of one session from overlapping.
//
// A run's cancellation token is a std::stop_source; the registry holds the run's cancel sender,
// which cancels the token when it is used. A registry entry is removed only by its owner: a
// release names the registration it ends (its ticket), so a newer run registered under the same
// id keeps its entry and its pending requests.

#include "core/state/app_state.h"

#include <tl/expected.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::agent::runtime {

// The cancel sender of one run: used at most once, it cancels the run's token. Dropping it
// unsent leaves the token alone.
class CancelSender {
 public:
  explicit CancelSender(std::stop_source token) : m_token(std::move(token)) {}
  void send() { m_token.request_stop(); }

 private:
  std::stop_source m_token;
};

struct ActiveRunEntry {
  std::uint64_t registration = 0;
  CancelSender sender;
};

// Member of the application state: run id -> cancel sender.
struct ActiveRuns {
  static constexpr std::string_view state_member = "agent active runs";

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard const lock(m_mutex);
    return std::forward<F>(f)(m_runs);
  }
  [[nodiscard]] std::uint64_t next_registration() { return ++m_last_registration; }

 private:
  std::mutex m_mutex;
  std::map<std::string, ActiveRunEntry, std::less<>> m_runs;  // guarded by m_mutex
  std::atomic<std::uint64_t> m_last_registration{0};
};

// What register_active_run hands the run; release_active_run takes it back.
struct ActiveRunTicket {
  std::string run_id;
  std::uint64_t registration = 0;
};

// Registers the run under its id with a cancel sender for `token`; "Agent run '<id>' is already
// active" when the id is taken (the existing entry is left alone).
[[nodiscard]] tl::expected<ActiveRunTicket, std::string> register_active_run(state::AppState& app, std::string run_id,
                                                                             std::stop_source token);

// Ends the registration: removes the entry when it is still this registration's (the token is
// not cancelled), then, unless a newer run now holds the id, denies the run's pending approvals
// and refuses its pending folder-access requests.
void release_active_run(state::AppState& app, ActiveRunTicket const& ticket);

// The command: removes the run's entry, cancels its token, denies its pending approvals and
// refuses its folder-access requests, and answers at once; "Agent run '<id>' is not active" when
// no run of that id is registered (then nothing is touched).
[[nodiscard]] tl::expected<void, std::string> agent_cancel_turn(state::AppState& app, std::string_view run_id);

// Answers every pending approval of the run with a denial (a): and every pending folder-access
// request of the run with a refusal (b). Waiters that have gone are ignored.
void cancel_run_waiters_a(state::AppState& app, std::string_view run_id);
void cancel_run_waiters_b(state::AppState& app, std::string_view run_id);

// A session's turn lock: first come, first served. A holder keeps its Guard from before it reads
// the session file until after it has written it.
class SessionLock : public std::enable_shared_from_this<SessionLock> {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<SessionLock> lock) : m_lock(std::move(lock)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      release();
      m_lock = std::move(other.m_lock);
      return *this;
    }
    ~Guard() { release(); }
    [[nodiscard]] bool owns() const { return m_lock != nullptr; }
    void release() {
      if (auto l = std::move(m_lock)) l->unlock();
    }

   private:
    std::shared_ptr<SessionLock> m_lock;
  };

  // Calls `then` with the guard once the lock is free: at once (from this call) when it is, else
  // from the thread that releases it. No thread waits meanwhile.
  void lock_async(std::function<void(Guard)> then);
  // Blocks the calling thread until the lock is held, or answers an empty guard once `stop` is
  // requested.
  [[nodiscard]] Guard lock(std::stop_token stop);
  [[nodiscard]] Guard try_lock();

 private:
  void unlock();

  std::mutex m_mutex;
  bool m_held = false;                               // guarded by m_mutex
  std::deque<std::function<void(Guard)>> m_waiters;  // guarded by m_mutex
};

// Member of the application state: session id -> its lock, created on first use and kept.
struct SessionLocks {
  static constexpr std::string_view state_member = "agent session locks";

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard const lock(m_mutex);
    return std::forward<F>(f)(m_locks);
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<SessionLock>, std::less<>> m_locks;  // guarded by m_mutex
};

// The session's lock, created (unlocked) when the table has none.
[[nodiscard]] std::shared_ptr<SessionLock> session_lock_for(state::AppState& app, std::string_view session_id);

}  // namespace qc::agent::runtime
