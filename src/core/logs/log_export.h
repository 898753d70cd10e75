#pragma once

// The log export: one shareable text file holding both logs merged in time order, each line
// passed through the redaction helper, under an eight-line header (versions, platform, export
// time and time zone, and what was read of each log). The file replaces its target in one step:
// it is written to ".<name>.<process id>.partial" beside the target, flushed to disk and
// renamed over it, so the target holds the whole export or its old content, never a part.

#include "core/logs/log_reading.h"

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::logs {

// Fixed for this build: the header names the platform the export was made on.
inline constexpr std::string_view kExportOs = "linux";
inline constexpr std::string_view kExportArch = "x86_64";

// What the command hands to the file work.
struct ExportRequest {
  std::filesystem::path data_folder;
  std::string app_version;
  std::optional<std::string> core_version;  // none: the header says "unknown"
  std::string os{kExportOs};
  std::string arch{kExportArch};
  std::chrono::system_clock::time_point exported_at;
  std::int64_t utc_offset_seconds = 0;  // the local time zone's offset at that time
  std::filesystem::path target;
};

struct ExportResult {
  std::string path;  // the target path as text
  std::uint64_t bytes = 0;
};

// {path, bytes}, in this order.
[[nodiscard]] nlohmann::ordered_json to_json(ExportResult const& result);

// "UTC+02:00", "UTC-05:30": sign, whole hours and remaining whole minutes of the offset.
[[nodiscard]] std::string format_utc_offset(std::int64_t offset_seconds);

// The offset of the local time zone from UTC at `when`, daylight saving time included.
[[nodiscard]] std::int64_t local_utc_offset_seconds(std::chrono::system_clock::time_point when);

// "app.log: 2 files, 1532 entries, 2024-05-01 08:00:00 .. 2024-05-02 17:12:45 UTC", or
// "core.log: 0 files, no entries".
[[nodiscard]] std::string manifest_line(std::string_view name, CollectedLogSource const& log);

// The export's text: the header, an empty line and every entry's lines, redacted.
[[nodiscard]] std::string build_export_text(ExportRequest const& request, GatheredLogs const& logs);

// The core version written in <data folder>/quorix-core/instance.lock, when that file holds a
// valid lock record; none when it is missing, unreadable or not such a record.
[[nodiscard]] std::optional<std::string> core_version_from_lock(std::filesystem::path const& data_folder);

// Writes `bytes` over `target` through the partial file. Errors: "not a file path: <path>" for a
// target without a file name; "could not write <path>: <system error>" for any failure to
// create, write, flush or rename (the partial file is removed then).
[[nodiscard]] tl::expected<void, std::string> write_export_file(std::filesystem::path const& target,
                                                                std::string_view bytes);

// export_logs_bundle: gathers both logs with the 10 MiB budget, builds the text and writes it.
[[nodiscard]] tl::expected<ExportResult, std::string> export_logs_bundle(ExportRequest const& request);

}  // namespace qc::logs
