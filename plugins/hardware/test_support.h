#pragma once

// Test helpers of the hardware plugin: a temporary folder, files, and the process logger's lines.

#include "utils/log.h"
#include "utils/log_test_support.h"
#include "utils/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qc::hardware::testing {

using TempDir = ::qc::utils::TempDir;

inline void write_text(std::filesystem::path const& p, std::string const& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

using LogCapture = qc::log::testing::LogCapture;

}  // namespace qc::hardware::testing
