/*
 * Runs a browser sign-in with the OAuth authorization code grant and PKCE. start probes the
 * server, follows its metadata to the authorization server, checks both documents, registers a
 * client if it can and builds the URL for the browser. The code and state that come back go to
 * complete, which trades them for tokens, and credentials then gives the client id with those
 * tokens. The verifier, state, redirect URI and resource made or kept by start are the link
 * between the two requests, so complete works only after start and only once per start.
 */
#include "core/mcp/oauth/flow.h"

#include "core/mcp/oauth/auth.h"
#include "utils/digest.h"
#include "utils/random.h"
#include "utils/text.h"
#include "utils/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qc::mcp::oauth {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// The form in which two URLs are compared and in which well-known locations are built, so both
// fields must be normalized the same way for each URL.
struct UrlParts {
  std::string origin;  // scheme://host[:port], the port only when not the default
  std::string path;    // without query and fragment, without a trailing "/"
};

std::optional<UrlParts> url_parts(std::string_view text) {
  auto parsed = utils::parse_url(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) return std::nullopt;
  UrlParts p;
  p.origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port && parsed->port != utils::default_port(parsed->scheme))
    p.origin += fmt::format(":{}", *parsed->port);
  std::string_view rest = parsed->rest;
  p.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  while (!p.path.empty() && p.path.back() == '/') p.path.pop_back();
  return p;
}

bool is_http_url(std::string_view text) { return url_parts(text).has_value(); }

// Joins the pairs in the given order, with names and values percent-encoded. It serves both the
// query of the authorization URL and the body of the token request.
std::string form_body(std::vector<std::pair<std::string_view, std::string_view>> const& pairs) {
  std::string out;
  for (auto const& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += utils::percent_encode(k);
    out.push_back('=');
    out += utils::percent_encode(v);
  }
  return out;
}

// The URL-safe alphabet without padding is the form PKCE prescribes for the challenge, and its
// characters need no escaping in a query.
std::string base64url(std::string_view bytes) {
  return utils::base64_encode(bytes, utils::Base64Alphabet::UrlSafe, utils::Base64Padding::No);
}

std::optional<std::string> header(http::Response const& r, std::string_view name) {
  // HTTP header names ignore case, so a server may send "www-authenticate". If the name is
  // repeated, the first value wins.
  for (auto const& h : r.headers)
    if (utils::ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// A missing member and one that is not a string look the same to the caller: both give nullopt.
std::optional<std::string> text_member(Json const& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

tl::expected<Json, std::string> fetch_json(http::Client const& client, std::string const& url, std::stop_token stop) {
  http::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  auto answer = client.perform(std::move(req), {}, stop);
  if (!answer) return tl::make_unexpected(fmt::format("{}: {}", url, answer.error().message));
  if (answer->status != 200) return tl::make_unexpected(fmt::format("HTTP {} from {}", answer->status, url));
  Json doc = Json::parse(answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tl::make_unexpected(fmt::format("no JSON object from {}", url));
  return doc;
}

// The first candidate that answers a JSON object, or the last failure.
tl::expected<Json, std::string> first_json(http::Client const& client, std::vector<std::string> const& candidates,
                                           std::stop_token stop) {
  // Reported only when the candidate list is empty; otherwise the last failure replaces it.
  std::string last = "no metadata location";
  for (auto const& url : candidates) {
    auto doc = fetch_json(client, url, stop);
    if (doc) return doc;
    last = doc.error();
    // After a cancel the remaining locations are not asked.
    if (stop.stop_requested()) break;
  }
  return tl::make_unexpected(last);
}

// Builds the message for a token answer other than 200. A 400 with error "invalid_grant" and
// description "expired" gives "token endpoint answered 400: invalid_grant: expired"; a body that
// is not a JSON object leaves "unknown error".
std::string token_error(http::Response const& answer) {
  Json doc = Json::parse(answer.body, nullptr, false);
  std::string code = "unknown error";
  if (doc.is_object()) {
    if (auto e = text_member(doc, "error")) code = *e;
    if (auto d = text_member(doc, "error_description")) code += ": " + *d;
  }
  return fmt::format("token endpoint answered {}: {}", answer.status, code);
}

}  // namespace

// Describes a public client: "none" means it does not authenticate at the token endpoint and
// relies on PKCE. The redirect URI registered here is the one start also puts in the authorization
// URL.
OJson client_registration_request(std::string_view client_name, std::string_view redirect_uri) {
  OJson o = OJson::object();
  o["client_name"] = client_name;
  o["redirect_uris"] = OJson::array({redirect_uri});
  o["grant_types"] = OJson::array({"authorization_code", "refresh_token"});
  o["token_endpoint_auth_method"] = "none";
  o["response_types"] = OJson::array({"code"});
  return o;
}

bool resource_matches(std::string_view resource, std::string_view server_url) {
  auto r = url_parts(resource);
  auto s = url_parts(server_url);
  if (!r || !s || r->origin != s->origin) return false;
  // The resource may cover more than the server URL, but only on whole path segments: "/mcp"
  // covers "/mcp" and "/mcp/a" but not "/mcp2". A resource without a path covers its whole origin.
  // url_parts has removed trailing slashes, so adding one here cannot double it.
  return r->path.empty() || s->path == r->path || s->path.starts_with(r->path + "/");
}

// Gives the parameter's value, or nullopt when it is absent or its quoted string never ends. The
// name is searched in a lower-case copy, while the value is cut from the original text at the same
// offsets, so the case of the URL is kept.
std::optional<std::string> resource_metadata_from_challenge(std::string_view value) {
  // https://www.rfc-editor.org/rfc/rfc9728#section-5.1: resource_metadata="<url>" among the
  // auth-params of the Bearer challenge.
  std::string const lower = utils::ascii_lower(value);
  std::size_t at = 0;
  while ((at = lower.find("resource_metadata", at)) != std::string::npos) {
    // The name must begin a parameter: in "x_resource_metadata=" it follows '_' and is passed
    // over.
    bool const starts_param = at == 0 || lower[at - 1] == ' ' || lower[at - 1] == ',' || lower[at - 1] == '\t';
    std::size_t p = at + std::string_view("resource_metadata").size();
    // Moved on before the checks, so each `continue` resumes behind this match and the loop cannot
    // find it again.
    at = p;
    if (!starts_param) continue;
    while (p < value.size() && value[p] == ' ') ++p;
    // Also rejects longer names: in "resource_metadata_x=" the next character is '_' and not '='.
    if (p >= value.size() || value[p] != '=') continue;
    ++p;
    while (p < value.size() && value[p] == ' ') ++p;
    if (p < value.size() && value[p] == '"') {
      std::string out;
      for (++p; p < value.size() && value[p] != '"'; ++p) {
        // A backslash in a quoted string escapes the next character, so \" adds a quote to the
        // value instead of ending it.
        if (value[p] == '\\' && p + 1 < value.size()) ++p;
        out.push_back(value[p]);
      }
      if (p >= value.size()) return std::nullopt;
      return out;
    }
    // An unquoted value runs to the next space or comma, or to the end of the header.
    auto const end = value.find_first_of(" ,", p);
    return std::string(value.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
  }
  return std::nullopt;
}

tl::expected<SignInFlow, std::string> SignInFlow::create(http::Client const& client, std::string server_url) {
  // start dereferences url_parts(m_server_url) without a check and relies on this one.
  if (!is_http_url(server_url)) return tl::make_unexpected(fmt::format("not an http(s) URL: {}", server_url));
  return SignInFlow(client, std::move(server_url));
}

// Each check returns before the next request is sent, and registration comes after all of them, so
// a server that fails a check never gets a client registered. The members that complete needs are
// set near the end.
tl::expected<void, std::string> SignInFlow::start(std::vector<std::string> const& scopes, std::string redirect_uri,
                                                  std::string_view client_name, std::stop_token stop) {
  UrlParts const server = *url_parts(m_server_url);

  // 1. Ask the server itself: a protected server answers 401 with a Bearer challenge that names
  //    its protected-resource metadata (https://modelcontextprotocol.io/specification/2025-06-18/basic/authorization).
  std::optional<std::string> metadata_url;
  {
    http::Request probe;
    probe.method = http::Method::Post;
    probe.url = m_server_url;
    probe.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    probe.body = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                 R"("capabilities":{},"clientInfo":{"name":"Quorix Chat MCP Client","version":"2.3.5"}}})";
    auto answer = m_client->perform(std::move(probe), {}, stop);
    // The probe is only a hint. If it fails, is answered with another status or brings no usable
    // challenge, the well-known locations are tried instead; a challenge that names something
    // other than an http(s) URL ends the sign-in.
    if (answer && answer->status == 401)
      if (auto challenge = header(*answer, "WWW-Authenticate"))
        metadata_url = resource_metadata_from_challenge(*challenge);
    if (metadata_url && !is_http_url(*metadata_url))
      return tl::make_unexpected(fmt::format("the resource metadata URL {} is no http(s) URL", *metadata_url));
  }

  // 2. Read the protected-resource metadata (RFC 9728 section 3), from the challenge's URL or
  //    the well-known locations; without it no authorization request is made.
  std::vector<std::string> candidates;
  if (metadata_url) {
    candidates.push_back(*metadata_url);
  } else {
    if (!server.path.empty())
      candidates.push_back(server.origin + "/.well-known/oauth-protected-resource" + server.path);
    candidates.push_back(server.origin + "/.well-known/oauth-protected-resource");
  }
  auto prm = first_json(*m_client, candidates, stop);
  if (!prm) return tl::make_unexpected(fmt::format("no protected-resource metadata: {}", prm.error()));
  auto resource = text_member(*prm, "resource");
  if (!resource) return tl::make_unexpected(std::string("the protected-resource metadata names no resource"));
  // 3. The metadata must describe this server (RFC 9728 section 3.3).
  if (!resource_matches(*resource, m_server_url))
    return tl::make_unexpected(
        fmt::format("the protected-resource metadata is for {}, not for {}", *resource, m_server_url));
  auto servers = prm->find("authorization_servers");
  if (servers == prm->end() || !servers->is_array() || servers->empty() || !(*servers)[0].is_string())
    return tl::make_unexpected(std::string("the protected-resource metadata names no authorization server"));
  // Kept as the exact text, because the issuer in the server's own metadata is compared with it
  // character by character. A trailing slash on one side only makes the check fail, and so does a
  // missing issuer.
  std::string const issuer = (*servers)[0].get<std::string>();
  auto as = url_parts(issuer);
  if (!as) return tl::make_unexpected(fmt::format("invalid authorization server {}", issuer));

  // 4. The authorization server's metadata (RFC 8414 section 3.1, then OpenID Connect discovery).
  std::vector<std::string> as_candidates;
  if (as->path.empty()) {
    as_candidates = {as->origin + "/.well-known/oauth-authorization-server",
                     as->origin + "/.well-known/openid-configuration"};
  } else {
    // For an issuer path "/t" the first two locations put it behind the well-known part, as in
    // "/.well-known/openid-configuration/t", and the last puts it in front, as in
    // "/t/.well-known/openid-configuration".
    as_candidates = {as->origin + "/.well-known/oauth-authorization-server" + as->path,
                     as->origin + "/.well-known/openid-configuration" + as->path,
                     as->origin + as->path + "/.well-known/openid-configuration"};
  }
  auto meta = first_json(*m_client, as_candidates, stop);
  if (!meta) return tl::make_unexpected(fmt::format("no authorization server metadata: {}", meta.error()));
  // 5. Its issuer must be the one the resource named (RFC 8414 section 3.3).
  if (text_member(*meta, "issuer") != issuer)
    return tl::make_unexpected(fmt::format("the authorization server metadata is not for the issuer {}", issuer));
  // 6. PKCE with S256 is required; without it the sign-in stops.
  auto methods = meta->find("code_challenge_methods_supported");
  if (methods == meta->end() || !methods->is_array() ||
      std::find(methods->begin(), methods->end(), Json("S256")) == methods->end())
    return tl::make_unexpected(std::string("the authorization server does not offer PKCE with S256"));
  auto authorization_endpoint = text_member(*meta, "authorization_endpoint");
  // Plain HTTP is accepted here, unlike for the token endpoint: this URL carries the challenge and
  // the state, but no code, verifier or token.
  if (!authorization_endpoint || !is_http_url(*authorization_endpoint))
    return tl::make_unexpected(std::string("the authorization server names no http(s) authorization endpoint"));
  auto token_endpoint = text_member(*meta, "token_endpoint");
  if (!token_endpoint) return tl::make_unexpected(std::string("the authorization server names no token endpoint"));
  // Codes, verifiers and tokens go only over HTTPS or to a loopback host.
  if (!may_carry_token(*token_endpoint))
    return tl::make_unexpected(fmt::format("the token endpoint {} is neither HTTPS nor loopback", *token_endpoint));
  // Registration is optional, but an endpoint that is named and fails the HTTPS or loopback rule
  // stops the sign-in instead of being skipped.
  auto registration_endpoint = text_member(*meta, "registration_endpoint");
  if (registration_endpoint && !may_carry_token(*registration_endpoint))
    return tl::make_unexpected(
        fmt::format("the registration endpoint {} is neither HTTPS nor loopback", *registration_endpoint));

  // 7. Dynamic client registration (RFC 7591 section 3); any failure keeps the placeholder.
  m_client_id = std::string(kPlaceholderClientId);
  // Cleared so that a secret from an earlier start is not sent along with the new client id.
  m_client_secret.reset();
  if (registration_endpoint) {
    http::Request reg;
    reg.method = http::Method::Post;
    reg.url = *registration_endpoint;
    reg.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    reg.body = client_registration_request(client_name, redirect_uri).dump();
    auto answer = m_client->perform(std::move(reg), {}, stop);
    if (answer && (answer->status == 200 || answer->status == 201)) {
      Json doc = Json::parse(answer->body, nullptr, false);
      if (doc.is_object()) {
        // An empty id counts as a failed registration. The secret is taken only together with its
        // id, since it belongs to that client.
        if (auto id = text_member(doc, "client_id"); id && !id->empty()) {
          m_client_id = *id;
          m_client_secret = text_member(doc, "client_secret");
        }
      }
    }
  }

  // 8. PKCE (RFC 7636 section 4): a 43-character verifier, its S256 challenge, a fresh state.
  m_verifier = base64url(utils::random_bytes(32));
  // The hash covers the verifier's 43 characters, not the 32 random bytes behind them, because the
  // token endpoint hashes the text it receives in code_verifier.
  auto const digest = utils::sha256(m_verifier);
  std::string const challenge =
      base64url(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
  // 24 bytes are 192 bits, which at 6 bits a character gives a state of 32 characters. complete
  // compares it with the one in the callback.
  m_state = base64url(utils::random_bytes(24));
  m_resource = *resource;
  m_token_endpoint = *token_endpoint;
  m_redirect_uri = std::move(redirect_uri);

  // 9. The authorization request (RFC 6749 section 4.1.1 with RFC 8707's resource).
  std::vector<std::pair<std::string_view, std::string_view>> query = {
      {"response_type", "code"},         {"client_id", m_client_id},       {"code_challenge", challenge},
      {"code_challenge_method", "S256"}, {"redirect_uri", m_redirect_uri}, {"state", *m_state},
      {"resource", m_resource}};
  // The query holds views, so this string must stay unchanged from the moment it is added until
  // form_body has run. Scopes "a" and "b" become "a b"; with no scopes the parameter is left out.
  std::string scope_text;
  for (auto const& s : scopes) scope_text += (scope_text.empty() ? "" : " ") + s;
  if (!scope_text.empty()) query.emplace_back("scope", scope_text);
  std::string base = *authorization_endpoint;
  // A fragment has to go first, or the parameters appended below would become part of it and not
  // reach the server.
  base = base.substr(0, base.find('#'));
  // The endpoint may have a query already: "/auth" gets '?', "/auth?x=1" gets '&', and "/auth?" or
  // "/auth?x=1&" gets nothing more.
  char const joiner =
      base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  m_authorization_url = base;
  if (joiner != '\0') m_authorization_url.push_back(joiner);
  m_authorization_url += form_body(query);
  // Set last, so after a failed first start the getters and complete still report that the sign-in
  // has not started.
  m_started = true;
  return {};
}

// Gives the registered id, or the placeholder when registration was not offered or did not
// succeed.
tl::expected<std::string, std::string> SignInFlow::client_id() const {
  if (!m_started) return tl::make_unexpected(std::string("the sign-in has not started"));
  return m_client_id;
}

tl::expected<std::string, std::string> SignInFlow::authorization_url() const {
  if (!m_started) return tl::make_unexpected(std::string("the sign-in has not started"));
  return m_authorization_url;
}

tl::expected<void, std::string> SignInFlow::complete(std::string_view code, std::string_view state,
                                                     std::stop_token stop) {
  if (!m_started) return tl::make_unexpected(std::string("the sign-in has not started"));
  // 1. The state is good for one callback only (RFC 6749 section 10.12).
  if (!m_state) return tl::make_unexpected(std::string("the sign-in state was already used"));
  // The state is used up before it is compared, so a wrong state, a failed request and a refused
  // code all end this attempt, and another one needs a new start.
  std::string const expected = *std::exchange(m_state, std::nullopt);
  if (state != expected) return tl::make_unexpected(std::string("the returned state does not match the one sent"));
  // 2. The code exchange (RFC 6749 section 4.1.3, RFC 7636 section 4.5, RFC 8707 section 2.2).
  std::vector<std::pair<std::string_view, std::string_view>> form = {
      {"grant_type", "authorization_code"}, {"code", code},
      {"redirect_uri", m_redirect_uri},     {"client_id", m_client_id},
      {"code_verifier", m_verifier},        {"resource", m_resource}};
  // Present only if registration returned one. It travels as a form field, not in an Authorization
  // header.
  if (m_client_secret) form.emplace_back("client_secret", *m_client_secret);
  http::Request req;
  req.method = http::Method::Post;
  req.url = m_token_endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = form_body(form);
  auto answer = m_client->perform(std::move(req), {}, stop);
  if (!answer) return tl::make_unexpected(fmt::format("token request failed: {}", answer.error().message));
  if (answer->status != 200) return tl::make_unexpected(token_error(*answer));
  // Parsed without exceptions, so a 200 answer with a broken body becomes an error text. m_tokens
  // is set only after the response has been converted, so a failure leaves it untouched.
  Json doc = Json::parse(answer->body, nullptr, false);
  if (doc.is_discarded()) return tl::make_unexpected(std::string("token endpoint answered no JSON"));
  auto tokens = token_response_from_json(doc);
  if (!tokens)
    return tl::make_unexpected(fmt::format("token endpoint answered an invalid response: {}", tokens.error()));
  m_tokens = std::move(*tokens);
  return {};
}

// Needs start but not complete: the client id can be read early, while the tokens of this sign-in
// are there only after complete has succeeded.
tl::expected<SignInCredentials, std::string> SignInFlow::credentials() const {
  if (!m_started) return tl::make_unexpected(std::string("the sign-in has not started"));
  return SignInCredentials{m_client_id, m_tokens};
}

}  // namespace qc::mcp::oauth
