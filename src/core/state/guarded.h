#pragma once

// Small building blocks for shared state: a value behind its own plain lock, and a cell
// that is written at most once and then read without a lock.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace qc::state {

// A value behind one plain lock. Hold the lock only for short work that never waits.
template <class T>
class Guarded {
 public:
  // Exclusive access for as long as the object lives.
  class Access {
   public:
    T& operator*() const { return *m_value; }
    T* operator->() const { return m_value; }

   private:
    friend class Guarded;
    Access(std::mutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
    std::unique_lock<std::mutex> m_lock;
    T* m_value;  // owned by the Guarded that made this Access
  };

  Guarded() = default;
  explicit Guarded(T initial) : m_value(std::move(initial)) {}
  Guarded(Guarded const&) = delete;
  Guarded& operator=(Guarded const&) = delete;

  [[nodiscard]] Access lock() { return Access(m_mutex, m_value); }

  // Runs f with the value under the lock and answers what f answers.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard const lock(m_mutex);
    return std::forward<F>(f)(m_value);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard const lock(m_mutex);
    return std::forward<F>(f)(static_cast<T const&>(m_value));
  }

  // A copy of the value, taken under the lock.
  [[nodiscard]] T get() const {
    std::lock_guard const lock(m_mutex);
    return m_value;
  }

  void set(T value) {
    std::lock_guard const lock(m_mutex);
    m_value = std::move(value);
  }

  // Puts value in and answers what was there before.
  T exchange(T value) {
    std::lock_guard const lock(m_mutex);
    return std::exchange(m_value, std::move(value));
  }

 private:
  mutable std::mutex m_mutex;
  T m_value{};  // guarded by m_mutex
};

// A cell written at most once. Readers never lock: once get() answers a value, that value
// stays the same for the cell's life.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(SetOnce const&) = delete;
  SetOnce& operator=(SetOnce const&) = delete;

  // Stores value when the cell is still empty. Answers false, dropping value, when it was
  // already set.
  bool set(T value) {
    std::lock_guard const lock(m_write_mutex);
    if (m_ready.load(std::memory_order_relaxed)) return false;
    m_value.emplace(std::move(value));
    m_ready.store(true, std::memory_order_release);
    return true;
  }

  // The stored value, or nullptr while the cell is empty.
  [[nodiscard]] T const* get() const {
    if (!m_ready.load(std::memory_order_acquire)) return nullptr;
    return &*m_value;
  }

  [[nodiscard]] bool is_set() const { return m_ready.load(std::memory_order_acquire); }

 private:
  std::mutex m_write_mutex;  // orders writers only
  std::atomic<bool> m_ready{false};
  std::optional<T> m_value;  // written once before m_ready turns true
};

}  // namespace qc::state
