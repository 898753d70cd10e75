#pragma once

// The browser sign-in to one remote MCP server, as MCP's authorization rules ask: the
// protected-resource metadata (RFC 9728) named by the server's WWW-Authenticate header or found
// at its well-known path, whose `resource` must match the server URL; the authorization server's
// metadata (RFC 8414) with a matching issuer and PKCE S256 on offer; dynamic client registration
// (RFC 7591); an authorization URL with PKCE, a random single-use state and the `resource`
// indicator (RFC 8707); and the code exchange. Nothing here logs a token.

#include "core/mcp/oauth/store.h"
#include "utils/http_client.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::mcp::oauth {

// The client id that stands when no registration took place.
inline constexpr std::string_view kPlaceholderClientId = "mcp-client";

// The body of the registration request, keys in the order the registration endpoint receives them.
[[nodiscard]] nlohmann::ordered_json client_registration_request(std::string_view client_name,
                                                                 std::string_view redirect_uri);

// Whether a protected resource's `resource` identifier covers the MCP server URL: the same
// scheme, host and port, and a path equal to the server's or one of its leading segments.
[[nodiscard]] bool resource_matches(std::string_view resource, std::string_view server_url);

// The `resource_metadata` parameter of a Bearer challenge, or none.
[[nodiscard]] std::optional<std::string> resource_metadata_from_challenge(std::string_view www_authenticate);

struct SignInCredentials {
  std::string client_id;
  std::optional<TokenResponse> tokens;
};

class SignInFlow {
 public:
  // For the MCP server URL; fails on a URL that is no http(s) URL. `client` must outlive the flow.
  [[nodiscard]] static tl::expected<SignInFlow, std::string> create(http::Client const& client, std::string server_url);

  // Discovers the metadata, registers the client and prepares the authorization URL. A missing,
  // refused or failed registration leaves the placeholder client id and still succeeds.
  [[nodiscard]] tl::expected<void, std::string> start(std::vector<std::string> const& scopes, std::string redirect_uri,
                                                      std::string_view client_name, std::stop_token stop = {});
  [[nodiscard]] tl::expected<std::string, std::string> client_id() const;
  [[nodiscard]] tl::expected<std::string, std::string> authorization_url() const;
  // Checks the state (once: a second call fails), then exchanges the code at the token endpoint.
  [[nodiscard]] tl::expected<void, std::string> complete(std::string_view code, std::string_view state,
                                                         std::stop_token stop = {});
  [[nodiscard]] tl::expected<SignInCredentials, std::string> credentials() const;

 private:
  SignInFlow(http::Client const& client, std::string server_url)
      : m_client(&client), m_server_url(std::move(server_url)) {}

  http::Client const* m_client;
  std::string m_server_url;
  bool m_started = false;
  std::string m_resource;  // the protected resource's identifier, sent as `resource`
  std::string m_token_endpoint;
  std::string m_redirect_uri;
  std::string m_client_id{kPlaceholderClientId};
  std::optional<std::string> m_client_secret;
  std::string m_verifier;
  std::optional<std::string> m_state;  // cleared once a callback was checked against it
  std::string m_authorization_url;
  std::optional<TokenResponse> m_tokens;
};

}  // namespace qc::mcp::oauth
