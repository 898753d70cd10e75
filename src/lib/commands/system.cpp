/*
 * Binds the desktop and system commands to the functions of core/system: each handler reads its
 * arguments by name from the invocation, makes its call there and turns the result into an answer.
 * The three commands that open or reveal something share desktop_of, which picks the file manager
 * at call time. Revealing a path and measuring the page cache go to the blocking pool, while the
 * other commands are bound as sync.
 */
#include "lib/commands/system.h"

#include "core/system/page_cache.h"
#include "core/system/system_commands.h"
#include "lib/commands/commands_internal.h"

namespace qc::lib {

namespace {

// The file manager: the one a back-end (or a test) registered as managed state, else the
// desktop's own (xdg-open and org.freedesktop.FileManager1).
std::shared_ptr<system::DesktopActions> desktop_of(shell::App& app) {
  if (auto registered = app.state().try_get<system::DesktopActions>()) return registered;
  // Built once, on the first call that finds nothing registered, and then shared. The language
  // makes this initialisation thread-safe, which matters because the blocking pool can get here at
  // the same time as a sync command.
  static std::shared_ptr<system::DesktopActions> const fallback = system::make_linux_desktop_actions();
  return fallback;
}

}  // namespace

void register_system_commands(Dispatcher& d, CommandServices const& services) {
  app::SettingsContext const& settings = services.settings;

  // The run step sees the restart code when the loop ends and starts the program again.
  d.bind("relaunch", Binding::sync([](Invocation& inv) {
           system::relaunch(inv.app());
           return Answer::value();
         }));
  d.bind("open_app_directory", Binding::sync([&settings](Invocation& inv) {
           // The pointer from desktop_of is a temporary that lasts until the whole expression
           // ends, so the reference taken from it stays valid during the call.
           return null_or_error(
               system::open_app_directory(*settings.environment, settings.identifier, *desktop_of(inv.app())));
         }));
  d.bind("open_file_explorer", Binding::sync([](Invocation& inv) {
           return null_or_error(system::open_file_explorer(inv.text("path"), *desktop_of(inv.app())));
         }));
  d.bind("reveal_in_file_manager", Binding::blocking([](Invocation& inv) {
           return null_or_error(system::reveal_in_file_manager(inv.text("path"), *desktop_of(inv.app())));
         }));
  d.bind("show_desktop_notification", Binding::sync([](Invocation& inv) {
           return null_or_error(
               system::show_desktop_notification(inv.app().notifier(), inv.text("title"), inv.text("body")));
         }));
  d.bind("get_installer_type", Binding::sync([](Invocation&) {
           return Answer::value(system::get_installer_type(system::linux_uninstall_keys()));
         }));
  d.bind("is_library_available", Binding::sync([](Invocation& inv) {
           return Answer::value(system::is_library_available(inv.text("library")));
         }));
  d.bind("migrate_macos_autostart_launchagent",
         Binding::sync([](Invocation&) { return Answer::value(system::migrate_macos_autostart_launchagent()); }));
  d.bind("get_page_cache_resident_fraction", Binding::blocking([](Invocation& inv) {
           // An empty result becomes JSON null, which keeps "no figure" distinct from a measured
           // fraction of 0.
           auto fraction = system::page_cache_resident_fraction(inv.texts("paths"));
           return Answer::value(fraction ? shell::Json(*fraction) : shell::Json(nullptr));
         }));
}

}  // namespace qc::lib
