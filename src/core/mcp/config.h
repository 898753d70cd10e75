#pragma once

// Reading and saving mcp_config.json for the front end: the read repairs of get_mcp_configs, the
// save of save_mcp_configs, and the tool-call time-out of `mcpSettings`. Both commands rewrite
// the whole document, pretty-printed with every object's keys in ascending byte order.
//
// The file holds API keys and header values, so every write replaces it whole (temporary file,
// flush, rename) with mode 0600; a file whose text is no JSON object is set aside as
// mcp_config.json.broken-<n> before anything is written over it.

#include "core/mcp/mcp_config.h"
#include "platform/known_folders/environment.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qc::mcp {

inline constexpr std::uint64_t kDefaultToolCallTimeoutSecs = 30;

// The two endpoints the configuration names whose values are settings of ours: the hosted
// web-tools endpoint of the default `exa` entry, and the host of the Linear endpoint that a read
// repair moves from "/sse" to "/mcp".
struct McpEndpoints {
  std::string web_tools_url{web_tools_endpoint()};
  std::string linear_host{"mcp.linear.app"};
};

// The `toolCallTimeoutSeconds` of an `mcpSettings` value (nullptr: absent): a JSON number
// written without fraction or exponent, 0 to 2^64-1; anything else in the field, or a value that
// is not an object, gives 30; an object without the field gives 30.
[[nodiscard]] std::uint64_t tool_call_timeout_from(nlohmann::json const* settings);

// The configuration as the front end reads it, after the read repairs (written back when they
// changed anything), as pretty JSON text; `timeout_out` receives the tool-call time-out found.
[[nodiscard]] tl::expected<std::string, std::string> get_mcp_configs(std::filesystem::path const& data_folder,
                                                                     platform::Environment const& env,
                                                                     McpEndpoints const& endpoints,
                                                                     std::uint64_t& timeout_out);

// Stores the front end's whole document (`configs`, JSON text).
[[nodiscard]] tl::expected<void, std::string> save_mcp_configs(std::filesystem::path const& data_folder,
                                                               std::string_view configs, std::uint64_t& timeout_out);

// Writes `text` as the whole of mcp_config.json (see above); answers the OS error's text.
[[nodiscard]] tl::expected<void, std::string> write_mcp_config_file(std::filesystem::path const& path,
                                                                    std::string_view text);

}  // namespace qc::mcp
