#pragma once

// A one-shot channel: one value, sent at most once, received by one waiter. Sending consumes the
// sender; a sender dropped unsent closes the channel. A send to a receiver that has gone away is
// ignored, so the sending side never fails because of it; deliver() tells the sender whether the
// receiver still took the value.
//
// A receiver that waits for several things at once (an answer, a cancellation, a deadline on an
// injected clock) registers a wake-up with on_closed() and then sleeps on whatever it likes.

#include <condition_variable>
#include <functional>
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
  std::optional<T> value;           // guarded by mutex
  bool closed = false;              // guarded by mutex: the sender has gone (sent or dropped)
  bool receiver_gone = false;       // guarded by mutex: the receiver closed its end
  std::function<void()> on_closed;  // guarded by mutex: called once when `closed` turns true

  // Marks the sender's end closed, storing `v` unless the receiver has gone; answers whether the
  // receiver took it. The wake-up runs after the lock is released.
  bool close_with(std::optional<T> v) {
    std::function<void()> wake;
    bool taken = false;
    {
      std::lock_guard const lock(mutex);
      if (!receiver_gone && v) {
        value = std::move(v);
        taken = true;
      }
      closed = true;
      wake = std::move(on_closed);
    }
    ready.notify_all();
    if (wake) wake();
    return taken;
  }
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
    (void)std::exchange(m_state, nullptr)->close_with(std::move(value));
    return true;
  }

  // As send, but false also when the receiver has closed its end: the value reached nobody.
  [[nodiscard]] bool deliver(T value) {
    if (!m_state) return false;
    return std::exchange(m_state, nullptr)->close_with(std::move(value));
  }

 private:
  void close() {
    if (!m_state) return;
    (void)std::exchange(m_state, nullptr)->close_with(std::nullopt);
  }
  std::shared_ptr<oneshot_detail::State<T>> m_state;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : m_state(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    (void)close();
    m_state = std::move(other.m_state);
    return *this;
  }
  OneShotReceiver(OneShotReceiver const&) = delete;
  OneShotReceiver& operator=(OneShotReceiver const&) = delete;
  ~OneShotReceiver() { (void)close(); }

  // Calls `wake` once the sender's end closes (a value sent, or the sender dropped): at once,
  // from this call, when it has already. It runs on the closing thread, outside the channel's
  // lock. A second registration replaces the first.
  void on_closed(std::function<void()> wake) {
    if (!m_state) return;
    {
      std::unique_lock lock(m_state->mutex);
      if (!m_state->closed) {
        m_state->on_closed = std::move(wake);
        return;
      }
    }
    wake();
  }

  // Closes the receiver's end: a later send reaches nobody (deliver answers false). Answers the
  // value that arrived before, if any.
  std::optional<T> close() {
    if (!m_state) return std::nullopt;
    auto state = std::exchange(m_state, nullptr);
    std::lock_guard const lock(state->mutex);
    state->receiver_gone = true;
    state->on_closed = nullptr;
    return std::exchange(state->value, std::nullopt);
  }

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
