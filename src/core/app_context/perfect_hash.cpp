/*
 * Searches for a hash function that sends n distinct strings to n slots without a collision.
 * build_perfect_hash rejects duplicates, then hands one map key after another to try_key, which
 * hashes the strings into buckets and looks for a displacement pair per bucket. The first map key
 * for which all buckets fit gives the plan. Nothing random enters the search, so equal input gives
 * an equal plan.
 */
#include "core/app_context/perfect_hash.h"

#include "core/app_context/siphash.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace qc::app_context {

// Rounds up: 11 keys give (11 + 4) / 5 = 3. The minimum of 1 keeps the modulo by this count
// defined for an empty table.
std::size_t displacement_count_for(std::size_t key_count) noexcept {
  return std::max<std::size_t>(1, (key_count + 4) / 5);
}

namespace {

constexpr int kMapKeyAttempts = 64;

// splitmix64: the fixed sequence of map keys to try.
std::uint64_t next_key(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Hashes {
  std::uint32_t g, f1, f2;
};

std::optional<PhfPlan> try_key(std::uint64_t map_key, std::span<std::string const> keys) {
  std::size_t const n = keys.size();
  std::size_t const m = displacement_count_for(n);
  std::vector<Hashes> hashes(n);
  std::vector<std::vector<std::size_t>> buckets(m);
  for (std::size_t i = 0; i < n; ++i) {
    Hash128 const h = siphash13_128(0, map_key, keys[i]);
    // g is the upper half of h1, f1 its lower half and f2 the lower half of h2. A lookup must
    // split the hash the same way to land on the planned slot.
    hashes[i] = {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                 static_cast<std::uint32_t>(h.h2)};
    buckets[hashes[i].g % m].push_back(i);
  }
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), 0);
  // Large buckets are hardest to fit, so they go first while most slots are free. The stable sort
  // keeps ties in index order, which keeps the plan reproducible.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PhfPlan plan;
  plan.key = map_key;
  plan.displacements.assign(m, Displacement{});
  plan.slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  // Slots claimed by the pair being tried, marked with the try's number.
  std::vector<std::uint64_t> trial(n, 0);
  // Raised before each pair is tried, so marks of earlier pairs go stale without clearing trial,
  // and the initial zeros match no try.
  std::uint64_t generation = 0;
  std::vector<std::size_t> slots;

  for (std::size_t b : order) {
    auto const& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        slots.clear();
        bool ok = true;
        for (std::size_t i : bucket) {
          // Unsigned 32-bit arithmetic that may wrap. With d1 = 2, d2 = 3, f1 = 5, f2 = 7 and n =
          // 11 the sum is 20 and the slot 9.
          std::uint32_t const mixed = d2 + hashes[i].f1 * d1 + hashes[i].f2;
          std::size_t const slot = mixed % n;
          // The slot belongs to an earlier bucket, or two keys of this bucket met on it.
          if (taken[slot] || trial[slot] == generation) {
            ok = false;
            break;
          }
          trial[slot] = generation;
          slots.push_back(slot);
        }
        if (!ok) continue;
        // Slots are claimed only once the whole bucket fits, so a failed pair leaves nothing to
        // undo.
        for (std::size_t k = 0; k < bucket.size(); ++k) {
          taken[slots[k]] = true;
          plan.slot_of[bucket[k]] = slots[k];
        }
        plan.displacements[b] = Displacement{d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return plan;
}

}  // namespace

tl::expected<PhfPlan, std::string> build_perfect_hash(std::span<std::string const> keys,
                                                      std::optional<std::uint64_t> preferred_key) {
  // Equal strings hash alike under any map key and could never be separated, so they are refused
  // before the search.
  std::set<std::string_view> seen;
  for (std::string const& k : keys)
    if (!seen.insert(k).second) return tl::make_unexpected("duplicate key in the table: " + k);
  if (preferred_key)
    if (auto plan = try_key(*preferred_key, keys)) return std::move(*plan);
  std::uint64_t state = 0x51a7c0de2f1e5eedULL;
  for (int attempt = 0; attempt < kMapKeyAttempts; ++attempt) {
    if (auto plan = try_key(next_key(state), keys)) return std::move(*plan);
  }
  return tl::make_unexpected(std::string("no perfect hash found for the table's keys"));
}

}  // namespace qc::app_context
