#include "lib/commands/all.h"

#include "lib/commands/app.h"
#include "lib/commands/backends.h"
#include "lib/commands/extensions.h"
#include "lib/commands/filesystem.h"
#include "lib/commands/state.h"
#include "lib/commands/system.h"
#include "lib/commands/threads.h"
#include "lib/commands/yaml.h"

namespace qc::lib {

void register_all_commands(Dispatcher& dispatcher, CommandServices const& services) {
  register_app_commands(dispatcher, services);
  register_filesystem_commands(dispatcher, services);
  register_yaml_commands(dispatcher, services);
  register_extensions_commands(dispatcher, services);
  register_system_commands(dispatcher, services);
  register_state_commands(dispatcher);
  register_threads_commands(dispatcher, services);
  register_backends_commands(dispatcher, services);
}

}  // namespace qc::lib
