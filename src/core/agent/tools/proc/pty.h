#pragma once

// A pseudo-terminal and a program started inside it: the child leads a session of its own with
// the terminal as its controlling terminal and as its three standard streams, so a signal to
// its process group ends what it started in that terminal. The master end gives the output
// (EIO once every process has closed the terminal) and takes the input.

#include "core/agent/tools/agent_processes.h"
#include "utils/process.h"

#include <tl/expected.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qc::agent::tools {

// The master end of a new terminal of `rows` x `cols` characters, and the name of its other
// end; the error is the operating system's text.
struct OpenedPty {
  utils::UniqueFd master;
  std::string slave_name;
};
[[nodiscard]] tl::expected<OpenedPty, std::string> open_pty(std::uint16_t rows, std::uint16_t cols);

// The child of start_in_pty. kill() is SIGKILL to its process group while the child is not
// reaped (so the group's id cannot have been reused); it does not wait: the waits reap.
class PtyChild final : public AgentChild {
 public:
  explicit PtyChild(pid_t pid) : m_pid(pid) {}
  PtyChild(PtyChild const&) = delete;
  PtyChild& operator=(PtyChild const&) = delete;
  ~PtyChild() override;

  [[nodiscard]] pid_t pid() const { return m_pid; }
  [[nodiscard]] tl::expected<void, std::string> kill() override;
  [[nodiscard]] tl::expected<std::optional<ExitInfo>, std::string> try_wait() override;
  [[nodiscard]] tl::expected<ExitInfo, std::string> wait() override;

 private:
  [[nodiscard]] tl::expected<std::optional<ExitInfo>, std::string> wait_pid(int options);
  pid_t const m_pid;
  std::optional<ExitInfo> m_exit;  // set once reaped
};

// Starts `program` (looked up on PATH when it has no "/") with the arguments in `cwd`, inside
// the terminal, with this program's environment; the error is the operating system's text.
[[nodiscard]] tl::expected<std::unique_ptr<PtyChild>, std::string> start_in_pty(
    OpenedPty const& pty, std::string const& program, std::vector<std::string> const& arguments,
    std::filesystem::path const& cwd);

}  // namespace qc::agent::tools
