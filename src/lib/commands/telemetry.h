#pragma once

// The telemetry family: set_telemetry_consent, set_telemetry_context, set_telemetry_user.

#include "lib/dispatcher.h"

namespace qc::lib {

void register_telemetry_commands(Dispatcher& dispatcher);

}  // namespace qc::lib
