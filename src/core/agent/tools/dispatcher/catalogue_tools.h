#pragma once

// The catalogue's own tools and views: `tool.view` (a rare built-in tool or an MCP tool loaded
// into the turn's loaded-tools list), `skill.view` (handed to the runtime's apply_skill_view),
// the terminal tools `reply` and `finish`, the views the prompt and grammar builders iterate,
// and the runtime contract that heads a loaded skill's body.

#include "core/agent/runtime/skills_catalogue.h"
#include "core/agent/runtime/tool_catalogue.h"
#include "core/agent/tools/tool_bodies.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::prompt {
class McpToolRegistry;
}

namespace qc::agent::tools {

[[nodiscard]] ToolOutcome run_tool_view(ToolCallPayload const& call, ToolContext& context);
[[nodiscard]] ToolOutcome run_skill_view(ToolCallPayload const& call, ToolContext& context);
// `reply` needs `text`, `finish` needs `summary`; either answers ok with that text.
[[nodiscard]] ToolOutcome run_terminal_tool(ToolCallPayload const& call, ToolContext& context);

// Registers tool.view, skill.view, reply and finish.
void register_catalogue_tools(ToolBodies& bodies);

// The text that heads a loaded skill's body: the declared script names, or the fixed text for a
// skill without scripts.
[[nodiscard]] std::string skill_runtime_contract(std::span<std::string const> script_names);

// The views over the catalogue, in the order of the underlying lists.
using runtime::ToolSpec;
[[nodiscard]] std::vector<ToolSpec const*> enabled_tool_entries(std::optional<ToolNameSet> const& disabled);
[[nodiscard]] std::vector<ToolSpec const*> flagged_entries();    // rare
[[nodiscard]] std::vector<ToolSpec const*> unflagged_entries();  // not rare
// The names of `first` not disabled, then every name of `second`.
[[nodiscard]] std::vector<std::string> enabled_tool_names(std::span<std::string const> first,
                                                          std::optional<ToolNameSet> const& disabled,
                                                          std::span<std::string const> second);
// The names, without "skill.view" and "skill.run_script" when the run has no skills.
[[nodiscard]] std::vector<std::string> tools_without_skill_tools(std::span<std::string const> names, bool has_skills);
// The grammar literal (prompt::gbnf_json_name_literal) of each rare entry not disabled, then of every name of `second`.
[[nodiscard]] std::vector<std::string> grammar_tool_literals(std::optional<ToolNameSet> const& disabled,
                                                             std::span<std::string const> second);
// The loaded names that still resolve: "mcp." names the registry finds, rare catalogue names.
[[nodiscard]] std::vector<std::string> loaded_tool_names(std::span<std::string const> loaded,
                                                         prompt::McpToolRegistry const* registry);
// The skills that are enabled, compatible and without an unavailability reason, in name order.
[[nodiscard]] std::vector<runtime::SkillEntry const*> active_skills(runtime::SkillsCatalogue const& skills);
struct SkillWithContract {
  std::string name;
  std::string version;
  std::string body;  // the contract, a blank line, the body; cut to 16000 characters
};
// For each selected name found among the skills.
[[nodiscard]] std::vector<SkillWithContract> skills_with_contract(runtime::SkillsCatalogue const& skills,
                                                                  std::span<std::string const> selected);

}  // namespace qc::agent::tools
