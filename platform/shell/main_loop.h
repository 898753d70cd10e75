#pragma once

// The main thread's event loop. Window, tray and run events, and every synchronous command, run
// on it; other threads hand work to it with post().

#include <functional>
#include <memory>

namespace qc::shell {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Queues `fn` to run on the main thread, after everything posted before it (never inline).
  virtual void post(std::function<void()> fn) = 0;
  [[nodiscard]] virtual bool on_main_thread() const = 0;
  // Runs the loop on the calling thread (which becomes the main thread) until quit().
  virtual void run() = 0;
  // Ends run(); callable from any thread.
  virtual void quit() = 0;
};

// Runs `fn` on the main thread and waits for it (inline when already there).
void invoke_and_wait(MainLoop& loop, std::function<void()> const& fn);

// A loop on the GLib main context of the process (g_main_context_default), the loop that both
// back-ends run: the desktop back-end's GTK windows live on the same context.
[[nodiscard]] std::unique_ptr<MainLoop> make_glib_main_loop();

}  // namespace qc::shell
