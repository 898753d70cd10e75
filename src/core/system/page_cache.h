#pragma once

// get_page_cache_resident_fraction: which fraction of a set of files sits in the kernel's page
// cache now, measured with mincore(2) over a read-only mapping of each file (nothing is read).
// The fraction is the resident pages of all regular files given (links followed) over all their
// pages; folders, missing paths and empty files count for nothing. Nothing when no page was
// counted.

#include <optional>
#include <string>
#include <vector>

namespace qc::system {

[[nodiscard]] std::optional<double> page_cache_resident_fraction(std::vector<std::string> const& paths);

}  // namespace qc::system
