#pragma once

// The numbered migrations of mcp_config.json. The store value "mcp_version" records the last one
// applied; each migration runs once per data folder. Rewrites keep the members' order (a new
// member goes last, a replaced one keeps its place) and are pretty-printed with a two-space
// indent. Log target app_lib::core::setup.

#include "platform/known_folders/environment.h"
#include "platform/shell/store.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::migrations {

inline constexpr std::string_view kSetupTarget = "app_lib::core::setup";
inline constexpr std::string_view kMcpVersionKey = "mcp_version";
inline constexpr std::uint64_t kMcpSchemaVersion = 4;

// The retired default "serper" entry that migration 4 removes when it is untouched.
[[nodiscard]] nlohmann::ordered_json retired_serper_entry();

// Replaces or appends one member of `mcpServers` in <data folder>/mcp_config.json.
[[nodiscard]] tl::expected<void, std::string> add_mcp_server_config(std::filesystem::path const& data_folder,
                                                                    std::string_view name,
                                                                    nlohmann::ordered_json entry);

// Runs the migrations above the stored version, then stores 4 and saves the store. Fails only
// when mcp_config.json cannot be ensured (nothing runs then and the version stays); a failed
// store save is logged with "Failed to save store".
[[nodiscard]] tl::expected<void, std::string> migrate_mcp_servers(std::filesystem::path const& data_folder,
                                                                  shell::Store& store,
                                                                  platform::Environment const& env);

}  // namespace qc::migrations
