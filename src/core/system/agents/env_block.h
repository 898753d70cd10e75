#pragma once

// One block of lines of ours in an environment file (.env) that also holds the user's lines,
// fenced by the managed markers.

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qc::agents {

inline constexpr std::string_view kManagedBlockBegin = "# >>> Quorix Chat (managed) >>>";
inline constexpr std::string_view kManagedBlockEnd = "# <<< Quorix Chat (managed) <<<";

// An entry writes (or replaces) the block, none removes it. The file is replaced whole and is
// created 0600 (it may hold a key).
[[nodiscard]] tl::expected<void, std::string> write_env_managed_block(
    std::filesystem::path const& path, std::optional<std::pair<std::string, std::string>> const& entry);

// The new text for `text` (the pure part of the above).
[[nodiscard]] std::string managed_block_text(std::string text,
                                             std::optional<std::pair<std::string, std::string>> const& entry);

}  // namespace qc::agents
