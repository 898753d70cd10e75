#pragma once

// The agent commands that run programs the user sees or waits for: install_agent (an agent's
// installers, streamed as "agent_install_log:<agentId>" events) and open_agent_terminal.

#include "core/system/agents/agent_env.h"
#include "lib/commands/services.h"
#include "lib/dispatcher.h"

#include <memory>

namespace qc::lib {

// `services` must outlive the dispatcher; `env` is the agent family's shared view of the
// environment.
void register_agent_process_commands(Dispatcher& dispatcher, CommandServices const& services,
                                     std::shared_ptr<agents::AgentEnvironment> env);

}  // namespace qc::lib
