#pragma once

// The elevated executor of one host step: starts the core's command-line twin with the system's
// elevation prompt, waits for it without a limit, and reads the result file the twin wrote.
//
// Elevation goes through an Elevator: PkexecElevator in the application (pkexec shows the
// system's password prompt and runs the twin as root); tests hand in fakes and never elevate.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::host_steps {

inline constexpr std::string_view kHostStepWindowsTarget = "app_lib::core::quorix_core::host_step_windows";
inline constexpr std::string_view kCommandsTarget = "app_lib::core::quorix_core::commands";
inline constexpr std::string_view kRunningEvent = "managed-host-step-running";
// The command the user may run by hand when no elevation prompt could be raised.
inline constexpr std::string_view kManualCommand = "wsl --install";

// What became of one elevated start.
struct ElevatedStart {
  enum class Kind : std::uint8_t {
    Ran,          // the twin ran; `exit_code` or `signal` tells how it ended
    Declined,     // the user refused the prompt
    Unavailable,  // no prompt could be raised (no pkexec, no authentication agent, not allowed)
  };
  Kind kind = Kind::Unavailable;
  std::optional<int> exit_code;  // none: unreadable (counts as -1), or ended by `signal`
  std::optional<int> signal;
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Runs `program` with `args` elevated and waits for it. `started` is called once the
  // elevated program runs (before the wait); it is not called for Declined or Unavailable.
  virtual ElevatedStart run_elevated(std::filesystem::path const& program, std::vector<std::string> const& args,
                                     std::function<void()> const& started) = 0;
};

// pkexec PROGRAM ARGS... as an argument vector, never through a shell. pkexec answers 126 when
// the user dismissed its dialog and 127 when it could not authorise; a missing pkexec cannot
// raise a prompt either. pkexec shows the prompt and runs the program in one process, so
// `started` is called once pkexec runs.
class PkexecElevator final : public Elevator {
 public:
  explicit PkexecElevator(std::string pkexec_program = "pkexec") : m_pkexec(std::move(pkexec_program)) {}
  ElevatedStart run_elevated(std::filesystem::path const& program, std::vector<std::string> const& args,
                             std::function<void()> const& started) override;

 private:
  std::string m_pkexec;
};

// HostStepRun: the executor's result.
struct HostStepFinished {
  std::string outcome;  // "completed", "reboot-required" or "failed"
  std::string text;
};
struct HostStepDeclined {};
struct HostStepManual {
  std::string command;
};
using HostStepRun = std::variant<HostStepFinished, HostStepDeclined, HostStepManual>;

// The parameters of the twin: "host-step", "exec" and the request path as one argument (the
// argument vector needs no quoting).
[[nodiscard]] std::vector<std::string> twin_arguments(std::filesystem::path const& request_file);

// Reads the twin's result file text (none: missing or unreadable) after it ended with
// `exit_text` ("3", "-1", "a signal").
[[nodiscard]] HostStepFinished read_host_step_result(std::optional<std::string> const& result_text,
                                                     std::string_view exit_text);

// Tells the front end that the elevated twin runs.
using StartedEmitter = std::function<tl::expected<void, std::string>(nlohmann::ordered_json const& payload)>;

// run_host_step_elevated: blocks its thread while the twin runs. The executor neither writes
// nor deletes a file.
[[nodiscard]] HostStepRun run_host_step_elevated(Elevator& elevator, StartedEmitter const& emit,
                                                 std::filesystem::path const& twin,
                                                 std::filesystem::path const& request_file,
                                                 std::filesystem::path const& result_file,
                                                 nlohmann::ordered_json const& payload);

}  // namespace qc::host_steps
