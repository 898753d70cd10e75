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
//
// Each accepted record becomes one line, "[%Y-%m-%d][%H:%M:%S][<target>][<LEVEL>] <message>"
// in UTC, written in this order to standard output, to the front end (the event sink) and to
// <folder>/app.log, which is rotated into app_<YYYY-MM-DD_HH-MM-SS>.log before it would pass
// 10 MiB. Warnings and errors (and info records) are also forwarded to the error-report hooks.
//
// The file output is buffered: a WARN or ERROR line reaches the file at once, other lines
// within a fraction of a second, when the buffer fills, or at flush(). Code that reads app.log
// in this process (log reading, the log tail of error reports) calls flush() first; a fatal
// error path calls flush() before the process ends.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::log {

// Levels, from most to least severe. The numbers are those the front end receives in the
// "log://log" event payload (1 TRACE … 5 ERROR) through event_level().
enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
int event_level(Level level);              // 5, 4, 3, 2, 1

// True when a record of this target and level would be written or reported.
[[nodiscard]] bool enabled(std::string_view target, Level level);

// Writes one record (already formatted) to every output of the installed logger.
void write(std::string_view target, Level level, std::string message);

// Formats the message into a buffer of the thread and writes the record; the macros use it.
void vwrite(std::string_view target, Level level, fmt::string_view format, fmt::format_args args);

template <typename... Args>
void write_formatted(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  vwrite(target, level, format, fmt::make_format_args(args...));
}

// Targets of the HTTP stack. Their INFO and DEBUG records are too chatty for the log, so the
// default configuration limits them (and every "<name>::…" below them) to WARN. Code that
// relays libcurl's or OpenSSL's own diagnostics logs them under these names.
inline constexpr std::string_view kHttpClientTarget = "utils::http_client";  // our libcurl wrapper
inline constexpr std::string_view kHttp1Target = "curl::http1";              // libcurl's HTTP/1.x layer
inline constexpr std::string_view kHttp2Target = "curl::http2";              // libcurl's HTTP/2 layer
inline constexpr std::string_view kHttpCommonTarget = "curl::common";        // their shared plumbing
inline constexpr std::string_view kTlsTarget = "openssl";                    // the TLS library

// A level set for a target name. It applies to that target and to every target that begins
// with the name followed by "::"; where several names apply, the longest one decides.
struct TargetLevel {
  std::string target;
  Level level;
};

// The five HTTP stack targets above, each at WARN.
std::vector<TargetLevel> default_target_levels();

inline constexpr std::uint64_t kMaxFileSize = 10'485'760;  // 10 MiB
inline constexpr std::size_t kKeepRotated = 5;

// The wall clock used for the line time and the rotation stamps (UTC).
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LoggerConfig {
  // Folder of the log files; created when missing.
  std::filesystem::path folder;
  // The current file is <file_name>.log, a rotated one <file_name>_<stamp>.log.
  std::string file_name = "app";
  // Records less severe than this are dropped, unless a target level lets them through.
  Level default_level = Level::Debug;
  std::vector<TargetLevel> target_levels = default_target_levels();
  std::uint64_t max_file_size = kMaxFileSize;
  std::size_t keep_rotated = kKeepRotated;
  bool stdout_output = true;
  bool event_output = true;
  bool file_output = true;
  // Empty: std::chrono::system_clock::now.
  Clock clock;

  [[nodiscard]] std::filesystem::path file_path() const;
};

// The application's configuration: <data folder>/logs/app.log with every default.
[[nodiscard]] LoggerConfig app_logger_config(std::filesystem::path const& data_folder);

// Builds the logger and installs it for the process; the file output opens (and, when
// app.log is already at the cap, rotates) here. Only the first call installs; a later one is
// dropped and answers false, the installed logger staying as it is. File failures never fail
// the installation: they only cost the file output its lines.
bool install(LoggerConfig config);

// Writes out what the outputs still buffer (the file and standard output).
void flush();

// The front-end output. The shell installs a sink that posts the event "log://log"
// {message: line, level: event_level} to its run time; the sink is called on the logging
// thread and must not block. Until a sink is set (or after an empty one) events are lost.
// `line` is the formatted line without its final line feed.
using EventSink = std::function<void(std::string line, int level)>;
void set_event_sink(EventSink sink);

// The error-report bridge. The telemetry module installs these hooks; until then nothing is
// forwarded. They are called on the logging thread, from any number of threads at once, and
// must not block. A record they log themselves is dropped (see the note at the top).
class ReportHooks {
 public:
  virtual ~ReportHooks() = default;
  // An ERROR record: an error event with `message` as the exception and `target` as logger.
  virtual void capture_error(std::string_view target, std::string_view message) = 0;
  // A WARN or INFO record.
  virtual void add_breadcrumb(std::string_view target, Level level, std::string_view message) = 0;
};
void set_report_hooks(std::shared_ptr<ReportHooks> hooks);

// The process-wide "app.log path" cell: the setup step stores the full path of app.log in it
// once the logger is installed; the error-report hooks read the log's tail through it. Only
// the first value is taken: a later call changes nothing and answers false.
bool set_app_log_path(std::filesystem::path path);
[[nodiscard]] std::optional<std::filesystem::path> app_log_path();

// URLs and secret-bearing fields go through this before they go into a log line: user names
// in profile paths, URL user information, access tokens and secret query values become
// "<redacted>" (the same rules as qc::utils::scrub).
[[nodiscard]] std::string redact(std::string_view text);

// Drops the installed logger, the sink, the hooks and the app.log path so that a test can
// install anew. No other thread may be logging meanwhile.
void reset_for_testing();

}  // namespace qc::log

#define QC_LOG_(level, target, ...)                                                                        \
  do {                                                                                                     \
    if (::qc::log::enabled((target), (level))) ::qc::log::write_formatted((target), (level), __VA_ARGS__); \
  } while (0)

#define QC_LOG_ERROR(target, ...) QC_LOG_(::qc::log::Level::Error, target, __VA_ARGS__)
#define QC_LOG_WARN(target, ...) QC_LOG_(::qc::log::Level::Warn, target, __VA_ARGS__)
#define QC_LOG_INFO(target, ...) QC_LOG_(::qc::log::Level::Info, target, __VA_ARGS__)
#define QC_LOG_DEBUG(target, ...) QC_LOG_(::qc::log::Level::Debug, target, __VA_ARGS__)
#define QC_LOG_TRACE(target, ...) QC_LOG_(::qc::log::Level::Trace, target, __VA_ARGS__)
