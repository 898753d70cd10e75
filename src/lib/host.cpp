#include "lib/host.h"

#include "lib/commands/all.h"
#include "lib/commands/backends.h"
#include "lib/commands/documents.h"
#include "utils/log.h"

namespace qc::lib {

std::vector<PluginSlot> plugin_slots() {
  // Each slot is filled when its plugin is built; the single instance is claimed before the host
  // exists (run.cpp), and the artifact scheme sits between "window-state" and "os".
  return {
      {"single-instance", {}}, {"autostart", {}}, {"window-state", {}}, {"artifact-scheme", {}},
      {"os", {}},              {"opener", {}},    {"http", {}},         {"store", {}},
      {"shell", {}},           {"notification", {}}, {"llamacpp", {}, install_llamacpp_bundled_plugin_slot},  {"llamacpp-upstream", {}, install_llamacpp_upstream_plugin_slot},
      {"vector-db", {}, [](shell::App& a, CommandServices const& s) { install_vector_db_plugin(a, s.settings); }},
      {"rag", install_rag_plugin},       {"deep-link", {}},    {"hardware", install_hardware_plugin_slot},
      {"quorix-audio", {}},
  };
}

tl::expected<std::unique_ptr<Host>, std::string> Host::create(HostOptions options) {
  std::unique_ptr<Host> host(new Host());

  // The application context, built on a thread of its own with an 8 MiB stack.
  auto context = build_on_large_stack(options.build_context);
  if (!context) return tl::make_unexpected("the generated context failed during creation: " + context.error());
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
  host->m_app = std::make_unique<shell::App>(*host->m_loop, host->m_streams, std::move(executors));
  shell::App& app = *host->m_app;
  headless::install_headless_facilities(app);

  // Plugins in their order, as far as they exist; the shell's own event plugin first of all.
  shell::register_event_plugin(app);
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

  // The dispatcher and its bound rows.
  host->m_services = std::make_unique<CommandServices>(std::move(options.services));
  host->m_dispatcher = std::make_unique<Dispatcher>(app);
  register_all_commands(*host->m_dispatcher, *host->m_services);
  host->m_dispatcher->attach();

  host->m_run_events = std::make_unique<RunEventHandler>(options.exit);
  RunEventHandler* handler = host->m_run_events.get();
  app.set_run_event_handler([handler](shell::App& a, shell::RunEvent& e) { (*handler)(a, e); });

  // Without a profile the shell creates the configured windows right before setup.
  for (auto const& w : host->m_context.windows)
    if (w.create_at_start) headless::create_window(app, w);

  setup::SetupOptions setup_options;
  setup_options.settings = host->m_services->settings;
  setup_options.resource_folder = host->m_services->resource_folder;
  setup_options.app_version = host->m_context.version;
  setup_options.windows = host->m_context.windows;
  setup_options.deep_link_schemes = host->m_context.deep_link_schemes;
  setup_options.create_profile_window = [](shell::App& a, shell::WindowConfig const& w,
                                           setup::WebviewProfile const&) -> tl::expected<void, std::string> {
    // Headless windows keep no web-view storage of their own.
    headless::create_window(a, w);
    return {};
  };
  setup_options.adjust_logger = options.adjust_logger;
  setup_options.cli = options.cli;
  setup_options.window_events = options.window_events;
  auto trace = setup::setup_app(app, options.profile, setup_options);
  if (!trace) {
    host->shutdown();
    return tl::make_unexpected(std::move(trace).error());
  }
  host->m_setup_trace = std::move(*trace);
  return host;
}

Host::~Host() { shutdown(); }

std::shared_ptr<state::AppState> Host::app_state() const { return m_app->state().try_get<state::AppState>(); }

int Host::run() { return m_app->run(); }

void Host::shutdown() {
  if (m_runtime) m_runtime->stop();
}

}  // namespace qc::lib
