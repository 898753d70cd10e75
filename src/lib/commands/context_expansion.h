#pragma once

// The context expansion state: no command of its own; the agent runtime asks through it when a
// local model's context is too small.

#include "lib/dispatcher.h"

namespace qc::lib {

inline constexpr std::string_view kContextExpansionStateName = "ContextExpansionState";

// Manages one ContextExpansionState (with the application's events) for the whole process.
void register_context_expansion(Dispatcher& dispatcher);

}  // namespace qc::lib
