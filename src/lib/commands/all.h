#pragma once

// Binds every built subsystem's rows of the command table. Each family has its own binding file
// (src/lib/commands/<family>.cpp with register_<family>_commands); this calls them all, in table
// order of their families.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

void register_all_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
