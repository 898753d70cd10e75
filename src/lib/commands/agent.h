#pragma once

// The agent runtime's commands: agent_run_turn (when the host has agent tools), agent_cancel_turn
// and agent_kill_session_procs; and the agent runtime's part of the exit (its pseudo-terminal
// processes killed, the journal rewritten).

#include "core/agent/runtime/events.h"
#include "core/agent/runtime/request.h"
#include "core/agent/tools/fs/fs_tools.h"
#include "core/state/app_state.h"
#include "lib/commands/services.h"
#include "lib/dispatcher.h"
#include "lib/run_events.h"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>

namespace qc::lib {

void register_agent_commands(Dispatcher& dispatcher, CommandServices const& services);

// The body of one agent turn: the request, the run's event channel and the application state in,
// success or the command's error text out.
using AgentTurnBody = std::function<tl::expected<void, std::string>(
    agent::runtime::AgentTurnRequest request, std::shared_ptr<agent::runtime::AgentEventChannel> events,
    std::shared_ptr<state::AppState> state)>;

// The command layer of agent_run_turn around a turn body: `request` read by the strict reader (a
// failure is the invalid-arguments error naming the key; nothing runs and nothing is sent),
// `onEvent` taken as the run's channel, the body run on a thread of its own (a turn waits minutes
// for its model and its user, so it never holds a worker), the answer given when it ends (null,
// or its error text).
[[nodiscard]] shell::Binding agent_run_turn_binding(AgentTurnBody body);

[[nodiscard]] std::unique_ptr<AgentTerminalsExit> make_agent_terminals_exit(shell::App& app);

// The program's document parser as the agent's tools read documents with it.
[[nodiscard]] agent::tools::DocumentTextReader program_document_reader();

// The program's agent turns: every built-in tool family, os.fs.read_document and the PDFs that
// os.web.fetch stores read by the document parser, and the real clock.
[[nodiscard]] CommandServices::AgentTurn make_program_agent_turn();

}  // namespace qc::lib
