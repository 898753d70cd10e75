#pragma once

// The browser sign-in to an OAuth-protected remote MCP server: mcp_oauth_login runs the sign-in
// (loopback listener, discovery and registration through SignInFlow, the browser, the wait for
// the callback, the code exchange) and stores the session; mcp_oauth_cancel ends the pending
// one. At most one sign-in is pending: a newer login cancels the older. Nothing is logged.

#include "core/mcp/oauth/store.h"
#include "utils/clock.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::mcp::oauth {

inline constexpr std::string_view kSignInClientName = "Quorix Chat";
inline constexpr std::chrono::seconds kBrowserWait{300};
inline constexpr std::chrono::seconds kSignInRequestTimeout{30};

// Opens an http(s) URL in the user's browser.
using BrowserOpener = std::function<tl::expected<void, std::string>(std::string const& url)>;

// The desktop's opener: xdg-open started with the URL as its one argument (no shell). Refuses a
// URL that is not http(s).
[[nodiscard]] tl::expected<void, std::string> open_in_browser(std::string const& url);

struct SignInEnvironment {
  http::Engine* engine = nullptr;              // for the sign-in's HTTP client; must outlive the call
  utils::Clock* clock = &utils::real_clock();  // the browser wait and the session's expiry
  BrowserOpener open_browser = open_in_browser;
};

// The sign-in itself; `cancel` ends the browser wait. Returns the session to store.
[[nodiscard]] tl::expected<McpOAuthEntry, std::string> run_oauth_sign_in(SignInEnvironment const& env,
                                                                         std::string_view name, std::string const& url,
                                                                         std::stop_token cancel);

// Cancels the pending sign-in, registers this one, runs it and stores the session under `name`.
// `stop` (the host's shutdown) cancels it as well. Blocks for up to the browser wait: callers
// run it on a thread of its own, not on a pool thread.
[[nodiscard]] tl::expected<void, std::string> mcp_oauth_login(McpOAuthState& state,
                                                              std::filesystem::path const& data_folder,
                                                              SignInEnvironment const& env, std::string const& name,
                                                              std::string const& url, std::stop_token stop = {});

// Cancels the pending sign-in, if any.
void mcp_oauth_cancel(McpOAuthState& state);

}  // namespace qc::mcp::oauth
