/*
 * Discovers where one remote server's OAuth tokens are refreshed, keeps the current tokens and
 * sends the refresh request. A manager is created for a checked URL, then restore walks from the
 * server's metadata to its authorization server's metadata and stores the token endpoint, the
 * tokens and the client id. After that, refresh posts the stored refresh token to that endpoint
 * and hands the response back, and set_tokens makes it current. The tokens and client id are read
 * and written under m_lock, which is not held during network requests.
 */
#include "core/mcp/oauth/auth.h"

#include "utils/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qc::mcp::oauth {

using Json = nlohmann::json;

namespace {

// scheme, host and authority are lower case. authority keeps the port and host drops it, so
// requests are built from authority and loopback checks use host.
struct ParsedUrl {
  std::string scheme, host, authority, path;
};

std::optional<ParsedUrl> parse(std::string_view url) {
  auto const se = url.find("://");
  if (se == std::string_view::npos) return std::nullopt;
  ParsedUrl p;
  p.scheme = std::string(url.substr(0, se));
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(se + 3);
  auto const end = rest.find_first_of("/?#");
  p.authority = std::string(rest.substr(0, end));
  if (auto at = p.authority.rfind('@'); at != std::string::npos) p.authority = p.authority.substr(at + 1);
  std::transform(p.authority.begin(), p.authority.end(), p.authority.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  p.host = p.authority;
  // An IPv6 literal has colons of its own: cutting "[::1]" at the last one would leave "[:".
  // Without a closing bracket, npos + 1 wraps to 0, host becomes empty and the URL is refused
  // below.
  if (p.host.starts_with("[")) {
    p.host = p.host.substr(0, p.host.find(']') + 1);
  } else if (auto colon = p.host.rfind(':'); colon != std::string::npos) {
    p.host = p.host.substr(0, colon);
  }
  if (p.host.empty()) return std::nullopt;
  if (end != std::string_view::npos) {
    std::string_view path = rest.substr(end);
    p.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  // A bare "/" counts as no path, so the well-known URLs built in restore get no trailing slash.
  if (p.path == "/") p.path.clear();
  return p;
}

tl::expected<Json, std::string> get_json(http::Client const& client, std::string const& url, std::stop_token stop) {
  http::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  auto answer = client.perform(std::move(req), {}, stop);
  if (!answer) return tl::make_unexpected(answer.error().message);
  if (answer->status != 200) return tl::make_unexpected(fmt::format("HTTP {} from {}", answer->status, url));
  // With exceptions turned off, a malformed body gives a discarded value instead of a throw.
  // Arrays and plain values are refused too, so callers can look up members directly.
  Json doc = Json::parse(answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tl::make_unexpected(fmt::format("no JSON object from {}", url));
  return doc;
}

}  // namespace

bool may_carry_token(std::string_view url) {
  auto p = parse(url);
  if (!p) return false;
  if (p->scheme == "https") return true;
  return p->host == "127.0.0.1" || p->host == "localhost" || p->host == "[::1]";
}

tl::expected<std::shared_ptr<AuthManager>, std::string> AuthManager::create(http::Engine& engine,
                                                                            std::string server_url) {
  // restore dereferences parse(m_server_url) without a check and relies on this one.
  if (!parse(server_url)) return tl::make_unexpected(fmt::format("not an http(s) URL: {}", server_url));
  http::ClientOptions options;
  options.timeouts.total = std::chrono::seconds(30);
  auto client = http::Client::create(engine, std::move(options));
  if (!client) return tl::make_unexpected(client.error().message);
  return std::shared_ptr<AuthManager>(new AuthManager(std::move(*client), std::move(server_url)));
}

// Nothing is stored until an endpoint has been found and accepted, so a failed restore leaves the
// earlier tokens, client id and endpoint as they were.
tl::expected<void, std::string> AuthManager::restore(TokenResponse tokens, std::string client_id,
                                                     std::stop_token stop) {
  // https://www.rfc-editor.org/rfc/rfc9728 section 3: the protected resource's metadata names its
  // authorization servers; without it the server's own origin is the authorization server.
  ParsedUrl const server = *parse(m_server_url);
  std::string const origin = server.scheme + "://" + server.authority;
  std::string issuer = origin;
  for (std::string const& candidate : {origin + "/.well-known/oauth-protected-resource" + server.path,
                                       origin + "/.well-known/oauth-protected-resource"}) {
    auto doc = get_json(m_client, candidate, stop);
    // A failed location only leads to the next one. The first that answers a JSON object ends the
    // search, and if it names no server the issuer stays the origin.
    if (!doc) continue;
    auto servers = doc->find("authorization_servers");
    if (servers != doc->end() && servers->is_array() && !servers->empty() && (*servers)[0].is_string())
      issuer = (*servers)[0].get<std::string>();
    break;
  }
  // https://www.rfc-editor.org/rfc/rfc8414 section 3: the authorization server's metadata,
  // with the OpenID Connect location as the fallback.
  auto as = parse(issuer);
  if (!as) return tl::make_unexpected(fmt::format("invalid authorization server {}", issuer));
  std::string const as_origin = as->scheme + "://" + as->authority;
  std::optional<std::string> endpoint;
  std::string last_error = "no authorization server metadata";
  for (std::string const& candidate : {as_origin + "/.well-known/oauth-authorization-server" + as->path,
                                       as_origin + "/.well-known/openid-configuration" + as->path}) {
    auto doc = get_json(m_client, candidate, stop);
    if (!doc) {
      last_error = doc.error();
      continue;
    }
    auto te = doc->find("token_endpoint");
    if (te != doc->end() && te->is_string()) endpoint = te->get<std::string>();
    break;
  }
  if (!endpoint) return tl::make_unexpected(last_error);
  // The refresh token goes only over HTTPS, or to a loopback host.
  if (!may_carry_token(*endpoint))
    return tl::make_unexpected(fmt::format("the token endpoint {} is neither HTTPS nor loopback", *endpoint));
  m_token_endpoint = *endpoint;
  // Taken only after the discovery requests, so readers of the tokens do not wait for the network.
  std::lock_guard const g(m_lock);
  m_tokens = std::move(tokens);
  m_client_id = std::move(client_id);
  return {};
}

// Tokens given through set_tokens alone are not enough, because the endpoint comes from restore.
// Expiry is not looked at.
bool AuthManager::authorized() const {
  std::lock_guard const g(m_lock);
  return m_tokens && !m_tokens->access_token.empty() && !m_token_endpoint.empty();
}

std::optional<std::string> AuthManager::access_token() const {
  std::lock_guard const g(m_lock);
  if (!m_tokens) return std::nullopt;
  return m_tokens->access_token;
}

// Replaces the whole response, refresh token included. A caller that wants to keep the old refresh
// token when the new response has none must copy it over first.
void AuthManager::set_tokens(TokenResponse tokens) {
  std::lock_guard const g(m_lock);
  m_tokens = std::move(tokens);
}

// Neither takes m_refresh_lock nor stores the result: holding refresh_lock() around the call and
// passing the response to set_tokens is left to the caller.
tl::expected<TokenResponse, std::string> AuthManager::refresh(std::stop_token stop) {
  std::string refresh_token, client_id;
  {
    std::lock_guard const g(m_lock);
    if (!m_tokens || !m_tokens->refresh_token) return tl::make_unexpected(std::string("no refresh token"));
    refresh_token = *m_tokens->refresh_token;
    client_id = m_client_id;
  }
  // https://www.rfc-editor.org/rfc/rfc6749#section-6
  http::Request req;
  req.method = http::Method::Post;
  req.url = m_token_endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // Both values are encoded because a raw '&', '=' or '+' in them would change how the form is
  // read.
  req.body = "grant_type=refresh_token&refresh_token=" + utils::percent_encode(refresh_token) +
             "&client_id=" + utils::percent_encode(client_id);
  auto answer = m_client.perform(std::move(req), {}, stop);
  if (!answer) return tl::make_unexpected(fmt::format("token request failed: {}", answer.error().message));
  // Parsed before the status check because an error answer carries its code in the body as well. A
  // 400 with {"error":"invalid_grant"} gives "token endpoint answered 400: invalid_grant", and a
  // body that is not JSON gives "unknown error".
  Json doc = Json::parse(answer->body, nullptr, false);
  if (answer->status != 200) {
    std::string code = "unknown error";
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) code = doc["error"].get<std::string>();
    return tl::make_unexpected(fmt::format("token endpoint answered {}: {}", answer->status, code));
  }
  if (doc.is_discarded()) return tl::make_unexpected(std::string("token endpoint answered no JSON"));
  auto tokens = token_response_from_json(doc);
  if (!tokens)
    return tl::make_unexpected(fmt::format("token endpoint answered an invalid response: {}", tokens.error()));
  return std::move(*tokens);
}

}  // namespace qc::mcp::oauth
