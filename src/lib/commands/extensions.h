#pragma once

// The front-end extension family: get_velmo_extensions_path, install_extensions,
// get_active_extensions.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_extensions_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
