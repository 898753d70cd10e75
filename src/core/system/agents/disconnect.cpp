/*
 * Picks the undo that belongs to an agent id and returns its result as it is, so a failure reaches
 * the caller in the wording of the function that met it. The ids are tried one after another, and
 * the changes themselves are made by the functions called.
 */
#include "core/system/agents/disconnect.h"

#include "core/system/agents/claude_config.h"
#include "core/system/agents/cline_droid_copilot.h"
#include "core/system/agents/codex_config.h"
#include "core/system/agents/dsh_config.h"
#include "core/system/agents/env_agents.h"
#include "core/system/agents/hermes_config.h"
#include "core/system/agents/openclaw_config.h"
#include "core/system/agents/opencode_family.h"
#include "core/system/agents/zed_zcode.h"

namespace qc::agents {

tl::expected<void, std::string> disconnect_agent(AgentEnvironment& env, std::string_view agent_id) {
  if (agent_id == "claude-code") return disconnect_claude_code(env);
  if (agent_id == "openclaude") return disconnect_openclaude(env);
  // These three ids share one undo, which tells them apart by the enum value.
  if (agent_id == "kilo") return disconnect_opencode_family(env, FamilyAgent::Kilo);
  if (agent_id == "opencode") return disconnect_opencode_family(env, FamilyAgent::OpenCode);
  if (agent_id == "mimo") return disconnect_opencode_family(env, FamilyAgent::MiMo);
  if (agent_id == "pi") return disconnect_pi(env);
  if (agent_id == "cline") return disconnect_cline(env);
  if (agent_id == "droid") return disconnect_droid(env);
  if (agent_id == "copilot") return disconnect_copilot(env);
  // This undo takes the config folder instead of `env`, so the folder is resolved first, and a
  // failure there ends the call before anything is undone.
  if (agent_id == "codex") {
    auto dir = codex_dir(env);
    if (!dir) return tl::make_unexpected(std::move(dir).error());
    return disconnect_codex_config(*dir);
  }
  if (agent_id == "goose") return clear_legacy_goose_settings(env, std::nullopt);
  if (agent_id == "dsh") return disconnect_dsh(env);
  if (agent_id == "hermes") return clear_hermes_agent_config(env);
  if (agent_id == "openclaw") return disconnect_openclaw(env);
  if (agent_id == "quorix-agent") return disconnect_quorix_agent(env);
  if (agent_id == "zed") return disconnect_zed(env);
  if (agent_id == "zcode") return disconnect_zcode(env);
  if (agent_id == "openhands" || agent_id == "poolside" || agent_id == "muse")
    return clear_saved_agent_env(env, agent_id, std::nullopt, std::nullopt);
  // An id without a branch is an error and not a silent success, so a new agent needs its own line
  // above.
  return tl::make_unexpected("Unknown agent: " + std::string(agent_id));
}

}  // namespace qc::agents
