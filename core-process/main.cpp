// quorix-chat-app-core and quorix-chat-core.

#include "core-process/args.h"
#include "core-process/constants.h"
#include "core-process/core.h"
#include "core-process/host_step.h"
#include "core-process/scenario.h"

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// The command line and the environment's scenario are both checked before any command runs, so a
// bad value in either ends with exit code 2; even a version request fails on a bad scenario.
int main(int argc, char** argv) {
  using namespace qc::core_process;
  // argc may be 0, in which case argv[0] is null: the fixed name stands in, and the argument range
  // below starts at argv itself so that it is empty, not reversed.
  std::string const program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "quorix-chat-app-core";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command = parse_command_line(args);
  if (!command) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), command.error().c_str(), usage_text(program).c_str());
    return 2;
  }
  auto scenario = scenario_from_environment();
  if (!scenario) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), scenario.error().c_str());
    return 2;
  }
  if (std::holds_alternative<VersionRequest>(*command)) {
    std::printf("%.*s\n", static_cast<int>(kCoreVersion.size()), kCoreVersion.data());
    return 0;
  }
  if (auto const* step = std::get_if<HostStepOptions>(&*command)) return run_host_step(*step, *scenario);

  auto const& daemon = std::get<DaemonOptions>(*command);
  if (scenario->exit_before_ready) {
    std::fprintf(stderr, "%s: exiting before ready (test scenario)\n", program.c_str());
    return *scenario->exit_before_ready;
  }
  if (scenario->detach) {
    // The started process ends at once and leaves a detached core behind.
    pid_t const child = ::fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    // The parent's 0 only says that the fork worked. The child goes on to setsid, which needs a
    // caller that leads no process group, as a freshly forked child does not.
    if (child > 0) return 0;
    ::setsid();
  }
  return run_daemon(daemon, *scenario);
}
