#pragma once

// The running host without its outer shell: the main loop, the message streams of the headless
// back-end, the asynchronous run time, the application handle with its plugins, managed state
// and dispatcher, and the setup step. The program (run.h), the command harness and the tests build
// one the same way:
//
//   run step order: plugins (as far as they exist), the application context on its 8 MiB thread,
//   the managed states CoreModelRoot, ChatExecState, AppState, the dispatcher, the windows, setup.

#include "core/app_context/page_server.h"
#include "core/setup/setup.h"
#include "core/state/app_state.h"
#include "lib/app_context.h"
#include "lib/commands/services.h"
#include "lib/dispatcher.h"
#include "lib/run_events.h"
#include "platform/headless/headless.h"
#include "platform/shell/app.h"
#include "utils/runtime.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qc::desktop {
class Backend;
}
namespace qc::filesystem {
class CoreControlGet;
}

namespace qc::lib {

// Which back-end shows the windows: records with IPC over loopback HTTP, or GTK windows with a
// WebKitGTK web view each (only in a build with the desktop back-end, and only with a display).
enum class BackendKind : std::uint8_t { Headless, Desktop };

// One plugin of the run step's registration order; `install` is empty while the plugin is not
// built. A plugin whose setup needs the command services (the data folder) uses
// `install_with_services` instead.
struct PluginSlot {
  std::string_view name;
  std::function<void(shell::App&)> install;
  std::function<void(shell::App&, CommandServices const&)> install_with_services = {};
};

// The registration order of the shell's and the program's plugins.
[[nodiscard]] std::vector<PluginSlot> plugin_slots();

// The asset protocol's answer for a local file (both back-ends): within the asset scope and the
// data folder of `settings`.
[[nodiscard]] app_context::PageResponse serve_local_asset(app::SettingsContext const& settings, std::string_view path,
                                                          std::string_view allow_origin = {});

struct HostOptions {
  CommandServices services;
  // Builds the application context (on the 8 MiB thread).
  std::function<tl::expected<AppContext, std::string>()> build_context = [] {
    return tl::expected<AppContext, std::string>(builtin_app_context());
  };
  std::optional<setup::WebviewProfile> profile;
  ExitServices exit;
  setup::CliCompanion* cli = nullptr;
  setup::WindowEventServices window_events;
  std::function<void(log::LoggerConfig&)> adjust_logger;
  utils::Runtime::Options runtime;
  // Draws the application token (tests pass chosen words); empty: the secure generator.
  utils::WordSource token_words;
  BackendKind backend = BackendKind::Headless;
  // Whether the setup step starts the MCP servers of mcp_config.json. The program always does;
  // test hosts turn it off unless MCP start-up is what they test, so that no server of the
  // default configuration is contacted and their logs and events stay their own.
  bool start_mcp_servers = true;
  // Takes the place of the core link's control requests (the managed-models root) for tests that
  // need a core answering as they choose; none: the core link's own, registered by setup.
  std::shared_ptr<filesystem::CoreControlGet> core_control;
};

class Host {
 public:
  // Builds everything and runs the setup step. A failure is the reason the application cannot run.
  [[nodiscard]] static tl::expected<std::unique_ptr<Host>, std::string> create(HostOptions options);
  ~Host();
  Host(Host const&) = delete;
  Host& operator=(Host const&) = delete;

  [[nodiscard]] shell::App& app() { return *m_app; }
  [[nodiscard]] Dispatcher& dispatcher() { return *m_dispatcher; }
  [[nodiscard]] headless::WindowStreams& streams() { return m_streams; }
  [[nodiscard]] utils::Runtime& runtime() { return *m_runtime; }
  [[nodiscard]] RunEventHandler& run_events() { return *m_run_events; }
  [[nodiscard]] setup::SetupTrace const& setup_trace() const { return m_setup_trace; }
  [[nodiscard]] AppContext const& context() const { return m_context; }
  [[nodiscard]] std::shared_ptr<state::AppState> app_state() const;
  // Names of the plugins registered, in order.
  [[nodiscard]] std::vector<std::string> registered_plugins() const { return m_registered_plugins; }

  // Runs the main loop until the application exits; answers the exit code.
  int run();
  // Stops the run time (after run(), or instead of it). Idempotent.
  void shutdown();

 private:
  Host() = default;

  std::unique_ptr<shell::MainLoop> m_loop;
  headless::WindowStreams m_streams;
  // The desktop back-end, when it shows the windows; outlives the application and its windows.
  std::unique_ptr<desktop::Backend> m_desktop;
  std::unique_ptr<utils::Runtime> m_runtime;
  std::unique_ptr<shell::App> m_app;
  std::unique_ptr<Dispatcher> m_dispatcher;
  std::unique_ptr<RunEventHandler> m_run_events;
  std::unique_ptr<CoreLinkExit> m_core_link_exit;              // the exit's core-link part, unless options gave one
  std::unique_ptr<AgentTerminalsExit> m_agent_terminals_exit;  // the agent's part, unless options gave one
  std::unique_ptr<McpExit> m_mcp_exit;                         // the exit's MCP part, unless options gave one
  std::unique_ptr<CommandServices> m_services;
  setup::SetupTrace m_setup_trace;
  AppContext m_context;
  std::vector<std::string> m_registered_plugins;
};

}  // namespace qc::lib
