/*
 * Runs an agent's installers with live log events, and opens an agent's command in a terminal
 * window. Both commands run on the blocking pool and accept an optional proxy record, decoded
 * before the handler and read through one helper. For an install, the handler gathers the
 * environment, settings, event sink and folders into a context that lives for that one call.
 */
#include "lib/commands/agent_process.h"

#include "core/system/agents/agent_install.h"
#include "core/system/agents/agent_terminal.h"
#include "core/system/agents/proxy_env.h"
#include "lib/commands/commands_internal.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace qc::lib {

namespace {

// Copies the decoded record out of the invocation; a request without a proxy yields an empty
// optional.
std::optional<agents::ProxyEnv> proxy_of(Invocation const& inv) {
  if (auto const* proxy = inv.record<agents::ProxyEnv>("proxy")) return *proxy;
  return std::nullopt;
}

// Follows the kernel's link to the running program and drops the file name: /opt/app/bin/prog
// gives /opt/app/bin. The error code overload keeps a failed read from throwing; the result is
// then empty.
std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

shell::RecordDecoder proxy_decoder() { return shell::record_decoder<agents::ProxyEnv>(&agents::proxy_env_from_json); }

}  // namespace

void register_agent_process_commands(Dispatcher& d, CommandServices const& services,
                                     std::shared_ptr<agents::AgentEnvironment> env) {
  auto resources = services.resource_folder;
  // Called by the agents page once it subscribed to the agent's install log; answers null, or
  // the one message that says what to do next. Runs the installers one after the other.
  d.bind("install_agent", Binding::blocking([env, resources](Invocation& inv) {
                            agents::InstallContext context;
                            // A borrowed pointer: the handler's captured shared pointer keeps the
                            // environment alive throughout the install.
                            context.env = env.get();
                            context.settings = agents::install_settings_from_env(env->process());
                            shell::App* const app = &inv.app();
                            // Forwards each log text as a JSON string under the event name the
                            // installer chose.
                            context.events = [app](std::string_view event, std::string const& text) {
                              app->events().emit(event, shell::Json(text));
                            };
                            context.executable_dir = executable_dir();
                            // Falls back to the program's own folder when no resource folder was
                            // configured. Both stay empty if that folder can't be found either, so
                            // the installer must accept their absence.
                            context.resource_folder = resources ? resources : context.executable_dir;
                            auto installed = agents::install_agent(context, inv.text("agentId"), proxy_of(inv));
                            if (!installed) return Answer::error_text(std::move(installed).error());
                            return Answer::value();
                          }).decode("proxy", proxy_decoder()));
  // Called by the agents page's "open in terminal"; answers "opened" once the window started.
  d.bind(
      "open_agent_terminal",
      Binding::blocking([env](Invocation& inv) {
        // Stays empty when the page sends no agent details; the command alone is then passed on.
        std::optional<agents::AgentTerminalInfo> agent;
        if (auto const* info = inv.record<agents::AgentTerminalInfo>("agent")) agent = *info;
        auto opened = agents::open_agent_terminal(*env, inv.text("command"), proxy_of(inv), agent);
        if (!opened) return Answer::error_text(std::move(opened).error());
        return Answer::value(shell::Json(*opened));
      })
          .decode("proxy", proxy_decoder())
          .decode("agent", shell::record_decoder<agents::AgentTerminalInfo>(&agents::agent_terminal_info_from_json)));
}

}  // namespace qc::lib
