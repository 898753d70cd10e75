#pragma once

// The local session commands over the session mirror: list_local_sessions and
// resolve_local_session.

#include "lib/dispatcher.h"

namespace qc::lib {

void register_sessions_commands(Dispatcher& dispatcher);

}  // namespace qc::lib
