#pragma once

// The privileged host-step commands: quorix_core_run_host_step and
// quorix_core_finish_session_step.

#include "lib/dispatcher.h"

namespace qc::lib {

void register_host_steps_commands(Dispatcher& dispatcher);

}  // namespace qc::lib
