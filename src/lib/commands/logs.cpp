#include "lib/commands/logs.h"

#include "core/app/commands.h"
#include "core/logs/log_export.h"
#include "core/logs/log_reading.h"
#include "core/quorix_core/link.h"
#include "lib/commands/commands_internal.h"

#include <nlohmann/json.hpp>

namespace qc::lib {

void register_logs_commands(Dispatcher& d, CommandServices const& services) {
  app::SettingsContext const& settings = services.settings;

  // The log page's raw view of the current app.log.
  d.bind("read_logs", Binding::blocking([&settings](Invocation&) {
           auto folder = app::get_velmo_data_folder_path(settings);
           if (!folder) return Answer::error_text(std::move(folder).error());
           auto text = logs::read_logs(*folder);
           if (!text) return Answer::error_text(std::move(text).error());
           return Answer::value(std::move(text).value());
         }));

  // The log page's merged list of both logs; missing files only make it shorter.
  d.bind("read_unified_logs", Binding::blocking([&settings](Invocation&) {
           auto folder = app::get_velmo_data_folder_path(settings);
           if (!folder) return Answer::error_text(std::move(folder).error());
           return Answer::value(logs::to_json(logs::read_unified_logs(*folder)));
         }));

  // The "export logs" button, with the path the save dialog answered.
  d.bind("export_logs", Binding::blocking([&settings](Invocation& inv) {
           auto folder = app::get_velmo_data_folder_path(settings);
           if (!folder) return Answer::error_text(std::move(folder).error());
           logs::ExportRequest request;
           request.data_folder = *folder;
           request.app_version = QC_APP_VERSION;
           // The attached core's version; else the one its lock record names.
           if (auto link = inv.app().state().try_get<quorix_core::CoreLinkState>())
             if (auto attachment = quorix_core::lock_core_supervisor(link->supervisor()))
               request.core_version = attachment->version;
           if (!request.core_version) request.core_version = logs::core_version_from_lock(*folder);
           request.exported_at = settings.now();
           request.utc_offset_seconds = logs::local_utc_offset_seconds(request.exported_at);
           request.target = inv.text("path");
           auto result = logs::export_logs_bundle(request);
           if (!result) return Answer::error_text(std::move(result).error());
           return Answer::value(logs::to_json(*result));
         }));
}

}  // namespace qc::lib
