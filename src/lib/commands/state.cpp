#include "lib/commands/state.h"

#include "core/state/app_state.h"

namespace qc::lib {

void register_state_commands(Dispatcher& d) {
  // The page asks for the token once at start; AppState is registered by the run step.
  d.bind("app_token", shell::Binding::sync([](shell::Invocation& inv) {
           return shell::Answer::value(state::app_token(*inv.state<state::AppState>()));
         }));
}

}  // namespace qc::lib
