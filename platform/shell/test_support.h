#pragma once

// Doubles of the back-end for tests of code above the shell: a main loop driven by the test, and
// a message sink that keeps what it was given.

#include "platform/shell/app.h"
#include "platform/shell/channel.h"
#include "platform/shell/main_loop.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qc::shell {

// A main loop whose queued work runs when the test calls run_pending() (or run(), until quit()).
// The thread that made it is the main thread.
class ManualLoop final : public MainLoop {
 public:
  ManualLoop() : m_thread(std::this_thread::get_id()) {}

  void post(std::function<void()> fn) override {
    {
      std::lock_guard const lock(m_mutex);
      m_queue.push_back(std::move(fn));
    }
    m_cv.notify_all();
  }
  [[nodiscard]] bool on_main_thread() const override { return std::this_thread::get_id() == m_thread; }
  void run() override {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_quit || !m_queue.empty(); });
        if (m_queue.empty() && m_quit) {
          m_quit = false;
          return;
        }
        fn = std::move(m_queue.front());
        m_queue.pop_front();
      }
      fn();
    }
  }
  void quit() override {
    {
      std::lock_guard const lock(m_mutex);
      m_quit = true;
    }
    m_cv.notify_all();
  }
  // Runs what is queued now and what that queues, until the queue is empty; answers how many ran.
  std::size_t run_pending() {
    std::size_t n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard const lock(m_mutex);
        if (m_queue.empty()) return n;
        fn = std::move(m_queue.front());
        m_queue.pop_front();
      }
      fn();
      ++n;
    }
  }
  [[nodiscard]] std::size_t pending() const {
    std::lock_guard const lock(m_mutex);
    return m_queue.size();
  }

 private:
  std::thread::id const m_thread;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  bool m_quit = false;
};

// Keeps every delivered message with its window.
class RecordingSink final : public MessageSink {
 public:
  struct Delivery {
    std::string window;
    Json message;
  };
  void deliver(std::string_view window_label, Json message) override {
    std::lock_guard const lock(m_mutex);
    m_deliveries.push_back({std::string(window_label), std::move(message)});
  }
  [[nodiscard]] std::vector<Delivery> deliveries() const {
    std::lock_guard const lock(m_mutex);
    return m_deliveries;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Delivery> m_deliveries;
};

}  // namespace qc::shell
