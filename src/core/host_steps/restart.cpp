/*
 * Runs the system's restart command and turns the way it ended into success or one error text. The
 * action is checked before the restarter is touched, so only "restart" can start anything.
 */
#include "core/host_steps/restart.h"

#include "utils/process.h"

#include <fmt/format.h>

#include <cstdint>

namespace qc::host_steps {

RestartRun SystemctlRestarter::restart() {
  auto run = utils::run_capture(command_line());
  if (!run) return {run.error().message, std::nullopt, std::nullopt};
  return {std::nullopt, run->status.code, run->status.signal};
}

std::optional<std::string> restart_error_text(std::string_view program, RestartRun const& run) {
  if (run.start_error) return fmt::format("{}: {}", program, *run.start_error);
  if (run.exit_code) {
    if (*run.exit_code == 0) return std::nullopt;
    // The cast shows the 32-bit pattern of the code: -2 becomes 0xfffffffe.
    if (*run.exit_code < 0)
      return fmt::format("{} exited with exit code: {:#x}", program, static_cast<std::uint32_t>(*run.exit_code));
    return fmt::format("{} exited with exit code: {}", program, *run.exit_code);
  }
  if (run.signal) return fmt::format("{} exited with signal: {}", program, *run.signal);
  // With no start error, code or signal, the run still counts as failed.
  return fmt::format("{} exited with exit code: unknown", program);
}

tl::expected<void, std::string> finish_session_step(std::string_view action, Restarter& restarter) {
  if (action != "restart") return tl::make_unexpected(fmt::format("{} is not available on this system", action));
  if (auto error = restart_error_text(restarter.program(), restarter.restart())) return tl::make_unexpected(*error);
  return {};
}

}  // namespace qc::host_steps
