/*
 * Routes every log line to the shared logger, to standard error, or to both. The templates in the
 * header format their text and end in write(), which reads g_open to choose the way: before open()
 * has run, lines go to standard error alone. close() writes out the buffer but leaves g_open true,
 * so a later line still goes to the shared logger.
 */
#include "core-process/core_log.h"

#include "utils/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace qc::core_process::log {
namespace {

std::atomic<bool> g_open{false};

qc::log::Level shared_level(Level l) {
  switch (l) {
    case Level::Error:
      return qc::log::Level::Error;
    case Level::Warn:
      return qc::log::Level::Warn;
    case Level::Info:
      return qc::log::Level::Info;
    case Level::Debug:
      return qc::log::Level::Debug;
  }
  return qc::log::Level::Info;
}

void to_stderr(Level level, std::string_view target, std::string_view message) {
  std::time_t const now = std::time(nullptr);
  std::tm tm{};
  // Gives UTC, and fills this call's own tm, so threads that log at once share no buffer.
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string const line =
      fmt::format("{}[{}][{}] {}\n", stamp, target, qc::log::level_name(shared_level(level)), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void open(std::filesystem::path const& folder) {
  qc::log::LoggerConfig config;
  config.folder = folder;
  config.file_name = "core";
  config.stdout_output = false;
  config.event_output = false;
  qc::log::install(std::move(config));
  // Set last, so a thread that sees true finds the logger already installed.
  g_open = true;
}

void close() { qc::log::flush(); }

void write(Level level, std::string_view target, std::string message) {
  if (level == Level::Error || level == Level::Warn || !g_open.load()) to_stderr(level, target, message);
  if (!g_open.load()) return;
  qc::log::write(target, shared_level(level), std::move(message));
  // The core writes few lines, and a core that is killed must not lose them.
  qc::log::flush();
}

}  // namespace qc::core_process::log
