#pragma once

// Kilo, OpenCode and MiMo (a "quorix" provider and a "quorix/<model>" default in one JSONC
// settings file) and Pi (a provider in models.json and the default in settings.json), with the
// user's replaced values kept in the family's backup form beside each file.

#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_files.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qc::agents {

inline constexpr std::string_view kLogTargetOpencodeFamily = "app_lib::core::system::opencode_family";
inline constexpr std::string_view kFamilyBackupAbout =
    "Quorix Chat keeps the settings its connection replaced here and puts them back on Disconnect.";

struct FamilyConfigTarget {
  std::filesystem::path config_path;
  std::vector<std::filesystem::path> other_paths;
};

struct OpencodeFamilyPaths {
  FamilyConfigTarget kilo;
  FamilyConfigTarget opencode;
  FamilyConfigTarget mimo;
  std::filesystem::path pi_dir;
};

// The publishers' schema locations (settings of the program).
struct SchemaDescriptor {
  std::string schema_url;
  std::optional<std::string> superseded_schema_url;
};
[[nodiscard]] SchemaDescriptor kilo_schema();
[[nodiscard]] SchemaDescriptor opencode_schema();
[[nodiscard]] SchemaDescriptor mimo_schema();

enum class FamilyAgent { Kilo, OpenCode, MiMo };

[[nodiscard]] tl::expected<OpencodeFamilyPaths, std::string> opencode_family_config_path(AgentEnvironment const& env);

// "absent" is nothing; JSONC (JSON5) when `jsonc`.
[[nodiscard]] tl::expected<std::optional<Json>, std::string> read_family_json(std::filesystem::path const& path,
                                                                              bool jsonc);

[[nodiscard]] tl::expected<void, std::string> configure_opencode_family(AgentEnvironment& env, FamilyAgent agent,
                                                                        ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> configure_pi(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_opencode_family_config(FamilyConfigTarget const& target,
                                                                                SchemaDescriptor const& schema);
[[nodiscard]] tl::expected<void, std::string> disconnect_pi(AgentEnvironment& env);
// The dispatcher's form: resolves the paths, then disconnects the agent's file.
[[nodiscard]] tl::expected<void, std::string> disconnect_opencode_family(AgentEnvironment& env, FamilyAgent agent);

}  // namespace qc::agents
