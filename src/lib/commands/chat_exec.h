#pragma once

// The chat code family: chat_exec_status, chat_exec_run and chat_exec_cancel, the thread page's
// run control for code blocks.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_chat_exec_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
