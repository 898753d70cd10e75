/*
 * Answers whether this installation should be offered an update. updater_settings lays the
 * deployment values over the built-in ones, and the other functions work from the result.
 * check_for_app_updates first asks is_package_managed_install and goes to the network only when
 * that says no; it then fetches the manifest through a signing client and compares versions.
 * is_update_available compares two versions it is given and fetches nothing.
 */
#include "core/updater/commands.h"

#include "core/telemetry/deployment.h"
#include "core/updater/minisign.h"

#include "utils/log.h"
#include "utils/text.h"

#include <system_error>

namespace qc::updater {

namespace {

// symlink_status does not follow links, so a marker that is a dangling link still counts, as does
// a directory of that name. With the error code passed in, a path that cannot be examined reads as
// no marker and does not throw.
bool marker_beside(std::filesystem::path const& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file.parent_path() / kPackageManagedMarker, ec));
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Surrounding white space and letter case are ignored, so " Yes" followed by a newline is true; an
// empty value or "2" is false.
bool is_truthy(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  std::string const lowered = utils::ascii_lower(value);
  return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

}  // namespace

UpdaterSettings updater_settings(app::SettingsContext const& settings) {
  UpdaterSettings s;
  s.environment = settings.environment;
  if (auto key = telemetry::deployment_text(settings, kSigningKeySetting)) s.signing_key = *key;
  if (auto pub = telemetry::deployment_text(settings, kPublicKeySetting)) s.plugin["pubkey"] = *pub;
  // Has to follow the override above, so that public_key and the plugin's pubkey agree. It stays
  // empty when pubkey is not a string.
  if (auto it = s.plugin.find("pubkey"); it != s.plugin.end() && it->is_string()) s.public_key = it->get<std::string>();
  return s;
}

// One positive sign is enough. A variable set to 0 does not overrule a marker; it merely leaves
// the decision to the two file checks.
bool is_package_managed_install(UpdaterSettings const& settings) {
  if (auto value = settings.environment->get(kPackageManagedVariable);
      value && utils::is_valid_utf8(*value) && is_truthy(*value))
    return true;
  std::error_code ec;
  std::filesystem::path const exe =
      settings.executable ? *settings.executable : std::filesystem::read_symlink("/proc/self/exe", ec);
  // The path is empty when the link could not be read, and this check is then skipped.
  if (!exe.empty() && marker_beside(exe)) return true;
  // Inside an AppImage the executable lies in the mounted image, so the marker is also looked for
  // beside the image file itself.
  if (auto image = settings.environment->get("APPIMAGE"); image && marker_beside(std::filesystem::path(*image)))
    return true;
  return false;
}

tl::expected<std::optional<UpdateInfo>, std::string> check_for_app_updates(UpdaterSettings const& settings,
                                                                           std::string_view nonce_seed,
                                                                           std::string_view current_version) {
  if (is_package_managed_install(settings)) return std::optional<UpdateInfo>();
  auto endpoints = updater_endpoints(settings.plugin, settings.configuration_file);
  if (!endpoints) return tl::make_unexpected(std::move(endpoints).error());
  HmacClient::Options options;
  options.signing_key = settings.signing_key;
  options.timeout = settings.timeout;
  auto client = HmacClient::create(std::move(options));
  if (!client) return tl::make_unexpected(std::move(client).error().text);
  auto info = fetch_update_info(**client, *endpoints, nonce_seed, current_version);
  if (!info) return tl::make_unexpected(std::move(info).error().text);
  // Equal or older versions from the server end in an empty result, which is a success and not an
  // error.
  if (is_newer_version(current_version, info->version)) {
    QC_LOG_INFO(kUpdaterCommandsTarget, "Update available: current {} -> latest {}", current_version, info->version);
    return std::optional<UpdateInfo>(std::move(*info));
  }
  QC_LOG_INFO(kUpdaterCommandsTarget, "No update needed: current {} is up to date with latest {}", current_version,
              info->version);
  return std::optional<UpdateInfo>();
}

bool is_update_available(UpdaterSettings const& settings, std::string_view current_version,
                         std::string_view latest_version) {
  HmacClient::Options options;
  options.signing_key = settings.signing_key;
  options.timeout = settings.timeout;
  // The client is built only to learn whether the signing key can be used, and is dropped at once.
  if (!HmacClient::create(std::move(options))) return false;
  return is_newer_version(current_version, latest_version);
}

}  // namespace qc::updater
