#pragma once

// What the process tests wait for: a file a child writes, and the end of every live member of a
// process group, both seen through the file system rather than by sleeping a fixed time.

#include "utils/process.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qc::agent::tools::testing {

// The live (not zombie) processes whose process group is `pgid`.
inline std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t const pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    auto const stat = utils::read_proc_stat(pid);
    if (stat && stat->pgrp == pgid && stat->state != 'Z' && stat->state != 'X') out.push_back(pid);
  }
  return out;
}

// Polls until `done` holds; a generous cap turns a hang into a failure.
template <class F>
bool eventually(F&& done, std::chrono::seconds cap = std::chrono::seconds(60)) {
  auto const until = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The first line of a file once a child has written it completely (the line feed included).
inline std::optional<std::string> wait_for_line(std::filesystem::path const& file) {
  std::string line;
  bool const seen = eventually([&] {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find('\n') == std::string::npos) return false;
    line = text.substr(0, text.find('\n'));
    return true;
  });
  if (!seen) return std::nullopt;
  return line;
}

inline pid_t read_pid_file(std::filesystem::path const& file) {
  auto const line = wait_for_line(file);
  return line ? static_cast<pid_t>(std::strtol(line->c_str(), nullptr, 10)) : 0;
}

// Peak resident memory of this program, in KiB (VmHWM).
inline long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace qc::agent::tools::testing
