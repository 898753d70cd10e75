#pragma once

// A headless host over a temporary folder, for the dispatcher tests:
//
//   <tmp>/profile    QUORIX_CHAT_PROFILE_DIR (the data folder <tmp>/profile/data)
//   <tmp>/home       HOME
//   <tmp>/config     XDG_CONFIG_HOME
//   <tmp>/resources  the resource folder
//
// The logger writes no stdout, the runtime has two workers of each kind. A test fixture derives
// from it next to ::testing::Test, calls start() in SetUp and stop() in TearDown.

#include "lib/host.h"
#include "platform/known_folders/environment.h"
#include "testing/harness/harness.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qc::harness {

struct TempHost {
  std::filesystem::path tmp;
  platform::FakeEnvironment env;
  std::unique_ptr<lib::Host> host;

  // Makes the folder (`prefix` + "-XXXXXX" under the system's temporary folder), sets the
  // environment and creates the host; `adjust` sees the options (and the folder, the environment)
  // before the host is created. An empty text when the host runs, else why it does not.
  [[nodiscard]] std::string start(std::string const& prefix, std::function<void(lib::HostOptions&)> const& adjust = {});
  // Shuts the host down (if there is one) and removes the folder.
  void stop();

  [[nodiscard]] shell::Answer call(std::string const& command, shell::Json const& args = shell::Json::object(),
                                   std::string const& window = "main");
};

}  // namespace qc::harness
