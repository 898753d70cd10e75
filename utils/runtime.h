#pragma once

// The asynchronous run time: an asio::io_context run by a pool of worker threads (asynchronous
// commands, spawned tasks, strands of long-lived components, I/O objects) and a blocking pool
// (asio::thread_pool) for work that sits on files or the CPU for long.
//
// Whoever owns the program's lifetime (main, a test) creates the one Runtime and hands it, or
// an executor or strand made from it, to the components it builds. Nothing here is global.
//
//   auto answer = runtime.spawn([](std::stop_token stop) { return fetch(stop); });
//   runtime.spawn_blocking([path] { return hash_file(path); }, strand,
//                          [self = weak_from_this()](Digest d) { ... });   // reply on the strand
//
// A task may take a std::stop_token; it is the runtime's, and is requested when stop() begins.
// A task must not let an exception escape: that ends the program (std::terminate), since no
// exception may cross a thread.
//
// stop() is orderly: it requests the stop token, runs what is already queued on the blocking
// pool and on the workers to its end (tasks see the stop and should return quickly), and joins
// every thread. Pending Timer waits end as cancelled. An I/O object that a component keeps
// waiting must be closed by that component when the stop token is requested, or stop() waits
// for it. Tasks spawned once stop() has begun run at once on the calling thread, with the stop
// already requested, so that no future is left without a value; their replies are posted as
// usual, and a reply posted once the workers have gone is dropped unrun.

#include "utils/clock.h"

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qc::utils {

namespace runtime_detail {

// The result of a task that takes the run time's stop token, or of one that takes nothing.
template <class F>
struct TaskResult {
  using type = std::invoke_result_t<F&>;
};
template <class F>
requires std::is_invocable_v<F&, std::stop_token>
struct TaskResult<F> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};

template <class F>
decltype(auto) invoke_task(F& fn, std::stop_token const& stop) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>)
    return fn(stop);
  else
    return fn();
}

}  // namespace runtime_detail

template <class F>
using task_result_t = typename runtime_detail::TaskResult<std::decay_t<F>>::type;

class Runtime {
 public:
  struct Options {
    // Worker threads that run the io_context; 0 picks one per core, at least 2.
    std::size_t worker_threads = 0;
    // Threads of the blocking pool; 0 picks one per core, at least 4.
    std::size_t blocking_threads = 0;
  };

  using Executor = asio::io_context::executor_type;
  using Strand = asio::strand<Executor>;

  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  // Stops as stop() does.
  ~Runtime();
  Runtime(Runtime const&) = delete;
  Runtime& operator=(Runtime const&) = delete;

  // The workers' executor, for I/O objects and asio::post.
  [[nodiscard]] Executor executor() noexcept { return m_io.get_executor(); }
  // A new strand on the workers: handlers posted to it run one at a time, in order.
  [[nodiscard]] Strand make_strand() { return asio::make_strand(m_io); }
  // Requested when stop() begins.
  [[nodiscard]] std::stop_token stop_token() const noexcept { return m_stop.get_token(); }
  [[nodiscard]] bool stopping() const noexcept { return m_stop.stop_requested(); }
  // True on a worker thread of this run time (not on its blocking pool).
  [[nodiscard]] bool on_worker_thread() const noexcept;
  [[nodiscard]] std::size_t worker_count() const noexcept { return m_workers.size(); }
  [[nodiscard]] std::size_t blocking_thread_count() const noexcept { return m_blocking_threads; }

  // Runs `fn` (taking a std::stop_token, or nothing) on a worker. The future may be dropped:
  // the task then runs detached.
  template <class F>
  auto spawn(F&& fn) -> std::future<task_result_t<F>> {
    return submit_with_future(Pool::Workers, std::forward<F>(fn));
  }
  // Runs `fn` on a worker, then `on_done(result)` (or `on_done()` for a void task) posted to
  // `reply_to` (a strand, say).
  template <class F, class Ex, class Done>
  void spawn(F&& fn, Ex reply_to, Done&& on_done) {
    submit_with_reply(Pool::Workers, std::forward<F>(fn), std::move(reply_to), std::forward<Done>(on_done));
  }

  // The same two forms on the blocking pool, for file-heavy or CPU-heavy work.
  template <class F>
  auto spawn_blocking(F&& fn) -> std::future<task_result_t<F>> {
    return submit_with_future(Pool::Blocking, std::forward<F>(fn));
  }
  template <class F, class Ex, class Done>
  void spawn_blocking(F&& fn, Ex reply_to, Done&& on_done) {
    submit_with_reply(Pool::Blocking, std::forward<F>(fn), std::move(reply_to), std::forward<Done>(on_done));
  }

  // Requests the stop token, lets queued work finish, joins all threads. Idempotent; a second
  // caller waits for the first. Must not be called from a thread of this run time.
  void stop();

 private:
  enum class Pool { Workers, Blocking };

  // Queues `task` (a noexcept callable, possibly move-only) on a pool, or runs it here once
  // stop() has begun.
  template <class Task>
  void submit(Pool pool, Task&& task) {
    std::shared_lock lock(m_submit_mutex);
    if (!m_accepting) {
      lock.unlock();
      task();
      return;
    }
    if (pool == Pool::Workers)
      asio::post(m_io, std::forward<Task>(task));
    else
      asio::post(m_blocking, std::forward<Task>(task));
  }

  template <class F>
  auto submit_with_future(Pool pool, F&& fn) -> std::future<task_result_t<F>> {
    using R = task_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    submit(pool, [this, promise, fn = std::forward<F>(fn)]() mutable noexcept {
      if constexpr (std::is_void_v<R>) {
        runtime_detail::invoke_task(fn, m_stop_token);
        promise->set_value();
      } else {
        promise->set_value(runtime_detail::invoke_task(fn, m_stop_token));
      }
    });
    return future;
  }

  template <class F, class Ex, class Done>
  void submit_with_reply(Pool pool, F&& fn, Ex reply_to, Done&& on_done) {
    using R = task_result_t<F>;
    submit(pool, [this, fn = std::forward<F>(fn), reply_to = std::move(reply_to),
                  on_done = std::forward<Done>(on_done)]() mutable noexcept {
      if constexpr (std::is_void_v<R>) {
        runtime_detail::invoke_task(fn, m_stop_token);
        asio::post(reply_to, [on_done = std::move(on_done)]() mutable noexcept { on_done(); });
      } else {
        asio::post(reply_to, [on_done = std::move(on_done),
                              result = runtime_detail::invoke_task(fn, m_stop_token)]() mutable noexcept {
          on_done(std::move(result));
        });
      }
    });
  }

  std::stop_source m_stop;
  std::stop_token const m_stop_token = m_stop.get_token();
  asio::io_context m_io;
  std::optional<asio::executor_work_guard<Executor>> m_work;
  std::size_t m_blocking_threads = 0;
  asio::thread_pool m_blocking;
  std::vector<std::thread> m_workers;
  std::shared_mutex m_submit_mutex;  // guards m_accepting against the stop
  bool m_accepting = true;
  std::once_flag m_stop_once;
};

// A one-shot timer on the run time that follows an injectable clock: with a RealClock it is an
// asio::steady_timer; with a manual clock it fires when the clock is moved past its deadline
// (and, through the clock's step hold, before the clock moves on to a later deadline).
//
// Handlers run on the executor given at construction (wrapped in a strand of the timer's own,
// so they never run at the same time as each other). Each wait ends exactly once: Fired at the
// deadline, or Cancelled by cancel(), by a new wait, by its stop token, by the run time's stop,
// or by the timer's destruction (as with asio, the handler still runs then, so it must not
// reach into an owner that may be gone: capture a weak pointer).
//
// The run time must outlive the timer's pending handlers (destroy timers before it); the clock
// need only outlive the Timer object. A Timer is used from one sequence at a time.
class Timer {
 public:
  enum class Result { Fired, Cancelled };
  using Handler = std::function<void(Result)>;

  Timer(Runtime& runtime, Clock& clock);
  Timer(Runtime& runtime, Clock& clock, asio::any_io_executor executor);
  ~Timer();
  Timer(Timer const&) = delete;
  Timer& operator=(Timer const&) = delete;

  void wait_until(Clock::TimePoint deadline, Handler handler, std::stop_token stop = {});
  void wait_for(Clock::Duration delay, Handler handler, std::stop_token stop = {});
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace qc::utils
