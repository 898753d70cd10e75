#pragma once

// What the binding files hand to the modules they call: one place that the run step fills and the
// harness and tests can point at temporary folders.

#include "core/app/commands.h"

#include <filesystem>
#include <optional>

namespace qc::lib {

struct CommandServices {
  // Environment, identity and clock for settings.json and the data folder resolver.
  app::SettingsContext settings;
  // The resource folder (extensions, skills and programs shipped beside the executable); empty:
  // the folder of the running executable.
  std::optional<std::filesystem::path> resource_folder;
};

}  // namespace qc::lib
