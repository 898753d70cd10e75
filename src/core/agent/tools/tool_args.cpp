/*
 * Turns a tool call's loosely typed JSON arguments into checked C++ values and builds the outcomes
 * a tool answers with. The JSON readers take any value as the arguments: one that is not an object
 * is treated like an object without the member. A failure comes back as a text, a ready error
 * outcome, an empty optional or the caller's fallback, depending on the reader.
 * parse_proc_kill_args shows how they chain: json_unsigned reads the number, parse_signal_name the
 * text, and error_outcome wraps either message.
 */
#include "core/agent/tools/tool_args.h"

#include "utils/text.h"

#include <fmt/format.h>

namespace qc::agent::tools {

std::optional<std::uint64_t> json_unsigned(Json const& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A number built from a signed C++ integer stays signed in nlohmann JSON even when positive, so
  // 5 can arrive in either form; a parsed 5 has already returned above. -5 and 5.0 both end as
  // none.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

ToolOutcome error_outcome(std::string summary) { return {ToolOutcomeStatus::Error, std::move(summary), std::nullopt}; }

ToolOutcome ok_outcome(std::string summary) { return {ToolOutcomeStatus::Ok, std::move(summary), std::nullopt}; }

ToolOutcome denied_reason_details(std::string summary, std::string_view reason) {
  Json details = Json::object();
  details["deniedReason"] = std::string(reason);
  return {ToolOutcomeStatus::Denied, std::move(summary), std::move(details)};
}

tl::expected<std::int64_t, std::string> require_integer_arg(Json const& args, std::string_view name) {
  if (args.is_object()) {
    auto it = args.find(name);
    if (it != args.end()) {
      // is_number_integer is also true for unsigned numbers, so the second test singles out the
      // signed form, which needs no range check. The unsigned form does: 9223372036854775807
      // passes, while one more would turn negative in the cast.
      if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
      if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
  }
  return tl::make_unexpected(fmt::format("{} must be an integer", name));
}

std::uint64_t get_bounded_count_arg(Json const& args, std::string_view name, std::uint64_t fallback,
                                    std::uint64_t maximum) {
  std::uint64_t value = fallback;
  if (args.is_object()) {
    auto it = args.find(name);
    if (it != args.end()) {
      if (auto const n = json_unsigned(*it); n && *n != 0) value = *n;
    }
  }
  // The cap holds for the fallback too: fallback 20 with maximum 10 gives 10 for a missing member.
  return std::min(value, maximum);
}

std::optional<ToolOutcome> check_char_limit(std::string_view label, std::string_view text, std::size_t limit) {
  if (utils::count_code_points(text) > limit)
    return error_outcome(fmt::format("{} exceeds the {}-character limit", label, limit));
  return std::nullopt;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::string_view const kept = utils::cut_code_points(text, limit);
  // The cut keeps a prefix, so equal byte sizes mean nothing was dropped. The marker below comes
  // on top of the limit, so a cut result is longer than `limit` characters.
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\n[truncated]";
}

std::filesystem::path resolve_tool_path(std::filesystem::path const& working_folder, std::string_view path) {
  std::filesystem::path const given(path);
  if (given.is_absolute()) return given;
  return working_folder / given;
}

std::optional<DocsScope> parse_docs_scope(std::string_view text) {
  if (text == "thread") return DocsScope::Thread;
  if (text == "project") return DocsScope::Project;
  return std::nullopt;
}

tl::expected<ProcSignal, std::string> parse_signal_name(std::string_view text) {
  std::string const upper = utils::ascii_upper(text);
  if (upper == "TERM" || upper == "SIGTERM") return ProcSignal::Term;
  if (upper == "KILL" || upper == "SIGKILL") return ProcSignal::Kill;
  if (upper == "INT" || upper == "SIGINT") return ProcSignal::Int;
  if (upper == "HUP" || upper == "SIGHUP") return ProcSignal::Hup;
  return tl::make_unexpected(
      fmt::format("Unsupported process signal `{}`; use SIGTERM, SIGKILL, SIGINT, or SIGHUP", upper));
}

std::string_view signal_short_name(ProcSignal signal) {
  switch (signal) {
    case ProcSignal::Term:
      return "TERM";
    case ProcSignal::Kill:
      return "KILL";
    case ProcSignal::Int:
      return "INT";
    case ProcSignal::Hup:
      return "HUP";
  }
  return "TERM";
}

tl::expected<ProcKillArgs, ToolOutcome> parse_proc_kill_args(Json const& args) {
  ProcKillArgs out;
  std::optional<std::uint64_t> pid;
  if (args.is_object())
    if (auto it = args.find("pid"); it != args.end()) pid = json_unsigned(*it);
  // The range is tested on the 64-bit value, before the narrowing below: 4294967297 is refused
  // here instead of becoming pid 1.
  if (!pid || *pid < 1 || *pid > static_cast<std::uint64_t>(kMaxProcPid))
    return tl::make_unexpected(error_outcome(fmt::format("`pid` must be an integer between 1 and {}", kMaxProcPid)));
  out.pid = static_cast<std::uint32_t>(*pid);
  if (!args.is_object()) return out;
  if (auto it = args.find("signal"); it != args.end() && it->is_string()) {
    auto signal = parse_signal_name(it->get_ref<std::string const&>());
    // An unknown signal name fails the whole call; it does not fall back to SIGTERM.
    if (!signal) return tl::make_unexpected(error_outcome(std::move(signal).error()));
    out.signal = *signal;
  }
  return out;
}

}  // namespace qc::agent::tools
