/*
 * Answers the page's approval and folder-access prompts, stores and lists the projects' secure
 * environments, serves the workspace file view and rebuilds an agent session after its thread was
 * edited. Most handlers are built from small wrappers: one resolves the data folder, a second adds
 * the workspace context on top, and the results become answers through shared helpers. The reseed
 * differs, since it first waits for the session's turn lock and sends its reply later from the
 * blocking pool. Handlers refer to the settings inside `services`, which must therefore outlive
 * the dispatcher.
 */
#include "lib/commands/agent_policy.h"

#include "core/agent/policy/gates.h"
#include "core/agent/runtime/active_runs.h"
#include "core/agent/runtime/folders.h"
#include "core/agent/workspace/reseed.h"
#include "core/agent/workspace/workspace.h"
#include "core/app/commands.h"
#include "core/secure_env/secure_env.h"
#include "core/state/app_state.h"
#include "lib/commands/commands_internal.h"

#include <memory>
#include <vector>

namespace qc::lib {

namespace {

namespace policy = agent::policy;
namespace ws = agent::workspace;
using Path = std::filesystem::path;

// Maps a result to an answer: a failure carries its text, and a success passes through `encode`,
// which runs only when there is a value.
template <class T, class Encode>
Answer value_or_error(tl::expected<T, std::string> r, Encode encode) {
  if (!r) return Answer::error_text(std::move(r).error());
  return Answer::value(encode(*r));
}

// Decodes the message list as a whole: the first message that can't be read fails the argument
// with its error, so a reseed never works from a partial list.
shell::RecordDecoder reseed_messages_decoder() {
  return shell::record_decoder<std::vector<ws::AgentReseedMessage>>(
      [](shell::Json const& list) -> tl::expected<std::vector<ws::AgentReseedMessage>, std::string> {
        std::vector<ws::AgentReseedMessage> out;
        for (shell::Json const& m : list) {
          auto message = ws::read_reseed_message(m);
          if (!message) return tl::make_unexpected(std::move(message).error());
          out.push_back(std::move(*message));
        }
        return out;
      });
}

}  // namespace

void register_agent_policy_commands(Dispatcher& d, CommandServices const& services) {
  // The closures below capture this by reference, which binds them to the settings object itself
  // and not to this local name.
  app::SettingsContext const& settings = services.settings;
  // Every call asks for the data folder afresh.
  auto with_data = [&settings](auto&& body) {
    // `body` is moved or copied into the handler, because the handler runs long after the
    // registering call has returned.
    return [&settings, body = std::forward<decltype(body)>(body)](Invocation& inv) -> Answer {
      // A data folder that can't be resolved ends the command here, so a body can count on a
      // usable path value.
      auto data = app::get_velmo_data_folder_path(settings);
      if (!data) return Answer::error_text(std::move(data).error());
      return body(*data, inv);
    };
  };

  // The approval prompt's three buttons. No run check: the page sends no run id. "always_allow"
  // writes the allowlist, so it runs on the blocking pool.
  d.bind("agent_resolve_approval",
         Binding::blocking([](Invocation& inv) {
           // The answer goes to two tables of the application state: the questions still waiting
           // and the approvals to remember. The decision is found under the same name that the
           // decode call below registers, so the two strings must stay equal.
           auto state = inv.state<state::AppState>();
           return null_or_error(policy::agent_resolve_approval(*state->member<policy::PendingApprovals>(),
                                                               *state->member<policy::RememberedApprovals>(),
                                                               *inv.record<policy::ApprovalDecisionArgs>("decision")));
         }).decode("decision", shell::record_decoder<policy::ApprovalDecisionArgs>(&policy::read_approval_decision)));
  // The folder prompt's two buttons, for the run that asked.
  d.bind("agent_resolve_folder_access", Binding::sync([](Invocation& inv) {
                                          // Resolved only against the pending folder questions; no
                                          // remembered approvals are involved, and nothing here
                                          // needs the data folder.
                                          auto state = inv.state<state::AppState>();
                                          return null_or_error(policy::agent_resolve_folder_access(
                                              *state->member<policy::PendingFolderAccesses>(),
                                              *inv.record<policy::FolderAccessDecisionArgs>("decision")));
                                        })
                                            .decode("decision", shell::record_decoder<policy::FolderAccessDecisionArgs>(
                                                                    &policy::read_folder_access_decision)));

  // The project page's secure-environment form: a record stores, null (or nothing) removes.
  d.bind("secure_env_set",
         Binding::blocking(with_data([](Path const& data, Invocation& inv) {
           // The state is looked up in a way that can fail, so a program without it gets an error
           // text and the environment is left untouched.
           auto state = inv.app().state().try_get<state::AppState>();
           if (!state) return Answer::error_text("the application state is not registered");
           auto const* environment = inv.record<secure_env::SecureEnvironment>("environment");
           // Turns the record pointer into an optional: a given record is copied into it, while
           // null leaves it empty, which is the request to remove the project's entry.
           std::optional<secure_env::SecureEnvironment> value;
           if (environment != nullptr) value = *environment;
           // The lock object lives in the application state, so every call of this command is
           // given the same one.
           return null_or_error(secure_env::secure_env_set(*state->member<secure_env::SecureEnvironmentsLock>(), data,
                                                           inv.text("projectId"), value));
         }))
             .decode("environment",
                     shell::record_decoder<secure_env::SecureEnvironment>(&secure_env::read_secure_environment)));
  d.bind("secure_env_list", Binding::blocking(with_data([](Path const& data, Invocation&) {
           return value_or_error(secure_env::secure_env_list(data), &secure_env::projects_json);
         })));

  // The project page's workspace file view.
  auto workspace = [&settings, with_data](auto&& body) {
    // Nests the two wrappers: the outer one finds the data folder, the inner one joins it with the
    // process environment, and `body` gets both as one context. Being built on the blocking
    // binding, each workspace command does its file work off the calling thread.
    return Binding::blocking(
        with_data([&settings, body = std::forward<decltype(body)>(body)](Path const& data, Invocation& inv) {
          // Built anew for each call from that call's data folder, so no context is kept between
          // calls.
          ws::WorkspaceContext const context{data, settings.environment};
          return body(context, inv);
        }));
  };
  // A factory, because each binding takes a decoder of its own. The root command doesn't use it:
  // its request is a different record type.
  auto request_decoder = [] { return shell::record_decoder<ws::AgentWorkspaceRequest>(&ws::read_workspace_request); };
  d.bind("agent_workspace_root",
         workspace([](ws::WorkspaceContext const& c, Invocation& inv) {
           return value_or_error(ws::agent_workspace_root(c, *inv.record<ws::AgentWorkspaceRootRequest>("request")),
                                 &ws::workspace_root_json);
         }).decode("request", shell::record_decoder<ws::AgentWorkspaceRootRequest>(&ws::read_workspace_root_request)));
  d.bind("agent_workspace_list", workspace([](ws::WorkspaceContext const& c, Invocation& inv) {
                                   return value_or_error(
                                       ws::agent_workspace_list(c, *inv.record<ws::AgentWorkspaceRequest>("request")),
                                       &ws::workspace_entries_json);
                                 }).decode("request", request_decoder()));
  d.bind("agent_workspace_stat", workspace([](ws::WorkspaceContext const& c, Invocation& inv) {
                                   return value_or_error(
                                       ws::agent_workspace_stat(c, *inv.record<ws::AgentWorkspaceRequest>("request")),
                                       &ws::workspace_file_json);
                                 }).decode("request", request_decoder()));
  d.bind("agent_workspace_read_text",
         workspace([](ws::WorkspaceContext const& c, Invocation& inv) {
           return value_or_error(ws::agent_workspace_read_text(c, *inv.record<ws::AgentWorkspaceRequest>("request")),
                                 &ws::workspace_text_json);
         }).decode("request", request_decoder()));
  d.bind("agent_workspace_resolve_path",
         workspace([](ws::WorkspaceContext const& c, Invocation& inv) {
           // The result is a plain string, so a small lambda wraps it as JSON in place of a named
           // encoder.
           return value_or_error(ws::agent_workspace_resolve_path(c, *inv.record<ws::AgentWorkspaceRequest>("request")),
                                 [](std::string const& p) { return shell::Json(p); });
         }).decode("request", request_decoder()));

  // The thread page, after a message of an agent thread was edited or removed. The session's turn
  // lock is awaited without holding a thread (a turn may keep it for minutes); the load, rebuild
  // and save then run on the blocking pool while the lock is held.
  d.bind("agent_session_reseed",
         Binding::later([&settings](Invocation inv, shell::Reply reply) {
           std::string const session_id = inv.text("sessionId");
           // Checked before the identifier is used to pick a lock or a session folder, so a
           // malformed one touches neither.
           if (auto valid = agent::runtime::validate_session_id(session_id); !valid) {
             (void)reply.send(Answer::error_text(std::move(valid).error()));
             return;
           }
           auto data = app::get_velmo_data_folder_path(settings);
           if (!data) {
             (void)reply.send(Answer::error_text(std::move(data).error()));
             return;
           }
           // Copied to the heap because the invocation ends with this handler, while the lock may
           // be granted much later. Sharing it also spares the nested callbacks further copies of
           // the list.
           auto messages = std::make_shared<std::vector<ws::AgentReseedMessage>>(
               *inv.record<std::vector<ws::AgentReseedMessage>>("messages"));
           // The lock is chosen by session identifier, so a reseed waits for a turn of its own
           // session.
           auto lock = agent::runtime::session_lock_for(*inv.state<state::AppState>(), session_id);
           // Taken as a reference to the application, not to the invocation, which is gone by the
           // time the callback runs.
           shell::App& app = inv.app();
           // Exactly one path must answer. The early returns above use the reply directly; from
           // here on it belongs to the callbacks, and the shared pointer lets both lambdas hold it
           // by copy.
           auto shared_reply = std::make_shared<shell::Reply>(std::move(reply));
           lock->lock_async([&app, folder = *data, session_id, messages,
                             shared_reply](agent::runtime::SessionLock::Guard guard) mutable {
             // The guard moves into shared storage so that it stays held while the work is queued
             // on the pool. Left as a plain parameter, it would end with this callback, before the
             // reseed had started.
             auto held = std::make_shared<agent::runtime::SessionLock::Guard>(std::move(guard));
             app.spawn_blocking([held, folder, session_id, messages, shared_reply] {
               // Runs under the session lock, so the load, rebuild and save can't interleave with
               // a turn that holds the same lock.
               auto done = ws::reseed_agent_session(folder, session_id, *messages);
               // Released before the answer is sent: a page that starts a new turn as soon as it
               // hears back does not find the lock still held by this reseed.
               held->release();
               (void)shared_reply->send(done ? Answer::value() : Answer::error_text(std::move(done).error()));
             });
           });
         }).decode("messages", reseed_messages_decoder()));
}

}  // namespace qc::lib
