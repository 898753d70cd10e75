#pragma once

// The coding-agent family: configure_claude_code, configure_openclaude, configure_kilo,
// configure_opencode, configure_mimo, configure_pi, configure_cline, configure_droid,
// configure_copilot, configure_codex, disconnect_codex, configure_goose, configure_dsh,
// configure_hermes_agent, clear_hermes_agent_config, configure_openclaw, launch_openclaw_app,
// configure_quorix_agent, configure_zed, configure_zcode, configure_openhands,
// configure_poolside, configure_muse, and disconnect_agent for every agent.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_agents_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
