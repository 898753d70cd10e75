#pragma once

// The backend installation commands of the front end's extensions: `decompress` unpacks a
// ".tar.gz" or ".zip" archive into a folder under the data folder, and
// `normalize_backend_layout` then moves the unpacked llama.cpp backend so that its server
// executable sits at build/bin/<exeName>. Both take paths relative to the data folder (an
// absolute argument replaces it) and refuse an output folder outside it, links resolved.

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::filesystem {

[[nodiscard]] tl::expected<void, std::string> decompress(std::filesystem::path const& data_folder,
                                                         std::string_view path, std::string_view output_dir);

[[nodiscard]] tl::expected<void, std::string> normalize_backend_layout(std::filesystem::path const& data_folder,
                                                                       std::string_view output_dir,
                                                                       std::string_view exe_name);

// Moves `source` into `folder` under its own name, replacing what is there.
[[nodiscard]] tl::expected<void, std::string> move_backend_entry(std::filesystem::path const& source,
                                                                 std::filesystem::path const& folder);

}  // namespace qc::filesystem
