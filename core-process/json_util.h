#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace qc::core_process {

// A JSON whole number that is not negative (parsed text gives unsigned numbers, values built
// in code signed ones; both count). Fractions and other types give nothing.
[[nodiscard]] inline std::optional<std::uint64_t> as_u64(nlohmann::json const& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace qc::core_process
