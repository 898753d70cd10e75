#include "core/mcp/oauth/sign_in.h"

#include "core/mcp/oauth/callback.h"
#include "core/mcp/oauth/flow.h"
#include "utils/process.h"
#include "utils/url.h"

#include <fmt/format.h>

namespace qc::mcp::oauth {

tl::expected<void, std::string> open_in_browser(std::string const& url) {
  // Only web addresses go to the opener: a file: or custom-scheme URL from a server's metadata
  // would have it open a local file or another program.
  auto parsed = utils::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return tl::make_unexpected(fmt::format("not an http(s) URL: {}", url));
  auto started = utils::start_detached({"xdg-open", url});
  if (!started) return tl::make_unexpected(fmt::format("cannot start xdg-open: {}", started.error().message));
  return {};
}

namespace {

// The wait for the browser: the first of the callback's outcome, the listener's end, the cancel
// signal and the time-out.
OAuthCallback wait_for_callback(CallbackChannel& channel, utils::Clock& clock, std::stop_token cancel) {
  std::stop_source wake;
  std::stop_callback on_cancel(cancel, [&wake] { wake.request_stop(); });
  std::stop_callback on_change(channel.changed(), [&wake] { wake.request_stop(); });
  (void)clock.sleep_until(clock.now() + kBrowserWait, wake.get_token());
  if (auto outcome = channel.take()) return std::move(*outcome);
  if (channel.closed()) return std::string("callback channel closed");
  if (cancel.stop_requested()) return std::string("sign-in cancelled");
  return std::string("timed out waiting for the browser sign-in");
}

}  // namespace

tl::expected<McpOAuthEntry, std::string> run_oauth_sign_in(SignInEnvironment const& env, std::string_view name,
                                                           std::string const& url, std::stop_token cancel) {
  using tl::make_unexpected;
  // 1. The loopback listener and its redirect URI.
  auto channel = std::make_shared<CallbackChannel>();
  std::string listen_error;
  auto listener = CallbackListener::start(channel, listen_error);
  if (!listener)
    return make_unexpected(fmt::format("cannot open a local port for the sign-in callback: {}", listen_error));
  std::string const redirect_uri = fmt::format("http://127.0.0.1:{}{}", listener->port(), kCallbackPath);

  // 2. The sign-in's own HTTP client: 30 s per request, no redirects followed (a code or a
  //    verifier must not be carried elsewhere).
  if (!env.engine) return make_unexpected(std::string("cannot build HTTP client: no HTTP engine"));
  http::ClientOptions options;
  options.timeouts.total = kSignInRequestTimeout;
  options.redirects = http::Redirects::Keep;
  auto client = http::Client::create(*env.engine, std::move(options));
  if (!client) return make_unexpected(fmt::format("cannot build HTTP client: {}", client.error().message));

  // 3. Discovery, registration and the authorization URL. The cancel signal does not interrupt
  //    these steps (each is bounded by its time-out); it ends the wait below.
  auto flow = SignInFlow::create(*client, url);
  if (!flow) return make_unexpected(fmt::format("{}: authorization discovery failed: {}", name, flow.error()));
  if (auto started = flow->start({}, redirect_uri, kSignInClientName); !started)
    return make_unexpected(fmt::format("{}: cannot start the browser sign-in: {}", name, started.error()));
  auto client_id = flow->client_id();
  if (!client_id)
    return make_unexpected(fmt::format("{}: cannot read the registered client: {}", name, client_id.error()));
  if (*client_id == kPlaceholderClientId)
    return make_unexpected(
        fmt::format("{} did not accept automatic app registration, so browser sign-in is not "
                    "available for this server. Add it from \"Add Server\" with an access token "
                    "instead.",
                    name));
  auto authorization_url = flow->authorization_url();
  if (!authorization_url)
    return make_unexpected(fmt::format("{}: cannot build the authorization URL: {}", name, authorization_url.error()));

  // 4. The browser, then the wait.
  if (auto opened = env.open_browser(*authorization_url); !opened)
    return make_unexpected(fmt::format("cannot open the browser for sign-in: {}", opened.error()));
  OAuthCallback outcome = wait_for_callback(*channel, *env.clock, cancel);
  listener->stop();
  listener.reset();
  if (auto const* error = std::get_if<std::string>(&outcome)) return make_unexpected(*error);
  auto const& callback = std::get<CallbackCode>(outcome);

  // 5. The code exchange and the session.
  if (auto completed = flow->complete(callback.code, callback.state); !completed)
    return make_unexpected(fmt::format("{}: sign-in could not be completed: {}", name, completed.error()));
  auto credentials = flow->credentials();
  if (!credentials)
    return make_unexpected(fmt::format("{}: cannot read the signed-in session: {}", name, credentials.error()));
  if (!credentials->tokens) return make_unexpected(fmt::format("{}: sign-in produced no tokens", name));
  McpOAuthEntry entry;
  entry.client_id = credentials->client_id;
  entry.url = url;
  entry.tokens = std::move(*credentials->tokens);
  entry.expires_at = oauth_expires_at(entry.tokens, *env.clock);
  return entry;
}

tl::expected<void, std::string> mcp_oauth_login(McpOAuthState& state, std::filesystem::path const& data_folder,
                                                SignInEnvironment const& env, std::string const& name,
                                                std::string const& url, std::stop_token stop) {
  // 1. This sign-in becomes the pending one; the one it replaces is cancelled.
  std::stop_source own;
  if (auto previous = state.swap_pending_sign_in(own)) previous->request_stop();
  std::stop_source cancel;
  std::stop_callback on_own(own.get_token(), [&cancel] { cancel.request_stop(); });
  std::stop_callback on_stop(stop, [&cancel] { cancel.request_stop(); });
  // 2. The sign-in; then its own slot is cleared (a newer sign-in's stays).
  auto entry = run_oauth_sign_in(env, name, url, cancel.get_token());
  state.clear_pending_sign_in_if(own);
  // 3. Only a finished sign-in touches the store.
  if (!entry) return tl::make_unexpected(std::move(entry).error());
  return state.put(data_folder, name, std::move(*entry));
}

void mcp_oauth_cancel(McpOAuthState& state) {
  if (auto pending = state.swap_pending_sign_in(std::nullopt)) pending->request_stop();
}

}  // namespace qc::mcp::oauth
