#pragma once

// SipHash with c compression and d finalisation rounds (Aumasson and Bernstein,
// https://www.aumasson.jp/siphash/siphash.pdf), in its 64-bit and 128-bit output forms. The
// embedded file table hashes its paths with SipHash-1-3, 128-bit output.

#include <cstdint>
#include <string_view>

namespace qc::app_context {

struct Hash128 {
  std::uint64_t h1 = 0;  // the first output word
  std::uint64_t h2 = 0;  // the second output word
};

// SipHash-c-d over `data` with the 128-bit key (k0, k1).
[[nodiscard]] std::uint64_t siphash64(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;
[[nodiscard]] Hash128 siphash128(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

// SipHash-1-3, 128-bit output: what the perfect-hash maps use.
[[nodiscard]] inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash128(1, 3, k0, k1, data);
}

}  // namespace qc::app_context
