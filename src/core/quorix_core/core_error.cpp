/*
 * Builds the core link's error records and renders them as JSON, as log text and as quoted
 * optional text.
 */
#include "core/quorix_core/core_error.h"

#include <fmt/format.h>

namespace qc::quorix_core {

CoreError core_error(std::string_view code, std::string message, std::optional<std::string> details) {
  // The last member is timed_out, so a caller that saw a time-out elapse has to set it on the
  // returned record.
  return CoreError{std::string(code), std::move(message), std::move(details), false};
}

CoreError unreachable_error(std::string message, std::string details) {
  return core_error(codes::kUnreachable, std::move(message), std::move(details));
}

nlohmann::ordered_json to_json(CoreError const& error) {
  nlohmann::ordered_json j;
  j["code"] = error.code;
  j["message"] = error.message;
  if (error.details) j["details"] = *error.details;
  return j;
}

std::string display(CoreError const& error) {
  if (error.details) return fmt::format("{}: {} ({})", error.code, error.message, *error.details);
  return fmt::format("{}: {}", error.code, error.message);
}

std::string debug_optional_text(std::optional<std::string> const& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    // The backslash goes in before the character it protects: a"b becomes Some("a\"b"). Line
    // breaks pass through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace qc::quorix_core
