#pragma once

// The bodies of check_for_app_updates, is_update_available and is_package_managed_install, and
// the update settings they use.

#include "core/app/commands.h"
#include "core/updater/custom_updater.h"
#include "core/updater/hmac_client.h"

#include "platform/known_folders/environment.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc::updater {

inline constexpr std::string_view kUpdaterCommandsTarget = "app_lib::core::updater::commands";
inline constexpr std::string_view kPackageManagedVariable = "QUORIX_CHAT_PACKAGE_MANAGED";
inline constexpr std::string_view kPackageManagedMarker = "quorix-chat-package-managed";
// Deployment settings (deployment.json beside settings.json) that replace the built-in values.
inline constexpr std::string_view kSigningKeySetting = "updater_signing_key";
inline constexpr std::string_view kPublicKeySetting = "updater_pubkey";

// What the update commands work with. The shell registers none; the binding then builds the
// shipped one (updater_settings()); tests register their own as managed state.
struct UpdaterSettings {
  // The update plugin's settings ("pubkey", "endpoints").
  nlohmann::ordered_json plugin = builtin_updater_plugin_settings();
  std::string configuration_file{kBuiltinConfigurationFile};
  std::string signing_key{kBuiltinSigningKey};
  std::string public_key;
  std::chrono::milliseconds timeout = kRequestTimeout;
  platform::Environment const* environment = &platform::process_environment();  // not owned
  // The running executable; empty: /proc/self/exe.
  std::optional<std::filesystem::path> executable;
};

// The shipped settings, with the signing key and the public key of the deployment settings
// where it names them.
[[nodiscard]] UpdaterSettings updater_settings(app::SettingsContext const& settings);

// is_package_managed_install: QUORIX_CHAT_PACKAGE_MANAGED is 1, true, yes or on (trimmed, any
// letter case); or a quorix-chat-package-managed entry beside the executable; or one beside the
// file APPIMAGE names.
[[nodiscard]] bool is_package_managed_install(UpdaterSettings const& settings);

// check_for_app_updates: the manifest when it names a newer version; none when it does not or
// when the installation is package-managed; else the failure text.
[[nodiscard]] tl::expected<std::optional<UpdateInfo>, std::string> check_for_app_updates(
    UpdaterSettings const& settings, std::string_view nonce_seed, std::string_view current_version);

// is_update_available: false as well when the signing client cannot be built.
[[nodiscard]] bool is_update_available(UpdaterSettings const& settings, std::string_view current_version,
                                       std::string_view latest_version);

}  // namespace qc::updater
