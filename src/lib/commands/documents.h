#pragma once

// The program's document plugins: `vector-db` (the collection store's eleven commands) and `rag`
// (parse_document). Each install function runs the plugin's setup and registers its command
// routine; the run step calls them at their places in the plugin order.

#include "core/app/commands.h"
#include "platform/shell/app.h"

namespace qc::lib {

// Sets up the database folder (with the legacy move) and registers `vector-db`. `settings`
// locates the data folder and the roaming folder; it is read during the call only.
void install_vector_db_plugin(shell::App& app, app::SettingsContext const& settings);

void install_rag_plugin(shell::App& app);

}  // namespace qc::lib
