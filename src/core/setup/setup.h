#pragma once

// The setup step: runs once on the main thread before the event loop, after the run step has
// registered the plugins and the shared state. In order: profile windows, logging, the
// model-server reaper, the error mode, the core supervisor, the agent-terminal reaper and its
// journal path, the notification identity, the update installer, store.json, the version change
// and the front-end extensions, the MCP configuration migrations, the default agent workspace, the
// built-in skills, the store's "version", the tray, the deep-link schemes, the start-up tasks (MCP
// start-up, Codex migration, the companion's update check when the version changed), the
// window-event handler of "main", and showing "main".
//
// Steps whose subsystem is not built yet are explicit empty slots in setup.cpp; the trace lists
// the steps that ran, so tests can check their order.

#include "core/app/commands.h"
#include "core/setup/window_events.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"
#include "utils/log.h"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::setup {

inline constexpr std::string_view kSetupTarget = "app_lib::core::setup";
inline constexpr std::string_view kStoreFileName = "store.json";
inline constexpr std::string_view kStoreVersionKey = "version";
inline constexpr std::string_view kStoreNotInitialized = "Store not initialized";
inline constexpr std::string_view kFailedToSaveStore = "Failed to save store";
// The name under which desktop notifications show the application.
inline constexpr std::string_view kNotificationDisplayName = "Quorix Chat";

// The web view's own storage for a profile folder: <profile>/webview and a 16-byte store id.
struct WebviewProfile {
  std::filesystem::path data_folder;
  std::array<std::uint8_t, 16> store_id{};
};

// The companion's update check (its two services belong to the coding-agent integrations).
class CliCompanion {
 public:
  virtual ~CliCompanion() = default;
  // Whether quorix-chat-cli is installed on the PATH.
  [[nodiscard]] virtual bool installed() = 0;
  // Copies the companion shipped with this version over the installed one; answers the installed
  // location (or none) or an error text.
  [[nodiscard]] virtual tl::expected<std::optional<std::string>, std::string> stage_install(shell::App& app) = 0;
};

// check_cli_update: once per start when the application version changed.
void check_cli_update(shell::App& app, CliCompanion& cli);

// The data folder for this user alone: it holds the sign-ins, the sessions and the control
// token. Made when the start begins, before anything is written into it: a missing folder is
// made 0700 (its missing parents as usual); one that exists with wider modes is narrowed to
// owner-only when it is the program's own (settings.json lies in it or in the folder above it),
// else left as the user has it, with a warning. finish(), once logging runs, logs that warning
// and makes 0700 every folder made in the data folder since (the entries that were not there
// when the start began, and everything below them).
class PrivateDataFolder {
 public:
  explicit PrivateDataFolder(app::SettingsContext const& settings);

  [[nodiscard]] std::optional<std::filesystem::path> const& folder() const { return m_folder; }
  // Why the folder was left with wider modes, when it was.
  [[nodiscard]] std::optional<std::string> const& warning() const { return m_warning; }
  void finish() const;

 private:
  std::optional<std::filesystem::path> m_folder;
  std::vector<std::filesystem::path> m_before;  // the names in it when the start began, sorted
  std::optional<std::string> m_warning;
};

struct SetupOptions {
  app::SettingsContext settings;
  // The resource folder (shipped extensions and skills); empty: the folder of the running
  // executable.
  std::optional<std::filesystem::path> resource_folder;
  // The application version of the built-in configuration (empty when it has none).
  std::string app_version;
  // The application identifier of the built-in configuration: the notification identity (step 6).
  std::string app_identifier;
  // The windows of the built-in configuration, in order.
  std::vector<shell::WindowConfig> windows;
  // The deep-link schemes of the built-in configuration, in order.
  std::vector<std::string> deep_link_schemes;
  // Builds one configured window with a profile's web-view storage (step 0); supplied by the
  // back-end.
  std::function<tl::expected<void, std::string>(shell::App&, shell::WindowConfig const&, WebviewProfile const&)>
      create_profile_window;
  // Adjusts the logger's configuration before it is installed (the harness turns standard output
  // off, for instance).
  std::function<void(log::LoggerConfig&)> adjust_logger;
  // Not owned; null until the coding-agent integrations are built.
  CliCompanion* cli = nullptr;
  // What the close handler of "main" asks about running work.
  WindowEventServices window_events;
  // Step 4: creates the core-process link for the data folder and starts its lifecycle task;
  // empty: no link (tests of other steps).
  std::function<void(shell::App&, std::filesystem::path const& data_folder,
                     std::optional<std::filesystem::path> const& resource_folder)>
      start_core_link;
  // Step 7: registers the update-installer plugin; its failure ends start-up. Empty: none.
  std::function<tl::expected<void, std::string>(shell::App&)> register_update_installer;
  // Step 14: builds the tray icon and its menu; a failure is logged and the application runs
  // without a tray. Empty: this host shows no tray.
  std::function<tl::expected<void, std::string>(shell::App&)> setup_tray;
  // Step 16: spawns the MCP start-up task (not awaited); empty: no MCP client.
  std::function<void(shell::App&)> start_mcp_startup;
};

// What setup did, for the caller and for tests.
struct SetupTrace {
  std::vector<std::string> steps;  // names of the steps that ran, in order
  bool version_changed = false;
  std::filesystem::path data_folder;
};

// setup_app. A fatal failure answers its error; the application must not start then.
[[nodiscard]] tl::expected<SetupTrace, std::string> setup_app(shell::App& app,
                                                              std::optional<WebviewProfile> const& profile,
                                                              SetupOptions const& options);

// Step 9's rule: the stored "version" when it is a JSON string, else empty, compared byte for
// byte with the current version.
[[nodiscard]] bool version_changed(std::optional<shell::Json> const& stored, std::string_view current);

}  // namespace qc::setup
