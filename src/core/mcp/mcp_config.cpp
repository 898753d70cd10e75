/*
 * Produces the default MCP configuration and writes it when the data folder has none. The text
 * starts as a fixed template whose placeholders are replaced by the filesystem server's folder,
 * its pinned package and the web-tools endpoint; the folder comes from a chain of fallbacks that
 * begins with the user-dirs file. Two of the template's entries are also built here as JSON
 * objects, so a change to either entry has to be made in both places.
 */
#include "core/mcp/mcp_config.h"

#include "core/mcp/config.h"

#include "platform/known_folders/known_folders.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <cstdlib>

#include <system_error>

namespace qc::mcp {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// The DOCUMENTS entry of the user-dirs file: XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<fs::path> documents_dir(platform::Environment const& env) {
  auto config = platform::roaming_app_data_dir(env);
  auto home = platform::user_profile_dir(env);
  if (!config) return std::nullopt;
  auto text = utils::read_file(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a newline is still handled: substr with npos takes the whole remainder,
    // and the rest then becomes empty, which ends the loop.
    std::size_t const eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    line = utils::trim_whitespace(line);
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    // The key must open the trimmed line, so a line commented out with # is passed over. The first
    // line that matches decides the result, and a malformed value there ends the search.
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    // The length check keeps a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string path;
    if (value.starts_with("$HOME")) {
      if (!home) return std::nullopt;
      // The five characters of $HOME are cut off and the rest is joined as text: with home
      // /home/u, "$HOME/Documents" becomes /home/u/Documents. Values that start with neither $HOME
      // nor a slash are refused below.
      path = home->native() + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
      path = std::string(value);
    } else {
      return std::nullopt;
    }
    fs::path const p = fs::path(path).lexically_normal();
    // "$HOME/" means the user has no Documents folder of its own.
    if (home && p == home->lexically_normal()) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

// The search resumes behind the inserted text, so a replacement that contains the search text is
// not expanded again. The search text must not be empty, since that matches at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Members and entries in the order the file shows them.
constexpr std::string_view kTemplate = R"({
  "mcpServers": {
    "Velmo Browser MCP": {
      "command": "npx",
      "args": [
        "-y",
        "search-mcp-server@latest"
      ],
      "env": {
        "BRIDGE_HOST": "127.0.0.1",
        "BRIDGE_PORT": "17389"
      },
      "active": false,
      "official": true
    },
    "exa": {
      "type": "http",
      "url": "__VELMO_HOSTED_WEB_TOOLS__",
      "command": "",
      "args": [],
      "env": {},
      "active": true
    },
    "browsermcp": {
      "command": "npx",
      "args": [
        "@browsermcp/mcp"
      ],
      "env": {},
      "active": false
    },
    "fetch": {
      "command": "uvx",
      "args": [
        "mcp-server-fetch"
      ],
      "env": {},
      "active": false
    },
    "filesystem": {
      "command": "npx",
      "args": [
        "-y",
        "__VELMO_FS_MCP_SPEC__",
        "__VELMO_DEFAULT_FS_DIR__"
      ],
      "env": {},
      "cwd": "__VELMO_DEFAULT_FS_DIR__",
      "active": false
    },
    "sequential-thinking": {
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-sequential-thinking"
      ],
      "env": {},
      "active": false
    }
  },
  "mcpSettings": {
    "toolCallTimeoutSeconds": 30
  }
})";

}  // namespace

// An ordered object keeps members in insertion order, so the order of these assignments is the
// order in the file. The port is a string because it becomes an environment variable.
OJson browser_bridge_entry() {
  OJson e = OJson::object();
  e["command"] = "npx";
  e["args"] = OJson::array({"-y", "search-mcp-server@latest"});
  OJson env = OJson::object();
  env["BRIDGE_HOST"] = "127.0.0.1";
  env["BRIDGE_PORT"] = "17389";
  e["env"] = std::move(env);
  e["active"] = false;
  e["official"] = true;
  return e;
}

std::string web_tools_endpoint() {
  char const* setting = std::getenv(kWebToolsEndpointSetting);
  // The null test has to come before the look at the first character, as getenv returns null for
  // an unset variable.
  return setting && *setting ? std::string(setting) : std::string(kHostedWebToolsEndpoint);
}

OJson hosted_exa_entry() {
  OJson e = OJson::object();
  e["type"] = "http";
  // The template's placeholder is filled from the same function, so both forms of the entry agree
  // while the setting stays unchanged.
  e["url"] = web_tools_endpoint();
  e["command"] = "";
  e["args"] = OJson::array();
  e["env"] = OJson::object();
  e["active"] = true;
  return e;
}

// Only computes a path and creates nothing. Without a usable user-dirs entry and with home
// /home/u, the result is /home/u/Documents/Quorix_chat, whether or not that Documents folder
// exists.
fs::path default_mcp_fs_dir(platform::Environment const& env) {
  if (auto docs = documents_dir(env)) return *docs / "Quorix_chat";
  if (auto home = platform::user_profile_dir(env)) return *home / "Documents" / "Quorix_chat";
  if (auto roaming = platform::roaming_app_data_dir(env)) return *roaming / "Quorix_chat";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "Quorix_chat";
}

std::string default_mcp_config_text(platform::Environment const& env) {
  fs::path const folder = default_mcp_fs_dir(env);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    QC_LOG_WARN(kConstantsTarget, "Failed to pre-create default MCP filesystem sandbox at {}: {}",
                utils::to_utf8_lossy(folder.native()), utils::os_error(ec).message);
  // Dumping the path as a JSON string adds the quotes and escapes special characters, so a folder
  // named a"b stays valid JSON. That is why the placeholder is replaced together with its quotes,
  // in both `args` and `cwd`.
  std::string const literal = OJson(utils::to_utf8_lossy(folder.native())).dump();
  std::string text = replace_all(std::string(kTemplate), "\"__VELMO_DEFAULT_FS_DIR__\"", literal);
  text = replace_all(std::move(text), "__VELMO_FS_MCP_SPEC__", kPinnedFsMcpSpec);
  return replace_all(std::move(text), "__VELMO_HOSTED_WEB_TOOLS__", web_tools_endpoint());
}

tl::expected<fs::path, std::string> ensure_mcp_config_file(fs::path const& data_folder,
                                                           platform::Environment const& env) {
  fs::path const path = data_folder / kMcpConfigFileName;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing file and
  // its path is returned without writing anything.
  if (fs::exists(fs::symlink_status(path, ec))) return path;
  fs::create_directories(data_folder, ec);
  if (ec)
    return tl::make_unexpected(fmt::format("Failed to create MCP config directory: {}", utils::os_error(ec).message));
  QC_LOG_INFO(kHelpersTarget, "mcp_config.json not found, creating default config");
  // Building the text also creates the filesystem server's folder, so that side effect is confined
  // to the run that finds no configuration.
  auto written = write_mcp_config_file(path, default_mcp_config_text(env));
  if (!written) return tl::make_unexpected(fmt::format("Failed to create default MCP config: {}", written.error()));
  return path;
}

}  // namespace qc::mcp
