#pragma once

// What a killed `replace_file` (utils/file.h) leaves behind: its temporary file beside the target,
// named ".<target name>.<12 hexadecimal digits>.tmp". No later replace removes it, so the owner
// of each name sweeps its folder when it opens it.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace qc::utils {

// True when `file_name` is a temporary name of a replace of `target_name`.
[[nodiscard]] bool is_replace_leftover(std::string_view file_name, std::string_view target_name);

// Removes every regular file in `folder` that is a temporary name of a replace of `target_name`
// and answers how many went. Call it only where no replace of that target is in flight: a
// running replace would lose its temporary file and fail. A missing folder removes nothing.
std::size_t remove_replace_leftovers(std::filesystem::path const& folder, std::string_view target_name);

}  // namespace qc::utils
