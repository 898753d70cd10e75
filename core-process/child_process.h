#pragma once

// Starting and stopping the programs the core runs (model servers): an argument vector, never
// a shell; the child gets its own process group, standard input from /dev/null, standard
// output and error into a log file, no other inherited descriptor, and it is ended when the
// core dies.

#include <tl/expected.hpp>

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qc::core_process {

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program
  std::filesystem::path output_log;
};

[[nodiscard]] tl::expected<pid_t, std::string> spawn_child(SpawnSpec const& spec);

// Waits for the child to exit and reaps it. The text is "exit code: N" or "signal: N".
[[nodiscard]] std::string wait_child(pid_t pid);

// SIGTERM to the child's group, then SIGKILL when `grace` has passed and it still runs.
// `exited` is polled to learn whether the child has gone (its waiter reaps it).
void terminate_group(pid_t pid, std::chrono::milliseconds grace, std::function<bool()> const& exited);

// The last `max_lines` lines of a text file (for error details); empty when unreadable.
[[nodiscard]] std::string file_tail(std::filesystem::path const& path, std::size_t max_lines);

}  // namespace qc::core_process
