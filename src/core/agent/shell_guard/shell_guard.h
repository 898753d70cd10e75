#pragma once

// The shell-command guard: a pure judgement of one command line before the agent runs it. It
// reads no file and starts nothing. A refused command fails its call; a possibly mutating one
// adds the verdict's reason to the reasons of the approval request; a read-only one adds nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::shell_guard {

enum class ShellCommandKind : std::uint8_t { ReadOnly, MayMutate, Refused };

struct ShellCommandClass {
  ShellCommandKind kind = ShellCommandKind::ReadOnly;
  std::string reason;  // empty for ReadOnly
  friend bool operator==(ShellCommandClass const&, ShellCommandClass const&) = default;
};

inline constexpr std::string_view kEmptyReason = "command is empty";
inline constexpr std::string_view kPosixCatastrophicReason =
    "command matches a catastrophic system-destruction pattern";
inline constexpr std::string_view kPosixMutateReason = "command may mutate, network, process, or system state";
inline constexpr std::string_view kWindowsCatastrophicReason =
    "command matches a catastrophic Windows system-destruction pattern";
inline constexpr std::string_view kWindowsMutateReason =
    "command may mutate Windows filesystem, process, network, or system state";
inline constexpr std::string_view kBatchScriptReason = "opaque Windows batch scripts cannot be inspected safely";
inline constexpr std::string_view kEncodedPowerShellReason = "encoded PowerShell commands cannot be inspected safely";
inline constexpr std::string_view kAttachedCmdSwitchReason =
    "attached cmd execution switches cannot be inspected safely";
inline constexpr std::string_view kEmptyCmdSwitchReason = "cmd execution switch requires an inspectable command";

// The verdict on a command line (for the shell tools: the command and its arguments joined with
// single spaces). Case is ignored (ASCII). Commands are split at ";", "|", "&", carriage return
// and line feed. Command substitution ("$(" or a backtick) and a shell started with "-c" are
// never read-only, and the text they run is judged as well (so is the text `eval` runs), so a
// wrapped catastrophic command is refused like a bare one. The words that only start the next
// one (sudo, env, command, nohup, time, exec, nice, timeout, setsid, stdbuf, xargs, with their
// options) are stepped over in both tests. A command word holding a backslash, "$" or a quote
// hides its program and may mutate.
[[nodiscard]] ShellCommandClass classify_shell_command(std::string_view command);

// The helpers of the guard, exposed for their own tests.

// The words of one command: white space separates words outside quotes; an apostrophe or a
// double quote opens a quote that only the same character closes; quote characters are dropped;
// there are no escapes; an unclosed quote runs to the end.
[[nodiscard]] std::vector<std::string> split_command_words(std::string_view segment);

// The bare command name of a word: the text after the last "/" or "\", quotes trimmed, then one
// trailing ".exe" or else ".com" removed.
[[nodiscard]] std::string command_basename(std::string_view word);

// True when the word, quotes trimmed and ASCII lower-cased, ends in ".cmd" or ".bat".
[[nodiscard]] bool is_batch_script(std::string_view word);

// True for a protected Windows location: the system-folder variables, a drive root, or the
// Windows and program-files folders of a drive.
[[nodiscard]] bool is_protected_windows_path(std::string_view word);

}  // namespace qc::agent::shell_guard
