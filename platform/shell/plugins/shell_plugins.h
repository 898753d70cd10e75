#pragma once

// The shell's own plugins and built-in modules, each answering "plugin:<name>|<command>":
//
//   store         key-value store files in the data folder
//   http          the page's HTTP client (libcurl), within the URL scopes of its permissions
//   window        operations on the application's windows; webview: aux windows
//   app, path, os, log
//   opener        links and files opened outside the page (through a Launcher)
//   shell         `open` of links; `execute` and `spawn` only for programs a scope allows
//   autostart     an XDG autostart entry; deep-link: schemes and the links of the start
//   notification  through the back-end's notifier
//   window-state  ".window-state.json": where the windows were, restored when they are made
//
// Every plugin reads its arguments through a CommandRouter (the standard argument errors) and
// takes the calling window from the caller, never from the arguments.

#include "platform/shell/app.h"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::shell::plugins {

// The data folder, asked for at each use (the settings may move it).
using DataFolder = std::function<tl::expected<std::filesystem::path, std::string>()>;

struct AppInfo {
  std::string name;        // "Quorix Chat"
  std::string version;     // the application version
  std::string identifier;  // "app.quorix.chat"
};

// The folders of path|resolve_directory; a missing one answers an error for that directory.
struct KnownFolders {
  DataFolder data_folder;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> config;     // XDG config home
  std::optional<std::filesystem::path> data;       // XDG data home
  std::optional<std::filesystem::path> cache;      // XDG cache home
  std::optional<std::filesystem::path> runtime;    // XDG runtime dir
  std::optional<std::filesystem::path> resources;  // the resource folder
  std::optional<std::filesystem::path> executable_dir;
};

// The built-in modules: app, path, window, webview, log.
void register_builtin_plugins(App& app, AppInfo info, KnownFolders folders);

// ---- store ----
void install_store_plugin(App& app, DataFolder data_folder);
// Whether a store name from a page names a file inside the data folder: relative, not empty, no
// "..", no root, no empty or "." component, no NUL or backslash. The resolved path.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> store_path_in(std::filesystem::path const& folder,
                                                                             std::string_view name);

// ---- http ----
struct HttpPluginOptions {
  // Upper bound of a body kept for the page (the whole body is handed over in one answer).
  std::size_t max_body_bytes = 256u * 1024u * 1024u;
};
void install_http_plugin(App& app, HttpPluginOptions options = {});
// Whether a URL is allowed by the scopes of the call: some allow entry's "url" pattern matches
// and no deny entry's does. No scope, or scopes without allow entries, allow nothing.
[[nodiscard]] bool url_allowed(PluginScopes const* scopes, std::string_view url);
// The URL-pattern dialect of the "url" scope values: "<scheme>://<host>[:<port>][<path>]" where
// '*' in the host or port matches any, and a pattern without a path allows every path; a
// pattern "<scheme>:*" (mailto:*, tel:*) matches that scheme with anything after it.
[[nodiscard]] bool url_pattern_matches(std::string_view pattern, std::string_view url);

// ---- opener and shell ----
// Starts programs outside the application (xdg-open, the file manager over D-Bus).
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual tl::expected<void, std::string> open_url(std::string const& url, std::optional<std::string> const& with) = 0;
  virtual tl::expected<void, std::string> reveal(std::filesystem::path const& path) = 0;
};
// The real one: xdg-open (or the named program, looked up on the PATH) and
// org.freedesktop.FileManager1.ShowItems, else xdg-open on the parent folder.
[[nodiscard]] std::shared_ptr<Launcher> system_launcher();
// At each use: the Launcher managed as the state "Launcher" when there is one, else the system's.
[[nodiscard]] std::shared_ptr<Launcher> launcher_from_state(App& app);
void install_opener_plugin(App& app, std::shared_ptr<Launcher> launcher);
void install_shell_plugin(App& app, std::shared_ptr<Launcher> launcher);

// ---- autostart ----
struct AutostartOptions {
  std::filesystem::path autostart_folder;  // ~/.config/autostart
  std::string identifier;                  // file name: <identifier>.desktop
  std::string name;                        // Name=
  std::filesystem::path executable;        // Exec= (no extra arguments)
};
void install_autostart_plugin(App& app, AutostartOptions options);

// ---- deep links ----
struct DeepLinkOptions {
  std::filesystem::path applications_folder;  // ~/.local/share/applications
  std::string identifier;
  std::string name;
  std::filesystem::path executable;
  // The program's own command line at start (without the program); the links among them are the
  // current ones.
  std::vector<std::string> start_arguments;
};
// The managed state "DeepLinks" (managed once the main loop runs): registered schemes and the
// links of the start.
class DeepLinks {
 public:
  explicit DeepLinks(DeepLinkOptions options);
  // Writes the scheme handler entry (<identifier>-handler.desktop with every registered scheme);
  // a scheme must be letters, digits, '+', '-', '.', starting with a letter.
  [[nodiscard]] tl::expected<void, std::string> register_scheme(std::string_view scheme);
  // A second start's arguments: each URL of a registered scheme becomes current and is announced
  // as "deep-link://new-url" (a list of texts). Answers the links found.
  std::vector<std::string> handle_arguments(App& app, std::vector<std::string> const& args);
  // The links of the start (or of the last second start that had some); none: nullopt.
  [[nodiscard]] std::optional<std::vector<std::string>> current() const;
  [[nodiscard]] std::vector<std::string> schemes() const;

 private:
  [[nodiscard]] std::vector<std::string> links_in(std::vector<std::string> const& args) const;
  DeepLinkOptions m_options;
  mutable std::mutex m_mutex;  // guards the members below
  std::vector<std::string> m_schemes;
  std::optional<std::vector<std::string>> m_current;
};
void install_deep_link_plugin(App& app, DeepLinkOptions options);

// ---- notification ----
void install_notification_plugin(App& app);

// ---- os ----
void install_os_plugin(App& app);
// POSIX locale text ("de_DE.UTF-8") to a BCP 47 tag ("de-DE"); "C" and "POSIX" are none.
[[nodiscard]] std::optional<std::string> locale_tag(std::string_view posix);

// ---- window state ----
inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// `save_delay`: how long after a move or resize the file is written (0: at once).
void install_window_state_plugin(App& app, DataFolder data_folder,
                                 std::chrono::milliseconds save_delay = std::chrono::milliseconds(400));

}  // namespace qc::shell::plugins
