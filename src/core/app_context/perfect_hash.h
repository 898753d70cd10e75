#pragma once

// Builds the perfect-hash index of asset_table.h for a set of keys (hash-and-displace: keys are
// spread into buckets by g, and each bucket, largest first, gets the first displacement pair that
// puts all of its keys on free slots). Used by the table generator and by tests.

#include "core/app_context/asset_table.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qc::app_context {

struct PhfPlan {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  // slot_of[i]: the slot of keys[i]; every slot holds exactly one key.
  std::vector<std::size_t> slot_of;
};

// One displacement pair per five keys (at least one).
[[nodiscard]] std::size_t displacement_count_for(std::size_t key_count) noexcept;

// Finds a map key and displacements for `keys` (distinct). `preferred_key` is tried first (so two
// maps can share one key); then the map keys come from a fixed sequence, so the same keys always
// give the same plan. Fails for duplicate keys, or when no map key works.
[[nodiscard]] tl::expected<PhfPlan, std::string> build_perfect_hash(std::span<std::string const> keys,
                                                                    std::optional<std::uint64_t> preferred_key = {});

}  // namespace qc::app_context
