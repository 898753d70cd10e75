#pragma once

// A working folder of its own and the call helpers the file tools' tests share.

#include "core/agent/tools/fs/fs_tools.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qc::agent::tools {

// Failures show the outcome, not its bytes.
inline void PrintTo(ToolOutcome const& outcome, std::ostream* os) {
  *os << tool_status_name(outcome.status) << " \"" << outcome.summary << "\"";
  if (outcome.details) *os << " " << outcome.details->dump();
}

}  // namespace qc::agent::tools

namespace qc::agent::tools::testing {

namespace fs = std::filesystem;

inline void write_bytes(fs::path const& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FsToolTest : public ::testing::Test {
 protected:
  FsToolTest() { context.working_folder = dir.path(); }

  ToolOutcome call(std::string tool, Json args) { return run_fs_tool({std::move(tool), std::move(args)}, context); }
  ToolOutcome call(std::string tool, char const* args) { return call(std::move(tool), Json::parse(args)); }

  fs::path at(std::string_view rel) const { return dir.path() / rel; }

  // The names in the folder (recursively) that a failed or finished write could have left.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(dir.path()))
      if (e.path().filename().string().find(".quorix-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  utils::TempDir dir;
  ToolContext context;
};

}  // namespace qc::agent::tools::testing
