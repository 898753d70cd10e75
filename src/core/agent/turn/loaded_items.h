#pragma once

// The turn's loaded skills (skill.view) and the restoring of both loaded lists from the session
// at turn start. The loaded-tools list and tool.view live with the dispatcher (tool_context.h).

#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/runtime/session_store.h"
#include "core/agent/runtime/skills_catalogue.h"
#include "core/agent/tools/tool_call.h"
#include "core/agent/tools/tool_context.h"

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qc::agent::turn {

inline constexpr std::string_view kAlreadyLoaded = "already loaded; refreshed LRU position";

struct LoadedSkills {
  static constexpr std::size_t kMaxEntries = 6;
  std::mutex mutex;
  std::vector<runtime::LoadedSkillState> entries;  // guarded by mutex; oldest first
};

// The skill counts: it exists, is enabled, compatible and has no unavailability reason.
[[nodiscard]] runtime::SkillEntry const* find_active_skill(runtime::SkillsCatalogue const& skills,
                                                           std::string_view name);
// The contract, a blank line and the instructions, cut to 16,000 characters.
[[nodiscard]] std::string render_skill_body(runtime::SkillEntry const& skill);
[[nodiscard]] tools::ToolOutcome apply_skill_view(std::string const& name, runtime::SkillsCatalogue const& skills,
                                                  LoadedSkills& loaded);

// The session's lists as the turn starts with them: names and skills that still resolve.
[[nodiscard]] std::vector<std::string> restore_loaded_tools(std::span<std::string const> stored,
                                                            prompt::McpToolRegistry const* registry);
[[nodiscard]] std::vector<runtime::LoadedSkillState> restore_loaded_skills(
    std::span<runtime::LoadedSkillState const> stored, runtime::SkillsCatalogue const& skills);

[[nodiscard]] std::vector<std::string> snapshot_loaded_tools(tools::LoadedTools& loaded);
[[nodiscard]] std::vector<runtime::LoadedSkillState> snapshot_loaded_skills(LoadedSkills& loaded);

}  // namespace qc::agent::turn
