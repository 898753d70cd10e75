#pragma once

// Helpers shared by tests: a temporary folder, small file helpers, and the logger's lines.

#include "utils/log.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qc::log::testing {

using TempDir = ::qc::utils::TempDir;

inline std::string read_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(std::filesystem::path const& path, std::string const& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file of `size` bytes without writing them (sparse).
inline void make_file_of_size(std::filesystem::path const& path, std::uintmax_t size) {
  write_file(path, "");
  std::filesystem::resize_file(path, size);
}

inline std::set<std::string> names_in(std::filesystem::path const& folder) {
  std::set<std::string> names;
  for (auto const& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Installs the process logger once (no file, no standard output) with every level on, and keeps
// the lines it writes so that tests can look for their messages.
class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture capture;
    return capture;
  }
  void clear() {
    std::lock_guard const lock(m_mutex);
    m_lines.clear();
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard const lock(m_mutex);
    return m_lines;
  }
  // Makes the capture the logger's event sink again (after a test put a sink of its own).
  void reinstall_sink() {
    qc::log::set_event_sink([this](std::string line, int) {
      std::lock_guard const lock(m_mutex);
      m_lines.push_back(std::move(line));
    });
  }
  // Lines that contain `part`.
  [[nodiscard]] std::size_t count(std::string_view part) const {
    std::lock_guard const lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(
        m_lines.begin(), m_lines.end(), [&](std::string const& l) { return l.find(part) != std::string::npos; }));
  }

 private:
  LogCapture() {
    qc::log::LoggerConfig config;
    config.folder = std::filesystem::temp_directory_path();
    config.default_level = qc::log::Level::Trace;
    config.target_levels = {};
    config.stdout_output = false;
    config.file_output = false;
    config.event_output = true;
    qc::log::install(config);
    reinstall_sink();
  }
  mutable std::mutex m_mutex;  // guards m_lines
  std::vector<std::string> m_lines;
};

}  // namespace qc::log::testing
