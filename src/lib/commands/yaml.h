#pragma once

// The YAML family: read_yaml and write_yaml, gated to the data folder and the core's
// managed-models root.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_yaml_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
