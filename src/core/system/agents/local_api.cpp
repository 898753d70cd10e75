/*
 * Finds the address of the local API server and decides whether a URL points to it or to the local
 * network. The server's side comes from a JSON state file in the data folder, which is parsed
 * strictly and turned into an address a client can use. URLs go through parse_host_and_port, which
 * gives both a text form and a typed host, and the checks then compare port, name and address
 * ranges. No name is resolved and no connection is made in these checks.
 */
#include "core/system/agents/local_api.h"

#include "core/app/app_configuration.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/text.h"
#include "utils/url.h"

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_utf8(fs::path const& path) {
  auto bytes = utils::read_file(path);
  if (!bytes || !utils::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The first source that works wins: a valid profile folder from the environment, then the
// configuration file, then the default. A configuration that cannot be read or parsed falls
// through to the default without an error.
fs::path data_folder(app::SettingsContext const& settings) {
  if (auto profile = settings.environment->get(app::kProfileDirVar); profile && app::is_valid_profile_dir(*profile))
    return fs::path(*profile) / "data";
  if (auto file = app::resolve_configuration_file_path(settings)) {
    if (auto text = read_utf8(*file)) {
      if (auto configuration = app::parse_app_configuration(*text)) return fs::path(configuration->data_folder);
    }
  }
  return fs::path(app::resolve_default_data_folder(settings));
}

struct ParsedHost {
  std::string text;
  utils::UrlHost host;
  std::uint16_t port = 0;
};

std::optional<ParsedHost> parse_host_and_port(std::string_view url) {
  std::string_view const trimmed = utils::trim_whitespace(url);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = utils::parse_url(trimmed);
  // Text without a scheme, such as "localhost:8080", may fail to parse or give no host, so it is
  // tried again as an http URL.
  if (!parsed || !parsed->host) parsed = utils::parse_url("http://" + std::string(trimmed));
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  std::optional<std::uint16_t> port = parsed->port;
  if (!port) port = utils::default_port(parsed->scheme);
  // A URL with neither its own port nor a known default for its scheme is refused, since the
  // callers compare ports.
  if (!port) return std::nullopt;
  auto host = utils::parse_url_host(*parsed->host);
  if (!host) return std::nullopt;
  std::string text = utils::url_host_text(*host);
  // A trailing dot marks a fully qualified name, so "localhost." is compared as "localhost". A
  // name made up of dots alone is refused.
  if (auto* d = std::get_if<utils::UrlDomain>(&*host)) {
    while (d->name.ends_with(".")) d->name.pop_back();
    text = d->name;
    if (text.empty()) return std::nullopt;
  }
  return ParsedHost{std::move(text), std::move(*host), *port};
}

// The dot in the suffix matters: "a.localhost" matches, "notlocalhost" does not.
bool is_localhost_name(std::string const& name) { return name == "localhost" || name.ends_with(".localhost"); }

bool ipv4_is_local_network(std::uint32_t a) {
  return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168) ||
         (a >> 16) == ((169u << 8) | 254) || a == 0;
}

}  // namespace

std::optional<LocalApiServerState> parse_local_api_server_state(std::string_view text) {
  auto doc = utils::parse_json_sorted(text);  // a repeated member is refused
  if (!doc || !doc->is_object()) return std::nullopt;
  auto const& o = *doc;
  auto member = [&](char const* name) -> nlohmann::json const* {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &*it;
  };
  auto const* running = member("running");
  auto const* host = member("host");
  auto const* prefix = member("prefix");
  auto const* key = member("requires_api_key");
  // All members must be present with the right type; there is no partly filled state. The pointers
  // refer into `doc`, so they last only as long as it does.
  if (!running || !running->is_boolean() || !host || !host->is_string() || !prefix || !prefix->is_string() || !key ||
      !key->is_boolean())
    return std::nullopt;
  auto port = utils::json_integer_field<std::uint16_t>(o, "port");
  auto pid = utils::json_integer_field<std::uint32_t>(o, "pid");
  if (!port || !pid) return std::nullopt;
  return LocalApiServerState{running->get<bool>(),       host->get<std::string>(), *port,
                             prefix->get<std::string>(), key->get<bool>(),         *pid};
}

LocalApiServerState read_local_api_server_state(app::SettingsContext const& settings) {
  auto text = read_utf8(data_folder(settings) / "local-api-server.json");
  if (!text) return {};
  // A missing, unreadable or refused file gives a default state, which callers cannot tell apart
  // from a file with the same values.
  return parse_local_api_server_state(*text).value_or(LocalApiServerState{});
}

LocalServerAddress normalize_server_address(std::string_view host, std::uint16_t port) {
  std::string_view h = utils::trim_whitespace(host);
  while (h.starts_with("[")) h.remove_prefix(1);
  while (h.ends_with("]")) h.remove_suffix(1);
  std::string lower = utils::ascii_lower(h);
  // The wildcard addresses say where a server listens, not where to connect, so they become
  // loopback: "[::]" loses its brackets and then turns into 127.0.0.1.
  if (lower == "0.0.0.0" || lower == "::" || lower.empty()) lower = "127.0.0.1";
  return {std::move(lower), port};
}

LocalServerAddress local_server_address(app::SettingsContext const& settings) {
  auto const state = read_local_api_server_state(settings);
  return normalize_server_address(state.host, state.port);
}

std::optional<std::pair<std::string, std::uint16_t>> url_host_and_port(std::string_view url) {
  auto parsed = parse_host_and_port(url);
  if (!parsed) return std::nullopt;
  return std::pair{std::move(parsed->text), parsed->port};
}

std::optional<LocalServerAddress> server_address_from_url(std::string_view url) {
  auto hp = url_host_and_port(url);
  if (!hp) return std::nullopt;
  return normalize_server_address(hp->first, hp->second);
}

bool is_local_server_url(LocalServerAddress const& server, std::string_view url) {
  auto parsed = parse_host_and_port(url);
  if (!parsed || parsed->port != server.port) return false;
  // Compares text, so `server.host` should be in the form normalize_server_address returns. If it
  // differs, loopback and wildcard hosts on the same port still count as this server.
  if (parsed->text == server.host) return true;
  if (std::get_if<utils::UrlDomain>(&parsed->host)) return is_localhost_name(parsed->text);
  if (auto const* v4 = std::get_if<utils::UrlIpv4>(&parsed->host))
    return (v4->address >> 24) == 127 || v4->address == 0;
  auto const& p = std::get<utils::UrlIpv6>(parsed->host).pieces;
  bool zero_head = true;
  for (int i = 0; i < 7; ++i) zero_head = zero_head && p[i] == 0;
  return zero_head && (p[7] == 1 || p[7] == 0);
}

bool is_local_network_url(std::string_view url, std::uint16_t port) {
  auto parsed = parse_host_and_port(url);
  if (!parsed || parsed->port != port) return false;
  if (std::get_if<utils::UrlDomain>(&parsed->host)) return is_localhost_name(parsed->text);
  if (auto const* v4 = std::get_if<utils::UrlIpv4>(&parsed->host)) return ipv4_is_local_network(v4->address);
  auto const& p = std::get<utils::UrlIpv6>(parsed->host).pieces;
  bool zero_head = true;
  for (int i = 0; i < 7; ++i) zero_head = zero_head && p[i] == 0;
  if (zero_head && (p[7] == 1 || p[7] == 0)) return true;
  // The masks test fe80::/10 (link-local) and fc00::/7 (unique local): 0xfebf & 0xffc0 is 0xfe80,
  // and 0xfd12 & 0xfe00 is 0xfc00.
  if ((p[0] & 0xffc0) == 0xfe80) return true;
  if ((p[0] & 0xfe00) == 0xfc00) return true;
  bool mapped = p[5] == 0xffff;
  for (int i = 0; i < 5; ++i) mapped = mapped && p[i] == 0;
  if (mapped) return ipv4_is_local_network((std::uint32_t{p[6]} << 16) | p[7]);
  return false;
}

}  // namespace qc::agents
