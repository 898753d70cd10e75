#include "lib/commands/app.h"

#include "core/app/app_configuration.h"
#include "utils/text.h"

namespace qc::lib {

namespace {

using shell::Answer;
using shell::Binding;
using shell::Invocation;

Answer text_or_error(tl::expected<std::string, std::string> r) {
  if (!r) return Answer::error_text(std::move(r).error());
  return Answer::value(std::move(r).value());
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
         }).decode("configuration", shell::record_decoder<app::AppConfiguration>(
                                        [](shell::Json const& j) { return app::app_configuration_from_json(j); })));

  d.bind("get_velmo_data_folder_path", Binding::sync([&settings](Invocation&) {
    auto folder = app::get_velmo_data_folder_path(settings);
    if (!folder) return Answer::error_text(std::move(folder).error());
    return Answer::value(utils::to_utf8_lossy(folder->native()));
  }));

  d.bind("get_configuration_file_path",
         Binding::sync([&settings](Invocation&) { return text_or_error(app::get_configuration_file_path(settings)); }));

  d.bind("default_data_folder_path",
         Binding::sync([&settings](Invocation&) { return Answer::value(app::default_data_folder_path(settings)); }));
}

}  // namespace qc::lib
