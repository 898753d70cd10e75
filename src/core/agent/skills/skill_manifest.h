#pragma once

// SKILL.md: a YAML front matter between "---" lines describing the skill, then the Markdown
// instructions. parse_skill_md reads and validates it; it touches no file.

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::skills {

enum class SkillPlatform { Darwin, Linux, Win32 };

[[nodiscard]] std::string_view platform_name(SkillPlatform platform);

// The validated front matter.
struct SkillManifest {
  std::string name;
  std::string description;
  std::string version = "0.0.0";
  std::vector<std::string> requires_tools;
  std::vector<std::string> requires_scripts;
  bool dangerous = false;
  std::optional<std::vector<SkillPlatform>> platforms;  // not set: every platform
};

struct ParsedSkill {
  SkillManifest manifest;
  std::string body;
};

// 2 to 64 bytes of a-z, 0-9 and "-", beginning and ending with a letter or digit.
[[nodiscard]] bool validate_skill_name(std::string_view name);

// The manifest and the body, or one error text: "SKILL.md must start with YAML frontmatter
// delimited by ---", "SKILL.md frontmatter is not closed with ---", "Invalid YAML frontmatter:
// <reader's description>", or "Invalid SKILL.md frontmatter: <problems joined with "; ">".
[[nodiscard]] tl::expected<ParsedSkill, std::string> parse_skill_md(std::string_view text);

// The two shapes in which the program writes a SKILL.md. Each text value is written as a YAML
// string scalar that reads back through parse_skill_md as the same text (quoted where a plain
// scalar would read as something else); the caller passes trimmed values and checks the result
// with parse_skill_md before writing it. Errors are the YAML writer's.
//   new_skill_md:       "---\nname: <name>\ndescription: <scalar>\nversion: 0.0.0\n---\n<body>\n"
//   rewritten_skill_md: "---\n<mapping>---\n<body>\n", the mapping's keys in the manifest's order
//                       with both lists always written and `platforms` only when set.
[[nodiscard]] tl::expected<std::string, std::string> yaml_string_scalar(std::string_view text);
[[nodiscard]] tl::expected<std::string, std::string> new_skill_md(std::string_view name, std::string_view description,
                                                                  std::string_view instructions);
[[nodiscard]] tl::expected<std::string, std::string> rewritten_skill_md(SkillManifest const& manifest,
                                                                        std::string_view description,
                                                                        std::string_view instructions);

// <data folder>/agent-skills, created with its parents; failure: "Failed to create Agent skills
// directory '<path>': <error>".
[[nodiscard]] tl::expected<std::filesystem::path, std::string> ensure_skills_dir(
    std::filesystem::path const& data_folder);

}  // namespace qc::agent::skills
