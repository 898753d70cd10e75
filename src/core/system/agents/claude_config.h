#pragma once

// Claude Code (the env object and model of its settings.json) and OpenClaude (a provider
// profile in its main settings plus a profile file) pointed at the local API server, with every
// replaced value recorded in a Backup beside the file.

#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_files.h"
#include "core/system/agents/backup.h"
#include "core/system/agents/local_api.h"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace qc::agents {

inline constexpr std::string_view kLogTargetCommands = "app_lib::core::system::commands";
inline constexpr std::string_view kLogTargetClaude = "app_lib::core::system::claude_config";
inline constexpr std::string_view kClaudeLegacyMarker = "# Velmo Local API Server - Claude Code Config";
inline constexpr std::string_view kOpenclaudeProfileId = "provider_quorix_chat";

[[nodiscard]] tl::expected<std::filesystem::path, std::string> claude_settings_path(AgentEnvironment const& env);
// The main settings file and the profile file.
[[nodiscard]] tl::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string>
openclaude_config_paths(AgentEnvironment const& env);

[[nodiscard]] tl::expected<void, std::string> configure_claude_code(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_claude_code(AgentEnvironment& env);
[[nodiscard]] tl::expected<void, std::string> configure_openclaude(
    AgentEnvironment& env, ConfigureArgs const& args,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
[[nodiscard]] tl::expected<void, std::string> disconnect_openclaude(AgentEnvironment& env);

void remove_claude_env_if_ours(Json& document, std::optional<LocalServerAddress> const& server);
[[nodiscard]] tl::expected<void, std::string> remove_legacy_claude_code_env(
    AgentEnvironment& env, std::filesystem::path const& home, std::optional<LocalServerAddress> const& server);
void remove_openclaude_profile(Json& document);
[[nodiscard]] bool openclaude_profile_is_ours(Json const& document, std::optional<LocalServerAddress> const& server);

// "2026-01-02T03:04:05.120+00:00": RFC 3339 in UTC with the offset +00:00 and 0, 3, 6 or 9
// fraction digits (the fewest that show the time exactly).
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// Drops every complete block fenced by lines starting with `marker`; nothing when no block.
[[nodiscard]] std::optional<std::string> without_marker_blocks(std::string_view text, std::string_view marker);

}  // namespace qc::agents
