#pragma once

// os.http.request: one bounded HTTP request to a public address through the guarded executor;
// the status, the response headers and the start of the body come back.

#include "core/agent/tools/tool_call.h"

#include <stop_token>

namespace qc::agent::tools::web {

inline constexpr std::size_t kHttpToolBodyLimit = 2000000;

[[nodiscard]] ToolOutcome run_http_request_tool(Json const& args, std::stop_token stop);

}  // namespace qc::agent::tools::web
