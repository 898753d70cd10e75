/*
 * Gives the tests a scratch folder and helpers that write and read files byte for byte.
 */
#pragma once

// A temporary folder for the runtime's tests, removed with everything in it.

#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qc::agent::runtime::testing {

class TempDir : public utils::TempDir {
 public:
  TempDir() : utils::TempDir("qc-agent-test") {}
};

// Creates missing parent folders and replaces old content. Binary mode keeps newlines as given on
// each platform.
inline void write_text(std::filesystem::path const& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A file that cannot be opened reads as an empty string.
inline std::string read_text(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qc::agent::runtime::testing
