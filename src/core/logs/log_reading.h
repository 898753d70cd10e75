#pragma once

// Reading the application's log and the core process's log: the raw text of the current
// app.log (read_logs) and one time-ordered list of entries gathered from both logs within a
// byte budget per log (read_unified_logs, and the log export with a larger budget).
//
// Two logs, each a current file and older rotated files in one folder:
//   application  <data folder>/logs              app.log,  app_<stamp>.log
//   core         <data folder>/quorix-core/logs  core.log, core_<anything>.log
// Rotated names sort by age in byte order (newest last), so the newest is read first.
//
// Nothing is held between calls, and nothing here fails because a log file is missing or
// unreadable: such a file only makes the answer shorter. The files are opened read-only while
// their writers keep writing; a file that shrinks under us just yields fewer bytes.

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::logs {

// Bytes read from each of the two logs at most (plus one, to find a line start).
inline constexpr std::uint64_t kUnifiedLogBudget = 2'097'152;  // read_unified_logs
inline constexpr std::uint64_t kExportLogBudget = 10'485'760;  // the log export

inline constexpr std::string_view kLogFileNotFound = "Log file not found";
// What a read_logs of a file that is not UTF-8 answers.
inline constexpr std::string_view kInvalidUtf8Error = "stream did not contain valid UTF-8";

enum class LogSource : std::uint8_t { App = 0, Core = 1 };

// "app" or "core".
[[nodiscard]] std::string_view log_source_name(LogSource source);

struct LogEntry {
  // "<date>T<time>Z", e.g. 2024-05-01T13:45:09Z. Both logs write UTC; nothing is converted.
  std::string timestamp;
  LogSource source = LogSource::App;
  std::string target;  // may be empty
  std::string level;   // TRACE, DEBUG, INFO, WARN or ERROR, as written
  // The header line's text after the level, then every continuation line, joined with "\n".
  std::string message;

  bool operator==(LogEntry const&) const = default;
};

// {timestamp, source, target, level, message}, in this order.
[[nodiscard]] nlohmann::ordered_json to_json(LogEntry const& entry);
[[nodiscard]] nlohmann::ordered_json to_json(std::vector<LogEntry> const& entries);

// What was read from one log.
struct CollectedLogSource {
  LogSource source = LogSource::App;
  std::vector<LogEntry> entries;  // in file order, oldest file first
  std::size_t files_read = 0;     // files whose bytes were read
};

struct GatheredLogs {
  CollectedLogSource app;
  CollectedLogSource core;
  // Both logs' entries ordered by timestamp (as text), then app before core, then position
  // within their own log.
  std::vector<LogEntry> merged;
};

// The data folder joined with "quorix-core": the folder the core process shares with the host.
[[nodiscard]] std::filesystem::path join_core_folder(std::filesystem::path const& data_folder);

// The header of a log line, "[YYYY-MM-DD][HH:MM:SS][<target>][<LEVEL>] <message>", matched
// against the whole line, with the date and time checked to be a real date and time of day
// (seconds up to 60, a leap second). Anything else is a continuation line.
struct LogHeader {
  std::string_view date;
  std::string_view time;
  std::string_view target;
  std::string_view level;
  std::string_view message;
};
[[nodiscard]] std::optional<LogHeader> parse_log_header(std::string_view line);

// Turns the text of one file into entries: lines split at "\n" (one "\r" before it dropped),
// continuation lines appended to the pending entry, lines before the first header dropped.
[[nodiscard]] std::vector<LogEntry> parse_log_text(std::string_view text, LogSource source);

// Reads one log (folder, file stem "app" or "core") within `budget` bytes, newest file first,
// and parses it. A file larger than what is left of the budget contributes its longest tail of
// at most that many bytes that starts at a line start.
[[nodiscard]] CollectedLogSource merge_log_lines(std::filesystem::path const& folder, std::string_view stem,
                                                 LogSource source, std::uint64_t budget);

// Both logs of a data folder, each with the whole budget, and their merge.
[[nodiscard]] GatheredLogs gather_log_files(std::filesystem::path const& data_folder, std::uint64_t budget);

// read_logs: the whole text of <data folder>/logs/app.log. "Log file not found" when it does not
// exist; the read error's text when it cannot be read or is not UTF-8.
[[nodiscard]] tl::expected<std::string, std::string> read_logs(std::filesystem::path const& data_folder);

// read_unified_logs: the merged entries of both logs with the 2 MiB budget.
[[nodiscard]] std::vector<LogEntry> read_unified_logs(std::filesystem::path const& data_folder);

}  // namespace qc::logs
