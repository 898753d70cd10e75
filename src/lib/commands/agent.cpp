#include "lib/commands/agent.h"

#include "core/agent/runtime/active_runs.h"
#include "core/agent/runtime/pty_journal.h"
#include "core/state/app_state.h"
#include "lib/commands/commands_internal.h"

namespace qc::lib {

namespace {

// Over the application state of the host; without one (a state never registered) there is
// nothing to end.
class AppAgentTerminalsExit final : public AgentTerminalsExit {
 public:
  explicit AppAgentTerminalsExit(shell::App& app) : m_app(app) {}
  std::size_t kill_all_agent_processes() override {
    auto state = m_app.state().try_get<state::AppState>();
    return state ? agent::runtime::kill_all_agent_processes(*state) : 0;
  }
  void write_pty_journal() override {
    if (auto state = m_app.state().try_get<state::AppState>()) agent::runtime::write_pty_journal(*state);
  }

 private:
  shell::App& m_app;  // owned by the host; outlives the exit handler
};

}  // namespace

std::unique_ptr<AgentTerminalsExit> make_agent_terminals_exit(shell::App& app) {
  return std::make_unique<AppAgentTerminalsExit>(app);
}

shell::Binding agent_run_turn_binding(AgentTurnBody body) {
  return Binding::later([body = std::move(body)](Invocation inv, shell::Reply reply) {
           auto const* request = inv.record<agent::runtime::AgentTurnRequest>("request");
           auto events = std::make_shared<agent::runtime::ShellAgentEventChannel>(inv.channel("onEvent"), &inv.app());
           auto done = body(*request, std::move(events), inv.state<state::AppState>());
           (void)reply.send(done ? Answer::value() : Answer::error_text(std::move(done).error()));
         })
      .decode("request", shell::record_decoder<agent::runtime::AgentTurnRequest>(
                             [](shell::Json const& j) { return agent::runtime::read_agent_turn_request(j); }));
}

void register_agent_commands(Dispatcher& d) {
  // Stops a running turn: its token is cancelled and what it waits for is answered; the turn's
  // own agent_run_turn call answers once it has wound down. Caller: the page's stop button.
  d.bind("agent_cancel_turn", Binding::sync([](Invocation& inv) {
           auto done = agent::runtime::agent_cancel_turn(*inv.state<state::AppState>(), inv.text("runId"));
           if (!done) return Answer::error_text(std::move(done).error());
           return Answer::value();
         }));
  // Kills every program the agent started for the session and rewrites agent-pty.json; always
  // null. Caller: the page, when a thread is closed or deleted.
  d.bind("agent_kill_session_procs", Binding::blocking([](Invocation& inv) {
           agent::runtime::agent_kill_session_procs(*inv.state<state::AppState>(), inv.text("sessionId"));
           return Answer::value();
         }));
}

}  // namespace qc::lib
