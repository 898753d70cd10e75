#pragma once

// The backend installation commands of the front end's extensions: `decompress` unpacks a
// ".tar.gz" or ".zip" archive into a folder under the data folder, and
// `normalize_backend_layout` then moves the unpacked llama.cpp backend so that its server
// executable sits at build/bin/<exeName>. Both take paths relative to the data folder (an
// absolute argument replaces it) and refuse an output folder outside it, links resolved.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc::filesystem {

// The bytes that may still be written to the volume of a folder; nothing when it cannot be told.
using FreeSpace = std::function<std::optional<std::uint64_t>(std::filesystem::path const& folder)>;
// statvfs: the space this user may still write there.
[[nodiscard]] std::optional<std::uint64_t> volume_free_space(std::filesystem::path const& folder);

// The data an archive writes is bounded by the free space of the output's volume, measured before
// the first entry (`free_space`, volume_free_space when empty) and checked as every block is
// written: an archive that expands past it fails instead of filling the disk.
[[nodiscard]] tl::expected<void, std::string> decompress(std::filesystem::path const& data_folder,
                                                         std::string_view path, std::string_view output_dir,
                                                         FreeSpace const& free_space = {});

[[nodiscard]] tl::expected<void, std::string> normalize_backend_layout(std::filesystem::path const& data_folder,
                                                                       std::string_view output_dir,
                                                                       std::string_view exe_name);

// Moves `source` into `folder` under its own name, replacing what is there.
[[nodiscard]] tl::expected<void, std::string> move_backend_entry(std::filesystem::path const& source,
                                                                 std::filesystem::path const& folder);

}  // namespace qc::filesystem
