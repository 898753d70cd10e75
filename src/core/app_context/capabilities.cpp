/*
 * Decides which window may call which plugin command, and with which scopes.
 * resolve_permission_table expands the fixed command lists for each capability into entries filed
 * under a command key, and stores scopes separately under running numbers. admit then answers one
 * call from that table: it looks up the key, checks the page's origin, matches the window label
 * against the entries' patterns and collects the scopes of those that match. What no list grants
 * is refused. The table is built once by the caller and passed in, so admit itself changes
 * nothing.
 */
#include "core/app_context/capabilities.h"

#include "platform/shell/plugins.h"

#include <array>

namespace qc::app_context {

namespace {

// One grant of a permission: the command key and whether it carries a scope.
struct Grant {
  std::string_view key;
  bool scoped = false;
};

// Commands granted in every window group.
constexpr std::array<std::string_view, 29> kWindowAll{"available_monitors",
                                                      "current_monitor",
                                                      "cursor_position",
                                                      "get_all_windows",
                                                      "inner_position",
                                                      "inner_size",
                                                      "internal_toggle_maximize",
                                                      "is_always_on_top",
                                                      "is_closable",
                                                      "is_decorated",
                                                      "is_enabled",
                                                      "is_focused",
                                                      "is_fullscreen",
                                                      "is_maximizable",
                                                      "is_maximized",
                                                      "is_minimizable",
                                                      "is_minimized",
                                                      "is_resizable",
                                                      "is_visible",
                                                      "monitor_from_point",
                                                      "outer_position",
                                                      "outer_size",
                                                      "primary_monitor",
                                                      "scale_factor",
                                                      "set_focus",
                                                      "set_theme",
                                                      "start_dragging",
                                                      "theme",
                                                      "title"};
// The array sizes in this file are written out by hand. One name too many does not compile, but
// one too few leaves an empty name at the end, which grant_all would turn into a key such as
// "plugin:menu|". Adjust the size whenever a name is added or removed.
constexpr std::array<std::string_view, 22> kMenuAll{"append",
                                                    "create_default",
                                                    "get",
                                                    "insert",
                                                    "is_checked",
                                                    "is_enabled",
                                                    "items",
                                                    "new",
                                                    "popup",
                                                    "prepend",
                                                    "remove",
                                                    "remove_at",
                                                    "set_accelerator",
                                                    "set_as_app_menu",
                                                    "set_as_help_menu_for_nsapp",
                                                    "set_as_window_menu",
                                                    "set_as_windows_menu_for_nsapp",
                                                    "set_checked",
                                                    "set_enabled",
                                                    "set_icon",
                                                    "set_text",
                                                    "text"};
// These are the commands of kLlamacppAll plus check_spec_type_support and fetch_manifest_http1.
// The plugin name is part of the key, so a command both plugins offer has to stand in both lists.
constexpr std::array<std::string_view, 15> kLlamacppUpstreamAll{"check_backend_for_updates",
                                                                "check_spec_type_support",
                                                                "determine_supported_backends",
                                                                "fetch_manifest_http1",
                                                                "find_latest_version_for_backend",
                                                                "get_local_installed_backends",
                                                                "get_supported_features",
                                                                "handle_setting_update",
                                                                "install_bundled_backend",
                                                                "is_model_supported",
                                                                "list_supported_backends",
                                                                "map_old_backend_to_new",
                                                                "prioritize_backends",
                                                                "read_gguf_metadata",
                                                                "should_migrate_backend"};
// Granted to every capability, so the log and system monitor windows can also write, clear and
// reset stores, not just read them.
constexpr std::array<std::string_view, 14> kStoreAll{"clear", "delete", "entries", "get",   "get_store",
                                                     "has",   "keys",   "length",  "load",  "reload",
                                                     "reset", "save",   "set",     "values"};
constexpr std::array<std::string_view, 13> kLlamacppAll{
    "check_backend_for_updates",    "determine_supported_backends", "find_latest_version_for_backend",
    "get_local_installed_backends", "get_supported_features",       "handle_setting_update",
    "install_bundled_backend",      "is_model_supported",           "list_supported_backends",
    "map_old_backend_to_new",       "prioritize_backends",          "read_gguf_metadata",
    "should_migrate_backend"};
constexpr std::array<std::string_view, 11> kTrayAll{"get_by_id",
                                                    "new",
                                                    "remove_by_id",
                                                    "set_icon",
                                                    "set_icon_as_template",
                                                    "set_menu",
                                                    "set_show_menu_on_left_click",
                                                    "set_temp_dir_path",
                                                    "set_title",
                                                    "set_tooltip",
                                                    "set_visible"};
// Includes the creating and deleting commands, which every capability therefore receives too.
constexpr std::array<std::string_view, 11> kVectorDbAll{
    "chunk_text", "create_collection", "create_file",   "delete_chunks",    "delete_collection", "delete_file",
    "get_chunks", "get_status",        "insert_chunks", "list_attachments", "search_collection"};
// "app_version" is the command that reports the version of the web-view shell.
constexpr std::array<std::string_view, 7> kAppAll{"bundle_type",     "identifier", "name",       "register_listener",
                                                  "remove_listener", "version",    "app_version"};
constexpr std::array<std::string_view, 8> kPathAll{"basename", "dirname",   "extname", "is_absolute",
                                                   "join",     "normalize", "resolve", "resolve_directory"};
// Printing and zoom are not in this list; they come from kWebviewMain and so reach only the
// windows of the "default" capability.
constexpr std::array<std::string_view, 5> kWebviewAll{"create_webview_window", "get_all_webviews",
                                                      "internal_toggle_devtools", "webview_position", "webview_size"};
constexpr std::array<std::string_view, 5> kImageAll{"from_bytes", "from_path", "new", "rgba", "size"};
// "listen" and "unlisten" belong together: a window that may subscribe must also be able to
// unsubscribe.
constexpr std::array<std::string_view, 4> kEventAll{"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 3> kHardwareAll{"get_system_info", "get_system_usage", "refresh_system_info"};
// The five http commands in their scope order.
constexpr std::array<std::string_view, 5> kHttpScoped{"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                                      "fetch_cancel_body"};

// Commands only the "default" capability grants.
constexpr std::array<std::string_view, 3> kWindowMain{"close", "minimize", "toggle_maximize"};
// "register_listener" also stands in kAppAll, but the two are separate grants,
// "plugin:notification|register_listener" and "plugin:app|register_listener". Having one does not
// give the other.
constexpr std::array<std::string_view, 16> kNotificationMain{"batch",
                                                             "cancel",
                                                             "check_permissions",
                                                             "create_channel",
                                                             "delete_channel",
                                                             "get_active",
                                                             "get_pending",
                                                             "is_permission_granted",
                                                             "list_channels",
                                                             "notify",
                                                             "permission_state",
                                                             "register_action_types",
                                                             "register_listener",
                                                             "remove_active",
                                                             "request_permission",
                                                             "show"};
// Used with the plugin name "quorix-audio" in default_only_grants; the names here must match the
// commands as callers send them, since admit compares keys exactly.
constexpr std::array<std::string_view, 9> kAudioMain{"cancel_dictation",
                                                     "get_dictation_status",
                                                     "get_microphone_permission",
                                                     "list_input_devices",
                                                     "request_microphone_permission",
                                                     "set_transcription_target",
                                                     "start_dictation",
                                                     "stop_dictation",
                                                     "transcribe_wav"};
constexpr std::array<std::string_view, 7> kOsMain{"arch",    "exe_extension", "family", "locale",
                                                  "os_type", "platform",      "version"};
constexpr std::array<std::string_view, 2> kWebviewMain{"print", "set_webview_zoom"};
constexpr std::array<std::string_view, 4> kUpdaterMain{"check", "download", "download_and_install", "install"};
// "is_enabled" is also a window and a menu command. Those two are granted everywhere, while this
// one is limited to the "default" capability by its plugin prefix.
constexpr std::array<std::string_view, 3> kAutostartMain{"disable", "enable", "is_enabled"};

// Gives for example "plugin:event|listen". Both the table and admit build their keys here, so a
// change of format stays consistent between granting and checking.
std::string key_of(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

template <std::size_t N>
void grant_all(std::vector<std::pair<std::string, bool>>& out, std::string_view plugin,
               std::array<std::string_view, N> const& commands) {
  // Appends without looking for duplicates, so a command listed twice ends up as two entries in
  // the table.
  for (std::string_view c : commands) out.emplace_back(key_of(plugin, c), false);
}

// The grants every capability carries, in permission order; the five scoped http grants last.
std::vector<std::pair<std::string, bool>> common_grants() {
  // The result names no windows; resolve_permission_table attaches those of each capability in
  // turn. Adding a command here therefore opens it to every window group, while
  // default_only_grants is the place for one that only the main and thread windows need.
  std::vector<std::pair<std::string, bool>> g;
  grant_all(g, "window", kWindowAll);
  grant_all(g, "menu", kMenuAll);
  grant_all(g, "llamacpp-upstream", kLlamacppUpstreamAll);
  grant_all(g, "store", kStoreAll);
  grant_all(g, "llamacpp", kLlamacppAll);
  grant_all(g, "tray", kTrayAll);
  grant_all(g, "vector-db", kVectorDbAll);
  grant_all(g, "app", kAppAll);
  grant_all(g, "path", kPathAll);
  grant_all(g, "webview", kWebviewAll);
  grant_all(g, "image", kImageAll);
  grant_all(g, "event", kEventAll);
  grant_all(g, "hardware", kHardwareAll);
  g.emplace_back(key_of("deep-link", "get_current"), false);
  g.emplace_back(key_of("log", "log"), false);
  g.emplace_back(key_of("rag", "parse_document"), false);
  g.emplace_back(key_of("resources", "close"), false);
  // Granted a second time by another permission of each capability.
  g.emplace_back(key_of("event", "listen"), false);
  // A repeated grant adds a second entry with the same windows and no scope. admit gives the same
  // answer with or without it; only the number of entries under the key differs.
  g.emplace_back(key_of("webview", "get_all_webviews"), false);
  g.emplace_back(key_of("window", "get_all_windows"), false);
  return g;
}

// Added only for the capability whose identifier is "default", so these reach the windows "main"
// and "thread-*". For a call from another window admit still finds the key, but no entry's pattern
// matches, and it refuses.
std::vector<std::pair<std::string, bool>> default_only_grants() {
  std::vector<std::pair<std::string, bool>> g;
  grant_all(g, "window", kWindowMain);
  grant_all(g, "notification", kNotificationMain);
  grant_all(g, "quorix-audio", kAudioMain);
  g.emplace_back(key_of("app", "set_app_theme"), false);
  grant_all(g, "os", kOsMain);
  grant_all(g, "webview", kWebviewMain);
  grant_all(g, "updater", kUpdaterMain);
  g.emplace_back(key_of("updater", "check"), false);  // its second grant
  grant_all(g, "autostart", kAutostartMain);
  g.emplace_back(key_of("shell", "open"), false);
  // admit lets this call through with an empty list of command scopes. "execute" differs: it gets
  // a scope object that has nothing in its allow list.
  g.emplace_back(key_of("shell", "spawn"), false);  // no scope at all: allows no program
  // Together with the scoped grant in resolve_permission_table, "plugin:opener|open_url" gets
  // three entries for this capability. The two here carry no scope, so a caller still receives a
  // single command scope.
  g.emplace_back(key_of("opener", "open_url"), false);
  g.emplace_back(key_of("opener", "open_url"), false);
  g.emplace_back(key_of("opener", "reveal_item_in_dir"), false);
  return g;
}

// Turns each pattern into one JSON object, such as {"url": "mailto:*"}, in the order given. The
// patterns are only stored here; matching them against a real URL is left to whoever receives the
// scope.
shell::CommandScope url_scope(std::initializer_list<std::string_view> allow) {
  shell::CommandScope s;
  for (std::string_view u : allow) s.allow.push_back(shell::Json{{"url", std::string(u)}});
  return s;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its order matters, because resolve_permission_table numbers the scopes while
// walking it. Windows are matched by the patterns, not by the identifier: "log-app-window" is a
// capability, "logs-app-window" the label it covers. The identifier "default" is compared by text
// when the extra grants are added, so renaming it would drop them.
std::vector<Capability> const& capabilities() {
  static std::vector<Capability> const kCapabilities{
      {"default", {"main", "thread-*"}},
      {"log-app-window", {"logs-app-window"}},
      {"logs-window", {"logs-window-local-api-server"}},
      {"system-monitor-window", {"system-monitor-window"}},
  };
  return kCapabilities;
}

// Only scoped grants use up a number. "default" takes 1 to 5 for http, 6 for shell execute and 7
// for opener open_url; the three other capabilities take 8 to 12, 13 to 17 and 18 to 22 for http.
// Reordering the capabilities or the scoped grants renumbers them.
PermissionTable resolve_permission_table() {
  PermissionTable table;
  std::uint32_t next_scope = 1;
  auto add = [&](std::string const& key, Capability const& cap, std::optional<shell::CommandScope> scope) {
    PermissionEntry e;
    // The entry holds its own copy of the patterns, so the table does not depend on the capability
    // list afterwards.
    e.windows.assign(cap.windows.begin(), cap.windows.end());
    if (scope) {
      // The entry must take the number before the next line advances it; otherwise it would point
      // to the following scope.
      e.scope = next_scope;
      table.command_scopes.emplace(next_scope++, std::move(*scope));
    }
    // The first grant of a command creates its list and later ones append to it. A key in the
    // table thus has at least one entry, and a key that is absent was granted to nobody.
    table.allowed[key].push_back(std::move(e));
  };
  for (Capability const& cap : capabilities()) {
    for (auto const& [key, scoped] : common_grants()) add(key, cap, std::nullopt);
    if (cap.identifier == "default")
      for (auto const& [key, scoped] : default_only_grants()) add(key, cap, std::nullopt);
    // The scoped grants of the capability, numbered in this order.
    for (std::string_view c : kHttpScoped) add(key_of("http", c), cap, url_scope({"https://*:*", "http://*:*"}));
    if (cap.identifier == "default") {
      // The empty scope is still stored and numbered, so admit returns one command scope with no
      // allowed entries.
      add(key_of("shell", "execute"), cap, shell::CommandScope{});
      // This scope belongs to the one command. admit returns it next to the plugin-wide scope of
      // "opener" and does not merge the two.
      add(key_of("opener", "open_url"), cap, url_scope({"https://*", "http://127.0.0.1:*", "http://0.0.0.0:*"}));
    }
  }
  // Filed under the plugin name and without a number, so it accompanies every admitted "opener"
  // command, including reveal_item_in_dir.
  table.global_scopes.emplace("opener", url_scope({"mailto:*", "tel:*", "http://*", "https://*"}));
  return table;
}

// The whole label has to match, with case respected; "?" stands for one character and "*" for a
// run that may be empty. "thread-*" accepts "thread-12" and "thread-", while "main" fails at its
// first letter because no star has been seen yet.
bool label_matches(std::string_view pattern, std::string_view label) noexcept {
  // Iterative glob with one backtracking point for the last '*'.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Tries the empty run first: the pattern moves past the star and the label stays. For
      // "thread-*" and "thread-12" this gives star 7, p 8 and mark 7.
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // After a mismatch the star takes one more character and matching resumes just behind it. In
      // the example l goes to 8 and then to 9, the end of the label. Since mark only grows, the
      // loop ends.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text that remains here means the label was too short: "thread" against "thread-*"
  // stops at the "-" and does not match.
  return p == pattern.size();
}

bool is_local_origin(std::string_view origin) noexcept {
  if (origin.empty() || origin == "quorix://localhost") return true;
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!origin.starts_with(kLoopback)) return false;
  std::string_view const port = origin.substr(kLoopback.size());
  // A port needs one to five characters; the loop below then requires digits, so a trailing slash
  // or path after the port makes the origin foreign.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// Returns the scopes on success and the same not-allowed error for an unknown command, a foreign
// origin or a window without a grant, so the caller cannot tell these cases apart from the error.
// Success may come with no scopes at all; judging the arguments against the scopes is left to the
// receiver.
tl::expected<shell::PluginScopes, std::string> admit(PermissionTable const& table, shell::CallerInfo const& caller,
                                                     std::string_view plugin, std::string_view command) {
  std::string const key = key_of(plugin, command);
  auto refused = [&] { return tl::make_unexpected(shell::not_allowed_error(plugin, command)); };
  auto const it = table.allowed.find(key);
  if (it == table.allowed.end()) return refused();
  // Every entry is local: a page of any other origin matches none.
  if (!is_local_origin(caller.origin)) return refused();
  shell::PluginScopes scopes;
  // Kept apart from the scopes because a grant without a scope admits the call yet adds nothing to
  // the list.
  bool admitted = false;
  // Runs through all entries instead of stopping at the first match, since a later one may add a
  // scope. For open_url from "main" the first two entries add none and the third adds number 7.
  // For http fetch from "logs-app-window" the entries carry 1, 8, 13 and 18, and only the one with
  // 8 matches.
  for (PermissionEntry const& e : it->second) {
    bool window = false;
    for (std::string const& pattern : e.windows)
      if (label_matches(pattern, caller.window_label)) window = true;
    if (!window) continue;
    admitted = true;
    if (e.scope) {
      auto const s = table.command_scopes.find(*e.scope);
      if (s != table.command_scopes.end()) scopes.command.push_back(s->second);
    }
  }
  if (!admitted) return refused();
  // Looked up by plugin name alone and only after admission. For a plugin without such an entry
  // the global scope stays as it was default-constructed.
  if (auto const g = table.global_scopes.find(plugin); g != table.global_scopes.end()) scopes.global = g->second;
  return scopes;
}

}  // namespace qc::app_context
