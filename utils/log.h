#pragma once

// The process-wide logger. Every module writes its diagnostics through it with a target
// (the writing module's path, such as "app_lib::core::setup"), a level and a message.
// Until a logger is installed (the setup step does it first) records go nowhere.
//
//   QC_LOG_INFO("app_lib::core::setup", "created {}", quoted_path(p));
//
// The macros test the level first, so a record that would be dropped costs no formatting.
// A record written while the logger is already writing on the same thread (for example from
// the front-end event output) is dropped instead of re-entering.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qc::log {

// Levels, from most to least severe. The numbers are those the front end receives in the
// "log://log" event payload (1 TRACE … 5 ERROR) through event_level().
enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
int event_level(Level level);             // 5, 4, 3, 2, 1

// True when a record of this target and level would be written or reported.
[[nodiscard]] bool enabled(std::string_view target, Level level);

// Writes one record (already formatted) to every output of the installed logger.
void write(std::string_view target, Level level, std::string message);

}  // namespace qc::log

#define QC_LOG_(level, target, ...)                                              \
  do {                                                                           \
    if (::qc::log::enabled((target), (level)))                                   \
      ::qc::log::write((target), (level), ::fmt::format(__VA_ARGS__));          \
  } while (0)

#define QC_LOG_ERROR(target, ...) QC_LOG_(::qc::log::Level::Error, target, __VA_ARGS__)
#define QC_LOG_WARN(target, ...) QC_LOG_(::qc::log::Level::Warn, target, __VA_ARGS__)
#define QC_LOG_INFO(target, ...) QC_LOG_(::qc::log::Level::Info, target, __VA_ARGS__)
#define QC_LOG_DEBUG(target, ...) QC_LOG_(::qc::log::Level::Debug, target, __VA_ARGS__)
#define QC_LOG_TRACE(target, ...) QC_LOG_(::qc::log::Level::Trace, target, __VA_ARGS__)
