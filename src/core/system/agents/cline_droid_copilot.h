#pragma once

// Cline (its own login, then the context limits in providers.json), Droid (a custom model in
// the Factory settings) and the Copilot command-line agent (a provider and a model in
// providers.json), pointed at the local API server. Cline and Droid record the user's
// selection in a backup beside the file before changing anything; Copilot keeps none.

#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_files.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace qc::agents {

inline constexpr std::string_view kLogTargetCopilot = "app_lib::core::system::copilot_config";
inline constexpr std::string_view kCopilotLegacyMarker = "# Quorix Chat - Copilot CLI Config";
inline constexpr std::string_view kDroidSelectorPrefix = "custom:Quorix-Chat-";

// Blank is an empty object; BOM dropped; errors end "Fix or remove the file and try again.".
[[nodiscard]] tl::expected<std::optional<Json>, std::string> read_json_config(std::filesystem::path const& path);

[[nodiscard]] tl::expected<std::filesystem::path, std::string> cline_providers_path(AgentEnvironment const& env);
[[nodiscard]] std::filesystem::path droid_settings_path(std::filesystem::path const& home);
[[nodiscard]] tl::expected<std::filesystem::path, std::string> copilot_providers_path(AgentEnvironment const& env);

[[nodiscard]] tl::expected<void, std::string> configure_cline(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_cline(AgentEnvironment& env);
[[nodiscard]] tl::expected<void, std::string> configure_droid(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_droid(AgentEnvironment& env);
[[nodiscard]] tl::expected<void, std::string> configure_copilot(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_copilot(AgentEnvironment& env);
[[nodiscard]] tl::expected<void, std::string> remove_legacy_copilot_env(AgentEnvironment& env,
                                                                        std::filesystem::path const& home);

// The Copilot rc clean-up of one file's text: nothing when the file is to stay as it is.
[[nodiscard]] std::optional<std::string> without_copilot_blocks(std::string_view text);

}  // namespace qc::agents
