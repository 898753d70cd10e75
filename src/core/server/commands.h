#pragma once

// The local API server's commands get_server_status, start_server and stop_server, the records
// that remember a successful start (the last configuration and the PublicServerEndpoint that host
// code uses to reach the server), and the server-state event. The server itself runs in the core
// process; the host asks it to start or stop and reports its state.

#include "core/quorix_core/core_error.h"
#include "core/server/server_context.h"
#include "core/state/guarded.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::server {

inline constexpr std::string_view kServerCommandsTarget = "app_lib::core::server::commands";
inline constexpr std::string_view kServerStateEvent = "quorix-core://server-state-changed";
inline constexpr std::string_view kNotRunningYet = "The Quorix Chat core is not running yet.";

// The config argument of start_server.
struct StartServerConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string prefix;
  std::string api_key;
  std::vector<std::string> trusted_hosts;
  std::uint64_t proxy_timeout = 0;

  friend bool operator==(StartServerConfig const&, StartServerConfig const&) = default;
};

// Reads the object form (all six members required, unknown keys ignored) or the array of the six
// values in declared order.
[[nodiscard]] tl::expected<StartServerConfig, std::string> read_start_server_config(
    nlohmann::ordered_json const& value);

// The body of POST /server/start: the configuration unchanged, with state_file and fallback_port.
[[nodiscard]] Json start_server_body(StartServerConfig const& config);

// How host code reaches the running server: http://<host>:<port><prefix>.
struct PublicServerEndpoint {
  std::string host;
  std::string prefix;
  std::string api_key;
  std::uint16_t port = 0;

  friend bool operator==(PublicServerEndpoint const&, PublicServerEndpoint const&) = default;
};

// Loopback for a wildcard or empty host; the prefix trimmed, without trailing "/", with one
// leading "/" unless empty; the port the core bound.
[[nodiscard]] PublicServerEndpoint make_public_server_endpoint(StartServerConfig const& config, std::uint16_t port);

struct PublicServerEndpointMember {
  static constexpr std::string_view state_member = "local API server";
  state::Guarded<std::optional<PublicServerEndpoint>> endpoint;
};

// The configuration of the last successful start (with the port that was asked for).
struct LastStartConfigMember {
  static constexpr std::string_view state_member = "local API server: last start configuration";
  state::Guarded<std::optional<StartServerConfig>> config;
};

// call_core: one control request through the link's command path; CORE_NOT_RUNNING "not running
// yet" when the link was never registered.
[[nodiscard]] tl::expected<Json, quorix_core::CoreError> call_core(ServerContext const& ctx, std::string_view method,
                                                                   std::string_view path,
                                                                   std::optional<Json> const& body = std::nullopt);

// read_server_state: GET /server; the port while it runs (`running` JSON true and a port below
// 65536), none otherwise, or the error's message.
[[nodiscard]] tl::expected<std::optional<std::uint16_t>, std::string> read_server_state(ServerContext const& ctx);

// emit_server_state: {running, owner "core", port, generation} as quorix-core://server-state-changed.
void emit_server_state(ServerContext const& ctx, bool running, std::optional<std::uint16_t> port,
                       std::optional<std::uint64_t> generation);
[[nodiscard]] OrderedJson server_state_payload(bool running, std::optional<std::uint16_t> port,
                                               std::optional<std::uint64_t> generation);

// The commands; an error is the core's message (or the host's own text).
[[nodiscard]] tl::expected<bool, std::string> get_server_status(ServerContext const& ctx);
[[nodiscard]] tl::expected<std::uint16_t, std::string> start_server(ServerContext const& ctx,
                                                                    StartServerConfig const& config);
[[nodiscard]] tl::expected<void, std::string> stop_server(ServerContext const& ctx);

// start_core_public_server: hands the providers and the selection to the core, then starts its
// server; the bound port, or an error text after any needed roll-back. The caller holds the
// link's lifecycle lock.
[[nodiscard]] tl::expected<std::uint16_t, std::string> start_core_public_server(
    ServerContext const& ctx, StartServerConfig const& config,
    std::vector<std::pair<std::string, Json>> const& providers, std::optional<Json> const& selection);

// restore_public_api: brings the public server back on the core of attachment `generation`
// when the user had started it; at most once per generation.
void restore_public_api(ServerContext const& ctx, std::uint64_t generation);

}  // namespace qc::server
