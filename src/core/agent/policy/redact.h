#pragma once

// Display forms of argument values for approval previews, so that credentials in URLs and
// command-line arguments never reach the approval request.

#include <string>
#include <string_view>

namespace qc::agent::policy {

inline constexpr std::string_view kInvalidUrlOmitted = "<invalid URL omitted>";
inline constexpr std::string_view kRedacted = "<redacted>";

// The URL without user name, password, query and fragment, serialised with its scheme and host
// normalised (the WHATWG host rules of utils/url.h) and its path kept; "<invalid URL omitted>"
// when the text is not an absolute URL.
[[nodiscard]] std::string redact_url(std::string_view url);

// One string argument as a preview shows it: a text starting with "http://" or "https://"
// (case-sensitive) through redact_url; "<redacted>" when it holds a credential marker
// ("authorization", "bearer ", "api_key", "apikey", "password", "token=", "secret=", any ASCII
// case) or starts with the "hf_" token prefix; otherwise the text cut to 256 characters with
// "\n[truncated]" appended when cut.
[[nodiscard]] std::string redact_logged_argument(std::string_view value);

}  // namespace qc::agent::policy
