#pragma once

// The agent runtime's commands: agent_cancel_turn and agent_kill_session_procs; and the agent
// runtime's part of the exit (its pseudo-terminal processes killed, the journal rewritten).

#include "core/agent/runtime/events.h"
#include "core/agent/runtime/request.h"
#include "core/state/app_state.h"
#include "lib/dispatcher.h"
#include "lib/run_events.h"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>

namespace qc::lib {

void register_agent_commands(Dispatcher& dispatcher);

// The body of one agent turn: the request, the run's event channel and the application state in,
// success or the command's error text out.
using AgentTurnBody = std::function<tl::expected<void, std::string>(
    agent::runtime::AgentTurnRequest request, std::shared_ptr<agent::runtime::AgentEventChannel> events,
    std::shared_ptr<state::AppState> state)>;

// The command layer of agent_run_turn around a turn body: `request` read by the strict reader (a
// failure is the invalid-arguments error naming the key; nothing runs and nothing is sent),
// `onEvent` taken as the run's channel, the body run as one task, the answer given when it ends
// (null, or its error text). Bound by the turn's own module once the turn body exists:
//   d.bind("agent_run_turn", agent_run_turn_binding(run_agent_turn));
[[nodiscard]] shell::Binding agent_run_turn_binding(AgentTurnBody body);

[[nodiscard]] std::unique_ptr<AgentTerminalsExit> make_agent_terminals_exit(shell::App& app);

}  // namespace qc::lib
