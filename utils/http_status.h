#pragma once

// The status line text of an HTTP answer, as the tools and the core link show it.

#include <string>

namespace qc::http {

// "404 Not Found"; "599 <unknown status code>".
[[nodiscard]] std::string status_with_reason(int status);

}  // namespace qc::http
