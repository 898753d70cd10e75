/*
 * Runs the clipboard writer as a task on the blocking pool while the caller waits for its result,
 * and passes notifications directly to the system command on the caller's thread.
 */
#include "core/agent/runtime/desktop_bridge.h"

#include "core/system/system_commands.h"

#include <exception>

namespace qc::agent::runtime {

AgentDesktopBridge::AgentDesktopBridge(utils::Runtime& runtime, ClipboardWriter clipboard, shell::Notifier* notifier)
    : m_runtime(runtime), m_clipboard(std::move(clipboard)), m_notifier(notifier) {}

tl::expected<void, std::string> AgentDesktopBridge::write_clipboard(std::string text) {
  // The task owns a copy of the writer and the moved text, so it refers to nothing inside the
  // bridge.
  auto task =
      m_runtime.spawn_blocking([writer = m_clipboard, text = std::move(text)]() -> tl::expected<void, std::string> {
        // No exception may leave a task: a failing writer is the task's failure.
        try {
          // An empty writer throws std::bad_function_call here and ends up as a task failure too.
          auto written = writer(text);
          if (!written) return tl::make_unexpected(std::move(written).error());
          return {};
        } catch (std::exception const& e) {
          return tl::make_unexpected("Clipboard task failed: " + std::string(e.what()));
        } catch (...) {
          return tl::make_unexpected(std::string("Clipboard task failed: unknown error"));
        }
      });
  // Blocks until the task is done; an exception from get() itself gets the same prefix as one from
  // the writer.
  try {
    return task.get();
  } catch (std::exception const& e) {
    return tl::make_unexpected("Clipboard task failed: " + std::string(e.what()));
  }
}

tl::expected<void, std::string> AgentDesktopBridge::send_notification(std::string_view title, std::string_view body) {
  return system::show_desktop_notification(m_notifier, title, body);
}

AgentDesktopBridge make_desktop_bridge(utils::Runtime& runtime, platform::Environment const& env,
                                       shell::Notifier* notifier) {
  // The environment is captured by reference and must outlive the bridge.
  return AgentDesktopBridge(
      runtime, [&env](std::string_view text) { return system::copy_to_clipboard(text, env); }, notifier);
}

}  // namespace qc::agent::runtime
