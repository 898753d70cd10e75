#pragma once

// The agent policy's commands: the answers to approval and folder-access questions, the
// projects' secure environments, the agent workspace view and the session reseed.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

void register_agent_policy_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
