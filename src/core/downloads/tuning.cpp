#include "core/downloads/tuning.h"

#include <fmt/format.h>

#include <cstdio>

namespace qc::downloads {

std::string seconds_text(std::chrono::nanoseconds duration) {
  auto const ns = duration.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}", ns / 1'000'000'000);
  // Shortest form of the floating-point value, as "0.5" or "2.25".
  return fmt::format("{}", static_cast<double>(ns) / 1e9);
}

}  // namespace qc::downloads
