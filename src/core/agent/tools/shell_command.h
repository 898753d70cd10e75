#pragma once

// `os.shell.run` and the pieces other tools share with it: the command argument parser and the
// shell decision (also used by `os.proc.spawn` and by admission, whose shell guard judges
// `shell_command_text`), and `command_output_outcome`, the one rule that turns a finished
// program's exit code and output into a `ToolOutcome`.

#include "core/agent/tools/tool_bodies.h"
#include "core/agent/tools/tool_call.h"
#include "core/agent/tools/tool_context.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::agent::tools {

struct ShellCommandArgs {
  std::string cmd;  // non-empty: a program, a path or a whole command line
  std::vector<std::string> args;
  friend bool operator==(ShellCommandArgs const&, ShellCommandArgs const&) = default;
};

// What is started: the program and its separate arguments.
struct CommandInvocation {
  std::string program;
  std::vector<std::string> arguments;
  friend bool operator==(CommandInvocation const&, CommandInvocation const&) = default;
};

// The shell that runs command lines: "/bin/sh" with "-c" and the text.
inline constexpr std::string_view kShellProgram = "/bin/sh";

// `cmd` (required_string_arg) and `args` (absent or null: none; an array of strings; "Every
// `args` value must be a string"; "`args` must be an array of strings").
[[nodiscard]] tl::expected<ShellCommandArgs, ToolOutcome> parse_shell_command_args(Json const& args);

// True when the text holds "|", "&", ";", "<", ">", "`" or "$".
[[nodiscard]] bool needs_shell(std::string_view text);

// `cmd` and each argument joined with one space, nothing quoted.
[[nodiscard]] std::string shell_command_text(ShellCommandArgs const& command);

// Through /bin/sh -c when the command or an argument needs a shell, or when `cmd` alone holds
// several words; otherwise `cmd` itself with `args` (found on PATH).
[[nodiscard]] CommandInvocation plan_shell_invocation(ShellCommandArgs const& command);

// A finished program's result.
struct ProcessOutput {
  std::int32_t exit_code = 0;  // a death by signal N reads as 128 + N
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// "exit code: N" in decimal, or "exit code: 0x%08x" when the code's highest bit is set.
[[nodiscard]] std::string exit_status_text(std::int32_t code);

// A stream as the outcome shows it: lossy UTF-8, surrounding Unicode white space removed, cut
// to 16000 characters with "\n[truncated]".
[[nodiscard]] std::string command_output_text(std::string_view bytes);

// Exit 0: ok with stdout's text, or "Command completed"; otherwise error with stderr's text, or
// "Command exited with exit code: N". Details {"exitCode": N} in both cases.
[[nodiscard]] ToolOutcome command_output_outcome(ProcessOutput const& output);
// The same rule on texts already made by command_output_text.
[[nodiscard]] ToolOutcome command_output_outcome_from_texts(std::int32_t exit_code, std::string stdout_text,
                                                            std::string stderr_text);

// Runs a program to its end (no time limit, stdin on /dev/null, a process group of its own, the
// output kept as command_output_text shows it) and answers command_output_outcome of it; a
// program that cannot be started answers "<start_error_prefix><error>".
[[nodiscard]] ToolOutcome run_program_to_outcome(std::vector<std::string> argv, std::filesystem::path const& cwd,
                                                 std::vector<std::pair<std::string, std::string>> env,
                                                 std::string_view start_error_prefix);

// A stream kept only as far as command_output_text can show it: leading white space skipped,
// then at most 16000 characters, and whether anything but white space follows them. Its text
// equals command_output_text of the whole stream, in constant memory whatever the stream's size.
class ShownOutput {
 public:
  void append(std::string_view bytes);
  // The text; call once, after the last append.
  [[nodiscard]] std::string finish();

 private:
  void take(std::string_view complete);
  std::string m_pending;  // a character whose bytes have not all arrived
  std::string m_kept;
  std::size_t m_kept_chars = 0;
  bool m_started = false;  // a character other than white space was seen
  bool m_more = false;     // such a character follows the kept ones
};

inline constexpr std::chrono::milliseconds kShellDefaultTimeout{120000};
inline constexpr std::chrono::milliseconds kShellMinTimeout{1000};
inline constexpr std::chrono::milliseconds kShellMaxTimeout{600000};

// `timeoutMs` as a non-negative integer clamped to 1000..600000, else 120000.
[[nodiscard]] std::chrono::milliseconds shell_timeout(Json const& args);

// The body of `os.shell.run`.
[[nodiscard]] ToolOutcome run_shell_command(ToolCallPayload const& call, ToolContext& context);

// Registers `os.shell.run`.
void register_shell_tool(ToolBodies& bodies);

}  // namespace qc::agent::tools
