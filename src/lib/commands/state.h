#pragma once

// The shared application state's command: app_token.

#include "lib/dispatcher.h"

namespace qc::lib {

void register_state_commands(Dispatcher& dispatcher);

}  // namespace qc::lib
