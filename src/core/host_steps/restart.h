#pragma once

// quorix_core_finish_session_step: the one session step the host can finish itself, a restart
// of the machine. The restart goes through a Restarter: SystemctlRestarter in the application;
// tests hand in fakes and never restart anything.

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::host_steps {

// How one restart command ended.
struct RestartRun {
  std::optional<std::string> start_error;  // the command could not be started: the system's text
  std::optional<int> exit_code;
  std::optional<int> signal;
};

class Restarter {
 public:
  virtual ~Restarter() = default;
  // The program named in error texts.
  [[nodiscard]] virtual std::string program() const = 0;
  // Runs the restart command without a console and waits for it to exit.
  virtual RestartRun restart() = 0;
};

// systemctl reboot (restart the machine now), as an argument vector.
class SystemctlRestarter final : public Restarter {
 public:
  [[nodiscard]] std::string program() const override { return "systemctl"; }
  RestartRun restart() override;
  [[nodiscard]] static std::vector<std::string> command_line() { return {"systemctl", "reboot"}; }
};

// The error text of a restart that did not succeed, or none when it exited with 0:
// "<program>: <error>", "<program> exited with exit code: <code>" (a code that is negative as a
// signed 32-bit value in hexadecimal with "0x"), "<program> exited with signal: <n>".
[[nodiscard]] std::optional<std::string> restart_error_text(std::string_view program, RestartRun const& run);

// "restart" restarts the machine; any other action answers "<action> is not available on this
// system".
[[nodiscard]] tl::expected<void, std::string> finish_session_step(std::string_view action, Restarter& restarter);

}  // namespace qc::host_steps
