#pragma once

// Test helpers of the hardware plugin: a temporary folder, files, and the process logger's lines.

#include "utils/log.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qc::hardware::testing {


class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qc-llamacpp-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline void write_text(std::filesystem::path const& p, std::string const& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}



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
  // Lines that contain `part`.
  [[nodiscard]] std::size_t count(std::string_view part) const {
    std::lock_guard const lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](std::string const& l) {
      return l.find(part) != std::string::npos;
    }));
  }

 private:
  LogCapture() {
    log::LoggerConfig config;
    config.folder = std::filesystem::temp_directory_path();
    config.default_level = log::Level::Trace;
    config.target_levels = {};
    config.stdout_output = false;
    config.file_output = false;
    config.event_output = true;
    log::install(config);
    log::set_event_sink([this](std::string line, int) {
      std::lock_guard const lock(m_mutex);
      m_lines.push_back(std::move(line));
    });
  }
  mutable std::mutex m_mutex;  // guards m_lines
  std::vector<std::string> m_lines;
};

}  // namespace qc::hardware::testing
