#pragma once

// The update check's endpoint loop: the endpoints of the update plugin's settings tried one
// after the other, the first with the signed request and the rest plain, until one answers a
// readable manifest. Also the verified download of the package a manifest names.

#include "core/updater/hmac_client.h"
#include "core/updater/update_info.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qc::updater {

inline constexpr std::string_view kCustomUpdaterTarget = "app_lib::core::updater::custom_updater";
// Where the shipped update settings are written down: the application context's source.
inline constexpr std::string_view kBuiltinConfigurationFile = "context.cpp";

// The update plugin's settings: "pubkey" and "endpoints" as the application context carries them.
[[nodiscard]] nlohmann::ordered_json builtin_updater_plugin_settings();

// Every text element of settings["endpoints"], in order; other elements are skipped. Error:
// "No updater endpoints configured in <configuration file>" when there is none.
[[nodiscard]] tl::expected<std::vector<std::string>, std::string> updater_endpoints(
    nlohmann::ordered_json const& settings, std::string_view configuration_file = kBuiltinConfigurationFile);

// The endpoint loop. The error is the last endpoint's failure text (each failure is logged).
[[nodiscard]] tl::expected<UpdateInfo, Failure> fetch_update_info(HmacClient const& client,
                                                                  std::vector<std::string> const& endpoints,
                                                                  std::string_view nonce_seed,
                                                                  std::string_view current_version);

// Downloads the manifest's package from its `url` and checks its `signature` (minisign) against
// `public_key`; the package's bytes only when the signature holds. A manifest without a url or
// without a signature has nothing that can be trusted and is refused.
[[nodiscard]] tl::expected<std::string, std::string> download_verified_package(HmacClient const& client,
                                                                               UpdateInfo const& info,
                                                                               std::string_view public_key,
                                                                               std::string_view current_version);

}  // namespace qc::updater
