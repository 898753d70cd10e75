/*
 * Turns the two logs on disk into entries. For each log the candidate files are listed newest
 * first and read until the byte budget is spent, then put back into oldest-first order and parsed
 * file by file. gather_log_files does this for both logs and sorts the results into one list,
 * which read_unified_logs hands out. read_logs takes a separate path: it returns the current
 * app.log unparsed and reports errors, where the budgeted path skips a file it cannot read. Both
 * paths flush the logger before opening files.
 */
#include "core/logs/log_reading.h"

#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace qc::logs {

namespace fs = std::filesystem;

namespace {

// A parsed header's level is a view of one of these constants, not of the line.
constexpr std::string_view kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// `pattern` holds 'd' for a digit and any other character for itself.
bool matches_digits(std::string_view text, std::string_view pattern) {
  // Equal lengths are what keep pattern[i] in range in the loop below.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'd' ? !is_ascii_digit(text[i]) : text[i] != pattern[i]) return false;
  }
  return true;
}

// Nothing is checked here: both positions must exist and hold digits, which matches_digits has
// established for the callers.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// "%Y-%m-%d" and "%H:%M:%S" (already known to be digits in place) name a real moment.
bool is_valid_date_time(std::string_view date, std::string_view time) {
  int const year = (date[0] - '0') * 1000 + (date[1] - '0') * 100 + two_digits(date, 2);
  int const month = two_digits(date, 5);
  int const day = two_digits(date, 8);
  // The month must be checked before days_in_month uses it as an index; month 00 would read
  // kDays[-1].
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > days_in_month(year, month)) return false;
  int const hour = two_digits(time, 0);
  int const minute = two_digits(time, 3);
  int const second = two_digits(time, 6);
  return hour <= 23 && minute <= 59 && second <= 60;
}

// Reads up to `count` bytes at `offset`; an error when a read fails.
tl::expected<std::string, int> read_at(int fd, std::uint64_t offset, std::uint64_t count) {
  std::string out;
  out.resize(static_cast<std::size_t>(count));
  std::size_t got = 0;
  while (got < out.size()) {
    // pread may return less than asked, so the loop continues at offset + got until the count is
    // reached or the file ends.
    ssize_t const n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(errno);
    }
    if (n == 0) break;  // the file shrank since its size was taken
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that resize put in place of data that was never read.
  out.resize(got);
  return out;
}

// Owns one descriptor and closes it at the end of the scope. A negative value from a failed open
// is accepted and left alone; copying is deleted because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
  [[nodiscard]] int get() const { return m_fd; }

 private:
  int m_fd;
};

// The files of one log, newest first: <stem>.log, then the rotated <stem>_*.log in descending
// byte order of their names. Only regular files count among the rotated ones (a folder, a link
// or a device of that name is left out).
std::vector<fs::path> log_files(fs::path const& folder, std::string_view stem) {
  // The current file is listed without checking that it exists; merge_log_lines skips it if the
  // open fails.
  std::vector<fs::path> files{folder / (std::string(stem) + ".log")};
  std::string const prefix = std::string(stem) + "_";
  std::vector<std::string> rotated;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status judges the entry itself. Following links would let a link to a rotated file
    // add the same lines a second time.
    fs::file_status const status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    std::string name = it->path().filename().string();
    if (!utils::is_valid_utf8(name)) continue;
    // The underscore in the prefix keeps application_1.log out of the app log, and app.log from
    // being listed twice.
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    rotated.push_back(std::move(name));
  }
  std::sort(rotated.begin(), rotated.end(), std::greater<>());
  for (auto& name : rotated) files.push_back(folder / name);
  return files;
}

}  // namespace

std::string_view log_source_name(LogSource source) { return source == LogSource::App ? "app" : "core"; }

nlohmann::ordered_json to_json(LogEntry const& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["timestamp"] = entry.timestamp;
  j["source"] = log_source_name(entry.source);
  j["target"] = entry.target;
  j["level"] = entry.level;
  j["message"] = entry.message;
  return j;
}

nlohmann::ordered_json to_json(std::vector<LogEntry> const& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto const& e : entries) list.push_back(to_json(e));
  return list;
}

fs::path join_core_folder(fs::path const& data_folder) { return data_folder / "quorix-core"; }

std::optional<LogHeader> parse_log_header(std::string_view line) {
  // [YYYY-MM-DD][HH:MM:SS][ = 1 + 10 + 2 + 8 + 2 characters before the target.
  constexpr std::size_t kTargetStart = 23;
  // The length check comes first because substr throws when its start lies past the end of the
  // view.
  if (line.size() < kTargetStart || line[0] != '[') return std::nullopt;
  std::string_view const date = line.substr(1, 10);
  std::string_view const time = line.substr(13, 8);
  if (!matches_digits(date, "dddd-dd-dd") || line.substr(11, 2) != "][" || !matches_digits(time, "dd:dd:dd") ||
      line.substr(21, 2) != "][")
    return std::nullopt;
  // The first ']' ends the target, so a target cannot contain one: after "a]b" the rest begins
  // with "]b" and the line is no header. An empty target is accepted.
  std::size_t const target_end = line.find(']', kTargetStart);
  if (target_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(target_end);
  if (!rest.starts_with("][")) return std::nullopt;
  rest.remove_prefix(2);
  for (std::string_view level : kLevels) {
    if (!rest.starts_with(level)) continue;
    std::string_view after = rest.substr(level.size());
    // Requiring "] " directly after the level rejects longer words: "INFORM] " starts with INFO
    // but leaves "RM] ". The space is needed even when the message is empty.
    if (!after.starts_with("] ")) continue;
    if (!is_valid_date_time(date, time)) return std::nullopt;
    // Apart from the level, the views point into the caller's line and are valid only as long as
    // its text; parse_log_text copies them into strings.
    return LogHeader{date, time, line.substr(kTargetStart, target_end - kTargetStart), level, after.substr(2)};
  }
  return std::nullopt;
}

std::vector<LogEntry> parse_log_text(std::string_view text, LogSource source) {
  std::vector<LogEntry> entries;
  // The entry of the latest header, held back because continuation lines may still follow. It
  // moves to the list at the next header or at the end of the text.
  std::optional<LogEntry> pending;
  auto handle_line = [&](std::string_view line) {
    if (auto header = parse_log_header(line)) {
      if (pending) entries.push_back(std::move(*pending));
      LogEntry entry;
      entry.timestamp.reserve(20);
      entry.timestamp.append(header->date).append("T").append(header->time).append("Z");
      entry.source = source;
      entry.target = std::string(header->target);
      entry.level = std::string(header->level);
      entry.message = std::string(header->message);
      pending = std::move(entry);
    } else if (pending) {
      // The line feed goes before the added line, so a message gets no trailing one, and a blank
      // continuation line adds just "\n".
      pending->message.push_back('\n');
      pending->message.append(line);
    }
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t const lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      handle_line(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // Without end > start, an empty first line would read text[-1].
    if (end > start && text[end - 1] == '\r') --end;
    handle_line(text.substr(start, end - start));
    start = lf + 1;
  }
  if (pending) entries.push_back(std::move(*pending));
  return entries;
}

CollectedLogSource merge_log_lines(fs::path const& folder, std::string_view stem, LogSource source,
                                   std::uint64_t budget) {
  CollectedLogSource collected;
  collected.source = source;
  std::vector<std::string> texts;  // newest first
  std::uint64_t remaining = budget;
  for (fs::path const& file : log_files(folder, stem)) {
    if (remaining == 0) break;
    // Non-blocking, so that a FIFO of that name cannot hold the reader; it is no regular file
    // and is skipped below.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat st {};
    // Checking the opened descriptor, not the path, means the answer is about the very file that
    // will be read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto const size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) continue;
    std::string bytes;
    if (size > remaining) {
      // One byte more than the budget is read so that a cut falling exactly on a line start keeps
      // that line. With three 39-byte lines and a budget of 39, reading starts at 117 - 39 - 1 =
      // 77, the line feed of the second line, and the third survives whole.
      auto tail = read_at(fd.get(), size - remaining - 1, remaining + 1);
      if (!tail) continue;
      std::uint64_t const read = tail->size();
      std::size_t const lf = tail->find('\n');
      bytes = lf == std::string::npos ? std::string() : tail->substr(lf + 1);
      // A full tail read uses up the budget, which ends the loop, so no older file is added behind
      // a gap.
      remaining = read >= remaining ? 0 : remaining - read;
    } else {
      auto whole = read_at(fd.get(), 0, size);
      if (!whole) continue;
      remaining -= std::min<std::uint64_t>(whole->size(), remaining);
      bytes = std::move(*whole);
    }
    texts.push_back(utils::to_utf8_lossy(bytes));
    ++collected.files_read;
  }
  std::reverse(texts.begin(), texts.end());
  for (auto const& text : texts) {
    // Parsing file by file keeps the leading continuation lines of one file from being attached to
    // the last entry of the file before it.
    auto entries = parse_log_text(text, source);
    collected.entries.insert(collected.entries.end(), std::make_move_iterator(entries.begin()),
                             std::make_move_iterator(entries.end()));
  }
  return collected;
}

GatheredLogs gather_log_files(fs::path const& data_folder, std::uint64_t budget) {
  // Lines this process logged a moment ago may still sit in the logger's buffer.
  log::flush();
  GatheredLogs gathered;
  gathered.app = merge_log_lines(data_folder / "logs", "app", LogSource::App, budget);
  gathered.core = merge_log_lines(join_core_folder(data_folder) / "logs", "core", LogSource::Core, budget);

  // Sorting pointers avoids moving whole entries around. They point into the app and core vectors,
  // which must not change until merged is filled.
  struct Tagged {
    LogEntry const* entry;
    std::size_t position;
  };
  std::vector<Tagged> order;
  order.reserve(gathered.app.entries.size() + gathered.core.entries.size());
  for (std::size_t i = 0; i < gathered.app.entries.size(); ++i) order.push_back({&gathered.app.entries[i], i});
  for (std::size_t i = 0; i < gathered.core.entries.size(); ++i) order.push_back({&gathered.core.entries[i], i});
  std::stable_sort(order.begin(), order.end(), [](Tagged const& a, Tagged const& b) {
    // Timestamps have a fixed width with the largest unit first, so comparing them as text gives
    // time order.
    if (int const c = a.entry->timestamp.compare(b.entry->timestamp); c != 0) return c < 0;
    if (a.entry->source != b.entry->source) return a.entry->source < b.entry->source;
    return a.position < b.position;
  });
  gathered.merged.reserve(order.size());
  for (Tagged const& t : order) gathered.merged.push_back(*t.entry);
  return gathered;
}

tl::expected<std::string, std::string> read_logs(fs::path const& data_folder) {
  log::flush();
  fs::path const file = data_folder / "logs" / "app.log";
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // errno has to be looked at before another call can overwrite it.
    if (errno == ENOENT) return tl::make_unexpected(std::string(kLogFileNotFound));
    return tl::make_unexpected(utils::last_os_error().message);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(utils::last_os_error().message);
  // A folder can be opened read-only without an error, so it is turned away here with the text for
  // EISDIR.
  if (S_ISDIR(st.st_mode)) return tl::make_unexpected(utils::os_error(EISDIR).message);
  // Read to the end, whatever the size said: the writer may have added lines meanwhile.
  std::string text;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    ssize_t const n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error().message);
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  // The text is returned byte for byte or not at all, whereas merge_log_lines replaces invalid
  // bytes and carries on.
  if (!utils::is_valid_utf8(text)) return tl::make_unexpected(std::string(kInvalidUtf8Error));
  return text;
}

std::vector<LogEntry> read_unified_logs(fs::path const& data_folder) {
  return gather_log_files(data_folder, kUnifiedLogBudget).merged;
}

}  // namespace qc::logs
