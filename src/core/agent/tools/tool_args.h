#pragma once

// The small argument and outcome helpers every tool body uses. Character counts are counts of
// Unicode scalar values, and cutting keeps whole characters.

#include "core/agent/tools/tool_call.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agent::tools {

// A JSON integer that is not negative (however it is stored), else none.
[[nodiscard]] std::optional<std::uint64_t> json_unsigned(Json const& value);

// Status error (ok), that summary, no details.
[[nodiscard]] ToolOutcome error_outcome(std::string summary);
[[nodiscard]] ToolOutcome ok_outcome(std::string summary);
// Status denied, that summary, details {"deniedReason": reason}.
[[nodiscard]] ToolOutcome denied_reason_details(std::string summary, std::string_view reason);

// The member as a JSON integer that fits a signed 64-bit value; otherwise "<name> must be an
// integer".
[[nodiscard]] tl::expected<std::int64_t, std::string> require_integer_arg(Json const& args, std::string_view name);

// The member when it is a JSON unsigned integer other than 0, else `fallback` (missing, null,
// 0, negative, float and text all give it); then at most `maximum`.
[[nodiscard]] std::uint64_t get_bounded_count_arg(Json const& args, std::string_view name, std::uint64_t fallback,
                                                  std::uint64_t maximum);

// An error outcome "<label> exceeds the <limit>-character limit" when the text has more than
// `limit` characters.
[[nodiscard]] std::optional<ToolOutcome> check_char_limit(std::string_view label, std::string_view text,
                                                          std::size_t limit);

// The text cut to its first `limit` characters followed by "\n[truncated]" when it is longer.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t limit);

// An absolute path as given; any other path joined onto the working folder. Nothing is
// normalised.
[[nodiscard]] std::filesystem::path resolve_tool_path(std::filesystem::path const& working_folder,
                                                      std::string_view path);

enum class DocsScope : std::uint8_t { Thread, Project };
// "thread" or "project"; any other text is none.
[[nodiscard]] std::optional<DocsScope> parse_docs_scope(std::string_view text);

// The four signals the process tools accept.
enum class ProcSignal : std::uint8_t { Term, Kill, Int, Hup };
// ASCII upper case, then "TERM"/"SIGTERM", "KILL"/"SIGKILL", "INT"/"SIGINT", "HUP"/"SIGHUP";
// anything else fails with "Unsupported process signal `<upper-cased text>`; use SIGTERM,
// SIGKILL, SIGINT, or SIGHUP".
[[nodiscard]] tl::expected<ProcSignal, std::string> parse_signal_name(std::string_view text);
// "TERM", "KILL", "INT", "HUP".
[[nodiscard]] std::string_view signal_short_name(ProcSignal signal);

inline constexpr std::int64_t kMaxProcPid = 2147483647;

struct ProcKillArgs {
  std::uint32_t pid = 0;
  ProcSignal signal = ProcSignal::Term;
};
// `pid` a JSON unsigned integer from 1 to 2147483647 ("`pid` must be an integer between 1 and
// 2147483647" otherwise); `signal` a JSON string read by parse_signal_name, SIGTERM when absent
// or not a string.
[[nodiscard]] tl::expected<ProcKillArgs, ToolOutcome> parse_proc_kill_args(Json const& args);

}  // namespace qc::agent::tools
