#pragma once

// Line format, rotation stamps and the per-target level filter of the logger.

#include "utils/log.h"
#include "utils/log_record.h"

#include <bitset>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qc::log {

// True when `level` is `limit` or more severe.
[[nodiscard]] constexpr bool passes(Level level, Level limit) {
  return static_cast<int>(level) <= static_cast<int>(limit);
}

// The wall clock at the few milliseconds of precision that line times (whole seconds) need,
// cheaper to read than system_clock::now().
[[nodiscard]] std::chrono::system_clock::time_point coarse_now();

// Appends "[%Y-%m-%d][%H:%M:%S][<target>][<LEVEL>] <message>" (UTC, no final line feed).
void format_log_line(std::string& out, std::chrono::system_clock::time_point now, Record const& record);

// The stamp of a rotated file, "YYYY-MM-DD_HH-MM-SS" in UTC.
[[nodiscard]] std::string format_rotation_stamp(std::chrono::system_clock::time_point now);

class LevelFilter {
 public:
  LevelFilter(Level default_level, std::vector<TargetLevel> target_levels);

  // The level set for the longest name that is `target` or a "<name>::" prefix of it, else
  // the default level.
  [[nodiscard]] Level level_for(std::string_view target) const;
  [[nodiscard]] bool accepts(std::string_view target, Level level) const { return passes(level, level_for(target)); }
  // The least severe level that any setting lets through.
  [[nodiscard]] Level max_level() const { return m_max_level; }

 private:
  Level m_default_level;
  std::vector<TargetLevel> m_target_levels;
  Level m_max_level;
  std::bitset<256> m_first_bytes;  // first bytes of the target names, for a quick miss
};

}  // namespace qc::log
