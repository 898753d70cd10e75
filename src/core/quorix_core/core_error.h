#pragma once

// CoreError: the error record of every core-backed command. Its JSON form (what the front end
// receives) holds "code", "message" and, only when present, "details"; `timed_out` stays in
// memory, for the host's own decisions.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qc::quorix_core {

// The codes this link produces itself (the core's own error answers keep their codes).
namespace codes {
inline constexpr std::string_view kNotRunning = "CORE_NOT_RUNNING";
inline constexpr std::string_view kStartFailed = "CORE_START_FAILED";
inline constexpr std::string_view kVersionMismatch = "CORE_VERSION_MISMATCH";
inline constexpr std::string_view kProtocolMismatch = "CORE_PROTOCOL_MISMATCH";
inline constexpr std::string_view kAlreadyRunning = "CORE_ALREADY_RUNNING";
inline constexpr std::string_view kUnreachable = "CORE_UNREACHABLE";
inline constexpr std::string_view kNotInstalled = "CORE_NOT_INSTALLED";
inline constexpr std::string_view kInvalidArgument = "INVALID_ARGUMENT";
}  // namespace codes

struct CoreError {
  std::string code;
  std::string message;
  std::optional<std::string> details;
  // Only when an HTTP exchange failed because its time-out elapsed.
  bool timed_out = false;

  friend bool operator==(CoreError const&, CoreError const&) = default;
};

// The general constructor: timed_out false.
[[nodiscard]] CoreError core_error(std::string_view code, std::string message,
                                   std::optional<std::string> details = std::nullopt);

// CORE_UNREACHABLE with the message and details, timed_out false.
[[nodiscard]] CoreError unreachable_error(std::string message, std::string details);

// {"code", "message"[, "details"]}, in this order.
[[nodiscard]] nlohmann::ordered_json to_json(CoreError const& error);

// The form of log lines: "<code>: <message>" or "<code>: <message> (<details>)".
[[nodiscard]] std::string display(CoreError const& error);

// core_error_message: the message alone, for commands that answer plain text.
[[nodiscard]] inline std::string const& core_error_message(CoreError const& error) { return error.message; }

// is_core_unreachable: the code is exactly "CORE_UNREACHABLE".
[[nodiscard]] inline bool is_core_unreachable(std::string_view code) { return code == codes::kUnreachable; }

// The debugging form of an optional text, as it appears in some details: None, or
// Some("<text>") with double quotes and backslashes escaped.
[[nodiscard]] std::string debug_optional_text(std::optional<std::string> const& text);

}  // namespace qc::quorix_core
