/*
 * Routes page calls, window events and exit requests between the back-end and the handlers set on
 * the App. A call goes by its name to the plugin route or the command routine; a close or exit
 * request is first shown to the handlers, which can hold it back. An exit is decided on the main
 * loop, which then quits so that run() can raise the final event.
 */
#include "platform/shell/app.h"

#include "platform/shell/command.h"
#include "utils/log.h"

#include <exception>

namespace qc::shell {

App::App(MainLoop& loop, MessageSink& sink, Executors executors)
    : m_loop(loop), m_sink(sink), m_executors(std::move(executors)), m_channels(sink), m_events(sink) {}

App::~App() = default;

void App::spawn(Task task) const {
  if (m_executors.spawn)
    m_executors.spawn(std::move(task));
  else
    std::move(task)();
}

// Falls back to spawn(), so with no executors at all the task runs at once on the calling thread.
void App::spawn_blocking(Task task) const {
  if (m_executors.spawn_blocking)
    m_executors.spawn_blocking(std::move(task));
  else
    spawn(std::move(task));
}

void App::invoke(CommandCall&& call) {
  if (call.name.starts_with("plugin:")) {
    m_plugins.route(std::move(call));
    return;
  }
  // Copied before the call is moved: the copy shares the reply's state, so the not-found error
  // still reaches the caller when the routine declines.
  Reply const reply = call.reply;
  std::string const name = call.name;
  if (m_command_routine && m_command_routine(std::move(call))) return;
  reply.send(Answer::error_text(command_not_found_error(name)));
}

bool App::window_event(std::string_view label, WindowEvent& event) {
  RunEvent run_event;
  run_event.kind = RunEvent::Kind::WindowEvent;
  run_event.window_label = std::string(label);
  // Handlers get the caller's own event, so a prevent_close they set is still there for the return
  // value below.
  run_event.window_event = &event;
  if (m_run_event_handler) m_run_event_handler(*this, run_event);
  if (auto w = m_windows.get(label)) w->fire(event);
  return event.kind == WindowEvent::Kind::CloseRequested && event.prevent_close;
}

tl::expected<std::shared_ptr<Window>, std::string> App::create_window(WindowConfig const& config) {
  if (m_windows.get(config.label))
    return tl::make_unexpected("a window with the label `" + config.label + "` already exists");
  if (!m_window_factory) return tl::make_unexpected(std::string(kNotAvailableWithoutWindow));
  auto made = m_window_factory(config);
  if (made && *made)
    for (auto const& hook : m_window_created) hook(**made);
  return made;
}

WindowResult App::close_window(std::string_view label) {
  auto window = m_windows.get(label);
  if (!window) return tl::make_unexpected("window not found: " + std::string(label));
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  // A close that a handler held back counts as success, not as an error.
  if (window_event(label, event)) return {};
  return window->destroy();
}

void App::request_exit(int code) {
  m_loop.post([this, code] { handle_exit_request(code); });
}

void App::handle_exit_request(std::optional<int> code) {
  if (m_exiting.load()) return;  // the loop is ending already
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.code = code;
  if (m_run_event_handler) m_run_event_handler(*this, event);
  int const c = code.value_or(0);
  // A restart cannot be held back.
  if (event.prevent_exit && c != kRestartExitCode) return;
  // Stored before m_exiting, so whoever sees the flag set also reads the final code. A request
  // held back leaves both unchanged.
  m_exit_code.store(c);
  m_exiting.store(true);
  m_loop.quit();
}

int App::run() {
  // An exit already decided (while someone else drove the loop) is not lost by running it again.
  if (!m_exiting.load()) m_loop.run();
  RunEvent event;
  event.kind = RunEvent::Kind::Exit;
  event.code = m_exit_code.load();
  if (m_run_event_handler) m_run_event_handler(*this, event);
  return m_exit_code.load();
}

}  // namespace qc::shell
