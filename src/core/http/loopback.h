#pragma once

// The proxy's reach: it fetches for the front end from servers on this machine only (model
// servers on 127.0.0.1, the local API server). The URL is read with libcurl's own parser, the
// one the transfer uses, so that what is checked is what would be contacted.

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace qc::core_http {

enum class UrlCheck {
  Loopback,     // http or https to localhost, 127.0.0.0/8 or [::1]
  NotLoopback,  // a well-formed URL that names another host or scheme
};

// The check, or the URL parser's error text for a URL that cannot be read.
[[nodiscard]] tl::expected<UrlCheck, std::string> check_loopback_url(std::string_view url);

// The answer to a URL that is not a loopback one; no request is made.
inline constexpr std::string_view kNotLoopbackError =
    "Refused: local HTTP requests may only go to loopback URLs (localhost, 127.0.0.0/8 or [::1])";

}  // namespace qc::core_http
