/*
 * Binds the page's file helpers and the backend installation commands to the functions of the
 * filesystem core. A handler here only reads the arguments, calls one core function and turns its
 * result into an answer. Most handlers carry a copy of the data_folder callback, which they pass
 * on unresolved; the two installation commands call it themselves and pass the resulting path.
 */
#include "lib/commands/filesystem.h"

#include "core/app/commands.h"
#include "core/filesystem/archive_commands.h"
#include "core/filesystem/fs_commands.h"
#include "lib/commands/commands_internal.h"
#include "platform/shell/answer_macros.h"

namespace qc::lib {

namespace {

// Only the error state of r is tested, so a false, an empty text or an empty list is still a
// successful answer. T must be something shell::Json can be built from, which rules out void;
// commands without a result use null_or_error.
template <class T>
Answer value_or_error(tl::expected<T, std::string> r) {
  if (!r) return Answer::error_text(std::move(r).error());
  return Answer::value(shell::Json(std::move(r).value()));
}

}  // namespace

void register_filesystem_commands(Dispatcher& d, CommandServices const& services) {
  // Names the object inside services, not a local copy. The handlers capture it by reference and
  // run long after this function has returned, so a copy made here would leave them dangling.
  app::SettingsContext const& settings = services.settings;
  // The data folder is asked afresh at every call: settings.json may have changed in between.
  filesystem::DataFolder const data_folder = [&settings] { return app::get_velmo_data_folder_path(settings); };

  // The page's file helpers; each runs inline on the main thread and answers once.
  d.bind("join_path", Binding::sync([data_folder](Invocation& inv) {
           return value_or_error(filesystem::join_path(data_folder, inv.texts("args")));
         }));
  d.bind("mkdir", Binding::sync([data_folder](Invocation& inv) {
           return null_or_error(filesystem::mkdir(data_folder, inv.texts("args")));
         }));
  d.bind("exists_sync", Binding::sync([data_folder](Invocation& inv) {
           return value_or_error(filesystem::exists_sync(data_folder, inv.texts("args")));
         }));
  d.bind("readdir_sync", Binding::sync([data_folder](Invocation& inv) {
           return value_or_error(filesystem::readdir_sync(data_folder, inv.texts("args")));
         }));
  d.bind("read_file_sync", Binding::sync([data_folder](Invocation& inv) {
           return value_or_error(filesystem::read_file_sync(data_folder, inv.texts("args")));
         }));
  // Large files are read by repeated calls; the bytes travel raw, not as JSON.
  d.bind("read_file_chunk", Binding::sync([data_folder](Invocation& inv) {
           // A failed read returns from the handler here with an error answer, so bytes is always
           // valid below. To walk through a file, the caller moves the offset on by the length:
           // with a length of 1000, the offsets are 0, 1000, 2000.
           ASSIGN_OR_RETURN_ANSWER(auto bytes,
                                   filesystem::read_file_chunk(data_folder, inv.text("path"), inv.integer("offset"),
                                                               inv.integer("length")));
           return Answer::bytes(std::move(bytes));
         }));
  d.bind("get_os_home_dir", Binding::sync([&settings](Invocation&) {
           // Uses the environment held by the settings, not the data folder.
           return value_or_error(filesystem::get_os_home_dir(*settings.environment));
         }));
  d.bind("get_env_vars", Binding::sync([&settings](Invocation& inv) {
           // Made an object explicitly because a default Json is null: if no variable comes back,
           // the page still gets {}.
           shell::Json out = shell::Json::object();
           for (auto const& [name, value] : filesystem::get_env_vars(*settings.environment, inv.texts("keys")))
             out[name] = value;
           return Answer::value(std::move(out));
         }));
  d.bind("create_symlink", Binding::sync([](Invocation& inv) {
           // Goes through value_or_error because create_symlink has a value to return on success,
           // unlike rm and mv below.
           return value_or_error(filesystem::create_symlink(inv.text("target"), inv.text("link")));
         }));
  d.bind("rm", Binding::sync([data_folder](Invocation& inv) {
           return null_or_error(filesystem::rm(data_folder, inv.texts("args")));
         }));
  d.bind("mv", Binding::sync([data_folder](Invocation& inv) {
           return null_or_error(filesystem::mv(data_folder, inv.texts("args")));
         }));
  d.bind("file_stat", Binding::sync([data_folder](Invocation& inv) {
           // Here "args" is a single text, while in the neighbouring commands the same name holds
           // a list of texts.
           ASSIGN_OR_RETURN_ANSWER(auto st, filesystem::file_stat(data_folder, inv.text("args")));
           shell::Json out = shell::Json::object();
           out["isDirectory"] = st.isDirectory;
           out["size"] = st.size;
           return Answer::value(std::move(out));
         }));
  d.bind("write_file_sync", Binding::sync([data_folder](Invocation& inv) {
           return null_or_error(filesystem::write_file_sync(data_folder, inv.texts("args")));
         }));
  // The data folder, not the user's home, whatever the name says.
  d.bind("get_user_home_path", Binding::sync([&settings](Invocation&) {
           // Reads the whole application configuration, but only its folder field is answered.
           ASSIGN_OR_RETURN_ANSWER(auto config, app::get_app_configurations(settings));
           return Answer::value(config.data_folder);
         }));

  // Backend installation by the front end's extensions: the output must lie in the data folder.
  d.bind("decompress", Binding::sync([data_folder](Invocation& inv) {
           // The folder is resolved first, so if that fails the error is answered before the
           // archive is touched.
           ASSIGN_OR_RETURN_ANSWER(auto folder, data_folder());
           return null_or_error(filesystem::decompress(folder, inv.text("path"), inv.text("outputDir")));
         }));
  d.bind(
      "normalize_backend_layout", Binding::sync([data_folder](Invocation& inv) {
        // As in decompress, a data folder that can't be resolved ends the call before the layout
        // is changed.
        ASSIGN_OR_RETURN_ANSWER(auto folder, data_folder());
        return null_or_error(filesystem::normalize_backend_layout(folder, inv.text("outputDir"), inv.text("exeName")));
      }));
}

}  // namespace qc::lib
