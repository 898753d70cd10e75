#pragma once

// Where the local API server listens, as the core process records it in
// <data folder>/local-api-server.json, and the tests that tell whether a URL in another tool's
// configuration points at it.

#include "core/app/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qc::agents {

struct LocalApiServerState {
  bool running = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 1337;
  std::string prefix = "/v1";
  bool requires_api_key = false;
  std::uint32_t pid = 0;
  friend bool operator==(LocalApiServerState const&, LocalApiServerState const&) = default;
};

struct LocalServerAddress {
  std::string host;  // lower case, no brackets, never a wildcard
  std::uint16_t port = 0;
  friend bool operator==(LocalServerAddress const&, LocalServerAddress const&) = default;
};

// The state file's content; the fallback state when it cannot be used. Reads only: no folder
// or file is created, nothing is logged. The data folder is the shell's: the profile folder's
// data, else settings.json's data_folder, else the default data folder.
[[nodiscard]] LocalApiServerState read_local_api_server_state(app::SettingsContext const& settings);
// The parse of the file's text (all six members required, types checked).
[[nodiscard]] std::optional<LocalApiServerState> parse_local_api_server_state(std::string_view text);

[[nodiscard]] LocalServerAddress normalize_server_address(std::string_view host, std::uint16_t port);
[[nodiscard]] LocalServerAddress local_server_address(app::SettingsContext const& settings);

// Host (domain without trailing dots, IPv4 dotted, IPv6 canonical without brackets) and port
// (explicit, else the scheme's default). A text without a scheme is read as http.
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>> url_host_and_port(std::string_view url);
[[nodiscard]] std::optional<LocalServerAddress> server_address_from_url(std::string_view url);

[[nodiscard]] bool is_local_server_url(LocalServerAddress const& server, std::string_view url);
[[nodiscard]] bool is_local_network_url(std::string_view url, std::uint16_t port);

}  // namespace qc::agents
