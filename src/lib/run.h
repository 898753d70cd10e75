#pragma once

// The run step of the program: claims the single instance (a second start forwards its command
// line and ends with 0), builds the host (plugins, the application context on its 8 MiB thread,
// the managed states, the dispatcher, the windows, the setup step), serves the page's IPC on
// loopback, turns SIGTERM and SIGINT into the same exit request as the tray's Quit, runs the main
// loop and ends with the exit code (starting the program again for a restart).

#include "lib/host.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::lib {

struct RunOptions {
  // The program's command line without the program name (a second start forwards it).
  std::vector<std::string> args;
  // The IPC port; 0 picks a free one.
  std::uint16_t port = 0;
  // The program itself and its whole command line, for a restart.
  std::vector<std::string> argv;
  // The windows on the display (the desktop back-end) instead of the headless IPC server.
  bool desktop = false;
  // Builds the application context; empty: the program's built-in context.
  std::function<tl::expected<AppContext, std::string>()> build_context;
};

// How Host::create's error begins when the application context (or its thread) failed.
inline constexpr std::string_view kContextFailedPrefix = "the generated context failed during creation: ";

// The exit status of a start whose application context could not be built.
inline constexpr int kContextFailedStatus = 101;

// Answers the process's exit code; a restart does not return (the program is executed anew).
int run(RunOptions const& options);

// The single-instance callback of the first instance, on the main thread: hands the arguments to
// the deep links, prints the notice line, and un-minimises, shows and focuses "main".
void handle_second_instance(shell::App& app, std::vector<std::string> const& args);

// The notice line: "a new app instance was opened with [\"…\"] and the deep link event was
// already triggered".
[[nodiscard]] std::string second_instance_line(std::vector<std::string> const& args);

// What a second start prints after handing its arguments to the running instance.
[[nodiscard]] std::string handed_over_line(std::vector<std::string> const& args);

}  // namespace qc::lib
