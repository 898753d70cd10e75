#pragma once

// The MCP browser sign-in commands: mcp_oauth_login and mcp_oauth_cancel (the sign-out,
// mcp_oauth_logout, is bound with the other MCP commands).

#include "lib/dispatcher.h"

namespace qc::lib {

void register_mcp_oauth_commands(Dispatcher& dispatcher);

}  // namespace qc::lib
