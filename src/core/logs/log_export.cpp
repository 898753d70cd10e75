/*
 * Turns the app and core logs into one text file. export_logs_bundle drives the work: it gathers
 * the logs, has build_export_text lay out the header and the merged entries in memory, and hands
 * the finished text to write_export_file, which puts it on disk. The steps share no state beyond
 * their arguments, and a failed write comes back as an error text. core_version_from_lock and
 * local_utc_offset_seconds stand apart from that path and supply values a caller can put in the
 * request.
 */
#include "core/logs/log_export.h"

#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/os_error.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace qc::logs {

namespace fs = std::filesystem;

namespace {

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  if (n == 1) return fmt::format("1 {}", one);
  return fmt::format("{} {}", n, many);
}

// 2024-05-01T13:45:09Z -> 2024-05-01 13:45:09
std::string plain_time(std::string_view timestamp) {
  std::string out(timestamp);
  if (out.ends_with('Z')) out.pop_back();
  if (auto t = out.find('T'); t != std::string::npos) out[t] = ' ';
  return out;
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  std::time_t const t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t const n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

// Splits at "\n", dropping one "\r" right before each; an empty remainder is no line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // For "a\r\n\nb" f gets "a", "" and "b": blank lines inside the text are kept, while a final
  // "\n" adds none.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t const lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    f(text.substr(start, end - start));
    start = lf + 1;
  }
}

// The last name of a path as a file name: trailing separators and "." are passed over; a path
// that ends in "..", is a root, or is empty has none.
std::optional<std::string> file_name_of(fs::path const& path) {
  std::optional<std::string> last;
  for (auto const& part : path) {
    std::string const s = part.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return last;
}

// write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. An interrupted call (EINTR) is retried; on other errors errno is left for the caller to
// read.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(ExportResult const& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = result.path;
  j["bytes"] = result.bytes;
  return j;
}

std::string format_utc_offset(std::int64_t offset_seconds) {
  char const sign = offset_seconds >= 0 ? '+' : '-';
  // Splitting the magnitude keeps the sign out of both parts: -19800 gives 5 and 1800 / 60 = 30,
  // so "UTC-05:30". Leftover seconds are dropped.
  std::int64_t const magnitude = offset_seconds >= 0 ? offset_seconds : -offset_seconds;
  return fmt::format("UTC{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60);
}

std::int64_t local_utc_offset_seconds(std::chrono::system_clock::time_point when) {
  std::time_t const t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // A time that cannot be converted counts as offset 0, which the header shows as UTC+00:00.
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string manifest_line(std::string_view name, CollectedLogSource const& log) {
  std::string const files = count_text(log.files_read, "file", "files");
  if (log.entries.empty()) return fmt::format("{}: {}, no entries", name, files);
  // The entries need not be sorted, but there must be at least one, which the return above
  // ensures. Comparing timestamps as text gives time order as long as they share one fixed-width
  // form, year first.
  auto const [first, last] =
      std::minmax_element(log.entries.begin(), log.entries.end(),
                          [](LogEntry const& a, LogEntry const& b) { return a.timestamp < b.timestamp; });
  return fmt::format("{}: {}, {}, {} .. {} UTC", name, files, count_text(log.entries.size(), "entry", "entries"),
                     plain_time(first->timestamp), plain_time(last->timestamp));
}

std::string build_export_text(ExportRequest const& request, GatheredLogs const& logs) {
  std::string out;
  auto header = [&out](std::string const& line) { out.append("# ").append(line).push_back('\n'); };
  header("Quorix Chat logs");
  header(fmt::format("app: {}", request.app_version));
  header(fmt::format("core: {}", request.core_version.value_or("unknown")));
  header(fmt::format("os: {} {}", request.os, request.arch));
  header(fmt::format("exported: {}", utc_stamp(request.exported_at)));
  header(fmt::format("timezone: UTC (local {})", format_utc_offset(request.utc_offset_seconds)));
  header(manifest_line("app.log", logs.app));
  header(manifest_line("core.log", logs.core));
  out.push_back('\n');

  for (LogEntry const& e : logs.merged) {
    std::string_view const ts = e.timestamp;
    // Cuts "2024-05-01T13:45:09Z" into "2024-05-01" and "13:45:09". The timestamp needs at least
    // 11 characters, since substr throws for a start past the end.
    std::string const formatted = fmt::format("[{}][{}][{}][{}][{}] {}", ts.substr(0, 10), ts.substr(11, 8),
                                              log_source_name(e.source), e.target, e.level, e.message);
    // A message may span several lines, and the bracketed prefix is not repeated on the later
    // ones. Scrubbing comes after formatting, so the target and level pass through it as well.
    for_each_line(formatted, [&out](std::string_view line) { out.append(utils::scrub(line)).push_back('\n'); });
  }
  return out;
}

std::optional<std::string> core_version_from_lock(fs::path const& data_folder) {
  auto text = utils::read_file(join_core_folder(data_folder) / "instance.lock");
  if (!text) return std::nullopt;
  auto doc = utils::parse_json_ordered(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  nlohmann::ordered_json const& record = *doc;
  // The lock record's required members, each of its kind; only `version` is used here.
  for (std::string_view key : {"instance_id", "version", "control_host", "state"}) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
  }
  // These may be absent or null, but a value of another kind voids the whole record.
  for (std::string_view key : {"owner_scope", "process_start_id", "owner_started_at"}) {
    auto it = record.find(key);
    if (it != record.end() && !it->is_string() && !it->is_null()) return std::nullopt;
  }
  // Each number must fit its type: -1 as pid or 70000 as control_port gives no version, while port
  // 0 is accepted.
  if (!utils::json_integer_field<std::uint32_t>(record, "pid") ||
      !utils::json_integer_field<std::uint32_t>(record, "protocol") ||
      !utils::json_integer_field<std::uint16_t>(record, "control_port"))
    return std::nullopt;
  return record["version"].get<std::string>();
}

tl::expected<void, std::string> write_export_file(fs::path const& target, std::string_view bytes) {
  std::string const target_text = utils::to_utf8_lossy(target.native());
  std::optional<std::string> const name = file_name_of(target);
  if (!name) return tl::make_unexpected(fmt::format("not a file path: {}", target_text));
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Lying in the target's folder keeps the partial file on the same file system, which rename
  // needs. The process id keeps exports by different processes apart.
  fs::path const partial = folder / fmt::format(".{}.{}.partial", *name, ::getpid());
  fs::path const final_path = folder / *name;

  // The error number is passed by value, so it is read before unlink can change errno. If the
  // partial name holds a link, unlink removes the link and not the file it points to.
  auto fail = [&](int err) -> tl::expected<void, std::string> {
    ::unlink(partial.c_str());
    return tl::make_unexpected(fmt::format("could not write {}: {}", target_text, utils::os_error(err).message));
  };
  // A link planted at the partial name is refused, never written through.
  int const fd =
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, utils::kDefaultFileMode);
  if (fd < 0) return fail(errno);
  if (!write_all(fd, bytes)) {
    // close may overwrite errno, so the cause is saved first.
    int const err = errno;
    ::close(fd);
    return fail(err);
  }
  // Flushed before the rename, or a crash could leave the target's name on data that never reached
  // the disk.
  if (::fsync(fd) != 0) {
    int const err = errno;
    ::close(fd);
    return fail(err);
  }
  // close can report a late write error, so it is checked while the old target is still in place.
  if (::close(fd) != 0) return fail(errno);
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; the export is already complete if this fails.
  int const dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

tl::expected<ExportResult, std::string> export_logs_bundle(ExportRequest const& request) {
  GatheredLogs const logs = gather_log_files(request.data_folder, kExportLogBudget);
  std::string const text = build_export_text(request, logs);
  if (auto written = write_export_file(request.target, text); !written) return tl::make_unexpected(written.error());
  return ExportResult{utils::to_utf8_lossy(request.target.native()), text.size()};
}

}  // namespace qc::logs
