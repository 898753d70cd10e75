/*
 * Tracks active agent runs by id so that they can be cancelled, and lets one holder at a time work
 * on a session. A run registers, keeps its ticket and gives it back on release; cancelling removes
 * the entry earlier. Both paths then answer the requests the run still has pending, after leaving
 * the registry lock. SessionLock hands ownership directly from one holder to the next in arrival
 * order, with a callback form that the blocking form is built on.
 */
#include "core/agent/runtime/active_runs.h"

#include "core/agent/policy/pending.h"

#include <fmt/format.h>

#include <future>
#include <vector>

namespace qc::agent::runtime {

tl::expected<ActiveRunTicket, std::string> register_active_run(state::AppState& app, std::string run_id,
                                                               std::stop_source token) {
  auto runs = app.member<ActiveRuns>();
  std::uint64_t const registration = runs->next_registration();
  bool const inserted = runs->with([&](auto& map) {
    // try_emplace leaves an existing entry alone, so a duplicate id cannot replace the cancel
    // sender of the run that holds it. The id is copied here because the message and the ticket
    // below still need it.
    return map.try_emplace(run_id, ActiveRunEntry{registration, CancelSender(std::move(token))}).second;
  });
  if (!inserted) return tl::make_unexpected(fmt::format("Agent run '{}' is already active", run_id));
  return ActiveRunTicket{std::move(run_id), registration};
}

void release_active_run(state::AppState& app, ActiveRunTicket const& ticket) {
  auto runs = app.member<ActiveRuns>();
  bool const newer_holds_id = runs->with([&](auto& map) {
    auto it = map.find(ticket.run_id);
    if (it == map.end()) return false;
    // An id can be reused after a cancel. If run 1 was cancelled and run 2 took the same id, the
    // late release of ticket 1 must neither erase the new entry nor answer the new run's requests.
    if (it->second.registration != ticket.registration) return true;
    map.erase(it);  // the sender goes unsent: the token stays as it is
    return false;
  });
  if (newer_holds_id) return;
  cancel_run_waiters_a(app, ticket.run_id);
  cancel_run_waiters_b(app, ticket.run_id);
}

tl::expected<void, std::string> agent_cancel_turn(state::AppState& app, std::string_view run_id) {
  // 1. Take the entry out under the registry lock.
  auto runs = app.member<ActiveRuns>();
  std::optional<ActiveRunEntry> entry = runs->with([&](auto& map) -> std::optional<ActiveRunEntry> {
    auto it = map.find(run_id);
    if (it == map.end()) return std::nullopt;
    ActiveRunEntry taken = std::move(it->second);
    map.erase(it);
    return taken;
  });
  // 2. Unknown run: nothing else is touched.
  if (!entry) return tl::make_unexpected(fmt::format("Agent run '{}' is not active", run_id));
  // 3. Cancel the run's token, after the registry lock is released.
  entry->sender.send();
  // 4, 5. Answer what the run still waits for.
  cancel_run_waiters_a(app, run_id);
  cancel_run_waiters_b(app, run_id);
  return {};
}

namespace {

template <class Table, class Value>
void answer_pending_of_run(Table& table, std::string_view run_id, Value answer) {
  table.entries.with([&](auto& map) {
    // Ids are collected first, because taking entries out while looping over the map would
    // invalidate the iterator in use.
    std::vector<std::string> ids;
    for (auto const& [id, pending] : map)
      if (pending.run_id == run_id) ids.push_back(id);
    for (std::string const& id : ids) {
      // The entry leaves the table before its answer is sent, so it cannot be answered a second
      // time through the table.
      auto node = map.extract(map.find(id));
      (void)node.mapped().answer.send(answer);  // a waiter that has gone is ignored
    }
  });
}

}  // namespace

void cancel_run_waiters_a(state::AppState& app, std::string_view run_id) {
  answer_pending_of_run(*app.member<policy::PendingApprovals>(), run_id, policy::AgentApprovalDecision::Deny);
}

void cancel_run_waiters_b(state::AppState& app, std::string_view run_id) {
  answer_pending_of_run(*app.member<policy::PendingFolderAccesses>(), run_id, false);
}

void SessionLock::lock_async(std::function<void(Guard)> then) {
  {
    std::lock_guard const lock(m_mutex);
    if (m_held) {
      m_waiters.push_back(std::move(then));
      return;
    }
    m_held = true;
  }
  // Called outside the mutex, because the callback may drop its guard at once, and unlock takes
  // the same mutex. The callback runs on this thread if the lock is free, otherwise on the thread
  // that unlocks.
  then(Guard(shared_from_this()));
}

SessionLock::Guard SessionLock::lock(std::stop_token stop) {
  struct Handoff {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<Guard> guard;  // guarded by mutex
    bool abandoned = false;      // guarded by mutex
  };
  // Shared ownership, since after a stop the queued callback can still run when this call has long
  // returned.
  auto handoff = std::make_shared<Handoff>();
  // This comes before the handoff mutex is taken below: with a free lock the callback runs right
  // here and locks that mutex itself.
  lock_async([handoff](Guard g) {
    std::lock_guard const lock(handoff->mutex);
    if (handoff->abandoned) return;  // the waiter gave up: the guard is released here
    handoff->guard = std::move(g);
    handoff->ready.notify_all();
  });
  std::unique_lock lock(handoff->mutex);
  handoff->ready.wait(lock, stop, [&] { return handoff->guard.has_value(); });
  // Checked before giving up, so a guard that arrived together with the stop request is still
  // returned. Otherwise the caller gets an empty guard and does not hold the lock.
  if (handoff->guard) return std::move(*handoff->guard);
  handoff->abandoned = true;
  return Guard();
}

SessionLock::Guard SessionLock::try_lock() {
  std::lock_guard const lock(m_mutex);
  if (m_held) return Guard();
  m_held = true;
  return Guard(shared_from_this());
}

void SessionLock::unlock() {
  std::function<void(Guard)> next;
  {
    std::lock_guard const lock(m_mutex);
    if (m_waiters.empty()) {
      m_held = false;
      return;
    }
    // Moved out so that it can be called once the mutex is released. m_held is not cleared, so
    // try_lock cannot slip in between two holders.
    next = std::move(m_waiters.front());
    m_waiters.pop_front();
  }
  // The lock passes straight to the next waiter; it stays held.
  next(Guard(shared_from_this()));
}

std::shared_ptr<SessionLock> session_lock_for(state::AppState& app, std::string_view session_id) {
  // Lookup and creation happen under one lock, so two threads asking for a new session get the
  // same SessionLock. make_shared matters too, as the lock calls shared_from_this.
  return app.member<SessionLocks>()->with([&](auto& map) {
    auto it = map.find(session_id);
    if (it == map.end()) it = map.emplace(std::string(session_id), std::make_shared<SessionLock>()).first;
    return it->second;
  });
}

}  // namespace qc::agent::runtime
