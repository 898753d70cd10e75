#pragma once

// Capabilities and the resolved permission table of plugin commands. A plugin command
// ("plugin:<plugin>|<command>") is admitted only when an entry of its key matches the calling
// window's label and the caller is one of the application's own pages; the admitted call carries
// the scopes of its admitting entries and the plugin's global scope. Application commands are not
// in this table.

#include "platform/shell/call.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::app_context {

struct Capability {
  std::string_view identifier;
  std::vector<std::string_view> windows;  // label patterns
};

// The four capabilities of the security settings, in order.
[[nodiscard]] std::vector<Capability> const& capabilities();

// Every entry admits local pages only (the application's own).
enum class PageContext : std::uint8_t { Local };

struct PermissionEntry {
  PageContext context = PageContext::Local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;  // always empty here
  std::optional<std::uint32_t> scope;
};

struct PermissionTable {
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> denied;  // empty
  std::map<std::uint32_t, shell::CommandScope> command_scopes;
  std::map<std::string, shell::CommandScope, std::less<>> global_scopes;
};

// The table resolved from the four capabilities (206 keys, scopes 1 to 22, global "opener").
[[nodiscard]] PermissionTable resolve_permission_table();

// Window label patterns: '*' matches any run of characters, '?' one character; everything else
// matches itself.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label) noexcept;

// Whether a caller's origin is one of the application's own pages: in-process callers (no
// origin), the application origin of the desktop back-end, and the loopback origin
// http://127.0.0.1:<port> of the headless back-end (whose server admits its own origin only).
[[nodiscard]] bool is_local_origin(std::string_view origin) noexcept;

// The admission rule; the error is "Command <key> not allowed by ACL".
[[nodiscard]] tl::expected<shell::PluginScopes, std::string> admit(PermissionTable const& table,
                                                                   shell::CallerInfo const& caller,
                                                                   std::string_view plugin, std::string_view command);

}  // namespace qc::app_context
