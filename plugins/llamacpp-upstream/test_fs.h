#pragma once

// Test helpers: a temporary folder, files, and fake `llama-server` programs (shell scripts).

#include "utils/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qc::llamacpp::testing {

using TempDir = ::qc::utils::TempDir;

inline void write_text(std::filesystem::path const& p, std::string const& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An executable shell script.
inline void write_script(std::filesystem::path const& p, std::string const& body) {
  write_text(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// A fake llama-server that reports `version_line` for --version.
inline void write_fake_server(std::filesystem::path const& p, std::string const& version_line) {
  write_script(p, "if [ \"$1\" = \"--version\" ]; then echo '" + version_line + "' >&2; exit 0; fi\necho usage\n");
}

}  // namespace qc::llamacpp::testing
