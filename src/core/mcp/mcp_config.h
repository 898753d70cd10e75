#pragma once

// mcp_config.json in the data folder: its default text and its creation when missing. The file
// is a JSON object whose `mcpServers` maps server names to entries and whose `mcpSettings` holds
// the client's settings.

#include "platform/known_folders/environment.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::mcp {

inline constexpr std::string_view kMcpConfigFileName = "mcp_config.json";
inline constexpr std::string_view kHelpersTarget = "app_lib::core::mcp::helpers";
inline constexpr std::string_view kConstantsTarget = "app_lib::core::mcp::constants";
inline constexpr std::string_view kCommandsTarget = "app_lib::core::mcp::commands";

// The hosted web-tools MCP endpoint of the default `exa` entry (streamable HTTP).
inline constexpr std::string_view kHostedWebToolsEndpoint = "https://mcp.exa.ai/mcp";

// The deployment setting that replaces the hosted web-tools endpoint. The test scripts point it
// at a closed loopback port, so a host started with the default configuration sends nothing off
// the machine.
inline constexpr char const* kWebToolsEndpointSetting = "QC_MCP_WEB_TOOLS_URL";

// The web-tools endpoint the defaults write and the repairs compare: the setting when it is set
// and not empty, else the hosted endpoint.
[[nodiscard]] std::string web_tools_endpoint();

// The filesystem server's pinned package: name, "@", version.
inline constexpr std::string_view kPinnedFsMcpSpec = "@modelcontextprotocol/server-filesystem@2026.8.31";

// The browser-bridge entry "Velmo Browser MCP" as the defaults write it (members in order).
[[nodiscard]] nlohmann::ordered_json browser_bridge_entry();
// The `exa` entry of the hosted web-tools endpoint (members in order).
[[nodiscard]] nlohmann::ordered_json hosted_exa_entry();

// The default folder of the filesystem server: the user's Documents folder (the DOCUMENTS entry
// of the user-dirs file), else Documents in the profile folder, else the roaming application
// data folder, else the temporary folder; followed by "Quorix_chat".
[[nodiscard]] std::filesystem::path default_mcp_fs_dir(platform::Environment const& env);

// The default text of a missing mcp_config.json, with the filesystem server's folder (created
// here; a failure is a warning) and package filled in.
[[nodiscard]] std::string default_mcp_config_text(platform::Environment const& env);

// <data folder>/mcp_config.json; when missing, the data folder is created ("Failed to create MCP
// config directory: <error>") and the default text written ("Failed to create default MCP
// config: <error>"). An existing file is returned unread.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> ensure_mcp_config_file(
    std::filesystem::path const& data_folder, platform::Environment const& env);

}  // namespace qc::mcp
