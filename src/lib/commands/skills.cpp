#include "lib/commands/skills.h"

#include "core/agent/skills/commands/editing.h"
#include "core/agent/skills/commands/store.h"
#include "core/agent/skills/commands/transfer.h"
#include "core/app/commands.h"
#include "lib/commands/commands_internal.h"

#include <chrono>
#include <exception>

namespace qc::lib {

namespace {

namespace skills = agent::skills;
using Path = std::filesystem::path;

Answer detail_or_error(tl::expected<skills::SkillDetail, std::string> r) {
  if (!r) return Answer::error_text(std::move(r).error());
  return Answer::value(skills::skill_detail_json(*r));
}

Answer list_or_error(tl::expected<std::vector<skills::SkillListEntry>, std::string> r) {
  if (!r) return Answer::error_text(std::move(r).error());
  return Answer::value(skills::skill_list_json(*r));
}

shell::RecordDecoder request_decoder() {
  return shell::record_decoder<skills::SkillEditRequest>(
      [](shell::Json const& j) { return skills::read_skill_edit_request(j); });
}

}  // namespace

void register_skills_commands(Dispatcher& d, CommandServices const& services) {
  app::SettingsContext const& settings = services.settings;
  // Every call asks for the data folder afresh; a failure of the work itself (not one of its
  // checks) answers `task_failed` with the reason.
  auto with_data = [&settings](char const* task_failed, auto&& body) {
    return [&settings, task_failed, body = std::forward<decltype(body)>(body)](Invocation& inv) -> Answer {
      auto data = app::get_velmo_data_folder_path(settings);
      if (!data) return Answer::error_text(std::move(data).error());
      try {
        return body(*data, inv);
      } catch (std::exception const& e) {
        if (task_failed == nullptr) throw;
        return Answer::error_text(std::string(task_failed) + e.what());
      }
    };
  };

  // The /skills/ page's list and its refresh button; every call scans the folder again.
  for (char const* name : {"agent_list_skills", "agent_refresh_skills"}) {
    d.bind(name, Binding::blocking(with_data(nullptr, [](Path const& data, Invocation&) {
             return list_or_error(skills::agent_list_skills(data));
           })));
  }
  // One row with its instructions; the name is taken as sent.
  d.bind("agent_get_skill", Binding::blocking(with_data(nullptr, [](Path const& data, Invocation& inv) {
           return detail_or_error(skills::agent_get_skill(data, inv.text("name")));
         })));
  d.bind("agent_set_skill_enabled", Binding::blocking(with_data(nullptr, [](Path const& data, Invocation& inv) {
           return null_or_error(skills::agent_set_skill_enabled(data, inv.text("name"), inv.boolean("enabled")));
         })));
  d.bind("agent_create_skill",
         Binding::blocking(with_data("Agent skill creation task failed: ", [](Path const& data, Invocation& inv) {
           return detail_or_error(skills::agent_create_skill(data, *inv.record<skills::SkillEditRequest>("request")));
         })).decode("request", request_decoder()));
  d.bind("agent_update_skill",
         Binding::blocking(with_data("Agent skill update task failed: ", [](Path const& data, Invocation& inv) {
           return detail_or_error(skills::agent_update_skill(data, *inv.record<skills::SkillEditRequest>("request")));
         })).decode("request", request_decoder()));
  // Issues (broken folders) can be deleted; built-in skills cannot.
  d.bind("agent_delete_skill", Binding::blocking(with_data(nullptr, [](Path const& data, Invocation& inv) {
           return null_or_error(skills::agent_delete_skill(data, inv.text("name")));
         })));
  // The page's import button: a folder, a .md file or a .zip / .skill archive from the open dialog.
  d.bind("agent_import_skill",
         Binding::blocking(with_data("Agent skill import task failed: ", [](Path const& data, Invocation& inv) {
           return detail_or_error(skills::agent_import_skill(data, Path(inv.text("sourcePath"))));
         })));
  // The page's export button: the archive path from the save dialog.
  d.bind("agent_export_skill",
         Binding::blocking(with_data("Agent skill export task failed: ", [](Path const& data, Invocation& inv) {
           return null_or_error(skills::agent_export_skill(data, inv.text("name"), Path(inv.text("targetPath")),
                                                           std::chrono::system_clock::now()));
         })));
}

}  // namespace qc::lib
