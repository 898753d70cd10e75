#pragma once

// The six read-only git tools (status, log, diff, show, blame, branch): one fixed git command
// line per tool, run in the call's folder, its result the shell tool's process-result rule.
// No program that the repository's config, includes or attributes name is started: the filter
// drivers the config names are read first, then the command runs with settings that override
// the repository's (no file-system monitor, hooks, transport, signature check, filter command or
// pager), and diff, show and blame run no external diff or text conversion.

#include "core/agent/tools/tool_bodies.h"

#include <string>
#include <vector>

namespace qc::agent::tools {

// The arguments after "git" for the call, or the outcome that answers it without running git.
[[nodiscard]] tl::expected<std::vector<std::string>, ToolOutcome> git_tool_arguments(ToolCallPayload const& call);

[[nodiscard]] ToolOutcome run_git_tool(ToolCallPayload const& call, ToolContext& context);

// Serves every "os.git." name.
void register_git_tools(ToolBodies& bodies);

}  // namespace qc::agent::tools
