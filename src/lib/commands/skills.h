#pragma once

// The skills family: agent_list_skills, agent_refresh_skills, agent_get_skill,
// agent_set_skill_enabled, agent_create_skill, agent_update_skill, agent_delete_skill,
// agent_import_skill and agent_export_skill, each on the blocking pool against the data folder
// of the moment.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_skills_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
