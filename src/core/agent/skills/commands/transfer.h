#pragma once

// Skills between installations: agent_export_skill writes an installed skill as a `.skill`
// archive (ZIP, see zip_format.h), agent_import_skill adds one from a skill folder, a single
// Markdown file, or a `.zip` / `.skill` archive. The source of an import comes from outside: it
// is bounded (10 MiB of manifest, 512 files and folders, 256 files, 10 MiB in all), may hold no
// symbolic link, and nothing of it is written outside the new skill's folder, which a failure
// removes again. The source is never changed.

#include "core/agent/skills/commands/store.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::skills {

inline constexpr std::uint64_t kMaxImportedBytes = 10ull * 1024 * 1024;
inline constexpr std::size_t kMaxImportedEntries = 512;
inline constexpr std::size_t kMaxImportedFiles = 256;

// agent_export_skill: the archive replaces `target` (which must end in ".skill", any case) in
// one rename once it is complete; every entry carries `now` as its time.
[[nodiscard]] tl::expected<void, std::string> agent_export_skill(std::filesystem::path const& data_folder,
                                                                 std::string_view name,
                                                                 std::filesystem::path const& target,
                                                                 std::chrono::system_clock::time_point now);

// agent_import_skill: the new skill's detail; its name comes from its SKILL.md.
[[nodiscard]] tl::expected<SkillDetail, std::string> agent_import_skill(std::filesystem::path const& data_folder,
                                                                        std::filesystem::path const& source);

// The path components of an archive entry's name after normalising it ("\" separates as "/"
// does; "." and empty components go; ".." takes back the component before it), or nothing when
// the name is unsafe: absolute, drive-prefixed, holding a NUL, or climbing above the archive's
// top. The archive's top itself is the empty list.
[[nodiscard]] std::optional<std::vector<std::string>> archive_entry_components(std::string_view name);

}  // namespace qc::agent::skills
