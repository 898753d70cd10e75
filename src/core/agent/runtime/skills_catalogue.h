#pragma once

// The skills of the agent skills folder (<data folder>/agent-skills), scanned afresh on every
// call: each valid skill with its manifest and state, each rejected folder with its reason, and
// the names the user switched off. A problem of one folder never fails the scan; a damaged
// ".bundled.json" or ".disabled.json" does.

#include "core/agent/skills/skill_manifest.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qc::agent::runtime {

struct SkillEntry {
  skills::SkillManifest manifest;
  std::string body;
  std::filesystem::path directory;  // canonical
  std::vector<std::string> unavailable_reasons;
  bool enabled = true;
  bool compatible = true;
  bool bundled = false;  // reserved: named in .bundled.json
};

// A folder that looks like a skill but did not load.
struct InvalidSkill {
  std::string name;  // the folder name
  std::string error;
  bool bundled = false;
};

struct SkillsCatalogue {
  std::filesystem::path root;                             // canonical
  std::vector<InvalidSkill> invalid;                      // in scan order
  std::map<std::string, SkillEntry, std::less<>> skills;  // by manifest name
  std::set<std::string, std::less<>> disabled;
};

// The platform this program runs on, as manifests name it.
[[nodiscard]] skills::SkillPlatform running_skill_platform();

// Scans the skills folder (creating it); `platform` decides `compatible`.
[[nodiscard]] tl::expected<SkillsCatalogue, std::string> load_agent_skills(
    std::filesystem::path const& data_folder, skills::SkillPlatform platform = running_skill_platform());

}  // namespace qc::agent::runtime
