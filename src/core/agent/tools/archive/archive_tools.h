#pragma once

// The archive tools: os.fs.archive.list, os.fs.archive.read_entry and os.fs.archive.extract over
// ZIP and tar files (libarchive). The kind comes from the name alone: ".zip" in any case is a
// ZIP; a name ending in ".tar.gz" or ".tgz" is a gzip-compressed tar; anything else is read as a
// plain tar stream. Extraction plans every entry first (type, name, size, collision and output
// tests) and writes nothing when any fails; then it creates folders and opens outputs without
// following links, so a link planted after the plan is refused, copies at most the declared size
// plus one byte, and keeps the permission bits less set-id.

#include "core/agent/tools/tool_bodies.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace qc::agent::tools {

inline constexpr std::uint64_t kArchiveMaxEntries = 10000;
inline constexpr std::uint64_t kArchiveMaxEntryBytes = 536870912;
inline constexpr std::uint64_t kArchiveMaxTotalBytes = 2147483648;

// One planned output of an extraction.
struct ExtractPlanEntry {
  std::filesystem::path output;  // destination joined with the entry's name
  std::uint64_t size = 0;        // as declared
  bool is_directory = false;
  std::uint32_t mode = 0;  // permission bits as stored (0: none)
};

[[nodiscard]] ToolOutcome list_archive_entries(std::filesystem::path const& archive);
[[nodiscard]] ToolOutcome read_archive_entry(std::filesystem::path const& archive, std::string const& entry);
[[nodiscard]] ToolOutcome extract_archive(std::filesystem::path const& archive,
                                          std::filesystem::path const& destination, bool overwrite);

[[nodiscard]] ToolOutcome run_archive_tool(ToolCallPayload const& call, ToolContext& context);

void register_archive_tools(ToolBodies& bodies);

}  // namespace qc::agent::tools
