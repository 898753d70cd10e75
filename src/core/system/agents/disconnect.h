#pragma once

// The undo of one agent's connection, chosen by its id (compared exactly).

#include "core/system/agents/agent_env.h"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace qc::agents {

// "Unknown agent: <id>" for an id without an undo here.
[[nodiscard]] tl::expected<void, std::string> disconnect_agent(AgentEnvironment& env, std::string_view agent_id);

}  // namespace qc::agents
