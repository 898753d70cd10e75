#pragma once

// Front-end extensions: JavaScript packages shipped as .tgz archives in <resource folder>/
// resources/pre-install, unpacked into <data folder>/extensions/<package name>, and listed in
// <data folder>/extensions/extensions.json (pretty-printed, keys sorted, no final line feed).

#include "platform/known_folders/environment.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::extensions {

inline constexpr std::string_view kSetupTarget = "app_lib::core::setup";
inline constexpr std::string_view kCommandsTarget = "app_lib::core::extensions::commands";
inline constexpr std::string_view kListFileName = "extensions.json";

// A manifest larger than this is refused.
inline constexpr std::uint64_t kMaxManifestBytes = 4 * 1024 * 1024;

struct ExtensionFolders {
  std::filesystem::path extensions_folder;  // <data folder>/extensions
  std::filesystem::path archive_folder;     // <resource folder>/resources/pre-install
};

[[nodiscard]] ExtensionFolders extension_folders(std::filesystem::path const& data_folder,
                                                 std::filesystem::path const& resource_folder);

// Installs every *.tgz of the archive folder, in listing order. A clean reinstallation (`force`,
// or IS_CLEAN set to any valid UTF-8 value) first removes the extensions folder. Without one, an
// installation that is in place (the folder holds an extensions.json that reads as a JSON array)
// is left alone; a folder without a readable list is what a failed installation leaves, so it is
// installed again. The first failure ends the run without writing extensions.json.
[[nodiscard]] tl::expected<void, std::string> install_bundled_extensions(ExtensionFolders const& folders, bool force,
                                                                         platform::Environment const& env);

// get_active_extensions: one {active, description, name, productName, url, version} object per
// stored element (`active` copied from the stored `_active`); [] when the list cannot be read.
[[nodiscard]] nlohmann::json get_active_extensions(std::filesystem::path const& extensions_folder);

}  // namespace qc::extensions
