/*
 * Looks up skills in the catalogue, keeps the turn's bounded list of loaded skills, and rebuilds
 * the loaded tools and skills from stored lists. Viewing and restoring both go through the same
 * active-skill check and the same renderer, so a restored skill has the text a fresh view would
 * give. The lists are read and changed under their own mutex, and callers receive copies.
 */
#include "core/agent/turn/loaded_items.h"

#include "core/agent/prompt/prompt_tail.h"
#include "core/agent/tools/dispatcher/catalogue_tools.h"
#include "core/agent/tools/tool_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qc::agent::turn {

// The pointer leads into the catalogue, so it is good only while that entry stays in place. Null
// covers both an unknown name and an inactive skill.
runtime::SkillEntry const* find_active_skill(runtime::SkillsCatalogue const& skills, std::string_view name) {
  auto it = skills.skills.find(name);
  if (it == skills.skills.end()) return nullptr;
  runtime::SkillEntry const& entry = it->second;
  if (!entry.enabled || !entry.compatible || !entry.unavailable_reasons.empty()) return nullptr;
  return &entry;
}

// The contract comes first, so a long skill loses the end of its instructions and not the
// contract.
std::string render_skill_body(runtime::SkillEntry const& skill) {
  return prompt::truncate_chars_16000(
      fmt::format("{}\n\n{}", tools::skill_runtime_contract(skill.manifest.requires_scripts), skill.body));
}

tools::ToolOutcome apply_skill_view(std::string const& name, runtime::SkillsCatalogue const& skills,
                                    LoadedSkills& loaded) {
  runtime::SkillEntry const* skill = find_active_skill(skills, name);
  if (skill == nullptr)
    return tools::error_outcome(fmt::format("Skill `{}` is missing, disabled, incompatible, or unavailable", name));
  auto const now = std::chrono::system_clock::now().time_since_epoch();
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // The state is built before the lock is taken, which keeps rendering out of the critical
  // section. A clock before the epoch gives 0 instead of wrapping to a huge unsigned value.
  runtime::LoadedSkillState state{skill->manifest.name, skill->manifest.version, render_skill_body(*skill),
                                  seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0};
  std::string_view status = "loaded";
  {
    std::lock_guard const lock(loaded.mutex);
    auto it = std::find_if(loaded.entries.begin(), loaded.entries.end(),
                           [&](runtime::LoadedSkillState const& e) { return e.name == state.name; });
    // Erasing and appending again moves the skill to the newest end: viewing a in a, b, c leaves
    // b, c, a. A seventh skill pushes out the first entry.
    if (it != loaded.entries.end()) {
      loaded.entries.erase(it);
      status = kAlreadyLoaded;
    }
    // Stored as a copy, because the reply below still reads the state after the lock is released.
    loaded.entries.push_back(state);
    while (loaded.entries.size() > LoadedSkills::kMaxEntries) loaded.entries.erase(loaded.entries.begin());
  }
  return tools::ok_outcome(fmt::format("{}: # skill: {} (v{})\n{}", status, state.name, state.version, state.body));
}

std::vector<std::string> restore_loaded_tools(std::span<std::string const> stored,
                                              prompt::McpToolRegistry const* registry) {
  std::vector<std::string> names = tools::loaded_tool_names(stored, registry);
  // Names beyond the limit are cut from the end, after resolving, so stale names take up no room.
  if (names.size() > tools::LoadedTools::kMaxNames) names.resize(tools::LoadedTools::kMaxNames);
  return names;
}

std::vector<runtime::LoadedSkillState> restore_loaded_skills(std::span<runtime::LoadedSkillState const> stored,
                                                             runtime::SkillsCatalogue const& skills) {
  std::vector<runtime::LoadedSkillState> out;
  for (runtime::LoadedSkillState const& entry : stored) {
    // The limit counts restored skills, not stored ones: skipped entries do not use up a place.
    if (out.size() == LoadedSkills::kMaxEntries) break;
    runtime::SkillEntry const* skill = find_active_skill(skills, entry.name);
    if (skill == nullptr) continue;
    // Name, version and body come from the present catalogue; only the load time is carried over.
    out.push_back({skill->manifest.name, skill->manifest.version, render_skill_body(*skill), entry.loaded_at});
  }
  return out;
}

std::vector<std::string> snapshot_loaded_tools(tools::LoadedTools& loaded) {
  std::lock_guard const lock(loaded.mutex);
  return loaded.names;
}

std::vector<runtime::LoadedSkillState> snapshot_loaded_skills(LoadedSkills& loaded) {
  std::lock_guard const lock(loaded.mutex);
  return loaded.entries;
}

}  // namespace qc::agent::turn
