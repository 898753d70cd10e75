#pragma once

// The skills store as the front end sees it: the list rows of a scan, one skill's detail, and
// the user's enable switch kept in <skills root>/.disabled.json. Nothing is kept in memory: every
// call scans the folder afresh with the agent's own scan (load_agent_skills), so the page and the
// agent always see the same catalogue.

#include "core/agent/runtime/skills_catalogue.h"
#include "core/agent/skills/skill_manifest.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::skills {

using SkillCatalog = runtime::SkillsCatalogue;

// One row of the list: an installed skill, or a folder that did not load (then `error` holds
// why, and the manifest's fields are empty).
struct SkillListEntry {
  std::string name;
  std::string description;
  std::string version;
  std::vector<std::string> requires_tools;
  std::vector<std::string> requires_scripts;
  bool dangerous = false;
  std::optional<std::vector<SkillPlatform>> platforms;
  bool enabled = false;
  bool compatible = false;
  bool reserved = false;
  std::vector<std::string> unavailable_reasons;
  std::optional<std::string> error;
  std::optional<std::uint64_t> modified_at_ms;  // of SKILL.md
};

struct SkillDetail {
  SkillListEntry entry;
  std::string body;  // empty for a folder that did not load
};

// The thirteen keys in order: name, description, version, requiresTools, requiresScripts,
// dangerous, platforms, enabled, compatible, reserved, unavailableReasons, error, modifiedAtMs;
// the detail adds body.
[[nodiscard]] nlohmann::ordered_json skill_list_entry_json(SkillListEntry const& entry);
[[nodiscard]] nlohmann::ordered_json skill_detail_json(SkillDetail const& detail);
[[nodiscard]] nlohmann::ordered_json skill_list_json(std::vector<SkillListEntry> const& rows);

// One row per installed skill, then one per issue, sorted by the bytes of the name; equal names
// keep that order (installed first).
[[nodiscard]] std::vector<SkillListEntry> build_skill_list(SkillCatalog const& catalog);

// Scans and answers the first row named exactly `name`, with the installed skill's body:
// "Skill `<name>` was not found" when there is none, or the scan's error.
[[nodiscard]] tl::expected<SkillDetail, std::string> get_skill_detail(std::filesystem::path const& data_folder,
                                                                      std::string_view name);

// agent_list_skills and agent_refresh_skills: the rows of a fresh scan.
[[nodiscard]] tl::expected<std::vector<SkillListEntry>, std::string> agent_list_skills(
    std::filesystem::path const& data_folder);

// agent_get_skill: get_skill_detail with the name as sent (no trimming).
[[nodiscard]] tl::expected<SkillDetail, std::string> agent_get_skill(std::filesystem::path const& data_folder,
                                                                     std::string_view name);

// agent_set_skill_enabled: switches an installed skill (exact name) on or off by rewriting
// .disabled.json whole (a fresh "<root>/.disabled.json.<uuid>.tmp", flushed, moved over the old
// file, the folder flushed); the old file stays when anything fails.
[[nodiscard]] tl::expected<void, std::string> agent_set_skill_enabled(std::filesystem::path const& data_folder,
                                                                      std::string_view name, bool enabled);

// DisabledSkillsState as written: {"disabled": [names in byte order]}, two-space indent, no
// final line feed.
[[nodiscard]] std::string disabled_skills_state_text(std::set<std::string, std::less<>> const& disabled);

}  // namespace qc::agent::skills
