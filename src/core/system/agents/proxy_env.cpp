#include "core/system/agents/proxy_env.h"

#include "utils/json_strict.h"
#include "utils/text.h"
#include "utils/url.h"

#include <array>

namespace qc::agents {

namespace {

using OrderedJson = nlohmann::ordered_json;

tl::expected<std::optional<std::string>, std::string> optional_text(OrderedJson const& object, char const* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return tl::make_unexpected(std::string("`") + key + "` must be a string or null");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

tl::expected<ProxyEnv, std::string> proxy_env_from_json(OrderedJson const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("the proxy must be an object"));
  ProxyEnv proxy;
  auto url = value.find("url");
  if (url == value.end()) return tl::make_unexpected(std::string("missing field `url`"));
  if (!url->is_string()) return tl::make_unexpected(std::string("`url` must be a string"));
  proxy.url = url->get<std::string>();
  auto username = optional_text(value, "username");
  if (!username) return tl::make_unexpected(username.error());
  auto password = optional_text(value, "password");
  if (!password) return tl::make_unexpected(password.error());
  auto no_proxy = optional_text(value, "no_proxy");
  if (!no_proxy) return tl::make_unexpected(no_proxy.error());
  proxy.username = std::move(*username);
  proxy.password = std::move(*password);
  proxy.no_proxy = std::move(*no_proxy);
  return proxy;
}

tl::expected<ProxyEnv, std::string> parse_proxy_env(std::string_view text) {
  auto doc = utils::parse_json_ordered(text);
  if (!doc) return tl::make_unexpected(doc.error().message);
  return proxy_env_from_json(*doc);
}

std::optional<std::string> proxy_value(ProxyEnv const& proxy) {
  std::string const url(utils::trim_whitespace(proxy.url));
  if (url.empty()) return std::nullopt;
  std::string_view const user = proxy.username ? utils::trim_whitespace(*proxy.username) : std::string_view{};
  auto const scheme_end = url.find("://");
  if (user.empty() || scheme_end == std::string::npos) return url;
  std::string_view const rest = std::string_view(url).substr(scheme_end + 3);
  // A URL that already names its user keeps it.
  if (rest.find('@') != std::string_view::npos) return url;
  // Credentials are encoded so that a ":", "@" or "/" in them cannot change the address.
  return url.substr(0, scheme_end + 3) + utils::percent_encode(user) + ":" +
         utils::percent_encode(proxy.password.value_or("")) + "@" + std::string(rest);
}

std::string proxy_bypass_list(std::optional<std::string> const& no_proxy) {
  std::string list(no_proxy ? utils::trim_whitespace(*no_proxy) : std::string_view{});
  for (std::string_view def : {"localhost", "127.0.0.1", "::1"}) {
    bool found = false;
    std::string_view rest = list;
    while (!found) {
      auto const comma = rest.find(',');
      if (utils::ascii_iequals(utils::trim_whitespace(rest.substr(0, comma)), def)) found = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (found) continue;
    if (!list.empty()) list.push_back(',');
    list.append(def);
  }
  return list;
}

std::vector<std::pair<std::string, std::string>> proxy_variables(ProxyEnv const& proxy) {
  std::vector<std::pair<std::string, std::string>> vars;
  auto value = proxy_value(proxy);
  if (!value) return vars;
  for (char const* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    vars.emplace_back(name, *value);
  std::string const bypass = proxy_bypass_list(proxy.no_proxy);
  vars.emplace_back("NO_PROXY", bypass);
  vars.emplace_back("no_proxy", bypass);
  return vars;
}

void apply_proxy_env(utils::SpawnOptions& options, ProxyEnv const& proxy) {
  for (auto& var : proxy_variables(proxy)) options.env.push_back(std::move(var));
}

}  // namespace qc::agents
