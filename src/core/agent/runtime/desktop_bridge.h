#pragma once

// What a run lends its clipboard and notification tools: the application's clipboard writer,
// run on the blocking pool while the caller waits, and the desktop notification of
// `show_desktop_notification`. Errors come back as the tools' error texts.

#include "utils/runtime.h"

#include <tl/expected.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::platform {
class Environment;
}
namespace qc::shell {
class Notifier;
}

namespace qc::agent::runtime {

class AgentDesktopBridge {
 public:
  using ClipboardWriter = std::function<tl::expected<void, std::string>(std::string_view text)>;

  // `runtime` and `notifier` (may be null: no notification service) outlive the bridge.
  AgentDesktopBridge(utils::Runtime& runtime, ClipboardWriter clipboard, shell::Notifier* notifier);

  // The writer's own error text ("spawn clip: <error>", ...) passes through; a writer that
  // failed as a task gives "Clipboard task failed: <error>".
  [[nodiscard]] tl::expected<void, std::string> write_clipboard(std::string text);
  [[nodiscard]] tl::expected<void, std::string> send_notification(std::string_view title, std::string_view body);

 private:
  utils::Runtime& m_runtime;  // owned by the host
  ClipboardWriter m_clipboard;
  shell::Notifier* m_notifier;  // owned by the back-end
};

// The bridge over the session's clipboard program and the application's notifier.
[[nodiscard]] AgentDesktopBridge make_desktop_bridge(utils::Runtime& runtime, platform::Environment const& env,
                                                     shell::Notifier* notifier);

}  // namespace qc::agent::runtime
