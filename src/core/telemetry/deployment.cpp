#include "core/telemetry/deployment.h"

#include "core/telemetry/error_report_client.h"

#include "utils/file.h"
#include "utils/json_strict.h"

namespace qc::telemetry {

std::optional<std::filesystem::path> deployment_settings_path(app::SettingsContext const& settings) {
  auto file = app::resolve_configuration_file_path(settings);
  if (!file) return std::nullopt;
  return file->parent_path() / kDeploymentFileName;
}

std::optional<std::string> deployment_text(app::SettingsContext const& settings, std::string_view key) {
  auto path = deployment_settings_path(settings);
  if (!path) return std::nullopt;
  auto text = utils::read_file(*path);
  if (!text) return std::nullopt;
  auto doc = utils::parse_json_sorted(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string configured_error_report_dsn(app::SettingsContext const& settings) {
  return deployment_text(settings, kErrorReportDsnKey).value_or(std::string(kBuiltinErrorReportDsn));
}

}  // namespace qc::telemetry
