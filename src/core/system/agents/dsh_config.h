#pragma once

// DeepSeek Harness pointed at the local API server: a provider and the default model in the web
// profile's patch list (other patches keep their text), the same provider in settings.yaml when
// it exists, and the key in the managed block of its .env.

#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_files.h"
#include "core/system/agents/dsh_patches.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qc::agents {

[[nodiscard]] tl::expected<std::filesystem::path, std::string> dsh_home_dir(AgentEnvironment const& env);
[[nodiscard]] std::filesystem::path dsh_profile_path(std::filesystem::path const& home);
// Nothing when the file is absent.
[[nodiscard]] tl::expected<std::optional<DshProfile>, std::string> read_dsh_profile(std::filesystem::path const& path);

[[nodiscard]] tl::expected<void, std::string> configure_dsh(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_dsh(AgentEnvironment& env);

}  // namespace qc::agents
