#pragma once

// The `llamacpp` plugin's scheme: the backends the application itself ships
// ("windows-x64-cuda-12.4"), their build keys ("b6000-1.2.3"), keywords and tables.

#include "plugins/llamacpp-upstream/backend.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::llamacpp {

inline constexpr std::array<std::string_view, 12> kBundledBackendNames = {
    "windows-x64-cpu",  "windows-x64-cuda-12.4", "windows-x64-cuda-13.3", "windows-x64-vulkan",
    "linux-x64-cpu",    "linux-x64-cuda-12.4",   "linux-x64-cuda-13.3",   "linux-x64-rocm",
    "linux-x64-vulkan", "linux-arm64-cuda-13.3", "macos-arm64",           "macos-x64",
};

struct BuildKey {
  std::uint32_t build = 0, first = 0, second = 0, third = 0;
  auto operator<=>(BuildKey const&) const = default;
};

// "b<build>-<a>.<b>.<c>"; nothing for anything else ("b6000", "b6000-1.2").
[[nodiscard]] std::optional<BuildKey> parse_bundled_build_key(std::string_view version);
[[nodiscard]] std::strong_ordering compare_bundled_backend_entries(BackendInfo const& a, BackendInfo const& b);
[[nodiscard]] std::string map_bundled_backend_name(std::string_view name);
[[nodiscard]] std::optional<std::string_view> bundled_backend_type_keyword(std::string_view name);

[[nodiscard]] Scheme const& bundled_scheme();

// This plugin's source folder for the development fallback; development builds only.
[[nodiscard]] std::optional<std::filesystem::path> bundled_dev_source_dir();

}  // namespace qc::llamacpp
