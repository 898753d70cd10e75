#pragma once

// The local OpenAI- and Anthropic-compatible API server. It listens where POST /server/start says,
// checks the configured key (a bearer token, or Anthropic's x-api-key) and the Host header, and
// forwards /chat/completions, /completions, /embeddings, /responses, /messages and
// /messages/count_tokens to the model session (or registered remote provider) that serves the
// requested model, streaming answers event by event with the requested model id in them; a
// request for an installed model that is not running starts it first. /models lists what a
// client may ask for. Errors come in the shape of the route's dialect (api_dialect.h). Every
// request is reported on the event stream as "api:request" observations (started, progress,
// finished); prompt and reply previews are captured only while the host's inspector is on.
// Connections wait in a gate and requests get workers as they need them (gated_server.h), so
// any number of streams, idle or slow sockets leave the server answering everyone else.

#include "core-process/api_error.h"
#include "core-process/event_bus.h"
#include "core-process/sessions.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::core_process {

// The body of POST /server/start.
struct PublicServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1337;
  std::string prefix = "/v1";
  std::string api_key;
  std::vector<std::string> trusted_hosts;
  std::uint64_t proxy_timeout_secs = 600;
  bool state_file = false;
  bool fallback_port = false;
};

[[nodiscard]] tl::expected<PublicServerConfig, ApiError> parse_public_server_config(nlohmann::json const& body);

// Surrounding white space and trailing "/" removed, one leading "/" (empty stays empty).
[[nodiscard]] std::string normalize_prefix(std::string_view prefix);

// 127.0.0.0/8, ::1 and "localhost".
[[nodiscard]] bool is_loopback_host(std::string_view host);

// The host part of a Host header value ("[::1]:8080" gives "::1", "a.b:1" gives "a.b").
[[nodiscard]] std::string host_header_name(std::string_view value);

// A remote provider the host registered with PUT /cloud/providers/<id>.
struct RemoteProvider {
  std::string id;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::vector<std::pair<std::string, std::string>> custom_headers;
  std::vector<std::string> models;
};

[[nodiscard]] tl::expected<RemoteProvider, ApiError> parse_remote_provider(std::string id, nlohmann::json const& body);

struct ServedModel {
  std::string model;
  std::string provider;
};

// PUT /server/selection: {"models": [{model, provider}…]} or a single {model, provider}.
[[nodiscard]] tl::expected<std::vector<ServedModel>, ApiError> parse_selection(nlohmann::json const& body);

class PublicServer {
 public:
  // Installed models and backends are looked up in `data_folder`, which also holds the state
  // file local-api-server.json.
  PublicServer(SessionManager& sessions, EventBus& bus, std::filesystem::path data_folder);
  ~PublicServer();
  PublicServer(PublicServer const&) = delete;
  PublicServer& operator=(PublicServer const&) = delete;

  // Binds and starts serving; answers the bound port.
  [[nodiscard]] tl::expected<std::uint16_t, ApiError> start(PublicServerConfig config);
  void stop();

  // {running, port, host, prefix, requires_api_key, routes}: routes lists the endpoints served.
  [[nodiscard]] nlohmann::ordered_json status_json() const;

  void set_inspector_enabled(bool enabled);
  [[nodiscard]] bool inspector_enabled() const;

  void set_provider(RemoteProvider provider);
  bool remove_provider(std::string_view id);
  void set_selection(std::vector<ServedModel> selection);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qc::core_process
