#pragma once

// Model backends and hardware: the plugins `llamacpp`, `llamacpp-upstream` and `hardware`, and the
// application command vodurid_local_repair_chat_template.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"
#include "platform/shell/app.h"

namespace qc::lib {

// The llama.cpp plugins find their shipped backend under the services' resource folder (the
// executable's folder when none is set).
void install_llamacpp_bundled_plugin_slot(shell::App& app, CommandServices const& services);
void install_llamacpp_upstream_plugin_slot(shell::App& app, CommandServices const& services);
void install_hardware_plugin_slot(shell::App& app);

// `services` must outlive the dispatcher.
void register_backends_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
