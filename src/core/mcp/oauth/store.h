#pragma once

// The MCP sign-in sessions: quorix-mcp-oauth.json in the data folder, one session per MCP server
// name, and the shared McpOAuthState that holds them in memory for the run. The file is read at
// most once per run; every change goes to memory first and then rewrites the file whole
// (temporary file, flush, rename, mode 0600: it holds access and refresh tokens). Log target
// app_lib::core::mcp::oauth::store; nothing here logs a token.

#include "utils/clock.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::mcp::oauth {

inline constexpr std::string_view kStoreTarget = "app_lib::core::mcp::oauth::store";
inline constexpr std::string_view kOAuthTarget = "app_lib::core::mcp::oauth";
inline constexpr std::string_view kSessionsFileName = "quorix-mcp-oauth.json";
inline constexpr std::uint32_t kSessionsFileVersion = 1;

// An OAuth 2.0 access-token response (RFC 6749, section 5.1).
struct TokenResponse {
  std::string access_token;
  std::string token_type;  // kept in lower case
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  bool operator==(TokenResponse const&) const = default;
};

struct McpOAuthEntry {
  std::string client_id;
  std::string url;  // the MCP server URL the sign-in was made for
  TokenResponse tokens;
  std::int64_t expires_at = 0;  // Unix seconds
  bool operator==(McpOAuthEntry const&) const = default;
};

using SessionMap = std::map<std::string, McpOAuthEntry, std::less<>>;

// Token responses as the file and the token endpoint write them: `access_token` and
// `token_type` required, the rest optional; an error names the first fault.
[[nodiscard]] tl::expected<TokenResponse, std::string> token_response_from_json(nlohmann::json const& value);
[[nodiscard]] nlohmann::ordered_json token_response_to_json(TokenResponse const& tokens);

// The text of the whole file, and its reading (version checked by the caller).
struct SessionsFile {
  std::uint32_t version = kSessionsFileVersion;
  SessionMap servers;
};
[[nodiscard]] tl::expected<SessionsFile, std::string> parse_sessions_file(std::string_view text);
[[nodiscard]] std::string sessions_file_text(SessionMap const& servers);

[[nodiscard]] std::filesystem::path oauth_sessions_path(std::filesystem::path const& data_folder);

// expires_at for a token response received now: now + expires_in raised to 60 and cut to
// 2592000, or now + 3600 without expires_in; now is 0 before 1970.
[[nodiscard]] std::int64_t oauth_expires_at(TokenResponse const& tokens, utils::Clock const& clock);
[[nodiscard]] std::int64_t unix_now(utils::Clock const& clock);

// The authorization state of one server's live remote connection (see auth.h): client id,
// current tokens and the discovered token endpoint. Shared by the connection's transport and the
// pre-call refresh; `m_refresh_lock` serialises refreshes of one server.
class AuthManager;

class McpOAuthState {
 public:
  explicit McpOAuthState(utils::Clock& clock = utils::real_clock()) : m_clock(&clock) {}

  // Copy of the name's session, loading the file on first use.
  [[nodiscard]] std::optional<McpOAuthEntry> get_oauth_session(std::filesystem::path const& data_folder,
                                                               std::string_view name);
  // Inserts or replaces, then saves; answers the save's error.
  [[nodiscard]] tl::expected<void, std::string> put(std::filesystem::path const& data_folder, std::string name,
                                                    McpOAuthEntry entry);
  // Replaces the tokens of an existing entry and its expires_at, then saves. A missing entry
  // stays missing (nothing is written): answers false then.
  [[nodiscard]] tl::expected<bool, std::string> update(std::filesystem::path const& data_folder, std::string_view name,
                                                       TokenResponse tokens);
  // Removes the entry and saves when `save` is Always, or when an entry was removed and `save`
  // is WhenRemoved. Answers the removed entry (or none) and the save's outcome.
  enum class Save { WhenRemoved, Always };
  struct Removed {
    std::optional<McpOAuthEntry> entry;
    tl::expected<void, std::string> saved;
  };
  [[nodiscard]] Removed remove(std::filesystem::path const& data_folder, std::string_view name, Save save);

  // live_auth: the handle a live remote connection uses, by server name.
  void register_live_auth(std::string name, std::shared_ptr<AuthManager> handle);
  [[nodiscard]] std::shared_ptr<AuthManager> live_auth(std::string_view name);
  void forget_live_auth(std::string_view name);

  // The cancel signal of the sign-in in progress (the sign-in flow's).
  [[nodiscard]] std::optional<std::stop_source> swap_pending_sign_in(std::optional<std::stop_source> next);
  // Takes the pending cancel signal out only when it is `own` (a newer sign-in's stays).
  void clear_pending_sign_in_if(std::stop_source const& own);

  [[nodiscard]] utils::Clock& clock() const { return *m_clock; }

 private:
  void load_locked(std::filesystem::path const& data_folder);  // m_sessions_lock held
  [[nodiscard]] tl::expected<void, std::string> save_locked(std::filesystem::path const& data_folder);

  utils::Clock* m_clock;  // the process's clock, or a test's
  std::mutex m_sessions_lock;
  SessionMap m_sessions;  // guarded by m_sessions_lock
  bool m_loaded = false;  // guarded by m_sessions_lock
  std::mutex m_pending_lock;
  std::optional<std::stop_source> m_pending_sign_in;  // guarded by m_pending_lock
  std::mutex m_live_lock;
  std::map<std::string, std::shared_ptr<AuthManager>, std::less<>> m_live_auth;  // guarded by m_live_lock
};

// The McpOAuthState of the application state.
struct McpOAuthMember {
  static constexpr std::string_view state_member = "mcp_oauth";
  std::shared_ptr<McpOAuthState> state = std::make_shared<McpOAuthState>();
};

// mcp_oauth_logout: forgets the name's session (file rewritten only when one was removed) and
// its live handle. An unknown name is no error.
[[nodiscard]] tl::expected<void, std::string> mcp_oauth_logout(McpOAuthState& state,
                                                               std::filesystem::path const& data_folder,
                                                               std::string_view name);

}  // namespace qc::mcp::oauth
