#pragma once

// The local API server's commands (get_server_status, start_server, stop_server), the remote
// provider and served-model commands, the request inspector's commands, and the hooks through
// which the core link's relay reaches the inspector and the public API restore.

#include "core/quorix_core/link.h"
#include "lib/dispatcher.h"

#include <memory>

namespace qc::lib {

void register_server_commands(Dispatcher& dispatcher);

// Plugs the inspector, its switch push and the public API restore into the link's event
// handling. Called once, before the link's relay first starts.
void install_server_hooks(shell::App& app, std::shared_ptr<quorix_core::CoreLinkState> const& link);

}  // namespace qc::lib
