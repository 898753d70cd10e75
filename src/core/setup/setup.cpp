#include "core/setup/setup.h"

#include "core/extensions/extensions.h"
#include "core/migrations/bundled_skills.h"
#include "core/migrations/mcp_migrations.h"
#include "core/process_reaper/reapers.h"
#include "core/state/app_state.h"
#include "core/system/agents/cli_companion.h"
#include "core/system/agents/codex_config.h"
#include "platform/known_folders/known_folders.h"
#include "platform/shell/notification_identity.h"
#include "platform/shell/store.h"
#include "utils/os_error.h"
#include "utils/quote.h"
#include "utils/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>

namespace qc::setup {

namespace {

constexpr std::string_view kAppLib = "app_lib";

// Carries log lines to the front end as "log://log" while the application lives; the logger's
// sink holds it weakly, so lines logged after the application is gone are dropped.
struct LogEventBridge {
  shell::App* app;  // owns this bridge through its managed state
};

tl::expected<std::filesystem::path, std::string> data_folder(SetupOptions const& options) {
  // Asked afresh at every step: an earlier step may have changed settings.json.
  return app::get_velmo_data_folder_path(options.settings);
}

std::optional<std::filesystem::path> resource_folder(SetupOptions const& options) {
  if (options.resource_folder) return options.resource_folder;
  auto folder = platform::resource_dir();
  if (!folder) return std::nullopt;
  return *folder;
}

// The companion of the coding-agent integrations: the one on the user's PATH, refreshed from the
// core twin shipped with this version.
class InstalledCliCompanion final : public CliCompanion {
 public:
  InstalledCliCompanion(app::SettingsContext const& settings, std::optional<std::filesystem::path> resources)
      : m_env(settings), m_resources(std::move(resources)) {}
  bool installed() override { return agents::locate_installed_cli(m_env).has_value(); }
  tl::expected<std::optional<std::string>, std::string> stage_install(shell::App&) override {
    return agents::install_cli_files(m_env, m_resources).map([](agents::CliInstallStatus s) { return s.path; });
  }

 private:
  agents::AgentEnvironment m_env;
  std::optional<std::filesystem::path> m_resources;
};

}  // namespace

bool version_changed(std::optional<shell::Json> const& stored, std::string_view current) {
  std::string previous;
  if (stored && stored->is_string()) previous = stored->get<std::string>();
  return previous != current;
}

void check_cli_update(shell::App& app, CliCompanion& cli) {
  if (!cli.installed()) {
    QC_LOG_DEBUG(kSetupTarget, "Quorix Chat CLI not on PATH — leaving it uninstalled");
    return;
  }
  auto staged = cli.stage_install(app);
  if (!staged) {
    QC_LOG_WARN(kSetupTarget, "Quorix Chat CLI update skipped: {}", staged.error());
    return;
  }
  QC_LOG_INFO(kSetupTarget, "Quorix Chat CLI updated at {}", staged->value_or("<unknown>"));
}

namespace {

namespace fs = std::filesystem;

// Owner-only for a folder the program made: its group and others bits cleared.
void narrow_to_owner(fs::path const& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (::chmod(folder.c_str(), st.st_mode & 07700) != 0)
    QC_LOG_WARN(kSetupTarget, "cannot make '{}' private: {}", utils::to_utf8_lossy(folder.native()),
                utils::last_os_error().message);
}

// The folder and every folder below it, links not followed.
void narrow_tree(fs::path const& folder) {
  narrow_to_owner(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) narrow_to_owner(it->path());
}

// Whether the folder is the program's own: settings.json lies in it or in the folder above it.
bool is_own_data_folder(fs::path const& folder, app::SettingsContext const& settings) {
  auto const file = app::resolve_configuration_file_path(settings);
  if (!file) return false;
  std::error_code ec;
  fs::path const holder = fs::weakly_canonical(file->parent_path(), ec);
  fs::path const real = fs::weakly_canonical(folder, ec);
  return holder == real || holder == real.parent_path();
}

}  // namespace

PrivateDataFolder::PrivateDataFolder(app::SettingsContext const& settings) {
  auto folder = app::get_velmo_data_folder_path(settings);
  if (!folder) return;
  m_folder = *folder;
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0) {
    std::error_code ec;
    if (folder->has_parent_path()) fs::create_directories(folder->parent_path(), ec);
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
      m_warning = fmt::format("Failed to create the data folder '{}': {}", utils::to_utf8_lossy(folder->native()),
                              utils::last_os_error().message);
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec))
    m_before.push_back(it->path().filename());
  std::sort(m_before.begin(), m_before.end());
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (is_own_data_folder(*folder, settings)) {
    narrow_to_owner(*folder);
    return;
  }
  m_warning = fmt::format(
      "The data folder '{}' can be read by other users (mode {:o}); it is not the app's own folder (its settings "
      "file is elsewhere), so its modes are left as they are",
      utils::to_utf8_lossy(folder->native()), st.st_mode & 0777);
}

void PrivateDataFolder::finish() const {
  if (m_warning) QC_LOG_WARN(kSetupTarget, "{}", *m_warning);
  if (!m_folder) return;
  std::error_code ec;
  for (fs::directory_iterator it(*m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::binary_search(m_before.begin(), m_before.end(), it->path().filename())) continue;
    if (it->is_directory(ec) && !it->is_symlink(ec)) narrow_tree(it->path());
  }
}

namespace {

// A missing folder is made with mode 0700 (its missing parents as usual); an existing one is
// left as the user has it.
void make_private_folder(std::filesystem::path const& folder) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    QC_LOG_ERROR(kAppLib, "Failed to create the data folder '{}': {}", utils::to_utf8_lossy(folder.native()),
                 utils::last_os_error().message);
}

}  // namespace

tl::expected<SetupTrace, std::string> setup_app(shell::App& app, std::optional<WebviewProfile> const& profile,
                                                SetupOptions const& options) {
  SetupTrace trace;
  auto ran = [&trace](std::string_view step) { trace.steps.emplace_back(step); };

  // 0. Profile windows: the run step told the shell not to create them, so that each keeps its
  // web-view storage apart for this profile.
  if (profile) {
    for (shell::WindowConfig const& w : options.windows) {
      if (!options.create_profile_window)
        return tl::make_unexpected(fmt::format("cannot build the window `{}`: no window factory", w.label));
      auto built = options.create_profile_window(app, w, *profile);
      if (!built) return tl::make_unexpected(std::move(built).error());
    }
    ran("profile windows");
  }

  // 1. Logging. The logging plugin of the page (plugin:log|…) registers here once it exists.
  {
    auto folder = data_folder(options);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    // The data folder holds secrets: made here first, before anything is written into it, for
    // this user alone.
    make_private_folder(*folder);
    log::LoggerConfig config = log::app_logger_config(*folder);
    if (options.adjust_logger) options.adjust_logger(config);
    std::filesystem::path const file = config.file_path();
    log::install(std::move(config));
    auto bridge = std::make_shared<LogEventBridge>(LogEventBridge{&app});
    if (app.state().manage<LogEventBridge>("LogEventBridge", bridge)) {
      log::set_event_sink([weak = std::weak_ptr<LogEventBridge>(bridge)](std::string line, int level) {
        auto b = weak.lock();
        if (!b) return;
        shell::App* a = b->app;
        a->spawn([a, line = std::move(line), level] {
          a->events().emit("log://log", shell::Json{{"message", line}, {"level", level}});
        });
      });
    }
    log::set_app_log_path(file);
    ran("logging");
  }

  // 2. Model-server reaper: ends model servers a previous run left behind.
  {
    auto folder = data_folder(options);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    process_reaper::reap_orphan_backends(process_reaper::app_directories(*folder, resource_folder(options)),
                                         process_reaper::system_process_table());
    ran("model-server reaper");
  }

  // 3. Error mode. No system error dialogs exist here; the counterpart is that a closed pipe of a
  // child or a peer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  ran("error mode");

  // 4. Core supervisor: the core-process link's managed state and its lifecycle task, which
  // attaches to or launches the core without holding up the start.
  if (options.start_core_link) {
    auto folder = data_folder(options);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    options.start_core_link(app, *folder, resource_folder(options));
    ran("core supervisor");
  }

  // 5. Agent terminal reaper, then the journal path of the agent terminals.
  {
    auto folder = data_folder(options);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    process_reaper::reap_agent_terminals(*folder, process_reaper::system_process_table());
    ran("agent terminal reaper");
    if (auto state = app.state().try_get<state::AppState>()) {
      state->agent_terminal_journal_path()->set(*folder / "agent-pty.json");
      ran("agent terminal journal path");
    }
  }

  // 6. Notification identity: desktop notifications name the application and its identifier.
  {
    auto* identity = dynamic_cast<shell::NotificationIdentity*>(app.notifier());
    tl::expected<void, std::string> registered =
        identity ? identity->register_identity(options.app_identifier, kNotificationDisplayName)
                 : tl::expected<void, std::string>(
                       tl::make_unexpected(std::string("this session's notifications carry no identity")));
    if (!registered) QC_LOG_WARN(kAppLib, "Failed to register AUMID for toast notifications: {}", registered.error());
    ran("notification identity");
  }

  // 7. Update installer.
  if (options.register_update_installer) {
    if (auto registered = options.register_update_installer(app); !registered)
      return tl::make_unexpected(std::move(registered).error());
    ran("update installer");
  }

  // 8. Store.
  std::shared_ptr<shell::Store> store;
  {
    auto folder = data_folder(options);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    auto opened = shell::Store::open(*folder / kStoreFileName);
    if (!opened) {
      QC_LOG_ERROR(kAppLib, "{}: {}", kStoreNotInitialized, opened.error());
      return tl::make_unexpected(std::string(kStoreNotInitialized));
    }
    store = std::move(*opened);
    (void)app.state().manage<shell::Store>("Store", store);
    ran("store");
  }

  // 9. Version change, and the front-end extensions with a forced clean reinstall when it changed.
  trace.version_changed = version_changed(store->get(kStoreVersionKey), options.app_version);
  ran("version change");
  {
    auto folder = data_folder(options);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    auto resources = resource_folder(options);
    tl::expected<void, std::string> installed =
        resources ? extensions::install_bundled_extensions(extensions::extension_folders(*folder, *resources),
                                                           trace.version_changed, *options.settings.environment)
                  : tl::expected<void, std::string>(
                        tl::make_unexpected(std::string("the resource folder cannot be resolved")));
    if (!installed) QC_LOG_ERROR(kAppLib, "Failed to install extensions: {}", installed.error());
    ran("extensions");
  }

  // 10. MCP configuration migrations.
  {
    auto folder = data_folder(options);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    if (auto migrated = migrations::migrate_mcp_servers(*folder, *store, *options.settings.environment); !migrated)
      QC_LOG_ERROR(kAppLib, "Failed to migrate MCP servers: {}", migrated.error());
    ran("mcp migrations");
  }

  // 11. Default agent workspace.
  {
    auto folder = data_folder(options);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    std::filesystem::path const workspace = *folder / "agent-workspace";
    std::error_code ec;
    std::filesystem::create_directories(workspace, ec);
    if (ec)
      QC_LOG_ERROR(kAppLib, "Failed to create default Agent workspace '{}': {}",
                   utils::to_utf8_lossy(workspace.native()), utils::os_error(ec).message);
    ran("agent workspace");
  }

  // 12. Built-in skills.
  {
    auto folder = data_folder(options);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    auto resources = resource_folder(options);
    tl::expected<std::filesystem::path, std::string> source =
        resources ? tl::expected<std::filesystem::path, std::string>(migrations::bundled_skills_source(*resources))
                  : tl::make_unexpected(std::string("the resource folder cannot be resolved"));
    migrations::install_bundled_skills(source, *folder);
    ran("built-in skills");
  }

  // 13. The store's "version".
  store->set(std::string(kStoreVersionKey), options.app_version);
  if (auto saved = store->save(); !saved) QC_LOG_ERROR(kAppLib, "{}: {}", kFailedToSaveStore, saved.error());
  ran("store version");

  // 14. Tray: without one the application runs on, reachable through its windows.
  if (options.setup_tray) {
    QC_LOG_INFO(kAppLib, "Enabling system tray icon");
    if (auto tray = options.setup_tray(app); !tray)
      QC_LOG_WARN(kAppLib, "Failed to set up system tray: {}", tray.error());
    ran("tray");
  }

  // 15. Deep links: each scheme of the built-in configuration registers with the deep-link plugin
  // here, in order, once the plugin exists (the first failure is fatal).

  // 16. The MCP start-up task.
  if (options.start_mcp_startup) {
    options.start_mcp_startup(app);
    ran("mcp startup");
  }
  // 17. The Codex configuration migration is spawned on the blocking pool here.
  app.spawn_blocking(
      [settings = options.settings] { agents::migrate_codex_config_at_startup(agents::AgentEnvironment(settings)); });
  // Without a companion of the caller's (step 18), the one on the user's PATH is refreshed from
  // this version's core twin, on the same condition.
  if (trace.version_changed && !options.cli)
    app.spawn_blocking([&app, settings = options.settings, resources = resource_folder(options)] {
      InstalledCliCompanion cli(settings, resources);
      check_cli_update(app, cli);
    });

  // 18. The companion's update check, only when the version changed.
  if (trace.version_changed && options.cli) {
    CliCompanion* cli = options.cli;
    app.spawn([&app, cli] { check_cli_update(app, *cli); });
    ran("cli update check");
  }

  // 19-20. The window-event handler of "main", then show it.
  if (auto main = app.windows().get("main")) {
    WindowEventServices services = options.window_events;
    main->on_event(
        [&app, services](shell::Window& w, shell::WindowEvent& e) { handle_window_event(app, services, w, e); });
    ran("window handler");
    auto shown = main->show();
    if (!shown) return tl::make_unexpected(std::move(shown).error());
    ran("show main");
  }

  {
    auto folder = data_folder(options);
    if (folder) trace.data_folder = *folder;
  }
  return trace;
}

}  // namespace qc::setup
