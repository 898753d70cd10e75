/*
 * Turns a record and a time into one text line, builds the stamp for rotated files and decides
 * which level limit applies to a target. Both kinds of text split the time in UTC through the same
 * helper; the line formatter keeps the last rendered second in a thread-local cache, so that part
 * needs no lock. The level filter prepares a first-byte set and its least severe limit when
 * constructed, and later lookups only read them.
 */
#include "utils/log_format.h"

#include <fmt/format.h>

#include <time.h>

#include <cstdint>

namespace qc::log {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil to_civil(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Floor rounds towards the past, so a time before 1970 also gets the right day and a
  // non-negative time of day.
  auto const secs = floor<seconds>(now);
  auto const day = floor<days>(secs);
  year_month_day const ymd{day};
  hh_mm_ss const hms{secs - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

bool applies_to(std::string_view name, std::string_view target) {
  // Most targets differ from every limited name in their first byte.
  if (name.empty() || target.size() < name.size() || target[0] != name[0] || !target.starts_with(name)) return false;
  // With the name "curl", the target "curl::http1" leaves "::http1" and matches, while "curlx"
  // leaves "x" and does not.
  return target.size() == name.size() || target.substr(name.size()).starts_with("::");
}

}  // namespace

std::chrono::system_clock::time_point coarse_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

void format_log_line(std::string& out, std::chrono::system_clock::time_point now, Record const& record) {
  // Many lines share a second; the date and time part is cached per thread.
  struct Cache {
    std::int64_t second = INT64_MIN;
    std::string text;
  };
  thread_local Cache cache;
  auto const second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (second != cache.second) {
    Civil const c = to_civil(now);
    cache.text =
        fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", c.year, c.month, c.day, c.hour, c.minute, c.second);
    // Set after the text, so a format that throws leaves the old second paired with its old text.
    cache.second = second;
  }
  out.append(cache.text);
  out.push_back('[');
  out.append(record.target);
  out.append("][");
  out.append(level_name(record.level));
  out.append("] ");
  out.append(record.message);
}

std::string format_rotation_stamp(std::chrono::system_clock::time_point now) {
  Civil const c = to_civil(now);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

LevelFilter::LevelFilter(Level default_level, std::vector<TargetLevel> target_levels)
    : m_default_level(default_level), m_target_levels(std::move(target_levels)), m_max_level(default_level) {
  for (auto const& t : m_target_levels) {
    // Higher enum values are less severe: a limit that does not pass the current maximum is looser
    // and replaces it.
    if (!passes(t.level, m_max_level)) m_max_level = t.level;
    if (!t.target.empty()) m_first_bytes.set(static_cast<unsigned char>(t.target[0]));
  }
}

Level LevelFilter::level_for(std::string_view target) const {
  Level level = m_default_level;
  if (target.empty() || !m_first_bytes.test(static_cast<unsigned char>(target[0]))) return level;
  std::size_t best = 0;
  bool found = false;
  for (auto const& t : m_target_levels) {
    // The strict comparison lets the first of two equal names win.
    if ((!found || t.target.size() > best) && applies_to(t.target, target)) {
      level = t.level;
      best = t.target.size();
      found = true;
    }
  }
  return level;
}

}  // namespace qc::log
