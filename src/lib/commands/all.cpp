/*
 * Fills a dispatcher with the command families of the program by calling their registration
 * functions one after another. It holds no state of its own: the dispatcher receives the bindings,
 * and families that need folders or settings are also handed the services.
 */
#include "lib/commands/all.h"

#include "lib/commands/agent.h"
#include "lib/commands/agent_policy.h"
#include "lib/commands/agents.h"
#include "lib/commands/app.h"
#include "lib/commands/backends.h"
#include "lib/commands/chat_exec.h"
#include "lib/commands/context_expansion.h"
#include "lib/commands/desktop.h"
#include "lib/commands/downloads.h"
#include "lib/commands/extensions.h"
#include "lib/commands/filesystem.h"
#include "lib/commands/host_steps.h"
#include "lib/commands/local_http.h"
#include "lib/commands/logs.h"
#include "lib/commands/mcp.h"
#include "lib/commands/provider_keys.h"
#include "lib/commands/quorix_core.h"
#include "lib/commands/server.h"
#include "lib/commands/sessions.h"
#include "lib/commands/sign_in.h"
#include "lib/commands/skills.h"
#include "lib/commands/state.h"
#include "lib/commands/system.h"
#include "lib/commands/telemetry.h"
#include "lib/commands/threads.h"
#include "lib/commands/updater.h"
#include "lib/commands/yaml.h"

namespace qc::lib {

// Several families keep references into `services` inside their handlers, so it must outlive the
// dispatcher and not just this call. A new family needs both its header above and a call here, or
// its commands stay unbound.
void register_all_commands(Dispatcher& dispatcher, CommandServices const& services) {
  register_app_commands(dispatcher, services);
  register_filesystem_commands(dispatcher, services);
  register_yaml_commands(dispatcher, services);
  register_extensions_commands(dispatcher, services);
  register_system_commands(dispatcher, services);
  // Families called without `services` get nothing from it at registration; their handlers have to
  // reach what they need in other ways.
  register_desktop_commands(dispatcher);
  register_state_commands(dispatcher);
  register_threads_commands(dispatcher, services);
  register_backends_commands(dispatcher, services);
  register_downloads_commands(dispatcher, services);
  register_logs_commands(dispatcher, services);
  register_telemetry_commands(dispatcher);
  register_updater_commands(dispatcher, services);
  register_sessions_commands(dispatcher);
  register_local_http_commands(dispatcher);
  register_quorix_core_commands(dispatcher);
  register_host_steps_commands(dispatcher);
  register_sign_in_commands(dispatcher);
  register_context_expansion(dispatcher);
  register_server_commands(dispatcher);
  register_provider_key_commands(dispatcher, services);
  register_agent_commands(dispatcher, services);
  register_mcp_commands(dispatcher, services);
  // Also registers the agent lookup and process commands, which share its environment object.
  // Calling those two from here as well would bind their names a second time.
  register_agents_commands(dispatcher, services);
  register_skills_commands(dispatcher, services);
  register_agent_policy_commands(dispatcher, services);
  register_chat_exec_commands(dispatcher, services);
}

}  // namespace qc::lib
