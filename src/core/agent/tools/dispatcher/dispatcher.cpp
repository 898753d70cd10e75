#include "core/agent/tools/dispatcher/dispatcher.h"

#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/tools/archive/archive_tools.h"
#include "core/agent/tools/code/code_tools.h"
#include "core/agent/tools/desktop/desktop_tools.h"
#include "core/agent/tools/dispatcher/admission.h"
#include "core/agent/tools/dispatcher/catalogue_tools.h"
#include "core/agent/tools/dispatcher/mcp_tools.h"
#include "core/agent/tools/docs/docs_tools.h"
#include "core/agent/tools/fs/fs_tools.h"
#include "core/agent/tools/git/git_tools.h"
#include "core/agent/tools/media/media_tools.h"
#include "core/agent/tools/proc/process_tools.h"
#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/skill_script_command.h"
#include "core/agent/tools/tool_args.h"
#include "core/agent/tools/web/web_tools.h"

#include <fmt/format.h>

#include <exception>

namespace qc::agent::tools {

namespace {

ToolOutcome run_body(ToolBody const& body, ToolCallPayload const& call, ToolContext& context) {
  // A body reports its failures as outcomes; anything it throws becomes one here.
  try {
    return body(call, context);
  } catch (std::exception const& e) {
    return error_outcome(fmt::format("{} failed: {}", call.tool, e.what()));
  }
}

}  // namespace

ToolOutcome ToolDispatcher::dispatch_agent_tool(ToolCallPayload const& call, ToolContext& context) {
  // Nothing escapes as an exception: the step loop gets an outcome for every call.
  try {
    return dispatch(call, context);
  } catch (std::exception const& e) {
    return error_outcome(fmt::format("{} failed: {}", call.tool, e.what()));
  }
}

ToolOutcome ToolDispatcher::dispatch(ToolCallPayload const& call, ToolContext& context) {
  // 1. A cancelled run starts nothing.
  if (context.cancel.stop_requested()) return {ToolOutcomeStatus::Cancelled, std::string(kToolCallCancelled), {}};
  // 2. The turn's disabled tools, MCP tools included.
  if (context.disabled_tools && context.disabled_tools->contains(call.tool))
    return error_outcome(fmt::format("Tool disabled for this turn: {}", call.tool));
  // 3. MCP tools: admission, then the call through the turn's registry.
  if (call.tool.starts_with("mcp.")) {
    // Without the MCP family nothing can run, so nobody is asked to approve the call.
    ToolBody const* body = m_bodies.find(call.tool);
    if (body == nullptr) return error_outcome(std::string(kMcpUnavailable));
    auto admitted = admit_tool_call(call, context, m_bodies);
    if (!admitted) return std::move(admitted).error();
    if (context.mcp_registry == nullptr) return error_outcome(std::string(kMcpUnavailable));
    if (context.mcp_registry->find(call.tool) == nullptr)
      return error_outcome(fmt::format("Unknown MCP tool: {}", call.tool));
    return run_body(*body, *admitted, context);
  }
  // 4. A malformed kill never reaches the user.
  if (call.tool == "os.proc.kill") {
    if (auto kill = parse_proc_kill_args(call.args); !kill) return std::move(kill).error();
  }
  // A name that no family serves is answered before admission, so that nobody is asked to
  // approve a call that cannot run.
  ToolBody const* body = m_bodies.find(call.tool);
  if (body == nullptr) return error_outcome(fmt::format("Unknown tool: {}", call.tool));
  // 5. Admission.
  auto admitted = admit_tool_call(call, context, m_bodies);
  if (!admitted) return std::move(admitted).error();
  // 6-7. The family's body, its outcome unchanged.
  return run_body(*body, *admitted, context);
}

void register_builtin_tool_bodies(ToolBodies& bodies, DocumentTextReader documents) {
  register_catalogue_tools(bodies);
  register_mcp_tools(bodies);
  register_shell_tool(bodies);
  register_fs_tools(bodies, std::move(documents));
  register_git_tools(bodies);
  register_archive_tools(bodies);
  register_process_tools(bodies);
  register_code_tools(bodies);
  web::register_web_tools(bodies);
  desktop::register_clipboard_read(bodies);
  desktop::register_desktop_tools(bodies);
  docs::register_docs_tools(bodies);
  media::register_media_tools(bodies);
  register_skill_script_tool(bodies);
}

std::unique_ptr<ToolDispatcher> make_agent_tool_dispatcher(DocumentTextReader documents) {
  ToolBodies bodies;
  register_builtin_tool_bodies(bodies, std::move(documents));
  return std::make_unique<ToolDispatcher>(std::move(bodies));
}

}  // namespace qc::agent::tools
