#pragma once

// What the binding files hand to the modules they call: one place that the run step fills and the
// harness and tests can point at temporary folders.

#include "core/app/commands.h"
#include "utils/clock.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace qc::agent::tools {
class AgentToolDispatcher;
}

namespace qc::lib {

struct CommandServices {
  // Environment, identity and clock for settings.json and the data folder resolver.
  app::SettingsContext settings;
  // The resource folder (extensions, skills and programs shipped beside the executable); empty:
  // the folder of the running executable.
  std::optional<std::filesystem::path> resource_folder;
  // The agent turn's tools and the clock of its waits (a completion's 600 s, an approval's
  // 120 s). Without a dispatcher agent_run_turn is not routed.
  struct AgentTurn {
    std::shared_ptr<agent::tools::AgentToolDispatcher> dispatcher;
    utils::Clock* clock = &utils::real_clock();
  };
  std::optional<AgentTurn> agent_turn;
};

}  // namespace qc::lib
