#pragma once

// Remote providers and the served-model selection: the records the front end sends, the bodies
// and path the core receives, what the host remembers of them in AppState (sent again whenever
// the local API server is started or restored), and the bodies of register_provider_config,
// unregister_provider_config and set_server_model_selection.

#include "core/server/server_context.h"
#include "core/state/guarded.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::server {

inline constexpr std::string_view kRemoteProviderTarget = "app_lib::core::server::remote_provider_commands";
inline constexpr std::string_view kProviderPathPrefix = "/cloud/providers/";
inline constexpr std::string_view kSelectionPath = "/server/selection";

struct ProviderCustomHeader {
  std::string header;
  std::string value;
};

struct RegisterProviderRequest {
  std::string provider;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::vector<ProviderCustomHeader> custom_headers;
  std::vector<std::string> models;
  std::optional<nlohmann::ordered_json> media;  // carried through unread
};

struct ServedModelSelection {
  std::string model;
  std::string provider;
};

// Readers of the command arguments: unknown keys are ignored; a missing required member or one of
// the wrong type is an error naming it.
[[nodiscard]] tl::expected<RegisterProviderRequest, std::string> read_register_provider_request(
    nlohmann::ordered_json const& value);
[[nodiscard]] tl::expected<ServedModelSelection, std::string> read_served_model_selection(
    nlohmann::ordered_json const& value);

// escape_path_segment: letters, digits and "*-._" stay, a space is "%20", every other byte "%XX";
// a whole "." or ".." is escaped too ("%2E", "%2E%2E"), so that it stays one segment.
[[nodiscard]] std::string escape_path_segment(std::string_view id);
// "/cloud/providers/<escaped id>".
[[nodiscard]] std::string provider_path(std::string_view id);

// provider_registration_body: {api_key, base_url, custom_headers, media (only when present),
// models}, keys in alphabetical order.
[[nodiscard]] Json provider_registration_body(RegisterProviderRequest const& request);
// selection_body: {"models": [{model, provider}…]} in the given order.
[[nodiscard]] Json selection_body(std::vector<ServedModelSelection> const& models);

// The remembered state, in memory only.
struct RegisteredProvidersMember {
  static constexpr std::string_view state_member = "remote provider configurations";
  state::Guarded<std::map<std::string, RegisterProviderRequest>> providers;
};
struct ServedModelsMember {
  static constexpr std::string_view state_member = "server model selection";
  state::Guarded<std::vector<ServedModelSelection>> models;
};

// The commands; an error is the message alone.
[[nodiscard]] tl::expected<void, std::string> register_provider_config(ServerContext const& ctx,
                                                                       RegisterProviderRequest const& request);
[[nodiscard]] tl::expected<void, std::string> unregister_provider_config(ServerContext const& ctx,
                                                                         std::string const& provider);
[[nodiscard]] tl::expected<void, std::string> set_server_model_selection(ServerContext const& ctx,
                                                                         std::vector<ServedModelSelection> models);

// The remembered registrations as (provider id, registration body), in id order, and the
// remembered selection's body when the list is not empty.
[[nodiscard]] std::vector<std::pair<std::string, Json>> remembered_provider_bodies(state::AppState const& app_state);
[[nodiscard]] std::optional<Json> remembered_selection_body(state::AppState const& app_state);

}  // namespace qc::server
