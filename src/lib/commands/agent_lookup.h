#pragma once

// Finding and starting agents and editors, and the command-line companion:
// detect_agent_installed, launch_editor, launch_zed, launch_zcode, install_velmo_cli,
// check_velmo_cli_installed and uninstall_velmo_cli.

#include "core/system/agents/agent_env.h"
#include "lib/commands/services.h"
#include "lib/dispatcher.h"

#include <memory>

namespace qc::lib {

// `services` must outlive the dispatcher; `env` is the agent commands' shared view of the
// environment.
void register_agent_lookup_commands(Dispatcher& dispatcher, CommandServices const& services,
                                    std::shared_ptr<agents::AgentEnvironment> env);

}  // namespace qc::lib
