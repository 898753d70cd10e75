#pragma once

// Deployment settings of error reporting: the error-report endpoint is a setting whose default
// is the built-in value. It is read from "deployment.json", an optional file beside settings.json
// (in the profile folder, or the per-application configuration folder) that the program reads
// and never writes:
//
//   {"error_report_dsn": "https://<public key>@<host>/<project id>"}
//
// Read leniently: no file, a file that is not a JSON object, or a member that is not a text means
// the built-in value. Values are never logged.

#include "core/app/commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::telemetry {

inline constexpr std::string_view kDeploymentFileName = "deployment.json";
inline constexpr std::string_view kErrorReportDsnKey = "error_report_dsn";

// <folder of settings.json>/deployment.json; none when no folder can hold settings.json.
[[nodiscard]] std::optional<std::filesystem::path> deployment_settings_path(app::SettingsContext const& settings);

// The text member `key` of the deployment settings, when there is one.
[[nodiscard]] std::optional<std::string> deployment_text(app::SettingsContext const& settings, std::string_view key);

// The configured error-report endpoint, else the built-in one.
[[nodiscard]] std::string configured_error_report_dsn(app::SettingsContext const& settings);

}  // namespace qc::telemetry
