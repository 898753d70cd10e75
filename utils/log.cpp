#include "utils/log.h"

#include "utils/log_format.h"
#include "utils/log_outputs.h"
#include "utils/log_record.h"
#include "utils/log_reporting.h"
#include "utils/scrub.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace qc::log {
namespace {

constexpr int OFF = -1;

struct State {
  std::mutex install_mutex;
  // The installed logger and its writing part (null when off). Both live until the process
  // ends (or reset_for_testing), so a reader never sees them freed.
  std::atomic<ReportingLogger*> logger{nullptr};
  std::atomic<OutputLogger*> outputs{nullptr};
  // The least severe level any record may have to reach the logger; OFF before install.
  std::atomic<int> max_level{OFF};
  SharedSlot<EventSink> sink;
  SharedSlot<ReportHooks> hooks;
  std::mutex path_mutex;
  std::optional<std::filesystem::path> app_log_path;  // guarded by path_mutex
  bool process_hooks_registered = false;              // guarded by install_mutex
};

// Never destroyed: threads may still log while static objects are torn down at exit.
State& state() {
  static State* s = new State;
  return *s;
}

// Set while this thread is inside the logger; a record logged meanwhile is dropped.
thread_local bool t_in_logger = false;

class ReentryGuard {
 public:
  ReentryGuard() { t_in_logger = true; }
  ~ReentryGuard() { t_in_logger = false; }
  ReentryGuard(ReentryGuard const&) = delete;
  ReentryGuard& operator=(ReentryGuard const&) = delete;
};

// The installed logger when a record of `level` may reach it on this thread, else null.
ReportingLogger* logger_taking(Level level) {
  if (t_in_logger) return nullptr;
  if (static_cast<int>(level) > state().max_level.load(std::memory_order_relaxed)) return nullptr;
  return state().logger.load(std::memory_order_acquire);
}

void flush_at_exit() { flush(); }

void fork_prepare() {
  if (auto* outputs = state().outputs.load(std::memory_order_acquire)) outputs->prepare_fork();
}

void fork_parent() {
  if (auto* outputs = state().outputs.load(std::memory_order_acquire)) outputs->after_fork_in_parent();
}

void fork_child() {
  if (auto* outputs = state().outputs.load(std::memory_order_acquire)) outputs->after_fork_in_child();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

int event_level(Level level) {
  switch (level) {
    case Level::Error:
      return 5;
    case Level::Warn:
      return 4;
    case Level::Info:
      return 3;
    case Level::Debug:
      return 2;
    case Level::Trace:
      return 1;
  }
  return 1;
}

std::vector<TargetLevel> default_target_levels() {
  return {
      {std::string(kHttpClientTarget), Level::Warn}, {std::string(kHttp1Target), Level::Warn},
      {std::string(kHttp2Target), Level::Warn},      {std::string(kHttpCommonTarget), Level::Warn},
      {std::string(kTlsTarget), Level::Warn},
  };
}

std::filesystem::path LoggerConfig::file_path() const { return folder / (file_name + ".log"); }

LoggerConfig app_logger_config(std::filesystem::path const& data_folder) {
  LoggerConfig config;
  config.folder = data_folder / "logs";
  return config;
}

bool enabled(std::string_view target, Level level) {
  auto* logger = logger_taking(level);
  return logger != nullptr && logger->enabled(target, level);
}

void write(std::string_view target, Level level, std::string message) {
  auto* logger = logger_taking(level);
  if (logger == nullptr) return;
  ReentryGuard guard;
  try {
    logger->log(Record{target, level, message});
  } catch (...) {
    // Logging never fails its caller; the record is lost.
  }
}

void vwrite(std::string_view target, Level level, fmt::string_view format, fmt::format_args args) {
  auto* logger = logger_taking(level);
  if (logger == nullptr) return;
  ReentryGuard guard;  // also keeps a formatter that logs away from the buffer
  try {
    thread_local fmt::memory_buffer message;
    message.clear();
    fmt::vformat_to(fmt::appender(message), format, args);
    logger->log(Record{target, level, std::string_view(message.data(), message.size())});
    if (message.capacity() > 256 * 1024)
      message = fmt::memory_buffer();  // one huge record should not pin its memory to the thread
  } catch (...) {
    // Logging never fails its caller; the record is lost.
  }
}

bool install(LoggerConfig config) {
  State& s = state();
  std::lock_guard lock(s.install_mutex);
  if (s.logger.load(std::memory_order_acquire) != nullptr) return false;
  auto outputs = std::make_unique<OutputLogger>(config, s.sink);
  int const max_level = static_cast<int>(outputs->max_level());
  OutputLogger* const output_logger = outputs.get();
  if (!s.process_hooks_registered) {
    std::atexit(flush_at_exit);
    ::pthread_atfork(fork_prepare, fork_parent, fork_child);
    s.process_hooks_registered = true;
  }
  s.outputs.store(output_logger, std::memory_order_release);
  s.logger.store(new ReportingLogger(std::move(outputs), s.hooks), std::memory_order_release);
  s.max_level.store(max_level, std::memory_order_relaxed);
  return true;
}

void flush() {
  auto* logger = state().logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  try {
    logger->flush();
  } catch (...) {}
}

void set_event_sink(EventSink sink) { state().sink.set(sink ? std::make_shared<EventSink>(std::move(sink)) : nullptr); }

void set_report_hooks(std::shared_ptr<ReportHooks> hooks) { state().hooks.set(std::move(hooks)); }

bool set_app_log_path(std::filesystem::path path) {
  State& s = state();
  std::lock_guard lock(s.path_mutex);
  if (s.app_log_path) return false;
  s.app_log_path = std::move(path);
  return true;
}

std::optional<std::filesystem::path> app_log_path() {
  State& s = state();
  std::lock_guard lock(s.path_mutex);
  return s.app_log_path;
}

std::string redact(std::string_view text) { return utils::scrub(text); }

void reset_for_testing() {
  State& s = state();
  std::lock_guard lock(s.install_mutex);
  s.max_level.store(OFF, std::memory_order_relaxed);
  s.outputs.store(nullptr, std::memory_order_release);
  delete s.logger.exchange(nullptr, std::memory_order_acq_rel);
  s.sink.set(nullptr);
  s.hooks.set(nullptr);
  std::lock_guard path_lock(s.path_mutex);
  s.app_log_path.reset();
}

}  // namespace qc::log
