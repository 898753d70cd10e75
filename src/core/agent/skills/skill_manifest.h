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

// <data folder>/agent-skills, created with its parents; failure: "Failed to create Agent skills
// directory '<path>': <error>".
[[nodiscard]] tl::expected<std::filesystem::path, std::string> ensure_skills_dir(
    std::filesystem::path const& data_folder);

}  // namespace qc::agent::skills
