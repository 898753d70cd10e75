#pragma once

// The update-installer plugin ("plugin:updater|…"), which the setup step registers:
//
//   check                 the manifest of a newer version as an update record
//                         {rid, currentVersion, version, date, body, rawJson}, or null
//   download {rid}        fetches the package that record names and keeps it only when its
//                         minisign signature holds (download_verified_package)
//   install {rid}         writes the kept package over the AppImage this program runs from
//   download_and_install  both, in that order
//
// A package-managed installation is updated by its package manager: check answers null there,
// and install refuses.

#include "core/updater/commands.h"
#include "platform/shell/app.h"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qc::updater {

inline constexpr std::string_view kInstallerPlugin = "updater";
inline constexpr std::string_view kInstallerTarget = "plugin_updater";

struct InstallerOptions {
  // The update settings for each call (a test's managed state, else the shipped ones).
  std::function<std::shared_ptr<UpdaterSettings const>(shell::App&)> settings;
  // The running application's version.
  std::string current_version;
};

// Registers the plugin with the application; an error when a plugin of that name exists.
[[nodiscard]] tl::expected<void, std::string> install_update_installer_plugin(shell::App& app,
                                                                              InstallerOptions options);

}  // namespace qc::updater
