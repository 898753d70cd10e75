#pragma once

// The system and desktop family: relaunch, open_app_directory, open_file_explorer,
// reveal_in_file_manager, show_desktop_notification, get_installer_type, is_library_available,
// migrate_macos_autostart_launchagent, get_page_cache_resident_fraction.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_system_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
