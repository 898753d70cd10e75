/*
 * Binds the agent runtime's commands and builds the host objects they rely on: the document
 * reader, the tool dispatcher with its clock, and the exit handler. A turn starts in
 * agent_run_turn_binding(), which decodes the request and starts a thread; there the body collects
 * its services from the settings and the application state, calls run_agent_turn() and leaves the
 * reply to the thread. The cancel and kill commands work on the same shared AppState, which is how
 * they reach a turn that is still running on its own thread.
 */
#include "lib/commands/agent.h"

#include "core/agent/runtime/active_runs.h"
#include "core/agent/runtime/pty_journal.h"
#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/web/web_fetch.h"
#include "core/agent/turn/turn.h"
#include "core/app/commands.h"
#include "core/context_expansion/context_expansion.h"
#include "core/state/app_state.h"
#include "lib/commands/agent_documents.h"
#include "lib/commands/agent_mcp.h"
#include "lib/commands/commands_internal.h"
#include "plugins/rag/rag.h"
#include "plugins/vector-db/vector_db.h"
#include "utils/http_client.h"
#include "utils/log.h"

#include <thread>

namespace qc::lib {

namespace {

// Over the application state of the host; without one (a state never registered) there is
// nothing to end.
class AppAgentTerminalsExit final : public AgentTerminalsExit {
 public:
  explicit AppAgentTerminalsExit(shell::App& app) : m_app(app) {}
  // Looks the state up on each call instead of keeping it, so a state registered after this object
  // was built is still found. The result is 0 when there is none.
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

// The HTTP engine of the agent turns' model clients, one per application state.
struct AgentTurnHttp {
  static constexpr std::string_view state_member = "agent turn http";
  http::Engine engine;
};

}  // namespace

std::unique_ptr<AgentTerminalsExit> make_agent_terminals_exit(shell::App& app) {
  return std::make_unique<AppAgentTerminalsExit>(app);
}

// Adapts the rag parser to the tools' reader type: the parser's typed error becomes its display
// text, as the tools expect a plain string.
agent::tools::DocumentTextReader program_document_reader() {
  return [](std::filesystem::path const& path, std::string_view type) -> tl::expected<std::string, std::string> {
    auto text = rag::parse_document_file(path, type);
    if (!text) return tl::make_unexpected(rag::display_text(text.error()));
    return std::move(*text);
  };
}

// Does more than build its result: it first hands the web tools a reader for fetched documents.
// The dispatcher gets a reader of its own, so the parser is installed in two places.
CommandServices::AgentTurn make_program_agent_turn() {
  agent::tools::web::set_document_parser(program_document_reader());
  return CommandServices::AgentTurn{agent::tools::make_agent_tool_dispatcher(program_document_reader()),
                                    &utils::real_clock()};
}

// The decoder attached at the end runs before the handler, which is why the handler can
// dereference the decoded request without a check.
shell::Binding agent_run_turn_binding(AgentTurnBody body) {
  return Binding::later([body = std::move(body)](Invocation inv, shell::Reply reply) {
           agent::runtime::AgentTurnRequest request = *inv.record<agent::runtime::AgentTurnRequest>("request");
           auto events = std::make_shared<agent::runtime::ShellAgentEventChannel>(inv.channel("onEvent"), &inv.app());
           // The thread is detached and outlives this handler, so it owns all it uses: the
           // request, the channel, the reply and a share of the state. `body` is copied, not
           // moved, because the same binding serves later calls too.
           std::thread([body, request = std::move(request), events = std::move(events),
                        state = inv.state<state::AppState>(), reply = std::move(reply)]() mutable {
             tl::expected<void, std::string> done;
             // An exception that leaves a thread function ends the whole process, so a
             // std::exception from the body is turned into the command's error text.
             try {
               done = body(std::move(request), std::move(events), std::move(state));
             } catch (std::exception const& e) {
               done = tl::make_unexpected(std::string(e.what()));
             }
             (void)reply.send(done ? Answer::value() : Answer::error_text(std::move(done).error()));
           }).detach();
         })
      .decode("request", shell::record_decoder<agent::runtime::AgentTurnRequest>(
                             [](shell::Json const& j) { return agent::runtime::read_agent_turn_request(j); }));
}

// agent_run_turn is bound only when the host supplies agent turns with a tool dispatcher;
// otherwise the name stays unbound. The cancel and kill commands are bound in either case.
void register_agent_commands(Dispatcher& d, CommandServices const& services) {
  // One whole agent turn; its events go to `onEvent`, its answer comes when it has ended.
  // Caller: the thread page in agent mode.
  if (services.agent_turn && services.agent_turn->dispatcher) {
    shell::App& app = d.app();
    // Settings, turn services and resource folder are captured by value, so the handler does not
    // depend on `services` after registration. The app is captured by reference and must outlive
    // the turns.
    d.bind("agent_run_turn",
           agent_run_turn_binding(
               [&app, settings = services.settings, turn = *services.agent_turn, resources = services.resource_folder](
                   agent::runtime::AgentTurnRequest request, std::shared_ptr<agent::runtime::AgentEventChannel> events,
                   std::shared_ptr<state::AppState> state) -> tl::expected<void, std::string> {
                 // Resolved anew for each turn, so a changed data folder applies from the next
                 // one. A failure ends the turn here with its error text, before any service is
                 // built.
                 auto data = app::get_velmo_data_folder_path(settings);
                 if (!data) return tl::make_unexpected(std::move(data).error());
                 // May be null when that state was never registered; the turn then receives a null
                 // expansion pointer. Holding the result in a local keeps the state alive until
                 // the turn returns.
                 auto expansion = app.state().try_get<context_expansion::ContextExpansionState>();
                 context_expansion::ShellEventPort expansion_events(app.events());
                 // The engine belongs to the application state, which the `state` parameter keeps
                 // alive for the whole turn. That is why the document factory below may capture it
                 // by reference.
                 http::Engine& engine = state->member<AgentTurnHttp>()->engine;
                 // A factory, not a bridge: a bridge is made only when the turn calls it with a
                 // rag request, which names the collections to open.
                 auto documents = [folder = vector_db::vector_db_folder(*data),
                                   sessions = sessions::sessions_registry(*state),
                                   &engine](agent::runtime::AgentRagRequest const& rag) {
                   return make_collection_bridge(folder, rag, sessions, engine);
                 };
                 // With MCP turned off in the request, the registry is not touched and the turn
                 // gets an empty server list and lookup.
                 AgentMcpServers mcp =
                     request.mcp_enabled ? agent_mcp_servers(state->member<mcp::McpRegistry>()) : AgentMcpServers{};
                 // Holds raw pointers to locals of this body, such as `expansion_events`, so
                 // nothing may use them after run_agent_turn() returns. Without a resource folder
                 // the path is empty. `settings.environment` is dereferenced for the desktop
                 // services, so a host that offers agent turns must set it.
                 agent::turn::TurnServices services{.dispatcher = turn.dispatcher.get(),
                                                    .clock = turn.clock,
                                                    .http = &engine,
                                                    .expansion = expansion.get(),
                                                    .expansion_events = &expansion_events,
                                                    .data_folder = *data,
                                                    .resource_folder = resources.value_or(std::filesystem::path()),
                                                    .environment = settings.environment,
                                                    .mcp_servers = std::move(mcp.servers),
                                                    .mcp_lookup = std::move(mcp.lookup),
                                                    .documents = std::move(documents),
                                                    .desktop = make_desktop_services(app, *settings.environment)};
                 return agent::turn::run_agent_turn(*state, request, std::move(events), services);
               }));
  }
  // Stops a running turn: its token is cancelled and what it waits for is answered; the turn's
  // own agent_run_turn call answers once it has wound down. Caller: the page's stop button.
  d.bind("agent_cancel_turn", Binding::sync([](Invocation& inv) {
           // Finds the run by its id in the shared state; a failure is answered as error text,
           // success as null.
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
