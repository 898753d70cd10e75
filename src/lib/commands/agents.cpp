/*
 * Binds the commands that write, remove and detect the configuration of coding agents. Creating
 * the one shared environment comes first, because the lookup and process commands registered next
 * must see the same hidden variables as the handlers here. Most configure commands share a wrapper
 * that reads the common arguments, calls the agent's function and answers null or its error. Those
 * that may run a program or wait are bound separately to the blocking pool.
 */
#include "lib/commands/agents.h"

#include "core/system/agents/agent_config_detection.h"
#include "core/system/agents/claude_config.h"
#include "core/system/agents/cline_droid_copilot.h"
#include "core/system/agents/codex_config.h"
#include "core/system/agents/disconnect.h"
#include "core/system/agents/dsh_config.h"
#include "core/system/agents/env_agents.h"
#include "core/system/agents/hermes_config.h"
#include "core/system/agents/openclaw_config.h"
#include "core/system/agents/opencode_family.h"
#include "core/system/agents/zed_zcode.h"
#include "lib/commands/agent_lookup.h"
#include "lib/commands/agent_process.h"
#include "lib/commands/commands_internal.h"

#include <functional>
#include <memory>

namespace qc::lib {

namespace {

using Configure =
    std::function<tl::expected<void, std::string>(agents::AgentEnvironment&, agents::ConfigureArgs const&)>;

// Gathers the arguments common to the configure commands. The model, key and context length are
// optional, and an absent one stays empty so that the agent's function can tell "not given" from a
// value.
agents::ConfigureArgs configure_args(Invocation& inv) {
  agents::ConfigureArgs args;
  args.api_url = inv.text("apiUrl");
  args.model = inv.opt_text("model");
  args.api_key = inv.opt_text("apiKey");
  if (auto c = inv.opt_integer("contextLength")) args.context_length = static_cast<std::uint32_t>(*c);
  return args;
}

}  // namespace

void register_agents_commands(Dispatcher& d, CommandServices const& services) {
  // One view of the environment for the whole run: variables the integrations remove from the
  // program's environment stay hidden from later commands.
  auto env = std::make_shared<agents::AgentEnvironment>(services.settings);
  register_agent_lookup_commands(d, services, env);
  register_agent_process_commands(d, services, env);
  // Gives a configure function its command name. The shared environment is captured by value,
  // while `configure` is moved into the handler, which calls it anew for each invocation.
  auto bind_configure = [&](char const* name, Configure configure) {
    d.bind(name, Binding::sync([env, configure = std::move(configure)](Invocation& inv) {
             return null_or_error(configure(*env, configure_args(inv)));
           }));
  };
  bind_configure("configure_claude_code", agents::configure_claude_code);
  bind_configure("configure_openclaude", [](agents::AgentEnvironment& e, agents::ConfigureArgs const& a) {
    return agents::configure_openclaude(e, a);
  });
  // Kilo, OpenCode and MiMo go through one function; the enum value fixed in each lambda selects
  // the agent, and the page can't change it through its arguments.
  bind_configure("configure_kilo", [](agents::AgentEnvironment& e, agents::ConfigureArgs const& a) {
    return agents::configure_opencode_family(e, agents::FamilyAgent::Kilo, a);
  });
  bind_configure("configure_opencode", [](agents::AgentEnvironment& e, agents::ConfigureArgs const& a) {
    return agents::configure_opencode_family(e, agents::FamilyAgent::OpenCode, a);
  });
  bind_configure("configure_mimo", [](agents::AgentEnvironment& e, agents::ConfigureArgs const& a) {
    return agents::configure_opencode_family(e, agents::FamilyAgent::MiMo, a);
  });
  bind_configure("configure_pi", agents::configure_pi);
  bind_configure("configure_cline", agents::configure_cline);
  bind_configure("configure_droid", agents::configure_droid);
  bind_configure("configure_copilot", agents::configure_copilot);
  bind_configure("configure_dsh", agents::configure_dsh);
  bind_configure("configure_hermes_agent", agents::configure_hermes_agent);
  bind_configure("configure_openclaw", agents::configure_openclaw);
  bind_configure("configure_quorix_agent", agents::configure_quorix_agent);
  bind_configure("configure_zed", agents::configure_zed);
  bind_configure("configure_zcode", [](agents::AgentEnvironment& e, agents::ConfigureArgs const& a) {
    return agents::configure_zcode(e, a);
  });
  // One binding per identifier: "muse" becomes the command configure_muse and is also passed on as
  // the agent to configure. Capturing the bare pointer is enough, since string literals live as
  // long as the program.
  for (char const* id : {"openhands", "poolside", "muse"})
    bind_configure((std::string("configure_") + id).c_str(),
                   [id](agents::AgentEnvironment& e, agents::ConfigureArgs const& a) {
                     return agents::configure_env_agent(e, id, a);
                   });
  // Takes no arguments, so it can't go through the configure wrapper, which reads them for each
  // call.
  d.bind("clear_hermes_agent_config",
         Binding::sync([env](Invocation&) { return null_or_error(agents::clear_hermes_agent_config(*env)); }));
  // Answers a status object in every case, so a failed start has to be read from its fields.
  d.bind("launch_openclaw_app", Binding::sync([env](Invocation&) {
           return Answer::value(agents::openclaw_app_status_json(agents::launch_openclaw_app(*env)));
         }));
  // These run a program or may wait: on the blocking pool.
  d.bind("configure_codex", Binding::blocking([env](Invocation& inv) {
           return null_or_error(agents::configure_codex(*env, configure_args(inv)));
         }));
  d.bind("disconnect_codex",
         Binding::blocking([env](Invocation&) { return null_or_error(agents::disconnect_codex(*env)); }));
  d.bind("configure_goose", Binding::blocking([env](Invocation& inv) {
           return null_or_error(agents::configure_goose(*env, configure_args(inv)));
         }));
  // One command serves the agents by identifier, and an error from the call comes back as its
  // text.
  d.bind("disconnect_agent", Binding::blocking([env](Invocation& inv) {
           return null_or_error(agents::disconnect_agent(*env, inv.text("agentId")));
         }));
  d.bind("detect_configured_agents", Binding::blocking([env](Invocation& inv) {
           try {
             // Inside the try block so that an exception while reading the port also ends in the
             // empty list. The page can't tell that case from a detection that found nothing.
             auto const port = static_cast<std::uint16_t>(inv.integer("port"));
             return Answer::value(shell::Json(agents::detect_configured_agents(*env, port)));
           } catch (std::exception const&) {
             return Answer::value(shell::Json::array());  // detection has no error answer
           }
         }));
}

}  // namespace qc::lib
