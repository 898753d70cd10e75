#pragma once

// Settings and the data folder: get_app_configurations, update_app_configuration,
// get_velmo_data_folder_path, get_configuration_file_path, default_data_folder_path.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_app_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
