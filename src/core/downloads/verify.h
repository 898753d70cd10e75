#pragma once

// Size and SHA-256 checks of a downloaded file.

#include "core/downloads/cancel.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qc::downloads {

struct DownloadItem;

// Lower-case hex SHA-256 of the file, read in 64 KiB chunks; the token is checked before the
// first and every further chunk and once more at the end ("Hash computation cancelled").
[[nodiscard]] tl::expected<std::string, std::string> hash_file_sha256_cancellable(std::filesystem::path const& path,
                                                                                  CancelToken const& token);

// Checks the declared size (always, 0 included) and then the declared digest (exact, lower-case)
// of `path`; what is not declared is not checked. Log lines name the item's URL.
[[nodiscard]] tl::expected<void, std::string> verify_download(DownloadItem const& item,
                                                              std::filesystem::path const& path,
                                                              CancelToken const& token);

}  // namespace qc::downloads
