#pragma once

// The authorization manager of one remote MCP server: restores a stored sign-in (discovering
// the authorization server through OAuth 2.0 protected-resource and authorization-server
// metadata), holds the current tokens for the transport's bearer header, and refreshes the
// access token with the refresh token. Shared by the live connection and the pre-call refresh;
// refresh_lock() serialises refreshes of one server.

#include "core/mcp/oauth/store.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace qc::mcp::oauth {

class AuthManager {
 public:
  // For the MCP server URL the sign-in was made for; fails on a URL that is no http(s) URL.
  [[nodiscard]] static tl::expected<std::shared_ptr<AuthManager>, std::string> create(http::Engine& engine,
                                                                                      std::string server_url);

  // Takes the stored tokens and client id, after discovering the token endpoint.
  [[nodiscard]] tl::expected<void, std::string> restore(TokenResponse tokens, std::string client_id,
                                                        std::stop_token stop = {});
  [[nodiscard]] bool authorized() const;
  [[nodiscard]] std::optional<std::string> access_token() const;
  // The refresh_token grant (RFC 6749, section 6); the new token response, or the error's text
  // (the token endpoint's `error` code included, e.g. "invalid_grant").
  [[nodiscard]] tl::expected<TokenResponse, std::string> refresh(std::stop_token stop = {});
  void set_tokens(TokenResponse tokens);
  [[nodiscard]] std::mutex& refresh_lock() { return m_refresh_lock; }
  [[nodiscard]] std::string const& token_endpoint() const { return m_token_endpoint; }

 private:
  AuthManager(http::Client client, std::string server_url)
      : m_client(std::move(client)), m_server_url(std::move(server_url)) {}

  http::Client m_client;  // the sign-in client: no extra headers, 30 s per request
  std::string m_server_url;
  std::string m_token_endpoint;  // set by restore
  std::mutex m_refresh_lock;
  mutable std::mutex m_lock;
  std::optional<TokenResponse> m_tokens;  // guarded by m_lock
  std::string m_client_id;                // guarded by m_lock
};

// Whether a stored token may go to `url`: HTTPS, or HTTP to a loopback host.
[[nodiscard]] bool may_carry_token(std::string_view url);

}  // namespace qc::mcp::oauth
