/*
 * Turns the start, stop and status commands into control requests to the core and keeps the host's
 * own records in step with the answers. Each command needs a link and holds its lifecycle_lock
 * while it talks to the core, so a start, a stop and a status query cannot interleave. A start
 * asks for the current state first and records the configuration and the endpoint after the core
 * has bound a port. A stop clears the restore flag first and drops the endpoint once the server is
 * known to be down. Errors reach the caller as text; call_core still carries the code, which
 * stop_server needs.
 */
#include "core/server/commands.h"

#include "core/server/remote_provider_commands.h"
#include "utils/log.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

namespace qc::server {

namespace {

using OJson = nlohmann::ordered_json;

// The order is part of the array form: element i is read as field i. It also decides which error
// is reported first. A name added here also needs its own branch in read_config_field, whose last
// branch takes whatever is left as proxy_timeout.
constexpr std::array<std::string_view, 6> kConfigFields = {"host",    "port",          "prefix",
                                                           "api_key", "trusted_hosts", "proxy_timeout"};

std::string wrong(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

// Accepts only values the JSON library holds as unsigned, so -1, 80.0 and "80" are refused. A
// value built in C++ from a signed int is refused as well, even if it is positive. The bound is
// compared in 64 bits, before the caller narrows the number.
tl::expected<std::uint64_t, std::string> read_unsigned(OJson const& v, std::string_view key, std::uint64_t max,
                                                       std::string_view name) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) return tl::make_unexpected(wrong(key, name));
  return v.get<std::uint64_t>();
}

// Reads one member of the configuration into `config`.
tl::expected<void, std::string> read_config_field(StartServerConfig& config, std::string_view key, OJson const& v) {
  if (key == "host" || key == "prefix" || key == "api_key") {
    if (!v.is_string()) return tl::make_unexpected(wrong(key, "a string"));
    std::string& slot = key == "host" ? config.host : key == "prefix" ? config.prefix : config.api_key;
    slot = v.get<std::string>();
    return {};
  }
  if (key == "port") {
    auto n = read_unsigned(v, key, std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!n) return tl::make_unexpected(n.error());
    config.port = static_cast<std::uint16_t>(*n);
    return {};
  }
  if (key == "trusted_hosts") {
    if (!v.is_array()) return tl::make_unexpected(wrong(key, "a sequence"));
    // The list is emptied before it is filled, so a bad element leaves it partly read; the callers
    // drop the whole configuration on an error.
    config.trusted_hosts.clear();
    for (OJson const& h : v) {
      if (!h.is_string()) return tl::make_unexpected(wrong(key, "a sequence of strings"));
      config.trusted_hosts.push_back(h.get<std::string>());
    }
    return {};
  }
  // Reached for proxy_timeout, the one field left. The maximum is that of the type itself, so just
  // the kind of number can be refused here.
  auto n = read_unsigned(v, key, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return tl::make_unexpected(n.error());
  config.proxy_timeout = *n;
  return {};
}

std::string trim_blanks(std::string_view s) {
  auto const b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto const e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

tl::expected<StartServerConfig, std::string> read_start_server_config(OJson const& value) {
  StartServerConfig config;
  if (value.is_array()) {
    // The length must match exactly: a shorter array gets no defaults and a longer one is not cut.
    if (value.size() != kConfigFields.size())
      return tl::make_unexpected(
          fmt::format("invalid length {}, expected a StartServerConfig of 6 elements", value.size()));
    for (std::size_t i = 0; i < kConfigFields.size(); ++i)
      if (auto r = read_config_field(config, kConfigFields[i], value[i]); !r) return tl::make_unexpected(r.error());
    return config;
  }
  if (!value.is_object()) return tl::make_unexpected(std::string("expected a StartServerConfig record"));
  for (std::string_view key : kConfigFields) {
    // A key that is present with null is not missing; it goes on to read_config_field and fails
    // there as a wrong type.
    auto it = value.find(key);
    if (it == value.end()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
    if (auto r = read_config_field(config, key, *it); !r) return tl::make_unexpected(r.error());
  }
  return config;
}

// The timeout changes its name on the way, from proxy_timeout to proxy_timeout_secs. The port is
// the one asked for; the port in use comes back in the core's answer.
Json start_server_body(StartServerConfig const& c) {
  Json body = Json::object();
  body["host"] = c.host;
  body["port"] = c.port;
  body["prefix"] = c.prefix;
  body["api_key"] = c.api_key;
  body["trusted_hosts"] = c.trusted_hosts;
  body["proxy_timeout_secs"] = c.proxy_timeout;
  body["state_file"] = true;
  body["fallback_port"] = true;
  return body;
}

PublicServerEndpoint make_public_server_endpoint(StartServerConfig const& config, std::uint16_t port) {
  PublicServerEndpoint e;
  e.host = config.host == "0.0.0.0" || config.host.empty() ? std::string("127.0.0.1") : config.host;
  // Blanks go first, since one after the last slash would hide it from the loop. " v1// " becomes
  // "v1//", then "v1", then "/v1"; a lone "/" becomes empty and stays so.
  std::string prefix = trim_blanks(config.prefix);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  e.prefix = std::move(prefix);
  e.api_key = config.api_key;
  e.port = port;
  return e;
}

tl::expected<Json, quorix_core::CoreError> call_core(ServerContext const& ctx, std::string_view method,
                                                     std::string_view path, std::optional<Json> const& body) {
  if (!ctx.link)
    return tl::make_unexpected(quorix_core::core_error(quorix_core::codes::kNotRunning, std::string(kNotRunningYet)));
  return quorix_core::core_client_for_command(*ctx.link, method, path, body);
}

// An error means that the request itself failed. An answer of an unexpected shape counts as not
// running.
tl::expected<std::optional<std::uint16_t>, std::string> read_server_state(ServerContext const& ctx) {
  auto answer = call_core(ctx, "GET", "/server");
  if (!answer) return tl::make_unexpected(quorix_core::core_error_message(answer.error()));
  Json const& a = *answer;
  if (!a.is_object()) return std::optional<std::uint16_t>();
  auto running = a.find("running");
  auto port = a.find("port");
  if (running == a.end() || !running->is_boolean() || !running->get<bool>()) return std::optional<std::uint16_t>();
  // Compared before the cast, because 65536 would otherwise wrap to port 0.
  if (port == a.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() >= 65536)
    return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port->get<std::uint64_t>()));
}

// The port is written only while running, so (false, 8080) gives a null port. Absent values are
// sent as null and the four keys are always there.
OrderedJson server_state_payload(bool running, std::optional<std::uint16_t> port,
                                 std::optional<std::uint64_t> generation) {
  OrderedJson j;
  j["running"] = running;
  j["owner"] = "core";
  j["port"] = running && port ? OrderedJson(*port) : OrderedJson(nullptr);
  j["generation"] = generation ? OrderedJson(*generation) : OrderedJson(nullptr);
  return j;
}

void emit_server_state(ServerContext const& ctx, bool running, std::optional<std::uint16_t> port,
                       std::optional<std::uint64_t> generation) {
  if (!ctx.link || !ctx.link->services().emit) return;
  // A failed event is logged and goes no further: the server's state has already changed, and the
  // command's result must not depend on a listener.
  if (auto sent = ctx.link->services().emit(kServerStateEvent, server_state_payload(running, port, generation)); !sent)
    QC_LOG_DEBUG(kServerCommandsTarget, "[quorix-core] could not emit server state: {}", sent.error());
}

tl::expected<bool, std::string> get_server_status(ServerContext const& ctx) {
  if (!ctx.link) return tl::make_unexpected(std::string(kNotRunningYet));
  // Waits for a start or stop in progress, so the answer is not taken halfway through one.
  std::lock_guard lifecycle(ctx.link->lifecycle_lock);
  auto state = read_server_state(ctx);
  if (!state) return tl::make_unexpected(state.error());
  return state->has_value();
}

tl::expected<std::uint16_t, std::string> start_server(ServerContext const& ctx, StartServerConfig const& config) {
  if (!ctx.link) return tl::make_unexpected(std::string(kNotRunningYet));
  std::lock_guard lifecycle(ctx.link->lifecycle_lock);
  // 1.
  auto const providers = remembered_provider_bodies(*ctx.app_state);
  // Both bodies are collected before the first request to the core and are used only if the server
  // really has to be started.
  auto const selection = remembered_selection_body(*ctx.app_state);
  // 2.
  auto state = read_server_state(ctx);
  // With the state unknown nothing is started, and the remembered records stay as they were.
  if (!state) return tl::make_unexpected(state.error());
  auto last = ctx.app_state->member<LastStartConfigMember>();
  auto endpoint = ctx.app_state->member<PublicServerEndpointMember>();
  // 3. Already running: nothing is started.
  if (*state) {
    std::uint16_t const port = **state;
    // Set when a start has succeeded earlier. Only then is the restore flag raised; a server found
    // running without such a record leaves the flag alone.
    std::optional<StartServerConfig> const remembered = last->config.get();
    if (remembered) ctx.link->public_api_started.store(true);
    // Host code can reach a server it did not start in this run (an adopted core kept it).
    endpoint->endpoint.with([&](auto& slot) {
      // An endpoint already recorded is kept. An empty slot is filled from the remembered
      // configuration, or from the caller's if there is none, with the port the core reports.
      if (!slot) slot = make_public_server_endpoint(remembered.value_or(config), port);
    });
    emit_server_state(ctx, true, port, std::nullopt);
    return port;
  }
  // 4.
  auto bound = start_core_public_server(ctx, config, providers, selection);
  // A failed start returns before the records, the flag and the event, so the last successful
  // configuration survives it.
  if (!bound) return tl::make_unexpected(bound.error());
  last->config.set(config);
  // Uses the bound port while the line above keeps the requested one. If 8080 was asked for and
  // 8081 was bound, the endpoint says 8081 and the remembered configuration still says 8080.
  endpoint->endpoint.set(make_public_server_endpoint(config, *bound));
  ctx.link->public_api_started.store(true);
  emit_server_state(ctx, true, *bound, std::nullopt);
  return *bound;
}

tl::expected<void, std::string> stop_server(ServerContext const& ctx) {
  if (!ctx.link) return tl::make_unexpected(std::string(kNotRunningYet));
  {
    std::lock_guard lifecycle(ctx.link->lifecycle_lock);
    // 1. Cleared first, so that a failed stop is not restored on the next attachment either.
    ctx.link->public_api_started.store(false);
    // 2.
    auto stopped = call_core(ctx, "POST", "/server/stop");
    // 3.
    if (!stopped) {
      std::string const message = quorix_core::core_error_message(stopped.error());
      // The core was reached and reported a failure, so its message is final and the endpoint
      // stays recorded.
      if (!quorix_core::is_core_unreachable(stopped.error().code)) return tl::make_unexpected(message);
      // An unreachable core leaves open whether the server stopped, so the state is asked for
      // again. If that fails too, both messages are returned; if the server still runs, the stop
      // error is; if it is down, the stop counts as done.
      auto state = read_server_state(ctx);
      if (!state) return tl::make_unexpected(fmt::format("{}; server status is unknown: {}", message, state.error()));
      if (*state) return tl::make_unexpected(message);
    }
  }
  // 4.
  ctx.app_state->member<PublicServerEndpointMember>()->endpoint.set(std::nullopt);
  // Reached after a confirmed stop or when the server turned out to be down already. The last
  // start configuration is not cleared.
  emit_server_state(ctx, false, std::nullopt, std::nullopt);
  return {};
}

}  // namespace qc::server
