// The remote connection: one attempt over streamable HTTP or SSE, with a stored sign-in
// restored and refreshed. Log target app_lib::core::mcp::oauth for the sign-in lines.

#include "core/mcp/oauth/auth.h"
#include "core/mcp/registry.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <future>

namespace qc::mcp {

namespace {

// A token counts as due this many seconds before expires_at, because both tests ask for now >=
// expires_at - 120. With expires_at at 1000 the refresh starts at 880, while at 879 the stored
// token is still used.
constexpr std::int64_t kRefreshMargin = 120;

// Accepts only what HTTP allows in a header name: printable ASCII without spaces and separators,
// at least one character long. "X-Key" passes, "X Key" and "X:Key" do not.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// Control characters other than tab are refused, so a configured value cannot break its line and
// start another header. Bytes from 0x80 up pass, which depends on the unsigned char: as signed
// values they would be negative and fail the first test. An empty value is accepted.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The same origin as the stored sign-in, and a scheme that may carry a token.
bool same_token_origin(std::string_view stored, std::string_view configured) {
  auto a = client::url_origin(stored);
  auto b = client::url_origin(configured);
  // An origin that cannot be worked out on either side gives false, so two malformed URLs never
  // match each other.
  return a && b && *a == *b && oauth::may_carry_token(configured);
}

std::string_view kind_label(std::string_view kind) { return kind; }

}  // namespace

client::ClientInfo remote_client_info() { return {"Quorix Chat MCP Client", std::string("Quorix Chat"), "2.3.5"}; }

// refresh_oauth_session: refreshes on the manager, writes the new tokens back, and drops a
// session whose refresh token the authorization server refuses.
tl::expected<void, std::string> refresh_oauth_session(McpContext const& ctx, oauth::AuthManager& manager,
                                                      std::string const& name, oauth::TokenResponse const& current) {
  auto fresh = manager.refresh();
  if (fresh) {
    oauth::TokenResponse tokens = std::move(*fresh);
    // A refresh answer may leave out the refresh token, which means that the old one stays in use.
    // It is filled in before the tokens go to the manager and the store, so both hold the same set
    // and the next refresh still has something to send.
    if (!tokens.refresh_token) tokens.refresh_token = current.refresh_token;
    manager.set_tokens(tokens);
    // The tokens are moved away here, so set_tokens has to come first. A failed write is only
    // logged, since the manager already holds the new tokens and this connection can go on with
    // them.
    auto updated = ctx.oauth->update(ctx.data_folder, name, std::move(tokens));
    if (!updated)
      QC_LOG_WARN(oauth::kOAuthTarget, "[mcp-oauth] {}: refreshed tokens not persisted: {}", name, updated.error());
    return {};
  }
  // The error is plain text, so a refusal is recognised by these codes inside it. Any other
  // failure, such as a dropped connection, falls through to the last return and leaves the stored
  // session for a later attempt.
  std::string const& e = fresh.error();
  if (e.find("invalid_grant") != std::string::npos || e.find("invalid_refresh_token") != std::string::npos ||
      e.find("refresh_token_expired") != std::string::npos) {
    auto removed = ctx.oauth->remove(ctx.data_folder, name, oauth::McpOAuthState::Save::Always);
    if (!removed.saved)
      QC_LOG_WARN(oauth::kOAuthTarget, "[mcp-oauth] {}: cannot clear expired session: {}", name, removed.saved.error());
    // Done even when the removal could not be saved, so that refresh_mcp_sign_in_if_needed finds
    // no handle for a session that was refused.
    ctx.oauth->forget_live_auth(name);
    return tl::make_unexpected(fmt::format("{}: sign-in expired \u2014 open Connectors and sign in again", name));
  }
  return tl::make_unexpected(fmt::format("{}: could not refresh the sign-in: {}", name, e));
}

tl::expected<std::shared_ptr<RunningMcpService>, std::string> connect_remote_transport(McpContext const& ctx,
                                                                                       std::string const& name,
                                                                                       Json const& entry,
                                                                                       std::string_view kind) {
  // 1. The URL.
  auto url_it = entry.find("url");
  // The type is tested before the value is read, because get<std::string> throws on a non-string.
  // A URL of nothing but whitespace counts as missing.
  if (url_it == entry.end() || !url_it->is_string() || utils::trim_whitespace(url_it->get<std::string>()).empty())
    return tl::make_unexpected(fmt::format("MCP {} transport requires a non-empty URL", kind));
  std::string const url = url_it->get<std::string>();
  // 2. The time-out of the whole attempt.
  std::uint64_t const secs = entry_timeout(entry).value_or(kDefaultConnectTimeout.count());
  // The clock starts here, so time spent on discovery and a refresh is taken from the handshake:
  // of 20 s, 5 s spent on them leave 15.
  client::Deadline const deadline = client::deadline_after(std::chrono::seconds(secs));
  // 3. The connection's headers: string values with valid names and values only.
  if (ctx.engine == nullptr) return tl::make_unexpected(std::string("Failed to build MCP HTTP client: no engine"));
  client::HttpTransportOptions options;
  options.url = url;
  options.engine = ctx.engine;
  options.connect_timeout = std::chrono::seconds(secs);
  // An entry that fails a test is left out without an error, and the remaining headers are still
  // sent.
  if (auto h = entry.find("headers"); h != entry.end() && h->is_object())
    for (auto const& [k, v] : h->items())
      if (v.is_string() && valid_header_name(k) && valid_header_value(v.get_ref<std::string const&>()))
        options.headers.push_back({k, v.get<std::string>()});
  // 5-7. A stored sign-in, used only for its own origin.
  std::shared_ptr<oauth::AuthManager> manager;
  if (auto stored = ctx.oauth ? ctx.oauth->get_oauth_session(ctx.data_folder, name) : std::nullopt) {
    // A changed origin is no failure. The manager stays null, so no bearer is attached, and the
    // stored session is kept in case the old URL comes back.
    if (!same_token_origin(stored->url, url)) {
      QC_LOG_WARN(oauth::kOAuthTarget,
                  "[mcp-oauth] {}: config URL no longer matches the signed-in host; connecting without the stored "
                  "session",
                  name);
    } else {
      auto made = oauth::AuthManager::create(*ctx.engine, stored->url);
      if (!made) return tl::make_unexpected(fmt::format("{}: authorization discovery failed: {}", name, made.error()));
      manager = std::move(*made);
      if (auto r = manager->restore(stored->tokens, stored->client_id); !r)
        return tl::make_unexpected(fmt::format("{}: cannot restore the sign-in session: {}", name, r.error()));
      if (!manager->authorized())
        return tl::make_unexpected(fmt::format("{}: restored session is not authorized", name));
      // Refreshing before the handle is registered means that a refused sign-in leaves no new live
      // handle behind. The error already names the server and is passed on as it is.
      if (oauth::unix_now(ctx.oauth->clock()) >= stored->expires_at - kRefreshMargin)
        if (auto r = refresh_oauth_session(ctx, *manager, name, stored->tokens); !r)
          return tl::make_unexpected(r.error());
    }
  }
  // 8-9. The transport, with the bearer of the live handle.
  if (manager) {
    // From here refresh_mcp_sign_in_if_needed can find this manager by name and refresh the tokens
    // of the running connection.
    ctx.oauth->register_live_auth(name, manager);
    // The token is asked for at each call instead of being copied once, so a later set_tokens on
    // the same manager reaches this transport. The captured shared_ptr keeps the manager alive as
    // long as the callback exists.
    options.bearer = [manager] { return manager->access_token(); };
  }
  tl::expected<std::unique_ptr<client::Transport>, std::string> transport =
      kind == "http"  ? client::make_streamable_http_transport(std::move(options))
      : kind == "sse" ? client::make_sse_transport(std::move(options))
                      : tl::make_unexpected(fmt::format("Unsupported remote MCP transport '{}'", kind));
  if (!transport) {
    // The prefix separates an unknown kind, reported as it is, from a failure to build the
    // transport, which gets the client wording.
    if (transport.error().starts_with("Unsupported")) return tl::make_unexpected(transport.error());
    return tl::make_unexpected(fmt::format("Failed to build MCP HTTP client: {}", transport.error()));
  }
  // 10. The handshake.
  auto session = client::Session::create(std::move(*transport));
  auto shook = session->initialize(remote_client_info(), deadline, {});
  if (!shook) {
    // The clock is tested before the error text is used, because a handshake cut off by the
    // deadline can surface as some other error. The message gives the configured limit, not the
    // time spent.
    if (std::chrono::steady_clock::now() >= deadline || shook.error() == "request timed out")
      return tl::make_unexpected(fmt::format("{} handshake timed out after {}s", kind_label(kind), secs));
    if (kind == "http") return tl::make_unexpected(fmt::format("Streamable HTTP handshake failed: {}", shook.error()));
    if (!session->transport_started())
      return tl::make_unexpected(fmt::format("SSE transport failed: {}", shook.error()));
    return tl::make_unexpected(fmt::format("SSE handshake failed: {}", shook.error()));
  }
  return std::make_shared<RunningMcpService>(RunningMcpService::Kind::Remote, std::move(session));
}

// Success also covers having nothing to do: no sign-in state, no stored session, a token not yet
// due, or no live handle. An error means that a refresh was tried and failed. With force, both due
// tests are skipped.
tl::expected<void, std::string> refresh_mcp_sign_in_if_needed(McpContext const& ctx, std::string const& name,
                                                              bool force) {
  if (!ctx.oauth) return {};
  // 1-2. Nothing stored, or not due yet.
  auto session = ctx.oauth->get_oauth_session(ctx.data_folder, name);
  if (!session) return {};
  auto due = [&](oauth::McpOAuthEntry const& s) {
    return oauth::unix_now(ctx.oauth->clock()) >= s.expires_at - kRefreshMargin;
  };
  if (!force && !due(*session)) return {};
  // 3. No live connection holds a state for it.
  auto handle = ctx.oauth->live_auth(name);
  if (!handle) return {};
  // 4. One refresh at a time per server; a waiting caller tests again.
  std::lock_guard const serial(handle->refresh_lock());
  if (!force) {
    // The session is read again under the lock. A caller that waited for another's refresh sees
    // the new expires_at and returns, instead of spending a second grant on the same expiry.
    session = ctx.oauth->get_oauth_session(ctx.data_folder, name);
    if (!session || !due(*session)) return {};
  }
  // 5.
  return refresh_oauth_session(ctx, *handle, name, session->tokens);
}

}  // namespace qc::mcp
