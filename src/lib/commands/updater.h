#pragma once

// The update family: check_for_app_updates, is_update_available, is_package_managed_install.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_updater_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
