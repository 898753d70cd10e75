/*
 * Decides from the lock file in the data folder whether the core that wrote it still runs. The
 * file is parsed strictly, its pid is looked up in a process table, and the start time found there
 * is compared with the identity in the record, since a pid alone may have passed to another
 * process. The parsers and calendar helpers turn the textual start identities into unix seconds
 * for that comparison. An identity that cannot be converted gives Unknown, which is kept apart
 * from Mismatch so that it does not make a lock stale.
 */
#include "core/quorix_core/instance_lock.h"

#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/process.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <limits>
#include <vector>

namespace qc::quorix_core {

namespace {

using Json = nlohmann::json;

// A null value counts as a missing field, while a value of another type gets its own message.
tl::expected<std::string, std::string> required_text(Json const& o, char const* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
  return it->get<std::string>();
}

// Absent and null both give an empty optional, but a wrong type is still an error and makes the
// whole lock malformed.
tl::expected<std::optional<std::string>, std::string> optional_text(Json const& o, char const* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
  return std::optional<std::string>{it->get<std::string>()};
}

template <class T>
tl::expected<T, std::string> required_integer(Json const& o, char const* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
  auto v = utils::json_integer<T>(*it);
  if (!v) return tl::make_unexpected(v.error() + fmt::format(" for field `{}`", key));
  return *v;
}

// Decimal digits with an optional leading "+", as an unsigned 64-bit number.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto const digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap. With 1844674407370955161 read so far,
    // a next digit 5 gives exactly the maximum and passes, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A signed 128-bit decimal number with an optional sign.
std::optional<__int128> parse_i128(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr __int128 kMax = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  // Accumulated as a negative number, whose range is one larger.
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int const digit = c - '0';
    // The same test before the step, towards the minimum: the division truncates toward zero, so
    // the bound is the lowest value that can still take this digit.
    if (value < (-kMax - 1 + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum itself has no positive counterpart, so it is valid only with a minus sign.
    if (value < -kMax) return std::nullopt;
    value = -value;
  }
  return value;
}

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The shift by 399 makes the division round down for
  // negative years.
  std::int64_t const era = (y >= 0 ? y : y - 399) / 400;
  auto const yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. For 1970-01-01 it is 306, in year 369 of era 4; doe is
  // then 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  unsigned const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the time of day added. It applies no time zone: the fields
// are just the count split up.
LocalDateTime civil_from_seconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 with
  // 86399 seconds left, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
  auto const doe = static_cast<unsigned>(days - era * 146097);
  unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t const y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year.
  unsigned const mp = (5 * doy + 2) / 153;
  unsigned const d = doy - (153 * mp + 2) / 5 + 1;
  unsigned const m = mp < 10 ? mp + 3 : mp - 9;
  LocalDateTime t;
  t.year = y + (m <= 2);
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>((rem % 3600) / 60);
  t.second = static_cast<int>(rem % 60);
  return t;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table unchecked; parse_darwin_date gets it from
  // name_index plus one.
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// 0 = Sunday.
int weekday_of(std::int64_t y, int m, int d) {
  std::int64_t const days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  std::int64_t const w = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder takes the sign of the dividend: 1969-12-27 is day -5, which gives -1 and then 6,
  // a Saturday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// The position is the value: it has to agree with weekday_of, where Sunday is 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};

// A name in full or by its first three letters, without regard to case.
template <std::size_t N>
std::optional<int> name_index(std::string_view word, std::array<std::string_view, N> const& names) {
  std::string const lower = utils::ascii_lower(word);
  for (std::size_t i = 0; i < N; ++i)
    if (lower == names[i] || lower == names[i].substr(0, 3)) return static_cast<int>(i);
  return std::nullopt;
}

// The digit limit also keeps the sum from overflowing an int. Signs and spaces are refused.
std::optional<int> small_number(std::string_view text, int max_digits) {
  if (text.empty() || static_cast<int>(text.size()) > max_digits) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "%a %b %e %H:%M:%S %Y" over text whose white space has been collapsed; the weekday must fit.
std::optional<LocalDateTime> parse_darwin_date(std::string_view text) {
  auto const words = utils::split_whitespace(text);
  if (words.size() != 5) return std::nullopt;
  auto const weekday = name_index(words[0], kWeekdays);
  auto const month = name_index(words[1], kMonths);
  auto const day = small_number(words[2], 2);
  if (!weekday || !month || !day) return std::nullopt;
  std::string_view const clock = words[3];
  auto const c1 = clock.find(':');
  // Without a first colon the npos is carried over, so the one test below covers both colons.
  auto const c2 = c1 == std::string_view::npos ? c1 : clock.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto const hour = small_number(clock.substr(0, c1), 2);
  auto const minute = small_number(clock.substr(c1 + 1, c2 - c1 - 1), 2);
  auto const second = small_number(clock.substr(c2 + 1), 2);
  auto const year = parse_u64(words[4]);
  // parse_u64 accepts a leading "+", which a year here may not have. The cap on the year keeps it
  // well inside the range of the calendar arithmetic and of tm_year.
  if (!hour || !minute || !second || !year || words[4].front() == '+' || *year > 999999) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  LocalDateTime t{static_cast<std::int64_t>(*year), *month + 1, *day, *hour, *minute, *second};
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return std::nullopt;
  // Catches a date that is valid by itself but contradicts its weekday: "Thu Jan 1 00:00:00 1970"
  // passes, the same date with "Fri" does not.
  if (weekday_of(t.year, t.month, t.day) != *weekday) return std::nullopt;
  return t;
}

IdentityVerdict compare(std::optional<std::int64_t> computed, std::uint64_t start_time) {
  // A negative time is turned away before the cast, which would make it a huge unsigned number.
  if (!computed || *computed < 0) return IdentityVerdict::Unknown;
  return static_cast<std::uint64_t>(*computed) == start_time ? IdentityVerdict::Match : IdentityVerdict::Mismatch;
}

}  // namespace

std::filesystem::path join_core_folder(std::filesystem::path const& data_folder) {
  return data_folder / kCoreFolderName;
}

std::filesystem::path instance_lock_path(std::filesystem::path const& data_folder) {
  return join_core_folder(data_folder) / kLockFileName;
}

tl::expected<LockRecord, std::string> parse_lock_record(std::string_view text) {
  auto parsed = utils::parse_json_sorted(text);  // strict: duplicates, BOM and trailing text refused
  if (!parsed) return tl::make_unexpected(parsed.error().message);
  Json const& o = *parsed;
  if (!o.is_object()) return tl::make_unexpected(std::string("the lock is not a JSON object"));
  LockRecord r;
// Each use leaves parse_lock_record at the first bad field, so the order of the uses decides which
// error is reported. The braces give every use its own `v`.
#define QC_TAKE(field, expr)                                  \
  {                                                           \
    auto v = (expr);                                          \
    if (!v) return tl::make_unexpected(std::move(v).error()); \
    r.field = std::move(*v);                                  \
  }
  QC_TAKE(instance_id, required_text(o, "instance_id"))
  QC_TAKE(owner_scope, optional_text(o, "owner_scope"))
  QC_TAKE(pid, required_integer<std::uint32_t>(o, "pid"))
  QC_TAKE(process_start_id, optional_text(o, "process_start_id"))
  QC_TAKE(owner_started_at, optional_text(o, "owner_started_at"))
  QC_TAKE(protocol, required_integer<std::uint32_t>(o, "protocol"))
  QC_TAKE(version, required_text(o, "version"))
  QC_TAKE(control_host, required_text(o, "control_host"))
  QC_TAKE(control_port, required_integer<std::uint16_t>(o, "control_port"))
  QC_TAKE(state, required_text(o, "state"))
#undef QC_TAKE
  return r;
}

SystemProcessTable::SystemProcessTable() {
  auto const boot = utils::boot_time_seconds();
  m_boot_time = boot && *boot > 0 ? static_cast<std::uint64_t>(*boot) : 0;
}

std::optional<std::uint64_t> SystemProcessTable::start_time(std::uint32_t pid) const {
  // Such a pid cannot name a process to look up; beyond the range of pid_t the cast below would
  // change its value.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  auto const p = static_cast<pid_t>(pid);
  auto const stat = utils::read_proc_stat(p);
  // A zombie is a process that has ended; our own unreaped children would look alive otherwise.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  long const hz = utils::clock_ticks_per_second();
  std::uint64_t const per_second = hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
  // Whole seconds only: at 100 ticks per second, 250 ticks after boot count as 2 seconds.
  return m_boot_time + stat->start_ticks / per_second;
}

// A pid that is not in the map plays the part of a process that has ended.
std::optional<std::uint64_t> FakeProcessTable::start_time(std::uint32_t pid) const {
  auto it = start_times.find(pid);
  if (it == start_times.end()) return std::nullopt;
  return it->second;
}

InstanceLockOutcome inspect_instance_lock(std::filesystem::path const& data_folder, ProcessTable const& table) {
  auto bytes = utils::read_file(instance_lock_path(data_folder));
  // Bytes that are not UTF-8 are reported like an absent file, not as a malformed lock.
  if (!bytes || !utils::is_valid_utf8(*bytes)) return LockAbsent{};
  auto record = parse_lock_record(*bytes);
  if (!record) return LockMalformed{};
  auto const start = table.start_time(record->pid);
  if (!start) return LockStale{std::move(*record)};
  if (record->owner_started_at) {
    // When present, owner_started_at decides alone and process_start_id is not consulted. The
    // texts must be equal: a start at 1700000000 matches only "epoch:1700000000".
    if (*record->owner_started_at == fmt::format("epoch:{}", *start)) return LockLive{std::move(*record)};
    return LockStale{std::move(*record)};
  }
  // With no identity to compare, a running process with this pid is enough for a live lock.
  if (!record->process_start_id) return LockLive{std::move(*record)};
  // Unknown falls through to live: only a start time that was computed and differs makes the lock
  // stale.
  if (match_process_start_id(*record->process_start_id, table.boot_time(), *start) == IdentityVerdict::Mismatch)
    return LockStale{std::move(*record)};
  return LockLive{std::move(*record)};
}

// The pointer leads into `outcome` and is valid only as long as that object is alive and
// unchanged.
LockRecord const* live_record(InstanceLockOutcome const& outcome) {
  auto const* live = std::get_if<LockLive>(&outcome);
  return live ? &live->record : nullptr;
}

bool is_lock_ready(LockRecord const& record) {
  return record.state == "ready" && record.control_port != 0 && !record.control_host.empty();
}

IdentityVerdict match_process_start_id(std::string_view id, std::uint64_t boot_time, std::uint64_t start_time) {
  if (id.starts_with("linux:")) {
    auto const ticks = parse_u64(id.substr(6));
    if (!ticks) return IdentityVerdict::Unknown;
    // The ticks are taken as 100 per second, rounded down. With a boot time of 1000, "linux:250"
    // stands for second 1002.
    std::uint64_t const seconds = *ticks / 100;
    if (boot_time > std::numeric_limits<std::uint64_t>::max() - seconds) return IdentityVerdict::Unknown;
    return boot_time + seconds == start_time ? IdentityVerdict::Match : IdentityVerdict::Mismatch;
  }
  if (id.starts_with("darwin:")) {
    std::string collapsed;
    // Runs of white space become one space, so padding before a one-digit day makes no difference.
    for (std::string_view word : utils::split_whitespace(id.substr(7))) {
      if (!collapsed.empty()) collapsed += ' ';
      collapsed += word;
    }
    auto const local = parse_darwin_date(collapsed);
    if (!local) return IdentityVerdict::Unknown;
    return compare(local_to_unix_seconds(*local), start_time);
  }
  if (id.starts_with("win32:")) {
    auto const ticks = parse_i128(id.substr(6));
    if (!ticks) return IdentityVerdict::Unknown;
    constexpr __int128 kUnixEpochTicks = 621355968000000000;
    constexpr __int128 kMin = -static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1) - 1;
    // Keeps the subtraction below from passing the lowest 128-bit value.
    if (*ticks < kMin + kUnixEpochTicks) return IdentityVerdict::Unknown;
    __int128 const d = *ticks - kUnixEpochTicks;
    __int128 seconds = d / 10000000;
    // One tick before the epoch gives quotient 0 and remainder -1, which has to become second -1.
    if (d % 10000000 < 0) --seconds;  // rounded toward negative infinity
    // 0001-01-01T00:00:00 to 9999-12-31T23:59:59.
    constexpr std::int64_t kFirst = -62135596800;
    constexpr std::int64_t kLast = 253402300799;
    if (seconds < kFirst || seconds > kLast) return IdentityVerdict::Unknown;
    // The ticks count wall-clock time, so they are split into fields first and then read in the
    // local zone. 621355968010000000 is 1970-01-01 00:00:01 local time, which is unix second 1
    // only where the zone's offset is zero.
    return compare(local_to_unix_seconds(civil_from_seconds(static_cast<std::int64_t>(seconds))), start_time);
  }
  return IdentityVerdict::Unknown;
}

std::optional<std::int64_t> local_to_unix_seconds(LocalDateTime const& local) {
  // tm_year is an int counted from 1900, so both the year and the year less 1900 have to fit.
  if (local.year < std::numeric_limits<int>::min() + 1900 || local.year > std::numeric_limits<int>::max())
    return std::nullopt;
  // Each reading of the wall-clock time (standard and daylight) that the zone's rules accept as
  // given; one reading is the answer, none (skipped hour) or two (repeated hour) give nothing.
  std::vector<std::int64_t> readings;
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(local.year - 1900);
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    tm.tm_isdst = isdst;
    std::tm copy = tm;
    std::time_t const t = std::mktime(&copy);
    // -1 is also the valid time one second before 1970, so the value alone does not prove a
    // failure.
    if (t == static_cast<std::time_t>(-1) && !(copy.tm_year == tm.tm_year && copy.tm_mon == tm.tm_mon)) continue;
    // mktime normalises its argument: a skipped hour or the wrong daylight flag comes back with
    // changed fields, which rules that reading out.
    bool const same = copy.tm_year == tm.tm_year && copy.tm_mon == tm.tm_mon && copy.tm_mday == tm.tm_mday &&
                      copy.tm_hour == tm.tm_hour && copy.tm_min == tm.tm_min && copy.tm_sec == tm.tm_sec &&
                      copy.tm_isdst == isdst;
    if (!same) continue;
    auto const value = static_cast<std::int64_t>(t);
    // Two readings that name the same instant count as one and do not make the time ambiguous.
    if (readings.empty() || readings.front() != value) readings.push_back(value);
  }
  if (readings.size() != 1) return std::nullopt;
  return readings.front();
}

}  // namespace qc::quorix_core
