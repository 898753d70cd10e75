#pragma once

// The proxy a user configured for agent installers and agent terminals, and the environment
// variables that hand it to a child.

#include "utils/process.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::agents {

// The `proxy` argument; its keys are snake_case, unlike the other command arguments.
struct ProxyEnv {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> no_proxy;
};

// Reads the record: `url` a string (required); `username`, `password` and `no_proxy` strings or
// null; other keys ignored. The error text says which member is wrong.
[[nodiscard]] tl::expected<ProxyEnv, std::string> proxy_env_from_json(nlohmann::ordered_json const& value);
// The same from JSON text with the strict reader: a key given twice is refused.
[[nodiscard]] tl::expected<ProxyEnv, std::string> parse_proxy_env(std::string_view text);

// The proxy address the children get: the trimmed URL, with "<user>:<password>@" (both
// percent-encoded) after "://" when a user name is given and the URL carries no user
// information yet; nothing when the trimmed URL is empty.
[[nodiscard]] std::optional<std::string> proxy_value(ProxyEnv const& proxy);

// `no_proxy` trimmed, with "localhost", "127.0.0.1" and "::1" appended unless an entry already
// names them (ASCII case ignored).
[[nodiscard]] std::string proxy_bypass_list(std::optional<std::string> const& no_proxy);

// The variables in the order they are set: HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy,
// ALL_PROXY, all_proxy, NO_PROXY, no_proxy; none at all when the trimmed URL is empty. The
// values may hold a password: they are never logged.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> proxy_variables(ProxyEnv const& proxy);

// Adds proxy_variables() to the child's environment (they win over inherited ones).
void apply_proxy_env(utils::SpawnOptions& options, ProxyEnv const& proxy);

}  // namespace qc::agents
