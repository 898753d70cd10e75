#include "lib/commands/yaml.h"

#include "core/app/commands.h"
#include "core/filesystem/yaml_commands.h"
#include "core/state/app_state.h"
#include "lib/commands/commands_internal.h"
#include "platform/shell/answer_macros.h"

namespace qc::lib {

namespace {

// The gate's inputs: the data folder, the cached managed-models root and, when the core-process
// link has registered itself, the link that can ask the core for the root.
tl::expected<filesystem::YamlContext, std::string> context_for(app::SettingsContext const& settings, shell::App& app,
                                                               std::shared_ptr<state::CoreModelRoot>& root,
                                                               std::shared_ptr<filesystem::CoreControlGet>& core) {
  auto folder = app::get_velmo_data_folder_path(settings);
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  root = app.state().try_get<state::CoreModelRoot>();
  core = app.state().try_get<filesystem::CoreControlGet>();
  return filesystem::YamlContext{*folder, root.get(), core.get()};
}

}  // namespace

void register_yaml_commands(Dispatcher& d, CommandServices const& services) {
  app::SettingsContext const& settings = services.settings;

  // File work and possibly one request to the core: on the blocking pool.
  d.bind("read_yaml", Binding::blocking([&settings](Invocation& inv) {
           std::shared_ptr<state::CoreModelRoot> root;
           std::shared_ptr<filesystem::CoreControlGet> core;
           ASSIGN_OR_RETURN_ANSWER(auto context, context_for(settings, inv.app(), root, core));
           ASSIGN_OR_RETURN_ANSWER(auto value, filesystem::read_yaml(context, inv.text("path")));
           return Answer::value(std::move(value));
         }));
  d.bind("write_yaml", Binding::blocking([&settings](Invocation& inv) {
           std::shared_ptr<state::CoreModelRoot> root;
           std::shared_ptr<filesystem::CoreControlGet> core;
           ASSIGN_OR_RETURN_ANSWER(auto context, context_for(settings, inv.app(), root, core));
           RETURN_IF_ERROR_ANSWER(filesystem::write_yaml(context, inv.json("data"), inv.text("savePath")));
           return Answer::value();
         }));
}

}  // namespace qc::lib
