#pragma once

// The core-process link's commands quorix_core_status and quorix_core_snapshot, and the link's
// place in the application's life: start_core_link (the setup step) builds the link state,
// registers it as managed state and starts the relay, which attaches to or launches the core;
// the CoreLinkExit of the exit sequence shuts it down.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"
#include "lib/run_events.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace qc::lib {

void register_quorix_core_commands(Dispatcher& dispatcher);

// Creates the link for `data_folder` once per application (a second call does nothing) and
// starts its relay.
void start_core_link(shell::App& app, std::filesystem::path const& data_folder,
                     std::optional<std::filesystem::path> const& resource_folder);

// The link's part of the exit: nothing when no link was started.
[[nodiscard]] std::unique_ptr<CoreLinkExit> make_core_link_exit(shell::App& app);

}  // namespace qc::lib
