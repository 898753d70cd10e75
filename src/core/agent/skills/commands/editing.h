#pragma once

// Writing skills from the front end: a new skill from a name, a description and instructions; a
// new description and instructions for an installed skill; removing a skill folder. Built-in
// skills (named in .bundled.json) are neither edited nor deleted. SKILL.md is only ever written
// in the two shapes of skill_manifest.h, checked by parse_skill_md first.

#include "core/agent/skills/commands/store.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::agent::skills {

inline constexpr std::size_t kMaxSkillInstructionsChars = 100'000;

// CreateAgentSkillRequest and UpdateAgentSkillRequest: three required texts, other keys ignored.
struct SkillEditRequest {
  std::string name;
  std::string description;
  std::string instructions;
};

// The request object's reader; the error names the missing or mistyped key.
[[nodiscard]] tl::expected<SkillEditRequest, std::string> read_skill_edit_request(nlohmann::ordered_json const& value);

// The canonical folder of the skill `name`, which must be one plain path component ("Skill
// target must be a direct child name") whose canonical folder lies directly in the canonical
// skills root.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_skill_folder(
    std::filesystem::path const& data_folder, std::string_view name);

// Makes <root>/<name> as a new folder (the root with its parents when missing): "A skill named
// `<name>` already exists" when anything is there. Of two creations of one name, this decides.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> create_skill_folder(
    std::filesystem::path const& data_folder, std::string_view name);

// ".<file name>.tmp-<pid>-<counter>" beside `target` (`skill` when it has no file name); the
// counter is the process's own, from 0, so no two calls share a name.
[[nodiscard]] std::filesystem::path sibling_temp_path(std::filesystem::path const& target);

// agent_create_skill: checks everything, makes the folder, writes SKILL.md (the folder goes
// again when that fails) and answers the new skill's detail.
[[nodiscard]] tl::expected<SkillDetail, std::string> agent_create_skill(std::filesystem::path const& data_folder,
                                                                        SkillEditRequest const& request);

// agent_update_skill: rewrites an installed, not built-in skill's SKILL.md with the new
// description and instructions, keeping every other field; the new text goes to a flushed
// temporary file that is renamed over the old one.
[[nodiscard]] tl::expected<SkillDetail, std::string> agent_update_skill(std::filesystem::path const& data_folder,
                                                                        SkillEditRequest const& request);

// agent_delete_skill: removes a listed skill or issue folder (exact name, not built in, one
// plain component directly in the root) with all it holds.
[[nodiscard]] tl::expected<void, std::string> agent_delete_skill(std::filesystem::path const& data_folder,
                                                                 std::string_view name);

// Shared by the editing and transfer code.
namespace detail {
// One path component that names an entry of a folder: not empty, no "/" or NUL, not "." or "..".
[[nodiscard]] bool is_plain_component(std::string_view name);
[[nodiscard]] std::string path_text(std::filesystem::path const& p);
}  // namespace detail

}  // namespace qc::agent::skills
