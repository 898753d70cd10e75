#pragma once

// The eleven thread commands: list_threads, create_thread, modify_thread, delete_thread,
// list_messages, create_message, modify_message, delete_message, get_thread_assistant,
// create_thread_assistant, modify_thread_assistant.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_threads_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
