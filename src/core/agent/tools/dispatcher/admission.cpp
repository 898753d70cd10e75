/*
 * Turns a requested tool call into either the call that may run or the outcome that ends it.
 * admit_tool_call first settles the paths, adding granted folders to the shared connected roots
 * and checking again, then works on the rewritten arguments alone. The guards and the tool's class
 * add reasons to one list, and an empty list admits the call unasked. Otherwise the fingerprint is
 * looked up among remembered approvals where that is allowed, and then approval_preview and the
 * resources feed one question to the gate. The order matters, since guards, fingerprint and
 * preview must all describe the same final arguments.
 */
#include "core/agent/tools/dispatcher/admission.h"

#include "core/agent/path_policy/path_policy.h"
#include "core/agent/policy/fingerprint.h"
#include "core/agent/policy/redact.h"
#include "core/agent/prompt/batch_rules.h"
#include "core/agent/runtime/folders.h"
#include "core/agent/shell_guard/shell_guard.h"
#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/tool_args.h"
#include "platform/known_folders/environment.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <set>
#include <vector>

namespace qc::agent::tools {

namespace {

namespace fs = std::filesystem;

// The separator goes in only once `out` holds text, so one reason comes back unchanged and two
// give "a; b". The order of the list is the order the user reads.
std::string join_reasons(std::vector<std::string> const& reasons) {
  std::string out;
  for (std::string const& reason : reasons) {
    if (!out.empty()) out += "; ";
    out += reason;
  }
  return out;
}

// Asks for one folder through the turn's folder gate, or the decision gate's older form.
policy::GateDecision ask_folder(policy::FolderAccessRequest const& request, ToolContext& context) {
  // The folder gate wins when both gates are set. The older form below receives only the tool and
  // the path, not the rest of the request.
  if (context.folder_gate != nullptr) return context.folder_gate->request_folder_access(request, context.cancel);
  if (context.gate != nullptr) return context.gate->await_folder_access(request.tool, request.path, context.cancel);
  return tl::make_unexpected(std::string("this turn has no folder-access gate"));
}

policy::GateDecision ask_approval(policy::ApprovalRequest const& request, ToolContext& context) {
  // With no gate the result is an error, which admit_tool_call reports as "approval-failed", so a
  // call that needs an answer does not run without one.
  if (context.gate == nullptr) return tl::make_unexpected(std::string("this turn has no approval gate"));
  return context.gate->request_approval(request, context.cancel);
}

}  // namespace

// Works on the whole string because upper-casing can change its length: "ß" becomes "SS". The root
// locale keeps the result the same on every machine, so "i" gives "I" even under a Turkish locale.
std::string unicode_upper(std::string_view text) {
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  value.toUpper(icu::Locale::getRoot());
  // toUTF8String appends to its target, so `out` has to start empty.
  std::string out;
  value.toUTF8String(out);
  return out;
}

Json approval_preview(ToolCallPayload const& call) {
  Json preview = Json::object();
  Json const& args = call.args;
  if (call.tool.starts_with("mcp.")) {
    // The replace handler swaps malformed UTF-8 for U+FFFD. The default handler would throw here,
    // and the question would never be asked.
    std::string const text = args.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The limit counts code points, so a cut does not split a multi-byte character. A text of
    // exactly 2000 is shown whole, and one of 2001 loses its last code point and gains the
    // ellipsis.
    preview["args"] =
        utils::count_code_points(text) > 2000 ? std::string(utils::cut_code_points(text, 2000)) + "\u2026" : text;
    return preview;
  }
  if (!args.is_object()) return preview;
  // These members are copied with whatever type they have, and an absent one is left out rather
  // than shown as null. `url` is not in the list because it has to be redacted first.
  for (char const* key : {"path", "pathA", "pathB", "destination", "cwd", "method", "pid", "procId", "signal", "apply",
                          "skill", "script", "timeout_ms"}) {
    if (auto it = args.find(key); it != args.end()) preview[key] = *it;
  }
  // Null means the member is absent; a JSON null gives a pointer to a null value, so callers still
  // test the type. The pointer refers into `call.args` and is valid only as long as that is.
  auto member = [&args](char const* key) -> Json const* {
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  std::string_view const tool = call.tool;
  if (tool == "os.fs.trash") {
    Json const* paths = member("paths");
    bool const is_array = paths != nullptr && paths->is_array();
    preview["count"] = is_array ? paths->size() : 0;
    preview["paths"] = is_array ? *paths : Json::array();
  } else if (tool == "os.fs.write") {
    Json const* mode = member("mode");
    // A missing mode and one that is not a string both show as "replace".
    preview["mode"] = mode != nullptr && mode->is_string() ? *mode : Json("replace");
    Json const* content = member("content");
    // Counts UTF-8 bytes, not characters: "hé" gives 3.
    preview["byte_count"] =
        content != nullptr && content->is_string() ? content->get_ref<std::string const&>().size() : 0;
  } else if (tool == "os.fs.edit") {
    Json const* all = member("replaceAll");
    // Only a real boolean counts, so the string "yes" shows as false.
    preview["replaceAll"] = all != nullptr && all->is_boolean() ? all->get<bool>() : false;
  } else if (tool == "os.fs.archive.extract") {
    Json const* overwrite = member("overwrite");
    preview["overwrite"] = overwrite != nullptr && overwrite->is_boolean() ? overwrite->get<bool>() : false;
    Json limits = Json::object();
    // The three limits are constants here and do not depend on the arguments of the call.
    limits["maxEntries"] = 10000;
    limits["maxEntryBytes"] = 536870912;
    limits["maxTotalBytes"] = 2147483648LL;
    preview["limits"] = std::move(limits);
  } else if (tool == "os.fs.patch") {
    Json const* targets = member("patch_paths");
    preview["targets"] = targets != nullptr && targets->is_array() ? *targets : Json::array();
  } else if (tool == "os.shell.run") {
    // The command itself is never shown: the page already has it, and it may hold secrets.
    Json const* cmd = member("cmd");
    std::string const text = cmd != nullptr && cmd->is_string() ? cmd->get<std::string>() : "";
    // A blank command is shown as it came, so the user can see that it is blank; one with any
    // other character is replaced by the placeholder.
    preview["command"] = utils::trim_whitespace(text).empty() ? text : "<shell command omitted>";
    preview["arguments"] = "<arguments omitted>";
  } else if (tool == "skill.run_script") {
    Json const* list = member("args");
    bool const is_array = list != nullptr && list->is_array();
    std::size_t const count = is_array ? list->size() : 0;
    preview["argument_count"] = count;
    Json shown = Json::array();
    // The bound is on the position, not on how many are shown. With 20 arguments and a number at
    // position 5, 15 strings appear, followed by the note for the 4 past the sixteenth.
    for (std::size_t i = 0; i < count && i < 16; ++i)
      if ((*list)[i].is_string())
        shown.push_back(policy::redact_logged_argument((*list)[i].get_ref<std::string const&>()));
    if (count > 16) shown.push_back(fmt::format("<{} additional arguments omitted>", count - 16));
    preview["args"] = std::move(shown);
  }
  if (Json const* url = member("url"); url != nullptr && url->is_string())
    preview["url"] = policy::redact_url(url->get_ref<std::string const&>());
  return preview;
}

tl::expected<ToolCallPayload, ToolOutcome> admit_tool_call(ToolCallPayload const& call, ToolContext& context,
                                                           ToolBodies const& bodies) {
  platform::Environment const& env =
      context.environment != nullptr ? *context.environment : platform::process_environment();
  // Reads the original call and the current roots on each run, so a root added after a grant
  // counts the next time. `connected_roots` must not be null.
  auto run_policy = [&] {
    return path_policy::check_tool_call_paths(context.working_folder, context.read_only_roots, *context.connected_roots,
                                              call, env);
  };
  // 1. The path policy.
  auto checked = run_policy();
  if (!checked) return tl::make_unexpected(error_outcome(std::move(checked).error()));
  // 2. Folder access, one folder at a time, the policy run again after each grant.
  std::set<std::string> granted;
  // Each pass either ends the call or grants a folder not granted before, so several missing
  // folders are asked for one after another.
  while (checked->folder_request) {
    policy::FolderAccessRequest const request = *checked->folder_request;
    // A second request for a granted folder means the grant did not help. Without this check the
    // loop would ask for the same folder again and again.
    if (granted.contains(request.path))
      return tl::make_unexpected(error_outcome(fmt::format(
          "Folder access for {} was granted, but the call still reaches outside the connected roots", request.path)));
    auto answer = ask_folder(request, context);
    if (!answer) return tl::make_unexpected(error_outcome(std::move(answer).error()));
    // The outer result says whether the gate could answer at all, the inner one what the answer
    // was. A failed gate gives an error, a "no" gives a denial.
    if (!*answer)
      return tl::make_unexpected(
          denied_reason_details(fmt::format("Folder access denied for {}", request.path), "folder-access-denied"));
    // The folder is resolved only after the answer, so one that disappeared while the user was
    // deciding ends the call here.
    auto canonical = runtime::canonicalize_agent_roots(request.path);
    if (!canonical) return tl::make_unexpected(error_outcome(std::move(canonical).error()));
    // The roots are shared through the context, so the grant stays in force for later calls, even
    // if this one is refused further down.
    context.connected_roots->append_unless_present({*canonical, true});
    granted.insert(request.path);
    checked = run_policy();
    if (!checked) return tl::make_unexpected(error_outcome(std::move(checked).error()));
  }
  ToolCallPayload admitted{call.tool, checked->args};
  // 3. The approval reasons.
  std::vector<std::string> reasons;
  // Returns an outcome only for a refusal. A command that may change something adds its reason
  // instead, ahead of the approval-gated one, and goes on to the question.
  auto guard = [&reasons](std::string const& command) -> std::optional<ToolOutcome> {
    shell_guard::ShellCommandClass const verdict = shell_guard::classify_shell_command(command);
    if (verdict.kind == shell_guard::ShellCommandKind::Refused)
      return denied_reason_details(verdict.reason, "command-blocked");
    if (verdict.kind == shell_guard::ShellCommandKind::MayMutate) reasons.push_back(verdict.reason);
    return std::nullopt;
  };
  // 4. The command guard.
  if (call.tool == "os.shell.run" || call.tool == "os.proc.spawn") {
    auto command = parse_shell_command_args(admitted.args);
    if (!command) return tl::make_unexpected(std::move(command).error());
    // The guard judges the command together with its arguments, since "rm" by itself does not show
    // what would be removed.
    if (auto refused = guard(shell_command_text(*command))) return tl::make_unexpected(std::move(*refused));
  }
  // 5. The script guard.
  std::optional<ResolvedScript> script;
  if (call.tool == "skill.run_script") {
    if (ScriptResolver const* resolver = bodies.script_resolver()) {
      auto resolved = (*resolver)(admitted, context);
      if (!resolved) return tl::make_unexpected(std::move(resolved).error());
      if (auto refused = guard(resolved->command_text)) return tl::make_unexpected(std::move(*refused));
      // Moved only after the guard has read the command text; it is kept for the resources listed
      // in step 11.
      script = std::move(*resolved);
    }
  }
  // 6. The approval class.
  bool const is_mcp = call.tool.starts_with("mcp.");
  bool gated = prompt::classify_batch_tool(call.tool, context.mcp_registry) == ToolClass::ApprovalGated;
  // The flag lifts only the approval-gated reason, and only for MCP tools. A path outside the
  // roots still leads to a question.
  if (gated && is_mcp && context.auto_approve_mcp) gated = false;
  if (gated) reasons.emplace_back(kApprovalGatedReason);
  // 7. Paths outside the roots without a folder to ask for.
  if (checked->escapes_roots) reasons.emplace_back(kEscapesReason);
  // 8. Nothing to ask.
  if (reasons.empty()) return admitted;
  // 9. The fingerprint of the call as it would run.
  std::string const fingerprint = policy::approval_fingerprint(admitted.tool, admitted.args);
  // 10. A remembered approval skips the question, but only where one may be remembered.
  bool const can_remember = gated && !checked->escapes_roots;
  // A call that also leaves the roots, or is asked about only because of its command, is put to
  // the user each time.
  if (can_remember && context.gate != nullptr && context.gate->is_approval_remembered(fingerprint)) return admitted;
  // 11. The affected resources.
  std::vector<policy::ApprovalResource> resources = checked->resources;
  Json const& args = admitted.args;
  if (is_mcp) resources.push_back({"mcp", call.tool, "call"});
  if (call.tool == "os.http.request" && args.is_object()) {
    if (auto url = args.find("url"); url != args.end() && url->is_string()) {
      auto method = args.find("method");
      // The method is upper-cased so that "post" and "POST" name the same operation; without a
      // string method the request counts as GET.
      std::string const operation = method != args.end() && method->is_string()
                                        ? unicode_upper(method->get_ref<std::string const&>())
                                        : std::string("GET");
      resources.push_back({"url", policy::redact_url(url->get_ref<std::string const&>()), operation});
    }
  }
  if (call.tool == "os.proc.kill" && args.is_object()) {
    // A pid that json_unsigned does not accept adds no resource, but the question is still asked.
    if (auto pid = args.find("pid"); pid != args.end())
      if (auto value = json_unsigned(*pid)) resources.push_back({"process", std::to_string(*value), "terminate"});
  }
  if (script) {
    resources.push_back({"skill", script->skill, "run_script"});
    resources.push_back({"file", utils::to_utf8_lossy(script->script_path.string()), "execute"});
  }
  // 12-14. The question, with its reason text and preview.
  policy::ApprovalRequest const request{call.tool,   join_reasons(reasons),      std::move(resources),
                                        fingerprint, approval_preview(admitted), can_remember};
  auto answer = ask_approval(request, context);
  // A gate that fails counts as a denial here, unlike a failed folder gate, and its own reason
  // keeps it apart from a user's "no".
  if (!answer)
    return tl::make_unexpected(
        denied_reason_details(fmt::format("Approval failed: {}", answer.error()), "approval-failed"));
  if (!*answer) return tl::make_unexpected(denied_reason_details("Approval denied", "approval-required"));
  return admitted;
}

}  // namespace qc::agent::tools
