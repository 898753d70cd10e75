#pragma once

// The application handle: what every command handler, event handler and task reaches through
// the call. It holds the managed state, the event hub, the channels, the windows, the plugin
// route, the desktop facilities of the back-end, the executors of the asynchronous run time and
// the exit and restart requests.
//
// Exit: request_exit() raises the run event ExitRequested on the main thread; the run-event
// handler may prevent it. An exit that is not prevented ends the main loop; run() then raises
// the final Exit event and returns the exit code. The restart code asks the caller of run() to
// start the program again.

#include "platform/shell/call.h"
#include "platform/shell/channel.h"
#include "platform/shell/desktop.h"
#include "platform/shell/events.h"
#include "platform/shell/main_loop.h"
#include "platform/shell/plugins.h"
#include "platform/shell/state_registry.h"
#include "platform/shell/window.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qc::shell {

// The exit code of an exit followed by a new start (the largest 32-bit signed number).
inline constexpr int kRestartExitCode = 2147483647;

using Task = std::function<void()>;

// Where asynchronous work runs: the run time's workers and its blocking pool.
struct Executors {
  std::function<void(Task)> spawn;
  std::function<void(Task)> spawn_blocking;
};

struct RunEvent {
  enum class Kind : std::uint8_t { ExitRequested, WindowEvent, Exit };
  Kind kind = Kind::Exit;
  // ExitRequested: the requested code (none for a plain exit request of the shell).
  std::optional<int> code;
  // ExitRequested: set by the handler to keep running (has no effect on the restart code).
  bool prevent_exit = false;
  // WindowEvent: the window and its event.
  std::string window_label;
  WindowEvent* window_event = nullptr;
};

class App {
 public:
  using RunEventHandler = std::function<void(App&, RunEvent&)>;
  // The application command routine (the dispatcher): false, call untouched, for unknown names.
  using CommandRoutine = std::function<bool(CommandCall&&)>;
  // Builds a window of the back-end and adds it to windows() (main thread).
  using WindowFactory = std::function<tl::expected<std::shared_ptr<Window>, std::string>(WindowConfig const&)>;

  // `loop` and `sink` belong to the back-end and outlive the App.
  App(MainLoop& loop, MessageSink& sink, Executors executors);
  ~App();
  App(App const&) = delete;
  App& operator=(App const&) = delete;

  [[nodiscard]] StateRegistry& state() { return m_state; }
  [[nodiscard]] EventHub& events() { return m_events; }
  [[nodiscard]] Channels& channels() { return m_channels; }
  [[nodiscard]] Windows& windows() { return m_windows; }
  [[nodiscard]] Plugins& plugins() { return m_plugins; }
  [[nodiscard]] MainLoop& main_loop() { return m_loop; }
  [[nodiscard]] MessageSink& sink() { return m_sink; }

  // Desktop facilities; null until the back-end sets them (the headless back-end always does).
  [[nodiscard]] Tray* tray() const { return m_tray.get(); }
  [[nodiscard]] Dialogs* dialogs() const { return m_dialogs.get(); }
  [[nodiscard]] Notifier* notifier() const { return m_notifier.get(); }
  void set_tray(std::unique_ptr<Tray> tray) { m_tray = std::move(tray); }
  void set_dialogs(std::unique_ptr<Dialogs> dialogs) { m_dialogs = std::move(dialogs); }
  void set_notifier(std::unique_ptr<Notifier> notifier) { m_notifier = std::move(notifier); }

  void set_window_factory(WindowFactory factory) { m_window_factory = std::move(factory); }
  // Creates a window through the back-end; an error when the label is taken or no back-end
  // builds windows. Main thread.
  tl::expected<std::shared_ptr<Window>, std::string> create_window(WindowConfig const& config);
  // Closes a window as its close button does: the close request goes to the handlers first, and
  // the window is destroyed only when none of them prevented it. Main thread.
  WindowResult close_window(std::string_view label);
  // Called on the main thread for every window create_window() made, right after it exists
  // (the window-state plugin restores its place from here). Register before windows are made.
  void on_window_created(std::function<void(Window&)> hook) { m_window_created.push_back(std::move(hook)); }

  void spawn(Task task) const;
  void spawn_blocking(Task task) const;

  void set_command_routine(CommandRoutine routine) { m_command_routine = std::move(routine); }
  void set_run_event_handler(RunEventHandler handler) { m_run_event_handler = std::move(handler); }

  // Delivers one call from a page: plugin addresses go to the plugin route, other names to the
  // command routine; a name that nothing takes is answered with the not-found error. Main thread.
  void invoke(CommandCall&& call);

  // A back-end reports a window event (main thread): the run-event handler sees it first, then
  // the window's own handlers. Answers whether a close request was prevented.
  bool window_event(std::string_view label, WindowEvent& event);

  // Asks the application to exit with `code` (any thread). Runs the ExitRequested event on the
  // main loop; when nothing prevents it, the main loop ends.
  void request_exit(int code = 0);
  void request_restart() { request_exit(kRestartExitCode); }

  // Runs the main loop until an exit is allowed, then raises the final Exit event and answers the
  // exit code (kRestartExitCode for a restart).
  int run();

  // The code of the exit that ended the loop (valid after run()).
  [[nodiscard]] int exit_code() const { return m_exit_code.load(); }

 private:
  void handle_exit_request(std::optional<int> code);

  MainLoop& m_loop;
  MessageSink& m_sink;
  Executors m_executors;
  StateRegistry m_state;
  Channels m_channels;
  EventHub m_events;
  Windows m_windows;
  Plugins m_plugins;
  std::unique_ptr<Tray> m_tray;
  std::unique_ptr<Dialogs> m_dialogs;
  std::unique_ptr<Notifier> m_notifier;
  CommandRoutine m_command_routine;
  WindowFactory m_window_factory;
  std::vector<std::function<void(Window&)>> m_window_created;
  RunEventHandler m_run_event_handler;
  std::atomic<int> m_exit_code{0};
  std::atomic<bool> m_exiting{false};
};

// Registers the shell's `event` plugin (listen, unlisten, emit, emit_to) with the application.
void register_event_plugin(App& app);

}  // namespace qc::shell
