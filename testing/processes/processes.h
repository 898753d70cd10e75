#pragma once

// Ends the processes a test left running below its temporary folder. Fixtures call it in their
// tear-down (which also runs when the test failed), so that no process outlives its test:
//
//   void TearDown() override {
//     host.reset();
//     qc::testing::end_processes_below(dir);
//   }

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qc::testing {

// Every process of this user, other than this one, whose command line names a path below
// `folder` (or the folder itself) or whose working folder lies there.
[[nodiscard]] std::vector<int> processes_below(std::filesystem::path const& folder);

// Sends SIGTERM to each of processes_below(folder), then SIGKILL to those still running after
// `grace`, and waits (up to a minute) until they are gone. Answers the command lines of the
// processes it found, for the test's log.
std::vector<std::string> end_processes_below(std::filesystem::path const& folder,
                                             std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace qc::testing
