/*
 * Keeps the sign-in sessions of MCP servers in memory and mirrors them to one JSON file. The
 * session methods take m_sessions_lock, let load_locked fill the map on first use and then read or
 * change it; a change is written by save_locked, which rewrites the whole file. Reading goes
 * through parse_sessions_file, which rejects the complete file on the first fault, so a file
 * yields either its full set of sessions or none. Live connection handles and the pending
 * sign-in's stop source sit beside the sessions under their own locks and are not written to disk.
 */
#include "core/mcp/oauth/store.h"

#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/os_error.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>
#include <vector>

namespace qc::mcp::oauth {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kMinLifetime = 60;
constexpr std::int64_t kMaxLifetime = 2592000;
constexpr std::int64_t kDefaultLifetime = 3600;

tl::expected<std::string, std::string> text_field(Json const& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
  return it->get<std::string>();
}

// Unlike text_field, a missing key and an explicit null both count as absent and give an empty
// optional; a value of another type is still an error.
tl::expected<std::optional<std::string>, std::string> opt_text_field(Json const& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
  return std::optional<std::string>{it->get<std::string>()};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

tl::expected<TokenResponse, std::string> token_response_from_json(Json const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("the token response is not an object"));
  TokenResponse t;
  auto access = text_field(value, "access_token");
  if (!access) return tl::make_unexpected(access.error());
  t.access_token = std::move(*access);
  auto type = text_field(value, "token_type");
  if (!type) return tl::make_unexpected(type.error());
  // `Bearer` becomes `bearer` here, so later comparisons need not care about case; the access
  // token itself is kept as received.
  t.token_type = lower(std::move(*type));
  auto expires = utils::json_optional_integer_field<std::uint64_t>(value, "expires_in");
  if (!expires) return tl::make_unexpected(expires.error());
  t.expires_in = *expires;
  auto refresh = opt_text_field(value, "refresh_token");
  if (!refresh) return tl::make_unexpected(refresh.error());
  t.refresh_token = std::move(*refresh);
  auto scope = opt_text_field(value, "scope");
  if (!scope) return tl::make_unexpected(scope.error());
  t.scope = std::move(*scope);
  return t;
}

OJson token_response_to_json(TokenResponse const& tokens) {
  OJson o = OJson::object();
  o["access_token"] = tokens.access_token;
  o["token_type"] = tokens.token_type;
  if (tokens.expires_in) o["expires_in"] = *tokens.expires_in;
  if (tokens.refresh_token) o["refresh_token"] = *tokens.refresh_token;
  if (tokens.scope) o["scope"] = *tokens.scope;
  return o;
}

// Finds a key given twice within one object, except among the server names of the root's
// `servers`, where the later entry wins.
class RepeatedKeyCheck : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, string_t const&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // Evaluated before the new frame is pushed: the exemption needs exactly one open container,
    // which must be the root object, with `servers` as its latest key. In
    // {"servers":{"s":{},"s":{}}} the second `s` passes, while a repeated key inside either `s`
    // object is caught, since that object opens at depth two.
    bool const servers = m_frames.size() == 1 && m_frames.back().object && m_frames.back().last_key == "servers";
    m_frames.push_back(Frame{true, servers, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = m_frames.back();
    // insert reports false in `.second` for a key already seen in this object; returning false
    // then stops sax_parse at the first repeat, which `repeated` keeps for the message.
    if (!f.names_may_repeat && !f.keys.insert(k).second) {
      repeated = k;
      return false;
    }
    f.last_key = k;
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    m_frames.push_back(Frame{false, false, {}, {}});
    return true;
  }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

  std::optional<std::string> repeated;

 private:
  struct Frame {
    bool object = false;
    bool names_may_repeat = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  bool value() { return true; }
  bool pop() {
    m_frames.pop_back();
    return true;
  }
  std::vector<Frame> m_frames;
};

tl::expected<SessionsFile, std::string> parse_sessions_file(std::string_view text) {
  utils::JsonReadOptions options;
  // The parser lets the later of two equal keys win so that repeated server names are accepted;
  // RepeatedKeyCheck then walks the same text again to refuse repeats elsewhere.
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  auto doc = utils::parse_json_sorted(text, options);
  if (!doc) return tl::make_unexpected(doc.error().message);
  RepeatedKeyCheck check;
  (void)Json::sax_parse(text, &check);
  if (check.repeated) return tl::make_unexpected(fmt::format("duplicate field `{}`", *check.repeated));
  Json const& root = *doc;
  if (!root.is_object()) return tl::make_unexpected(std::string("invalid type: expected an object"));
  SessionsFile file;
  auto version = utils::json_integer_field<std::uint32_t>(root, "version");
  if (!version) return tl::make_unexpected(version.error());
  file.version = *version;
  auto servers = root.find("servers");
  if (servers == root.end()) return tl::make_unexpected(std::string("missing field `servers`"));
  if (!servers->is_object()) return tl::make_unexpected(std::string("invalid type for field `servers`"));
  // The first bad entry fails the whole file, even if the other entries are sound. Keys that are
  // not looked up, such as an unknown field, are ignored.
  for (auto const& [name, value] : servers->items()) {
    if (!value.is_object()) return tl::make_unexpected(fmt::format("invalid type for server `{}`", name));
    McpOAuthEntry entry;
    auto client = text_field(value, "client_id");
    if (!client) return tl::make_unexpected(client.error());
    entry.client_id = std::move(*client);
    auto url = text_field(value, "url");
    if (!url) return tl::make_unexpected(url.error());
    entry.url = std::move(*url);
    auto tokens_it = value.find("tokens");
    if (tokens_it == value.end()) return tl::make_unexpected(std::string("missing field `tokens`"));
    auto tokens = token_response_from_json(*tokens_it);
    if (!tokens) return tl::make_unexpected(tokens.error());
    entry.tokens = std::move(*tokens);
    auto expires = utils::json_integer_field<std::int64_t>(value, "expires_at");
    if (!expires) return tl::make_unexpected(expires.error());
    entry.expires_at = *expires;
    file.servers[name] = std::move(entry);
  }
  return file;
}

std::string sessions_file_text(SessionMap const& servers) {
  OJson root = OJson::object();
  // OJson keeps insertion order, so the order of these assignments is the order of the keys in the
  // file, while the servers come out sorted by name from the map.
  root["version"] = kSessionsFileVersion;
  OJson list = OJson::object();
  for (auto const& [name, e] : servers) {
    OJson o = OJson::object();
    o["client_id"] = e.client_id;
    o["url"] = e.url;
    o["tokens"] = token_response_to_json(e.tokens);
    o["expires_at"] = e.expires_at;
    list[name] = std::move(o);
  }
  root["servers"] = std::move(list);
  return root.dump(2);
}

fs::path oauth_sessions_path(fs::path const& data_folder) { return data_folder / kSessionsFileName; }

std::int64_t unix_now(utils::Clock const& clock) {
  auto const secs = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, for example -50, which becomes 0 so that
  // expiry times do not start from a negative now.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t oauth_expires_at(TokenResponse const& tokens, utils::Clock const& clock) {
  std::int64_t lifetime = kDefaultLifetime;
  // The clamp runs on the unsigned value before the cast, so a huge expires_in cannot turn
  // negative. A response with 30 lives 60 seconds, one with 10000000 lives 2592000, and one
  // without the field 3600.
  if (tokens.expires_in)
    lifetime = static_cast<std::int64_t>(std::clamp<std::uint64_t>(*tokens.expires_in, kMinLifetime, kMaxLifetime));
  return unix_now(clock) + lifetime;
}

void McpOAuthState::load_locked(fs::path const& data_folder) {
  if (m_loaded) return;
  // Set before the read, so a missing, broken or wrong-version file is tried once and the run goes
  // on with an empty map. The data folder of the first call is therefore the one that is loaded;
  // later calls return above.
  m_loaded = true;
  m_sessions.clear();
  auto text = utils::read_file(oauth_sessions_path(data_folder));
  if (!text) return;
  auto file = parse_sessions_file(*text);
  if (!file) {
    QC_LOG_WARN(kStoreTarget, "[mcp-oauth] ignoring unreadable session file: {}", file.error());
    return;
  }
  if (file->version != kSessionsFileVersion) {
    QC_LOG_WARN(kStoreTarget, "[mcp-oauth] ignoring session file version {} (expected {})", file->version,
                kSessionsFileVersion);
    return;
  }
  m_sessions = std::move(file->servers);
}

tl::expected<void, std::string> McpOAuthState::save_locked(fs::path const& data_folder) {
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return tl::make_unexpected(fmt::format("cannot create data folder: {}", utils::os_error(ec).message));
  std::string const text = sessions_file_text(m_sessions);
  fs::path const path = oauth_sessions_path(data_folder);
  if (auto w = utils::replace_file(path, text, utils::kSecretFileMode); !w)
    return tl::make_unexpected(fmt::format("cannot write MCP OAuth session file: {}", w.error().message));
  // The mode is set on the final path as well, so the file with the tokens ends at
  // kSecretFileMode; a failure here counts as a failed save although the new text is already in
  // place.
  if (::chmod(path.c_str(), utils::kSecretFileMode) != 0)
    return tl::make_unexpected(fmt::format("cannot write MCP OAuth session file: {}", utils::last_os_error().message));
  return {};
}

std::optional<McpOAuthEntry> McpOAuthState::get_oauth_session(fs::path const& data_folder, std::string_view name) {
  std::lock_guard const lock(m_sessions_lock);
  load_locked(data_folder);
  auto it = m_sessions.find(name);
  if (it == m_sessions.end()) return std::nullopt;
  return it->second;
}

tl::expected<void, std::string> McpOAuthState::put(fs::path const& data_folder, std::string name, McpOAuthEntry entry) {
  std::lock_guard const lock(m_sessions_lock);
  load_locked(data_folder);
  // Memory changes first and is not rolled back: if the save fails, the error goes to the caller
  // while the new entry stays usable for the run.
  m_sessions[std::move(name)] = std::move(entry);
  return save_locked(data_folder);
}

tl::expected<bool, std::string> McpOAuthState::update(fs::path const& data_folder, std::string_view name,
                                                      TokenResponse tokens) {
  std::lock_guard const lock(m_sessions_lock);
  load_locked(data_folder);
  auto it = m_sessions.find(name);
  if (it == m_sessions.end()) return false;
  // The expiry is worked out before the tokens are moved away in the next step; client_id and url
  // keep their values.
  it->second.expires_at = oauth_expires_at(tokens, *m_clock);
  it->second.tokens = std::move(tokens);
  if (auto saved = save_locked(data_folder); !saved) return tl::make_unexpected(saved.error());
  return true;
}

McpOAuthState::Removed McpOAuthState::remove(fs::path const& data_folder, std::string_view name, Save save) {
  std::lock_guard const lock(m_sessions_lock);
  load_locked(data_folder);
  Removed out{std::nullopt, {}};
  if (auto it = m_sessions.find(name); it != m_sessions.end()) {
    out.entry = std::move(it->second);
    m_sessions.erase(it);
  }
  if (save == Save::Always || out.entry) out.saved = save_locked(data_folder);
  return out;
}

void McpOAuthState::register_live_auth(std::string name, std::shared_ptr<AuthManager> handle) {
  std::shared_ptr<AuthManager> old;
  {
    std::lock_guard const lock(m_live_lock);
    auto& slot = m_live_auth[std::move(name)];
    old = std::exchange(slot, std::move(handle));
  }
  // `old` is released here, outside the lock.
}

std::shared_ptr<AuthManager> McpOAuthState::live_auth(std::string_view name) {
  std::lock_guard const lock(m_live_lock);
  auto it = m_live_auth.find(name);
  return it == m_live_auth.end() ? nullptr : it->second;
}

void McpOAuthState::forget_live_auth(std::string_view name) {
  // Declared before the lock guard, so it is destroyed after it: the handle's last reference can
  // then go without m_live_lock held.
  std::shared_ptr<AuthManager> old;
  std::lock_guard const lock(m_live_lock);
  if (auto it = m_live_auth.find(name); it != m_live_auth.end()) {
    old = std::move(it->second);
    m_live_auth.erase(it);
  }
}

std::optional<std::stop_source> McpOAuthState::swap_pending_sign_in(std::optional<std::stop_source> next) {
  std::lock_guard const lock(m_pending_lock);
  // One exchange under the lock both installs the new signal and hands the earlier one to the
  // caller, so two sign-ins starting together cannot both receive the same earlier signal.
  return std::exchange(m_pending_sign_in, std::move(next));
}

void McpOAuthState::clear_pending_sign_in_if(std::stop_source const& own) {
  std::optional<std::stop_source> taken;
  std::lock_guard const lock(m_pending_lock);
  // Equality of stop sources means they share one stop state, so a copy of the pending source
  // matches while a newer sign-in's source does not.
  if (m_pending_sign_in && *m_pending_sign_in == own) taken = std::exchange(m_pending_sign_in, std::nullopt);
}

tl::expected<void, std::string> mcp_oauth_logout(McpOAuthState& state, fs::path const& data_folder,
                                                 std::string_view name) {
  auto removed = state.remove(data_folder, name, McpOAuthState::Save::WhenRemoved);
  // The live handle is forgotten only after the save succeeded; on an error it stays registered,
  // though remove has already taken the session out of memory.
  if (!removed.saved) return tl::make_unexpected(removed.saved.error());
  state.forget_live_auth(name);
  return {};
}

}  // namespace qc::mcp::oauth
