#pragma once

// The few URL rules the download code needs: parsing an absolute URL into its parts (for the
// proxy checks and the no-proxy rule), its normalised text for log lines, and the standard
// reason phrases of HTTP status codes.

#include "utils/url.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc::downloads {

// The parser lives in utils (one URL parser for the whole program).
using utils::parse_url;
using utils::ParsedUrl;

// scheme://[user[:password]@]host[:port]/path... in the parsed form: scheme and host
// lower-case, a default port dropped, an empty path as "/".
[[nodiscard]] std::string url_text(ParsedUrl const& url);

// The parsed, normalised form of a URL, or the text as given when it does not parse.
[[nodiscard]] std::string normalized_url(std::string_view text);

// The URL without its user name and password (the text as given when it does not parse).
[[nodiscard]] std::string url_without_credentials(std::string_view text);

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
[[nodiscard]] std::string status_text(int status);

}  // namespace qc::downloads
