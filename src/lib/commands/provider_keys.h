#pragma once

// The provider-key family: set_provider_api_key, get_provider_api_keys, delete_provider_api_key.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

void register_provider_key_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
