/*
 * Translates between names and enum values for tool outcomes and tool classes, and reads required
 * text arguments. Classes come from one constant table searched from the top, while status parsing
 * runs tool_status_name over the statuses, so both directions share one set of spellings. The
 * functions change no shared state and need no order of calls.
 */
#include "core/agent/tools/tool_call.h"

#include <array>
#include <utility>

namespace qc::agent::tools {

namespace {

using enum ToolClass;

// The size must match the number of rows. Extra rows do not compile, but a size too large would
// add entries with an empty name and class 0, making the empty name ReadOnly.
constexpr std::array<std::pair<std::string_view, ToolClass>, 48> kClasses{{
    {"tool.view", ReadOnly},
    {"skill.view", ReadOnly},
    {"os.fs.read", ReadOnly},
    {"os.fs.read_document", ReadOnly},
    {"os.fs.list", ReadOnly},
    {"os.fs.glob", ReadOnly},
    {"os.fs.grep", ReadOnly},
    {"os.fs.hash", ReadOnly},
    {"os.fs.diff", ReadOnly},
    {"os.fs.archive.list", ReadOnly},
    {"os.fs.archive.read_entry", ReadOnly},
    {"os.git.status", ReadOnly},
    {"os.git.log", ReadOnly},
    {"os.git.diff", ReadOnly},
    {"os.git.show", ReadOnly},
    {"os.git.blame", ReadOnly},
    {"os.git.branch", ReadOnly},
    {"os.proc.list", ReadOnly},
    {"os.proc.read", ReadOnly},
    {"os.code.symbols", ReadOnly},
    {"os.code.find", ReadOnly},
    {"os.code.refs", ReadOnly},
    {"os.web.search", ReadOnly},
    {"os.web.fetch", ReadOnly},
    {"docs.list", ReadOnly},
    {"docs.retrieve", ReadOnly},
    {"docs.chunks", ReadOnly},
    {"os.media.transcribe", ReadOnly},
    {"os.media.youtube", ReadOnly},
    {"os.clipboard.read", ReadOnly},
    {"os.fs.write", FileWrite},
    {"os.fs.mkdir", FileWrite},
    {"os.fs.edit", FileWrite},
    {"os.clipboard.write", Desktop},
    {"os.notify", Desktop},
    {"vision.describe", Vision},
    {"os.fs.trash", ApprovalGated},
    {"os.fs.patch", ApprovalGated},
    {"os.fs.archive.extract", ApprovalGated},
    {"os.shell.run", ApprovalGated},
    {"os.proc.kill", ApprovalGated},
    {"os.proc.spawn", ApprovalGated},
    {"os.proc.write", ApprovalGated},
    {"os.proc.stop", ApprovalGated},
    {"os.http.request", ApprovalGated},
    {"skill.run_script", ApprovalGated},
    {"reply", Terminal},
    {"finish", Terminal},
}};

}  // namespace

std::string_view tool_status_name(ToolOutcomeStatus status) {
  switch (status) {
    case ToolOutcomeStatus::Ok:
      return "ok";
    case ToolOutcomeStatus::Error:
      return "error";
    case ToolOutcomeStatus::Denied:
      return "denied";
    case ToolOutcomeStatus::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enum, such as one cast from a stray byte.
  return "error";
}

std::optional<ToolOutcomeStatus> parse_tool_status(std::string_view name) {
  // A new status must be added to this list as well as to the switch above, or its name would not
  // parse back. The match is exact, so "OK" gives none.
  for (auto s :
       {ToolOutcomeStatus::Ok, ToolOutcomeStatus::Error, ToolOutcomeStatus::Denied, ToolOutcomeStatus::Cancelled})
    if (tool_status_name(s) == name) return s;
  return std::nullopt;
}

ToolClass classify_tool(std::string_view name) {
  for (auto const& [tool, cls] : kClasses)
    if (tool == name) return cls;
  // A new built-in tool stays Unknown until it has a row in the table.
  return Unknown;
}

tl::expected<std::string, std::string> require_string_arg(Json const& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    // is_string has to come before get_ref, which throws when the value is of another type.
    if (it != args.end() && it->is_string() && !it->get_ref<std::string const&>().empty())
      return it->get<std::string>();
  }
  return tl::make_unexpected("Missing non-empty string argument `" + std::string(key) + "`");
}

}  // namespace qc::agent::tools
