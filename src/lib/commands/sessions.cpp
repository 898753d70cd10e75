#include "lib/commands/sessions.h"

#include "core/quorix_core/link.h"
#include "core/sessions/mirror.h"
#include "core/state/app_state.h"
#include "lib/commands/commands_internal.h"
#include "utils/log.h"

namespace qc::lib {

void register_sessions_commands(Dispatcher& d) {
  // The model servers the core runs for the local providers, for the front end's model lists.
  d.bind("list_local_sessions", Binding::sync([](Invocation& inv) {
           auto registry = sessions::sessions_registry(*inv.state<state::AppState>());
           shell::Json list = shell::Json::array();
           for (auto const& session : sessions::list_local_sessions(*registry))
             list.push_back(sessions::to_json(session));
           return Answer::value(std::move(list));
         }));
  // The session serving one provider's model (port and key for its chat completions), or null.
  // A miss refreshes the mirror once from the core's snapshot, when the core link exists.
  d.bind("resolve_local_session", Binding::sync([](Invocation& inv) {
           auto registry = sessions::sessions_registry(*inv.state<state::AppState>());
           std::function<void()> refresh;
           if (auto link = inv.app().state().try_get<quorix_core::CoreLinkState>()) {
             refresh = [link] {
               auto refreshed = quorix_core::quorix_core_snapshot(*link);
               if (!refreshed)
                 QC_LOG_DEBUG(quorix_core::kCommandsTarget, "[quorix-core] could not refresh sessions: {}",
                              refreshed.error().message);
             };
           }
           auto found = sessions::resolve_local_session(*registry, inv.text("provider"), inv.text("modelId"), refresh);
           return Answer::value(found ? sessions::to_json(*found) : shell::Json(nullptr));
         }));
}

}  // namespace qc::lib
