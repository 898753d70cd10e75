#pragma once

// The built-in agent skills: at every start the skills shipped in <resource folder>/resources/
// agent-skills are copied into <data folder>/agent-skills (through a staging folder per skill),
// two retired starter skills are removed, and .bundled.json records the names installed when every
// skill went in. Every failure is logged (target app_lib) and ends the run.

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qc::migrations {

inline constexpr std::string_view kAppLibTarget = "app_lib";

// The source folder of the built-in skills in a resource folder.
[[nodiscard]] std::filesystem::path bundled_skills_source(std::filesystem::path const& resource_folder);

// Names of the direct entries of `source` that hold a regular file SKILL.md, in listing order.
[[nodiscard]] std::vector<std::string> list_starter_skills(std::filesystem::path const& source);

// Copies a skill folder; a symbolic link anywhere in it is an error.
[[nodiscard]] tl::expected<void, std::string> copy_skill_tree(std::filesystem::path const& source,
                                                              std::filesystem::path const& destination);

// The run; `source` holds the error text when the source folder could not be resolved.
void install_bundled_skills(tl::expected<std::filesystem::path, std::string> const& source,
                            std::filesystem::path const& data_folder);

}  // namespace qc::migrations
