#pragma once

// The core's own log, through the shared logger: <data folder>/quorix-core/logs/core.log in
// the application log's line form, rotated into core_<stamp>.log. Warnings and errors also go
// to standard error, which the host keeps as core-start.log; so does everything written before
// the log is open. Callers never pass secrets.

#include <fmt/format.h>

#include <filesystem>
#include <string_view>

namespace qc::core_process::log {

enum class Level { Error, Warn, Info, Debug };

// Installs the shared logger for the core's log folder (created when missing).
void open(std::filesystem::path const& folder);
// Writes out what is still buffered.
void close();
void write(Level level, std::string_view target, std::string message);

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qc::core_process::log
