#include "utils/runtime.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>

namespace qc::utils {

namespace {

std::size_t pick_threads(std::size_t asked, std::size_t at_least) {
  if (asked > 0) return asked;
  return std::max<std::size_t>(at_least, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(Options options)
    : m_blocking_threads(pick_threads(options.blocking_threads, 4)), m_blocking(m_blocking_threads) {
  m_work.emplace(asio::make_work_guard(m_io));
  std::size_t const workers = pick_threads(options.worker_threads, 2);
  m_workers.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) m_workers.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() { stop(); }

bool Runtime::on_worker_thread() const noexcept {
  return const_cast<asio::io_context&>(m_io).get_executor().running_in_this_thread();
}

void Runtime::stop() {
  // Joining from one of our own threads would wait for itself.
  assert(!on_worker_thread() && "Runtime::stop() called from a worker thread");
  assert(!m_blocking.get_executor().running_in_this_thread() && "Runtime::stop() called from the blocking pool");
  std::call_once(m_stop_once, [this] {
    {
      std::unique_lock lock(m_submit_mutex);
      m_accepting = false;
    }
    m_stop.request_stop();
    // The blocking pool first: its replies go to strands on the workers, which still run.
    m_blocking.join();
    m_work.reset();
    for (auto& worker : m_workers) worker.join();
  });
}

// Everything below runs on the strand, apart from the constructors of the posted lambdas.
struct Timer::State : std::enable_shared_from_this<State> {
  using StopWatch = std::stop_callback<std::function<void()>>;

  State(Runtime& runtime_, Clock& clock_, asio::any_io_executor executor)
      : runtime(runtime_), clock(clock_), strand(asio::make_strand(std::move(executor))), timer(strand) {}

  void begin(Clock::TimePoint deadline, Handler next, std::stop_token stop) {
    finish(Result::Cancelled);
    if (detached) {
      // Posted before the timer went; the clock may be gone by now.
      next(Result::Cancelled);
      return;
    }
    std::uint64_t const gen = ++generation;
    handler = std::move(next);
    std::weak_ptr<State> const weak = weak_from_this();

    auto cancel_wait = [weak, gen] {
      if (auto self = weak.lock()) {
        asio::post(self->strand, [self, gen] {
          if (self->generation == gen) self->finish(Result::Cancelled);
        });
      }
    };
    if (stop.stop_possible()) stop_watch = std::make_unique<StopWatch>(std::move(stop), cancel_wait);
    runtime_watch = std::make_unique<StopWatch>(runtime.stop_token(), cancel_wait);

    if (clock.is_manual()) {
      alarm = clock.add_alarm(deadline, [weak, gen](std::shared_ptr<void> hold) {
        if (auto self = weak.lock()) {
          // The hold travels with the reaction, so the clock moves on only after the handler.
          asio::post(self->strand, [self, gen, hold = std::move(hold)]() mutable {
            if (self->generation == gen) self->finish(Result::Fired);
            hold.reset();
          });
        }
      });
    } else {
      timer.expires_after(std::max(deadline - clock.now(), Clock::Duration::zero()));
      timer.async_wait([weak, gen](asio::error_code const& error) {
        auto self = weak.lock();
        if (self && !error && self->generation == gen) self->finish(Result::Fired);
      });
    }
  }

  void finish(Result result) {
    if (!handler) return;
    Handler done = std::move(handler);
    handler = nullptr;
    if (Clock::AlarmId const id = alarm.exchange(0); id != 0 && !detached) clock.remove_alarm(id);
    timer.cancel();
    stop_watch.reset();
    runtime_watch.reset();
    done(result);
  }

  Runtime& runtime;
  Clock& clock;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::uint64_t generation = 0;
  Handler handler;  // set while a wait is pending
  // Also touched by ~Timer, which forgets the alarm at once so that the clock need not outlive
  // the cancellation it posts.
  std::atomic<Clock::AlarmId> alarm{0};
  std::atomic<bool> detached{false};
  std::unique_ptr<StopWatch> stop_watch;
  std::unique_ptr<StopWatch> runtime_watch;
};

Timer::Timer(Runtime& runtime, Clock& clock) : Timer(runtime, clock, runtime.executor()) {}

Timer::Timer(Runtime& runtime, Clock& clock, asio::any_io_executor executor)
    : m_state(std::make_shared<State>(runtime, clock, std::move(executor))) {}

Timer::~Timer() {
  m_state->detached = true;
  if (Clock::AlarmId const id = m_state->alarm.exchange(0); id != 0) m_state->clock.remove_alarm(id);
  cancel();
}

void Timer::wait_until(Clock::TimePoint deadline, Handler handler, std::stop_token stop) {
  asio::post(m_state->strand,
             [state = m_state, deadline, handler = std::move(handler), stop = std::move(stop)]() mutable {
               state->begin(deadline, std::move(handler), std::move(stop));
             });
}

void Timer::wait_for(Clock::Duration delay, Handler handler, std::stop_token stop) {
  wait_until(m_state->clock.now() + delay, std::move(handler), std::move(stop));
}

void Timer::cancel() {
  asio::post(m_state->strand, [state = m_state] { state->finish(Result::Cancelled); });
}

}  // namespace qc::utils
