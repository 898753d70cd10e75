/*
 * Creates one ContextExpansionState and hands it to the application's state registry under
 * kContextExpansionStateName.
 */
#include "lib/commands/context_expansion.h"

#include "core/context_expansion/context_expansion.h"

namespace qc::lib {

void register_context_expansion(Dispatcher& d) {
  auto state = std::make_shared<context_expansion::ContextExpansionState>();
  (void)d.app().state().manage(std::string(kContextExpansionStateName), std::move(state));
}

}  // namespace qc::lib
