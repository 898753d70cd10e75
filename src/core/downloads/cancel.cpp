/*
 * Implements the cancel token on std::stop_source, and the registry that maps a task id to its
 * running task. A task registers, works under its entry's token and unregisters with that same
 * entry. Replacing or cancelling takes the old entry out under the lock and fires its token after
 * the lock is released, because firing runs the registered stop callbacks on the calling thread.
 */
#include "core/downloads/cancel.h"

#include "core/downloads/log_targets.h"
#include "utils/log.h"

#include <functional>

namespace qc::downloads {

struct CancelToken::State {
  std::stop_source source;
  // Fires this token when the parent's fires; kept for the life of the child.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
};

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto state = std::make_shared<State>();
  // The callback holds a copy of the stop source, which shares its stop state, and not the State
  // itself: State owns the callback, so that would be a cycle that never frees. If the parent has
  // already fired, the callback runs during construction and the child starts cancelled.
  std::stop_source child_source = state->source;
  state->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      m_state->source.get_token(), std::function<void()>([child_source]() mutable { child_source.request_stop(); }));
  return CancelToken(std::move(state));
}

void CancelToken::cancel() const { m_state->source.request_stop(); }

bool CancelToken::cancelled() const { return m_state->source.stop_requested(); }

std::stop_token CancelToken::stop_token() const { return m_state->source.get_token(); }

tl::expected<void, std::string> sleep_or_cancel(utils::Clock& clock, std::chrono::nanoseconds duration,
                                                CancelToken const& token) {
  if (token.cancelled()) return tl::make_unexpected(std::string(kDownloadCancelled));
  if (!clock.sleep_for(std::chrono::duration_cast<utils::Clock::Duration>(duration), token.stop_token()))
    return tl::make_unexpected(std::string(kDownloadCancelled));
  return {};
}

DeadlineWait::~DeadlineWait() { release_hold(); }

void supersede_entry(DownloadTaskEntry const& entry) {
  // The flag is set first, so a task that sees its token fired because of a replacement also sees
  // that it was superseded.
  entry.superseded->store(true);
  entry.token.cancel();
}

DownloadTaskEntry DownloadTaskRegistry::register_entry(std::string const& task_id, bool log_replacement) {
  DownloadTaskEntry fresh;
  std::optional<DownloadTaskEntry> old;
  {
    std::lock_guard const lock(m_mutex);
    auto it = m_tasks.find(task_id);
    if (it != m_tasks.end()) {
      old = std::move(it->second);
      // The stored copy and the returned one share token and flag, which is how same_entry()
      // recognises it later.
      it->second = fresh;
    } else {
      m_tasks.emplace(task_id, fresh);
    }
  }
  if (old) {
    if (log_replacement) QC_LOG_INFO(kCommandsTarget, "Cancelling existing download task: {}", task_id);
    supersede_entry(*old);
  }
  return fresh;
}

DownloadTaskEntry DownloadTaskRegistry::register_download_task(std::string const& task_id) {
  return register_entry(task_id, true);
}

DownloadTaskEntry DownloadTaskRegistry::register_quietly(std::string const& task_id) {
  return register_entry(task_id, false);
}

void DownloadTaskRegistry::unregister_download_task(std::string const& task_id, DownloadTaskEntry const& entry) {
  std::lock_guard const lock(m_mutex);
  auto it = m_tasks.find(task_id);
  // When task B has replaced A under the same id, A's late unregister finds B's flag object and
  // leaves B registered.
  if (it != m_tasks.end() && it->second.same_entry(entry)) m_tasks.erase(it);
}

tl::expected<void, std::string> DownloadTaskRegistry::cancel_download_task(std::string const& task_id) {
  std::optional<DownloadTaskEntry> taken;
  {
    std::lock_guard const lock(m_mutex);
    auto it = m_tasks.find(task_id);
    if (it != m_tasks.end()) {
      taken = std::move(it->second);
      m_tasks.erase(it);
    }
  }
  if (!taken) return tl::make_unexpected("No download task: " + task_id);
  taken->token.cancel();
  QC_LOG_INFO(kCommandsTarget, "Cancelled download task: {}", task_id);
  return {};
}

std::optional<std::size_t> DownloadTaskRegistry::try_count() const {
  std::unique_lock lock(m_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return m_tasks.size();
}

std::size_t DownloadTaskRegistry::count() const {
  std::lock_guard const lock(m_mutex);
  return m_tasks.size();
}

}  // namespace qc::downloads
