#include "lib/run.h"

#include "core/app/commands.h"
#include "core/app_context/page_server.h"
#include "core/mcp/registry.h"
#include "core/quorix_core/link.h"
#include "core/state/app_state.h"
#include "embedded/frontend_assets.h"
#include "lib/commands/agent.h"
#include "lib/webview_profile.h"
#include "platform/headless/server.h"
#include "platform/shell/plugins/shell_plugins.h"
#include "platform/single_instance/single_instance.h"
#include "utils/log.h"
#include "utils/quote.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace qc::lib {

std::string second_instance_line(std::vector<std::string> const& args) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += utils::quoted_text(args[i]);
  }
  list += "]";
  return "a new app instance was opened with " + list + " and the deep link event was already triggered";
}

std::string handed_over_line(std::vector<std::string> const& args) {
  if (args.empty()) return "Quorix Chat is already running: its window was brought to the front";
  std::string list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) list += " ";
    list += utils::quoted_text(args[i]);
  }
  return "Quorix Chat is already running: handed " + list + " to it";
}

void handle_second_instance(shell::App& app, std::vector<std::string> const& args) {
  // The deep-link plugin takes the links among the arguments and tells its listeners.
  if (auto links = app.state().try_get<shell::plugins::DeepLinks>()) (void)links->handle_arguments(app, args);
  std::printf("%s\n", second_instance_line(args).c_str());
  std::fflush(stdout);
  if (auto main = app.windows().get("main")) {
    // Each step is tried even when the one before failed.
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
}

namespace {

// The address is the last line the start prints: it waits for the start-up work that logs as it
// ends (every configured MCP server started or failed, the core attached), kAddressWait at the
// most.
constexpr auto kAddressWait = std::chrono::seconds(30);

struct AddressLine {
  shell::App* app = nullptr;
  std::string address;
  std::chrono::steady_clock::time_point deadline;
  bool printed = false;

  [[nodiscard]] bool start_settled() const {
    auto state = app->state().try_get<state::AppState>();
    if (state && !state->member<mcp::McpRegistry>()->startup_finished()) return false;
    auto link = app->state().try_get<quorix_core::CoreLinkState>();
    return !link || link->supervisor().attached_once.load();
  }
  void print() {
    printed = true;
    std::printf("Quorix Chat is running headless at %s\n", address.c_str());
    std::fflush(stdout);
  }
};

gboolean print_address_when_settled(gpointer data) {
  auto* line = static_cast<AddressLine*>(data);
  if (!line->start_settled() && std::chrono::steady_clock::now() < line->deadline) return G_SOURCE_CONTINUE;
  line->print();
  return G_SOURCE_REMOVE;
}

gboolean on_stop_signal(gpointer data) {
  // The same path as the tray's Quit: announced, then the exit 400 ms later.
  static_cast<shell::App*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void restart(std::vector<std::string> const& argv) {
  std::vector<char*> raw;
  for (auto const& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  ::execv("/proc/self/exe", raw.data());
  std::fprintf(stderr, "could not start Quorix Chat again: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

int run(RunOptions const& options) {
  // 1. Single instance, the first plugin: a second start hands its command line over and ends.
  auto dir = single_instance::socket_dir(platform::process_environment(), ::getuid());
  if (!dir) {
    std::fprintf(stderr, "single instance: %s\n", dir.error().c_str());
    return 1;
  }
  std::error_code ec;
  single_instance::SecondStart self{options.args, std::filesystem::current_path(ec).string()};
  auto claimed = single_instance::claim(*dir, self);
  if (!claimed) {
    std::fprintf(stderr, "single instance: %s\n", claimed.error().c_str());
    return 1;
  }
  if (std::holds_alternative<single_instance::Forwarded>(*claimed)) {
    std::printf("%s\n", handed_over_line(options.args).c_str());
    std::fflush(stdout);
    return 0;
  }
  auto instance = std::move(std::get<std::unique_ptr<single_instance::Instance>>(*claimed));

  // 2. The web-view profile, when a profile folder is in force.
  HostOptions host_options;
  if (auto profile = app::profile_dir_from_env(platform::process_environment()))
    host_options.profile = make_webview_profile(*profile);

  // 3-7. Context, states, dispatcher, windows, setup.
  host_options.backend = options.desktop ? BackendKind::Desktop : BackendKind::Headless;
  host_options.services.agent_turn = make_program_agent_turn();
  if (options.build_context) host_options.build_context = options.build_context;
  auto host = Host::create(std::move(host_options));
  if (!host) {
    // A context that cannot be built (or its thread not made) ends the start as a fatal error does.
    if (host.error().starts_with(kContextFailedPrefix)) {
      std::fprintf(stderr, "%s\n", host.error().c_str());
      return kContextFailedStatus;
    }
    std::fprintf(stderr, "error while running Quorix Chat application: %s\n", host.error().c_str());
    return 1;
  }
  shell::App& app = (*host)->app();

  instance->listen([&app](single_instance::SecondStart start) {
    app.main_loop().post([&app, args = std::move(start.args)] { handle_second_instance(app, args); });
  });

  // The headless back-end's pages reach the host over loopback; the desktop's through their web views.
  // Its pages come from the same table, under the same policy, as the desktop's.
  std::string token = (*host)->app_state()->token();
  auto serve_page = [](std::string_view path) {
    auto r = app_context::serve_app_page(embedded::frontend_assets(), app_context::configured_csp(), path);
    return headless::FrontendAnswer{r.status, std::move(r.headers), std::move(r.body), r.static_body};
  };
  headless::ServerOptions server_options{options.port, token, serve_page, 32, {}, {}};
  server_options.asset = [](std::string_view path) {
    auto r = serve_local_asset(app::SettingsContext{}, path);
    return headless::FrontendAnswer{r.status, std::move(r.headers), std::move(r.body), {}};
  };
  // The page's origin carries its local storage (theme, settings): the same port on every start
  // keeps them.
  if (!options.desktop && options.port == 0) {
    if (auto data = app::get_velmo_data_folder_path(app::SettingsContext{})) {
      std::error_code made;
      std::filesystem::create_directories(*data, made);
      server_options.port_file = *data / "headless-port";
    }
  }
  // The stop signals are caught before the address is printed: a caller that reads the address
  // and stops the program at once gets the orderly exit, not the default death by SIGTERM.
  guint const term = g_unix_signal_add(SIGTERM, &on_stop_signal, &app);
  guint const intr = g_unix_signal_add(SIGINT, &on_stop_signal, &app);
  headless::Server server(app, (*host)->streams(), std::move(server_options));
  if (!options.desktop) {
    if (auto started = server.start(); !started) {
      std::fprintf(stderr, "error while running Quorix Chat application: %s\n", started.error().c_str());
      g_source_remove(term);
      g_source_remove(intr);
      return 1;
    }
  }
  AddressLine address{&app, server.address(), std::chrono::steady_clock::now() + kAddressWait};
  guint address_source = 0;
  if (!options.desktop) {
    if (address.start_settled())
      address.print();
    else
      address_source = g_timeout_add(20, &print_address_when_settled, &address);
  }

  // 8. The event loop, until the exit.
  int const code = (*host)->run();
  if (address_source != 0 && !address.printed) g_source_remove(address_source);

  g_source_remove(term);
  g_source_remove(intr);
  server.stop();
  instance->stop();
  log::flush();
  if ((*host)->run_events().cleanup_abandoned()) {
    // A service still runs on the abandoned clean-up: end without tearing the host down under it.
    std::fflush(stdout);
    std::_Exit(code == shell::kRestartExitCode ? 0 : code);
  }
  (*host)->shutdown();
  log::set_event_sink({});
  if (code == shell::kRestartExitCode) {
    instance.reset();
    host->reset();
    restart(options.argv);
  }
  return code;
}

}  // namespace qc::lib
