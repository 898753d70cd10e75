#pragma once

// A queue between two workers of a session with sending and receiving ends. The queue closes for
// the receiver when the last Sender is gone (it still drains what is queued), and for senders when
// the Receiver is gone. Bounded queues refuse (try_send) or wait (send) when full.
//
//   auto [tx, rx] = make_channel<CaptureChunk>(256);
//   tx.try_send(chunk);          // never waits: Full or Closed when it cannot queue
//   while (auto chunk = rx.recv()) ...
//
// The receiving end may also be asynchronous (receive_async): its handler runs once an item is
// queued or the queue has closed, on the thread that made that happen, so a handler should only
// hand the work on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qc::audio {

enum class SendResult { Sent, Full, Closed, Stopped };

template <class T>
struct ChannelState {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<T> items;  // guarded by lock
  std::size_t capacity = 0;
  std::size_t senders = 0;                       // guarded by lock
  bool receiver_alive = true;                    // guarded by lock
  std::function<void(std::optional<T>)> waiter;  // guarded by lock
};

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : m_state(std::move(s)) {
    if (m_state) {
      std::lock_guard lock(m_state->lock);
      ++m_state->senders;
    }
  }
  Sender(Sender const& o) : Sender(o.m_state) {}
  Sender(Sender&& o) noexcept : m_state(std::move(o.m_state)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(m_state, o.m_state);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this end; the last one closes the queue.
  void reset() {
    if (!m_state) return;
    std::function<void(std::optional<T>)> waiter;
    {
      std::lock_guard lock(m_state->lock);
      if (--m_state->senders == 0 && m_state->waiter) {
        waiter = std::move(m_state->waiter);
        m_state->waiter = nullptr;
      }
    }
    m_state->changed.notify_all();
    m_state.reset();
    if (waiter) waiter(std::nullopt);
  }

  [[nodiscard]] explicit operator bool() const { return m_state != nullptr; }

  // Queues without waiting.
  SendResult try_send(T item) const {
    std::function<void(std::optional<T>)> waiter;
    {
      std::lock_guard lock(m_state->lock);
      if (!m_state->receiver_alive) return SendResult::Closed;
      if (m_state->items.size() >= m_state->capacity) return SendResult::Full;
      if (m_state->waiter) {
        waiter = std::move(m_state->waiter);
        m_state->waiter = nullptr;
      } else {
        m_state->items.push_back(std::move(item));
      }
    }
    m_state->changed.notify_all();
    if (waiter) waiter(std::move(item));
    return SendResult::Sent;
  }

  // Queues, waiting while the queue is full; gives up when `stop` is requested.
  SendResult send(T item, std::stop_token stop = {}) const {
    std::function<void(std::optional<T>)> waiter;
    {
      // Registered before the lock is taken: a stop already requested runs it at once.
      std::stop_callback wake(stop, [s = m_state.get()] {
        std::lock_guard l(s->lock);
        s->changed.notify_all();
      });
      std::unique_lock lock(m_state->lock);
      m_state->changed.wait(lock, [&] {
        return !m_state->receiver_alive || m_state->items.size() < m_state->capacity || stop.stop_requested();
      });
      if (!m_state->receiver_alive) return SendResult::Closed;
      if (m_state->items.size() >= m_state->capacity) return SendResult::Stopped;
      if (m_state->waiter) {
        waiter = std::move(m_state->waiter);
        m_state->waiter = nullptr;
      } else {
        m_state->items.push_back(std::move(item));
      }
    }
    m_state->changed.notify_all();
    if (waiter) waiter(std::move(item));
    return SendResult::Sent;
  }

 private:
  std::shared_ptr<ChannelState<T>> m_state;
};

enum class RecvStatus { Item, Timeout, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : m_state(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    m_state = std::move(o.m_state);
    return *this;
  }
  Receiver(Receiver const&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (!m_state) return;
    {
      std::lock_guard lock(m_state->lock);
      m_state->receiver_alive = false;
      m_state->items.clear();
      m_state->waiter = nullptr;
    }
    m_state->changed.notify_all();
    m_state.reset();
  }

  // The next item; none once the queue is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(m_state->lock);
    m_state->changed.wait(lock, [&] { return !m_state->items.empty() || m_state->senders == 0; });
    return pop(lock);
  }

  // Waits at most `limit` for an item.
  RecvStatus recv_for(std::chrono::milliseconds limit, std::optional<T>* out = nullptr) {
    std::unique_lock lock(m_state->lock);
    bool ready =
        m_state->changed.wait_for(lock, limit, [&] { return !m_state->items.empty() || m_state->senders == 0; });
    if (!ready) return RecvStatus::Timeout;
    auto item = pop(lock);
    if (!item) return RecvStatus::Closed;
    if (out) *out = std::move(item);
    return RecvStatus::Item;
  }

  // Calls `handler` with the next item, or with none once the queue is closed and empty: at once
  // when that is known now, else from the sender that delivers it.
  void receive_async(std::function<void(std::optional<T>)> handler) {
    std::unique_lock lock(m_state->lock);
    if (!m_state->items.empty() || m_state->senders == 0) {
      auto item = pop(lock);
      handler(std::move(item));
      return;
    }
    m_state->waiter = std::move(handler);
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (m_state->items.empty()) {
      lock.unlock();
      return std::nullopt;
    }
    T item = std::move(m_state->items.front());
    m_state->items.pop_front();
    lock.unlock();
    m_state->changed.notify_all();
    return item;
  }

  std::shared_ptr<ChannelState<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = std::numeric_limits<std::size_t>::max()) {
  auto state = std::make_shared<ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qc::audio
