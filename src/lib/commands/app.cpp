#include "lib/commands/app.h"

#include "core/app/app_configuration.h"
#include "core/app/data_folder_change.h"
#include "core/quorix_core/link.h"
#include "core/quorix_core/relay.h"
#include "lib/commands/commands_internal.h"
#include "lib/commands/mcp.h"
#include "platform/shell/main_loop.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qc::lib {

namespace {

Answer text_or_error(tl::expected<std::string, std::string> r) {
  if (!r) return Answer::error_text(std::move(r).error());
  return Answer::value(std::move(r).value());
}

// What the data-folder change and the reset ask of the running host.
app::DataFolderServices data_folder_services(shell::App& app) {
  app::DataFolderServices s;
  s.shutdown_core_link = [&app] {
    if (auto link = app.state().try_get<quorix_core::CoreLinkState>()) quorix_core::shutdown_core_link(*link);
  };
  // The MCP servers stop with the factory-reset budgets before the data folder goes.
  s.stop_all_mcp_servers = [&app] { stop_all_mcp_servers_for(app, 2); };
  s.remove_own_lock_files = [&app] { return remove_own_mcp_lock_files(app); };
  s.restart_core_link = [&app] {
    if (auto link = app.state().try_get<quorix_core::CoreLinkState>()) quorix_core::spawn_core_relay(*link);
  };
  // The windows are destroyed, not asked to close: a close request is the user's "close" and
  // would start the application's exit while the reset still runs.
  s.close_windows = [&app] {
    shell::invoke_and_wait(app.main_loop(), [&app] {
      for (auto const& window : app.windows().list())
        if (auto closed = window->destroy(); !closed)
          QC_LOG_WARN(app::kSystemLogTarget, "Failed to close window: {}", closed.error());
    });
  };
  s.request_restart = [&app] { app.request_restart(); };
  return s;
}

}  // namespace

void register_app_commands(Dispatcher& d, CommandServices const& services) {
  app::SettingsContext const& settings = services.settings;

  // Called by the front end at start and by the settings pages; never fails but when no home
  // folder exists.
  d.bind("get_app_configurations", Binding::sync([&settings](Invocation&) {
           auto config = app::get_app_configurations(settings);
           if (!config) return Answer::error_text(std::move(config).error());
           return Answer::value(app::app_configuration_to_json(*config));
         }));

  // The record is read by the settings reading rules before the handler runs.
  d.bind("update_app_configuration",
         Binding::sync([&settings](Invocation& inv) {
           auto written = app::update_app_configuration(settings, *inv.record<app::AppConfiguration>("configuration"));
           if (!written) return Answer::error_text(std::move(written).error());
           return Answer::value();
         }).decode("configuration", shell::record_decoder<app::AppConfiguration>([](shell::Json const& j) {
                     return app::app_configuration_from_json(j);
                   })));

  d.bind("get_velmo_data_folder_path", Binding::sync([&settings](Invocation&) {
           auto folder = app::get_velmo_data_folder_path(settings);
           if (!folder) return Answer::error_text(std::move(folder).error());
           return Answer::value(utils::to_utf8_lossy(folder->native()));
         }));

  d.bind("get_configuration_file_path",
         Binding::sync([&settings](Invocation&) { return text_or_error(app::get_configuration_file_path(settings)); }));

  d.bind("default_data_folder_path",
         Binding::sync([&settings](Invocation&) { return Answer::value(app::default_data_folder_path(settings)); }));

  // The storage settings page, with the folder the user picked.
  d.bind("change_app_data_folder", Binding::blocking([&settings](Invocation& inv) {
           return null_or_error(
               app::change_app_data_folder(settings, data_folder_services(inv.app()), inv.text("newDataFolder")));
         }));

  // "Reset to factory settings"; a refusal is answered as an error and leaves everything running.
  // The restart is requested once the answer is on its way, so the page gets it before the loop
  // ends.
  d.bind("factory_reset", Binding::later([&settings](Invocation inv, shell::Reply reply) {
           shell::App& app = inv.app();
           auto pending = std::make_shared<shell::Reply>(std::move(reply));
           app.spawn_blocking([&settings, &app, pending] {
             bool restart = false;
             app::DataFolderServices services = data_folder_services(app);
             services.request_restart = [&restart] { restart = true; };
             pending->send(null_or_error(app::factory_reset(settings, services)));
             if (restart) app.request_restart();
           });
         }));
}

}  // namespace qc::lib
