#include "platform/shell/main_loop.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qc::shell {

void invoke_and_wait(MainLoop& loop, std::function<void()> const& fn) {
  if (loop.on_main_thread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  loop.post([&] {
    fn();
    std::lock_guard const lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

namespace {

// Work posted from any thread is queued here and drained by one idle source at a time, so that
// everything runs in the order it was posted.
class GlibMainLoop final : public MainLoop {
 public:
  GlibMainLoop() : m_context(g_main_context_ref(g_main_context_default())), m_loop(g_main_loop_new(m_context, FALSE)) {
    // The thread that makes the loop is the main thread, also before the loop runs.
    m_thread.store(std::this_thread::get_id());
  }

  ~GlibMainLoop() override {
    // The default context outlives this loop: a drain source still attached would later run with
    // a pointer to freed memory in the next loop of the same process.
    {
      std::lock_guard const lock(m_mutex);
      if (m_source) {
        g_source_destroy(m_source);
        g_source_unref(m_source);
        m_source = nullptr;
      }
    }
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
  }

  void post(std::function<void()> fn) override {
    bool schedule = false;
    {
      std::lock_guard const lock(m_mutex);
      m_queue.push_back(std::move(fn));
      if (!m_scheduled) {
        m_scheduled = true;
        schedule = true;
      }
    }
    if (schedule) {
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, &GlibMainLoop::drain, this, nullptr);
      {
        std::lock_guard const lock(m_mutex);
        m_source = g_source_ref(source);
      }
      g_source_attach(source, m_context);
      g_source_unref(source);
    }
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == m_thread.load(); }

  void run() override {
    m_thread.store(std::this_thread::get_id());
    g_main_context_push_thread_default(m_context);
    g_main_loop_run(m_loop);
    g_main_context_pop_thread_default(m_context);
  }

  // Queued like other work, so that a quit asked for before the loop runs still ends it.
  void quit() override {
    post([loop = m_loop] { g_main_loop_quit(loop); });
  }

 private:
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GlibMainLoop*>(self_ptr);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard const lock(self->m_mutex);
      batch.swap(self->m_queue);
      self->m_scheduled = false;
      if (self->m_source) {
        g_source_unref(self->m_source);
        self->m_source = nullptr;
      }
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  GMainContext* m_context;
  GMainLoop* m_loop;
  std::atomic<std::thread::id> m_thread{};
  std::mutex m_mutex;  // guards m_queue and m_scheduled
  std::deque<std::function<void()>> m_queue;
  bool m_scheduled = false;
  GSource* m_source = nullptr;  // the pending drain source (a reference of ours), guarded by m_mutex
};

}  // namespace

std::unique_ptr<MainLoop> make_glib_main_loop() { return std::make_unique<GlibMainLoop>(); }

}  // namespace qc::shell
