#pragma once

// An error answer of one of the core's HTTP servers.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qc::core_process {

struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
  std::optional<std::string> details;
};

[[nodiscard]] inline ApiError api_error(int status, std::string code, std::string message,
                                        std::optional<std::string> details = std::nullopt) {
  return ApiError{status, std::move(code), std::move(message), std::move(details)};
}

// The control API's error body: {"error": {"code", "message", "details"?}}.
[[nodiscard]] inline nlohmann::ordered_json error_envelope(ApiError const& e) {
  nlohmann::ordered_json inner;
  inner["code"] = e.code;
  inner["message"] = e.message;
  if (e.details) inner["details"] = *e.details;
  nlohmann::ordered_json out;
  out["error"] = std::move(inner);
  return out;
}

}  // namespace qc::core_process
