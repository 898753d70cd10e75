#include "core/system/agents/disconnect.h"

#include "core/system/agents/claude_config.h"
#include "core/system/agents/cline_droid_copilot.h"
#include "core/system/agents/opencode_family.h"

namespace qc::agents {

tl::expected<void, std::string> disconnect_agent(AgentEnvironment& env, std::string_view agent_id) {
  if (agent_id == "claude-code") return disconnect_claude_code(env);
  if (agent_id == "openclaude") return disconnect_openclaude(env);
  if (agent_id == "kilo") return disconnect_opencode_family(env, FamilyAgent::Kilo);
  if (agent_id == "opencode") return disconnect_opencode_family(env, FamilyAgent::OpenCode);
  if (agent_id == "mimo") return disconnect_opencode_family(env, FamilyAgent::MiMo);
  if (agent_id == "pi") return disconnect_pi(env);
  if (agent_id == "cline") return disconnect_cline(env);
  if (agent_id == "droid") return disconnect_droid(env);
  if (agent_id == "copilot") return disconnect_copilot(env);
  return tl::make_unexpected("Unknown agent: " + std::string(agent_id));
}

}  // namespace qc::agents
