/*
 * Binds the commands that detect an agent's program, start an editor and manage the companion
 * command-line tool. Each handler reads its arguments from the invocation, calls one function over
 * the shared environment and turns the result into an answer: an error text, null, or a status
 * object. The handlers own what they capture, the environment by shared pointer and the resource
 * folder by copy, so they stay usable after registration returns.
 */
#include "lib/commands/agent_lookup.h"

#include "core/system/agents/agent_lookup.h"
#include "core/system/agents/cli_companion.h"
#include "core/system/agents/zed_zcode.h"
#include "lib/commands/commands_internal.h"

#include <utility>

namespace qc::lib {

void register_agent_lookup_commands(Dispatcher& d, CommandServices const& services,
                                    std::shared_ptr<agents::AgentEnvironment> env) {
  // Copied out so that the install and uninstall handlers hold their own value, not a reference
  // into `services`.
  auto resources = services.resource_folder;
  // Probes and child processes: on the blocking pool.
  d.bind("detect_agent_installed", Binding::blocking([env](Invocation& inv) {
           return Answer::value(agents::agent_detection_json(
               agents::detect_agent_installed(*env, inv.text("bin"), inv.opt_text("customPath"))));
         }));
  d.bind("launch_editor", Binding::sync([env](Invocation& inv) {
           auto launched = agents::launch_editor(*env, inv.text("editorId"));
           if (!launched) return Answer::error_text(std::move(launched).error());
           return Answer::value();
         }));
  d.bind("launch_zed", Binding::sync([env](Invocation& inv) {
           auto launched = agents::launch_zed(*env, inv.opt_text("apiKey"), inv.opt_text("path"));
           if (!launched) return Answer::error_text(std::move(launched).error());
           return Answer::value();
         }));
  // Unlike the two launches above, this one has no error answer: the outcome travels inside the
  // status object.
  d.bind("launch_zcode", Binding::sync([env](Invocation& inv) {
           return Answer::value(agents::zcode_app_status_json(agents::launch_zcode(*env, inv.opt_text("path"))));
         }));
  // Install and check encode the same status type, so the page can read both answers alike.
  d.bind("install_velmo_cli", Binding::blocking([env, resources](Invocation&) {
           auto installed = agents::install_cli_files(*env, resources);
           if (!installed) return Answer::error_text(std::move(installed).error());
           return Answer::value(agents::cli_install_status_json(*installed));
         }));
  d.bind("check_velmo_cli_installed", Binding::blocking([env](Invocation&) {
           return Answer::value(agents::cli_install_status_json(agents::check_velmo_cli_installed(*env)));
         }));
  d.bind("uninstall_velmo_cli", Binding::sync([env, resources](Invocation&) {
           auto removed = agents::uninstall_velmo_cli(*env, resources);
           if (!removed) return Answer::error_text(std::move(removed).error());
           return Answer::value();
         }));
}

}  // namespace qc::lib
