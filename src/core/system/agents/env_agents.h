#pragma once

// Agents that take their connection from the environment the agent terminal gives them
// (Goose, OpenHands, Poolside, Muse Code): connecting only removes what earlier releases
// stored for good (shell start-up blocks, saved user variables), when it is recognisably ours.

#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_files.h"

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qc::agents {

inline constexpr std::string_view kLogTargetGoose = "app_lib::core::system::goose_config";
inline constexpr std::string_view kGooseLegacyMarker = "# Quorix Chat - Goose Config";

// The text of one shell file without the Goose blocks, or nothing when it has no marker line.
[[nodiscard]] std::optional<std::string> without_goose_block(std::string_view text);

[[nodiscard]] tl::expected<void, std::string> clear_legacy_goose_settings(AgentEnvironment& env,
                                                                          std::optional<std::string> const& key);
[[nodiscard]] tl::expected<void, std::string> configure_goose(AgentEnvironment& env, ConfigureArgs const& args);

// Nothing for an id without saved variables.
[[nodiscard]] tl::expected<void, std::string> clear_saved_agent_env(AgentEnvironment& env, std::string_view agent_id,
                                                                    std::optional<std::string> const& api_url,
                                                                    std::optional<std::string> const& api_key);
void remove_saved_agent_env(AgentEnvironment& env, std::string_view agent_id, std::string_view display_name,
                            std::string const& api_url, std::optional<std::string> const& api_key);
// configure_openhands, configure_poolside, configure_muse: `agent_id` is "openhands",
// "poolside" or "muse"; never fails.
[[nodiscard]] tl::expected<void, std::string> configure_env_agent(AgentEnvironment& env, std::string_view agent_id,
                                                                  ConfigureArgs const& args);

}  // namespace qc::agents
