#pragma once

// The update family: check_for_app_updates, is_update_available, is_package_managed_install.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_updater_commands(Dispatcher& dispatcher, CommandServices const& services);

// Registers the update-installer plugin ("plugin:updater|…") for the running `version` (setup's
// step; its failure ends start-up). `services` must outlive the application.
[[nodiscard]] tl::expected<void, std::string> register_update_installer(shell::App& app,
                                                                        CommandServices const& services,
                                                                        std::string version);

}  // namespace qc::lib
