#pragma once

// Codex pointed at the local API server through a profile file of its own in the Codex
// directory; Codex's config.toml is only ever repaired (a block an earlier generation wrote is
// moved out after a numbered backup).

#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_files.h"
#include "core/system/agents/codex_text.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace qc::agents {

inline constexpr std::string_view kLogTargetCodex = "app_lib::core::system::codex_config";

[[nodiscard]] tl::expected<std::filesystem::path, std::string> codex_dir(AgentEnvironment const& env);

[[nodiscard]] tl::expected<std::filesystem::path, std::string> write_codex_profile(
    std::filesystem::path const& dir, std::string_view base_url, std::string_view model, bool key_in_use,
    std::optional<std::uint32_t> context_length);

struct LegacyNothingToDo {};
struct LegacyRemoved {
  std::filesystem::path backup;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  bool env_key = false;
};
struct LegacyRefused {
  std::string message;
};
struct LegacyFailed {
  std::string error;
};
using LegacyBlockOutcome = std::variant<LegacyNothingToDo, LegacyRemoved, LegacyRefused, LegacyFailed>;

[[nodiscard]] LegacyBlockOutcome migrate_legacy_codex_block(std::filesystem::path const& dir);
[[nodiscard]] tl::expected<void, std::string> disconnect_codex_config(std::filesystem::path const& dir);

// Runs `codex --version` on the agent search path and applies the version gate.
[[nodiscard]] tl::expected<void, std::string> configure_codex(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_codex(AgentEnvironment& env);
// Logs only.
void migrate_codex_config_at_startup(AgentEnvironment const& env);

}  // namespace qc::agents
