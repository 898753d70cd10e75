#pragma once

// The log family: read_logs, read_unified_logs, export_logs.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_logs_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
