#pragma once

// Hermes pointed at the local API server through its profile's config.yaml (edited as text) and
// .env, with a HermesBackup beside config.yaml.

#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_files.h"
#include "core/system/agents/hermes_text.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qc::agents {

// The expansion of HERMES_HOME: ${NAME}, $NAME and %NAME% from the program's environment
// (unknown or malformed references stay as they are), then "~".
[[nodiscard]] std::string expand_hermes_home(std::string_view value, NameLookup const& lookup);

// The active profile folder; the default root is <home>/.hermes.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> hermes_config_dir(AgentEnvironment const& env);

[[nodiscard]] std::optional<HermesBackup> read_hermes_backup(std::filesystem::path const& config_path);
[[nodiscard]] std::string hermes_backup_text(HermesBackup const& backup);

[[nodiscard]] tl::expected<void, std::string> configure_hermes_agent(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> clear_hermes_config(std::filesystem::path const& dir);
[[nodiscard]] tl::expected<void, std::string> clear_hermes_agent_config(AgentEnvironment& env);

}  // namespace qc::agents
