/*
 * Installs the model back-end and hardware plugins on the application and binds the chat-template
 * repair command. Both llama.cpp slots go through the same installer and differ only in the scheme
 * and the development source folder they pass; plugin_context turns the command services into the
 * context that installer takes. The repair command asks the settings for the data folder on each
 * call instead of keeping the path from start-up.
 */
#include "lib/commands/backends.h"

#include "core/vodurid_template/vodurid_template.h"
#include "lib/commands/commands_internal.h"
#include "plugins/hardware/plugin.h"
#include "plugins/llamacpp-upstream/plugin.h"
#include "plugins/llamacpp/bundled_scheme.h"

namespace qc::lib {

namespace {

llamacpp::PluginContext plugin_context(CommandServices const& services,
                                       std::optional<std::filesystem::path> dev_source_dir) {
  llamacpp::PluginContext context;
  context.install.dev_source_dir = std::move(dev_source_dir);
  // The resolver holds its own copy of the folder, so it does not depend on `services` staying
  // alive. It only joins paths and does not look whether the file exists: with base "/opt/app",
  // the name "bin/x" gives "/opt/app/bin/x".
  if (services.resource_folder) {
    std::filesystem::path const base = *services.resource_folder;
    context.install.resolve_resource = [base](std::string_view relative) -> std::optional<std::filesystem::path> {
      return base / std::filesystem::path(std::string(relative));
    };
  } else {
    context.install.resolve_resource = llamacpp::resource_resolver();
  }
  return context;
}

}  // namespace

void install_llamacpp_bundled_plugin_slot(shell::App& app, CommandServices const& services) {
  llamacpp::install_llamacpp_plugin(app, llamacpp::bundled_scheme(),
                                    plugin_context(services, llamacpp::bundled_dev_source_dir()));
}

void install_llamacpp_upstream_plugin_slot(shell::App& app, CommandServices const& services) {
  llamacpp::install_llamacpp_plugin(app, llamacpp::upstream_scheme(),
                                    plugin_context(services, llamacpp::upstream_dev_source_dir()));
}

void install_hardware_plugin_slot(shell::App& app) { hardware::install_hardware_plugin(app); }

void register_backends_commands(Dispatcher& d, CommandServices const& services) {
  app::SettingsContext const& settings = services.settings;
  // Called by the front end for a Vodurid Local model whose template may need the repair; the
  // file work runs on the blocking pool.
  d.bind("vodurid_local_repair_chat_template", Binding::blocking([&settings](Invocation& inv) {
           auto folder = app::get_velmo_data_folder_path(settings);
           if (!folder) return Answer::error_text(std::move(folder).error());
           auto repaired = vodurid_template::repair_chat_template(*folder, inv.text("modelId"));
           if (!repaired) return Answer::error_text(std::move(repaired).error());
           return Answer::value(*repaired);
         }));
}

}  // namespace qc::lib
