#include "lib/host.h"

#include "lib/commands/agent.h"
#include "lib/commands/all.h"
#include "lib/commands/backends.h"
#include "lib/commands/documents.h"
#include "lib/commands/mcp.h"
#include "lib/commands/quorix_core.h"
#include "lib/commands/updater.h"
#include "lib/run.h"
#include "utils/log.h"

#include "core/app_context/asset_protocol.h"
#include "core/app_context/context.h"
#include "core/app_context/page_server.h"
#include "core/artifact/artifact.h"
#include "core/downloads/cancel.h"
#include "core/filesystem/model_roots.h"
#include "core/http/local_http.h"
#include "core/tray_status/tray_status.h"
#include "embedded/frontend_assets.h"
#include "platform/known_folders/known_folders.h"
#include "platform/shell/plugins/shell_plugins.h"
#include "plugins/quorix-audio/src/lib/plugin.h"
#include "utils/process.h"

#include <unistd.h>
#if QC_HAVE_DESKTOP
#include "platform/desktop/desktop.h"
#else
namespace qc::desktop {
class Backend {};
}  // namespace qc::desktop
#endif

namespace qc::lib {

app_context::PageResponse serve_local_asset(app::SettingsContext const& settings, std::string_view path,
                                            std::string_view allow_origin) {
  // The data folder asked afresh: a move of it takes effect for the next request.
  auto folder = app::get_velmo_data_folder_path(settings);
  if (!folder) return app_context::serve_asset(app_context::AssetScope{}, path, allow_origin);
  return app_context::serve_asset(app_context::configured_asset_scope(*folder), path, allow_origin);
}

namespace {

#if QC_HAVE_DESKTOP
desktop::SchemeResponse scheme_response(int status, std::vector<std::pair<std::string, std::string>> headers,
                                        std::string body, std::optional<std::span<unsigned char const>> fixed = {}) {
  desktop::SchemeResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.static_body = fixed;
  return r;
}

// The desktop back-end over the embedded front end and the artifact store, keeping the web view's
// storage in the data folder's (or the profile's) web-view folder.
tl::expected<std::unique_ptr<desktop::Backend>, std::string> make_desktop(HostOptions const& options) {
  std::filesystem::path storage;
  if (options.profile) {
    storage = options.profile->data_folder;
  } else {
    auto folder = app::get_velmo_data_folder_path(options.services.settings);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    storage = *folder / "webview";
  }
  desktop::DesktopOptions d;
  d.storage_folder = std::move(storage);
  d.serve_page = [](std::string_view path) {
    auto r = app_context::serve_app_page(embedded::frontend_assets(), app_context::configured_csp(), path);
    return scheme_response(r.status, std::move(r.headers), std::move(r.body), r.static_body);
  };
  d.serve_artifact = [](std::string_view uri) {
    auto r = artifact::serve_artifact(artifact::artifact_store(), uri);
    return scheme_response(r.status, std::move(r.headers), std::move(r.body));
  };
  d.serve_asset = [settings = options.services.settings](std::string_view path) {
    auto r = serve_local_asset(settings, path, desktop::kAppOrigin);
    return scheme_response(r.status, std::move(r.headers), std::move(r.body));
  };
  return desktop::Backend::create(std::move(d));
}
#endif

}  // namespace

namespace {

std::optional<std::filesystem::path> known(tl::expected<std::filesystem::path, platform::KnownFolderError> folder) {
  if (!folder) return std::nullopt;
  return *folder;
}

shell::plugins::DataFolder data_folder_of(CommandServices const& services) {
  return [settings = services.settings]() { return app::get_velmo_data_folder_path(settings); };
}

// What starts the program: the AppImage when it runs from one, else this executable.
std::filesystem::path program_path(platform::Environment const& env) {
  if (auto image = env.get("APPIMAGE"); image && !image->empty() && image->front() == '/') return *image;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("quorix-chat") : exe;
}

void install_deep_link_slot(shell::App& app, CommandServices const& services) {
  platform::Environment const& env = *services.settings.environment;
  shell::plugins::DeepLinkOptions o;
  o.applications_folder = known(platform::local_app_data_dir(env)).value_or(std::filesystem::path()) / "applications";
  o.identifier = services.settings.identifier;
  o.name = services.settings.product_name;
  o.executable = program_path(env);
  if (auto args = utils::process_arguments(getpid()); args && !args->empty())
    o.start_arguments.assign(args->begin() + 1, args->end());
  shell::plugins::install_deep_link_plugin(app, std::move(o));
}

void install_autostart_slot(shell::App& app, CommandServices const& services) {
  platform::Environment const& env = *services.settings.environment;
  shell::plugins::AutostartOptions o;
  o.autostart_folder = known(platform::roaming_app_data_dir(env)).value_or(std::filesystem::path()) / "autostart";
  o.identifier = services.settings.identifier;
  o.name = services.settings.product_name;
  o.executable = program_path(env);
  shell::plugins::install_autostart_plugin(app, std::move(o));
}

// The shell's built-in modules (app, path, window, webview, log), before the plugins.
void register_shell_builtins(shell::App& app, CommandServices const& services, AppContext const& context) {
  platform::Environment const& env = *services.settings.environment;
  shell::plugins::KnownFolders f;
  f.data_folder = data_folder_of(services);
  f.home = known(platform::user_profile_dir(env));
  f.config = known(platform::roaming_app_data_dir(env));
  f.data = known(platform::local_app_data_dir(env));
  if (auto cache = env.get("XDG_CACHE_HOME"); cache && !cache->empty() && cache->front() == '/')
    f.cache = std::filesystem::path(*cache);
  else if (f.home)
    f.cache = *f.home / ".cache";
  f.runtime = known(platform::runtime_dir(env));
  f.executable_dir = known(platform::resource_dir());
  f.resources = services.resource_folder ? services.resource_folder : f.executable_dir;
  shell::plugins::register_builtin_plugins(app, {context.product_name, context.version, context.identifier},
                                           std::move(f));
}

}  // namespace

std::vector<PluginSlot> plugin_slots() {
  // The single instance is claimed before the host exists (run.cpp), and the artifact scheme
  // sits between "window-state" and "os".
  namespace sp = shell::plugins;
  return {
      {"single-instance", {}},
      {"autostart", {}, install_autostart_slot},
      {"window-state",
       {},
       [](shell::App& a, CommandServices const& s) { sp::install_window_state_plugin(a, data_folder_of(s)); }},
      {"artifact-scheme", {}},
      {"os", sp::install_os_plugin},
      {"opener", [](shell::App& a) { sp::install_opener_plugin(a, sp::launcher_from_state(a)); }},
      {"http", [](shell::App& a) { sp::install_http_plugin(a); }},
      {"store", {}, [](shell::App& a, CommandServices const& s) { sp::install_store_plugin(a, data_folder_of(s)); }},
      {"shell", [](shell::App& a) { sp::install_shell_plugin(a, sp::launcher_from_state(a)); }},
      {"notification", sp::install_notification_plugin},
      {"llamacpp", {}, install_llamacpp_bundled_plugin_slot},
      {"llamacpp-upstream", {}, install_llamacpp_upstream_plugin_slot},
      {"vector-db", {}, [](shell::App& a, CommandServices const& s) { install_vector_db_plugin(a, s.settings); }},
      {"rag", install_rag_plugin},
      {"deep-link", {}, install_deep_link_slot},
      {"hardware", install_hardware_plugin_slot},
      {"quorix-audio", [](shell::App& a) { (void)audio::install_audio_plugin(a); }},
  };
}

tl::expected<std::unique_ptr<Host>, std::string> Host::create(HostOptions options) {
  std::unique_ptr<Host> host(new Host());
  // The data folder is private before any plugin writes into it.
  setup::PrivateDataFolder const data_folder(options.services.settings);

  // The application context, built on a thread of its own with an 8 MiB stack.
  auto context = build_on_large_stack(options.build_context);
  if (!context) return tl::make_unexpected(std::string(kContextFailedPrefix) + context.error());
  host->m_context = std::move(*context);
  // With a profile the windows are built by the setup step, with the profile's web-view storage.
  if (options.profile)
    for (auto& w : host->m_context.windows) w.create_at_start = false;

  host->m_loop = shell::make_glib_main_loop();
  host->m_runtime = std::make_unique<utils::Runtime>(options.runtime);
  utils::Runtime* rt = host->m_runtime.get();
  shell::Executors executors{
      [rt](shell::Task t) { (void)rt->spawn(std::move(t)); },
      [rt](shell::Task t) { (void)rt->spawn_blocking(std::move(t)); },
  };
  shell::MessageSink* sink = &host->m_streams;
#if QC_HAVE_DESKTOP
  if (options.backend == BackendKind::Desktop) {
    auto made = make_desktop(options);
    if (!made) return tl::make_unexpected("the desktop back-end could not start: " + made.error());
    host->m_desktop = std::move(*made);
    sink = host->m_desktop.get();
  }
#else
  if (options.backend == BackendKind::Desktop)
    return tl::make_unexpected(std::string("this build has no desktop back-end"));
#endif
  host->m_app = std::make_unique<shell::App>(*host->m_loop, *sink, std::move(executors));
  shell::App& app = *host->m_app;
#if QC_HAVE_DESKTOP
  if (host->m_desktop)
    host->m_desktop->install(app);
  else
#endif
    headless::install_headless_facilities(app);
  // The permission sets decide which window may call which plugin command.
  auto generated = std::make_shared<app_context::GeneratedContext const>(
      app_context::build_generated_context(embedded::frontend_assets()));
  app.plugins().set_authority(
      [generated](shell::CallerInfo const& caller, std::string_view plugin, std::string_view command) {
        return app_context::admit(generated->authority, caller, plugin, command);
      });

  // Plugins in their order, as far as they exist; the shell's own event plugin first of all.
  shell::register_event_plugin(app);
  register_shell_builtins(app, options.services, host->m_context);
  for (PluginSlot const& slot : plugin_slots()) {
    if (slot.install_with_services)
      slot.install_with_services(app, options.services);
    else if (slot.install)
      slot.install(app);
    else
      continue;
    host->m_registered_plugins.emplace_back(slot.name);
  }

  // Managed state, in this order; AppState draws the application token first thing.
  (void)app.state().manage(std::string(kCoreModelRootName), std::make_shared<state::CoreModelRoot>());
  (void)app.state().manage(std::string(kChatExecStateName), std::make_shared<state::ChatExecState>());
  auto app_state = options.token_words ? std::make_shared<state::AppState>(options.token_words)
                                       : std::make_shared<state::AppState>();
  (void)app.state().manage(std::string(kAppStateName), std::move(app_state));
  // A stand-in for the core's control requests, registered before setup's core link can register
  // its own.
  if (options.core_control) (void)app.state().manage("CoreControlGet", std::move(options.core_control));

  // The dispatcher and its bound rows.
  host->m_services = std::make_unique<CommandServices>(std::move(options.services));
  host->m_dispatcher = std::make_unique<Dispatcher>(app);
  register_all_commands(*host->m_dispatcher, *host->m_services);
  host->m_dispatcher->attach();

  if (!options.exit.core_link) {
    host->m_core_link_exit = make_core_link_exit(app);
    options.exit.core_link = host->m_core_link_exit.get();
  }
  if (!options.exit.agent_terminals) {
    host->m_agent_terminals_exit = make_agent_terminals_exit(app);
    options.exit.agent_terminals = host->m_agent_terminals_exit.get();
  }
  if (!options.exit.mcp) {
    host->m_mcp_exit = make_mcp_exit();
    options.exit.mcp = host->m_mcp_exit.get();
  }
  host->m_run_events = std::make_unique<RunEventHandler>(options.exit);
  RunEventHandler* handler = host->m_run_events.get();
  app.set_run_event_handler([handler](shell::App& a, shell::RunEvent& e) {
    (*handler)(a, e);
    // The dictation plugin's exit hook: a running session is cancelled and waited for.
    if (e.kind == shell::RunEvent::Kind::Exit) audio::stop_on_shutdown(a);
  });

  // Without a profile the shell creates the configured windows right before setup.
  for (auto const& w : host->m_context.windows)
    if (w.create_at_start) (void)app.create_window(w);

  setup::SetupOptions setup_options;
  setup_options.settings = host->m_services->settings;
  setup_options.resource_folder = host->m_services->resource_folder;
  setup_options.app_version = host->m_context.version;
  setup_options.app_identifier = host->m_context.identifier;
  setup_options.register_update_installer = [services = host->m_services.get(),
                                             version = host->m_context.version](shell::App& a) {
    return register_update_installer(a, *services, version);
  };
  // The tray, where the session has a tray host; without one the application runs without it.
  // The headless back-end never has one: there is nothing to set up and nothing to warn about.
  setup_options.setup_tray =
      [generated, desktop = options.backend == BackendKind::Desktop](shell::App& a) -> tl::expected<void, std::string> {
    if (!desktop) return {};
    auto const& pixels = generated->default_window_icon;
    shell::Image icon{app_context::kIconSize, app_context::kIconSize, {pixels.begin(), pixels.end()}};
    return tray_status::setup_tray(a, icon);
  };
  setup_options.windows = host->m_context.windows;
  setup_options.deep_link_schemes = host->m_context.deep_link_schemes;
  setup_options.create_profile_window = [](shell::App& a, shell::WindowConfig const& w,
                                           setup::WebviewProfile const&) -> tl::expected<void, std::string> {
    // The back-end keeps the profile's web-view storage for all its windows.
    auto made = a.create_window(w);
    if (!made) return tl::make_unexpected(std::move(made).error());
    return {};
  };
  setup_options.adjust_logger = options.adjust_logger;
  setup_options.cli = options.cli;
  setup_options.window_events = options.window_events;
  // Closing the main window weighs what is still running: streamed replies and downloads.
  if (!setup_options.window_events.active_streams)
    setup_options.window_events.active_streams = [] {
      return static_cast<std::size_t>(core_http::process_local_http()->in_flight());
    };
  if (!setup_options.window_events.running_downloads)
    setup_options.window_events.running_downloads = [&app]() -> std::optional<std::size_t> {
      auto state = app.state().try_get<state::AppState>();
      if (!state) return 0;
      return state->member<downloads::DownloadTaskRegistry>()->try_count();
    };
  // Hiding to the tray while something runs says so once (the store remembers it was shown).
  if (!setup_options.window_events.show_close_to_tray_notice)
    setup_options.window_events.show_close_to_tray_notice = [](shell::App& app, std::string text) {
      tray_status::show_close_to_tray_notice(app, text);
    };
  setup_options.start_core_link = start_core_link;
  if (options.start_mcp_servers) setup_options.start_mcp_startup = spawn_mcp_startup;
  auto trace = setup::setup_app(app, options.profile, setup_options);
  if (!trace) {
    host->shutdown();
    return tl::make_unexpected(std::move(trace).error());
  }
  host->m_setup_trace = std::move(*trace);
  data_folder.finish();
  return host;
}

Host::~Host() { shutdown(); }

std::shared_ptr<state::AppState> Host::app_state() const { return m_app->state().try_get<state::AppState>(); }

int Host::run() { return m_app->run(); }

void Host::shutdown() {
  if (m_runtime) m_runtime->stop();
}

}  // namespace qc::lib
