#pragma once

// The coding-agent family: configure_claude_code, configure_openclaude, configure_kilo,
// configure_opencode, configure_mimo, configure_pi, configure_cline, configure_droid,
// configure_copilot, and disconnect_agent for those agents.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_agents_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
