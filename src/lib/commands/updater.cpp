/*
 * Binds the update commands and sets up the installer plugin, both drawing their settings from
 * settings_of. The lookup happens on each use and not at registration, so settings registered as
 * managed state later still take effect. Services is captured by reference throughout and must
 * stay alive as long as the handlers and the plugin.
 */
#include "lib/commands/updater.h"

#include "core/updater/commands.h"
#include "core/updater/installer_plugin.h"
#include "lib/commands/commands_internal.h"

namespace qc::lib {

namespace {

// The settings a back-end (or a test) registered as managed state, else the shipped ones with
// the deployment's keys.
std::shared_ptr<updater::UpdaterSettings const> settings_of(shell::App& app, CommandServices const& services) {
  if (auto registered = app.state().try_get<updater::UpdaterSettings>()) return registered;
  // Made anew on each call from the current services.settings; the caller's shared pointer is what
  // keeps the object alive.
  return std::make_shared<updater::UpdaterSettings const>(updater::updater_settings(services.settings));
}

}  // namespace

tl::expected<void, std::string> register_update_installer(shell::App& app, CommandServices const& services,
                                                          std::string version) {
  updater::InstallerOptions options;
  // The plugin gets a function and not a finished object, so it follows the same choice of
  // settings as the commands below.
  options.settings = [&services](shell::App& a) { return settings_of(a, services); };
  options.current_version = std::move(version);
  return updater::install_update_installer_plugin(app, std::move(options));
}

void register_updater_commands(Dispatcher& d, CommandServices const& services) {
  // The about page and the start-up check; the front end downloads what it answers.
  d.bind("check_for_app_updates", Binding::blocking([&services](Invocation& inv) {
           auto settings = settings_of(inv.app(), services);
           auto info = updater::check_for_app_updates(*settings, inv.text("nonceSeed"), inv.text("currentVersion"));
           if (!info) return Answer::error_text(std::move(info).error());
           // The result has two layers: the outer one tells failure from success, the inner one
           // whether there is an update to report. An empty inner layer answers without a value
           // and is not an error.
           if (!*info) return Answer::value();
           return Answer::value(updater::to_json(**info));
         }));
  d.bind("is_update_available", Binding::sync([&services](Invocation& inv) {
           auto settings = settings_of(inv.app(), services);
           return Answer::value(
               updater::is_update_available(*settings, inv.text("currentVersion"), inv.text("latestVersion")));
         }));
  d.bind("is_package_managed_install", Binding::sync([&services](Invocation& inv) {
           return Answer::value(updater::is_package_managed_install(*settings_of(inv.app(), services)));
         }));
}

}  // namespace qc::lib
