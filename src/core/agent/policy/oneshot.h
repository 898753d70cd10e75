#pragma once

// A one-shot channel: one value, sent at most once, received by one waiter. Sending consumes the
// sender; a sender dropped unsent closes the channel. A send to a receiver that has gone away is
// ignored, so the sending side never fails because of it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qc::agent::policy {

namespace oneshot_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<T> value;  // guarded by mutex
  bool closed = false;     // guarded by mutex: the sender has gone (sent or dropped)
};

}  // namespace oneshot_detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<oneshot_detail::State<T>> state) : m_state(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    close();
    m_state = std::move(other.m_state);
    return *this;
  }
  OneShotSender(OneShotSender const&) = delete;
  OneShotSender& operator=(OneShotSender const&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value and consumes the sender; false when it was already used.
  bool send(T value) {
    if (!m_state) return false;
    {
      std::lock_guard const lock(m_state->mutex);
      m_state->value = std::move(value);
      m_state->closed = true;
    }
    m_state->ready.notify_all();
    m_state.reset();
    return true;
  }

 private:
  void close() {
    if (!m_state) return;
    {
      std::lock_guard const lock(m_state->mutex);
      m_state->closed = true;
    }
    m_state->ready.notify_all();
    m_state.reset();
  }
  std::shared_ptr<oneshot_detail::State<T>> m_state;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : m_state(std::move(state)) {}

  // Waits for the value; nothing when the sender was dropped unsent or `stop` was requested.
  [[nodiscard]] std::optional<T> wait(std::stop_token stop) {
    if (!m_state) return std::nullopt;
    std::unique_lock lock(m_state->mutex);
    m_state->ready.wait(lock, stop, [this] { return m_state->closed; });
    return std::exchange(m_state->value, std::nullopt);
  }

 private:
  std::shared_ptr<oneshot_detail::State<T>> m_state;
};

template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace qc::agent::policy
