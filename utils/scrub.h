#pragma once

// Redaction of personal and secret material in text before it leaves the machine or goes
// into a shareable file: user names inside profile paths, URL user information, model-hub
// access tokens, bearer credentials and the values of secret query parameters become
// "<redacted>". Every other byte is kept as it is, line breaks included.
//
// Pure and stateless: safe to call from any number of threads at once. Any bytes are
// accepted; only the white-space checks look at UTF-8 sequences.

#include <string>
#include <string_view>

namespace qc::utils {

inline constexpr std::string_view REDACTED = "<redacted>";

// The prefix of the model hub's user access tokens.
inline constexpr std::string_view kModelHubTokenPrefix = "hf_";

[[nodiscard]] std::string scrub(std::string_view text);

}  // namespace qc::utils
