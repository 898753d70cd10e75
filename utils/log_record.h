#pragma once

// The building blocks of the logger: a record, the three operations of a process-wide
// logger, and a slot that hands a callback object to the logging threads.

#include "utils/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

namespace qc::log {

struct Record {
  std::string_view target;
  Level level;
  std::string_view message;  // as the caller formatted it, line breaks included
};

class Logger {
 public:
  virtual ~Logger() = default;
  [[nodiscard]] virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void log(Record const& record) = 0;
  virtual void flush() = 0;
};

// Holds an object that another module installs later (the event sink, the report hooks).
// Readers take a reference-counted copy, so a replacement never frees an object in use.
template <class T>
class SharedSlot {
 public:
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(m_mutex);
    m_value = std::move(value);
    m_present.store(m_value != nullptr, std::memory_order_release);
  }

  [[nodiscard]] std::shared_ptr<T> get() const {
    if (!m_present.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(m_mutex);
    return m_value;
  }

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<T> m_value;  // guarded by m_mutex
  std::atomic<bool> m_present{false};
};

}  // namespace qc::log
