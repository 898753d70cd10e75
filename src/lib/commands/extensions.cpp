/*
 * Binds the commands that locate, reinstall and list the front end's extensions. Each call
 * resolves the data folder again from the settings, and both the path and the list use its
 * "extensions" subfolder. Reinstalling also needs the resource folder, which folders_for adds.
 */
#include "lib/commands/extensions.h"

#include "core/app/commands.h"
#include "core/extensions/extensions.h"
#include "lib/commands/commands_internal.h"
#include "platform/known_folders/known_folders.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qc::lib {

namespace {

// Pairs the data folder with the resource folder. A folder set in services wins; the platform is
// asked only without one, so its failure can't affect a call that has the override.
tl::expected<extensions::ExtensionFolders, std::string> folders_for(CommandServices const& services) {
  auto data = app::get_velmo_data_folder_path(services.settings);
  if (!data) return tl::make_unexpected(std::move(data).error());
  std::filesystem::path resources;
  if (services.resource_folder) {
    resources = *services.resource_folder;
  } else {
    auto exe_folder = platform::resource_dir();
    if (!exe_folder) return tl::make_unexpected(exe_folder.error().message);
    resources = *exe_folder;
  }
  return extensions::extension_folders(*data, resources);
}

}  // namespace

void register_extensions_commands(Dispatcher& d, CommandServices const& services) {
  d.bind("get_velmo_extensions_path", Binding::sync([&services](Invocation&) {
           auto data = app::get_velmo_data_folder_path(services.settings);
           if (!data) return Answer::error_text(std::move(data).error());
           return Answer::value(utils::to_utf8_lossy((*data / "extensions").native()));
         }));

  // A clean reinstallation from the shipped archives. A failure is logged and answered, so that
  // the page can tell the user; the next start installs again.
  d.bind("install_extensions", Binding::sync([&services](Invocation&) {
           auto folders = folders_for(services);
           // An error from folders_for is carried into done, so both kinds of failure share the
           // log line and the answer's prefix below.
           tl::expected<void, std::string> done =
               folders ? extensions::install_bundled_extensions(*folders, true, *services.settings.environment)
                       : tl::expected<void, std::string>(tl::make_unexpected(folders.error()));
           if (!done) {
             QC_LOG_ERROR(extensions::kCommandsTarget, "Failed to install extensions: {}", done.error());
             return Answer::error_text("Failed to install extensions: " + done.error());
           }
           return Answer::value();
         }));

  d.bind("get_active_extensions", Binding::sync([&services](Invocation&) {
           auto data = app::get_velmo_data_folder_path(services.settings);
           // An unresolvable data folder counts as having no extensions here: the answer is an
           // empty array, whereas get_velmo_extensions_path answers with the error.
           if (!data) return Answer::value(shell::Json::array());
           nlohmann::json const list = extensions::get_active_extensions(*data / "extensions");
           // Sorted keys, as stored; the answer keeps that order.
           return Answer::value(shell::Json::parse(list.dump()));
         }));
}

}  // namespace qc::lib
