/*
 * Computes SipHash with a caller-chosen number of rounds. absorb mixes the key and the whole
 * message into four state words, and the two public functions finish that state into one or two
 * output words. The wide flag given to absorb and the constants used in finishing must belong to
 * the same variant.
 */
#include "core/app_context/siphash.h"

#include <bit>
#include <cstring>

namespace qc::app_context {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) noexcept {
    for (int i = 0; i < n; ++i) round();
  }
  [[nodiscard]] std::uint64_t fold() const noexcept { return v0 ^ v1 ^ v2 ^ v3; }
};

// Assembles bytes by shifting, so the result does not depend on the host's byte order: 01 02 gives
// 0x0201. n must be at most 8; 0 gives 0.
std::uint64_t load_le(unsigned char const* p, std::size_t n) noexcept {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

// Initialisation and compression of the whole message; `wide` selects the 128-bit variant.
State absorb(int c, std::uint64_t k0, std::uint64_t k1, std::string_view data, bool wide) noexcept {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  auto const* p = reinterpret_cast<unsigned char const*>(data.data());
  std::size_t const n = data.size();
  // For 15 bytes this is 8, which leaves 7 for the closing word.
  std::size_t const whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t const m = load_le(p + i, 8);
    s.v3 ^= m;
    s.rounds(c);
    s.v0 ^= m;
  }
  // The length modulo 256 fills the top byte and the tail of at most 7 bytes fits below it. An
  // empty message still absorbs this one word.
  std::uint64_t const b = (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le(p + whole, n - whole);
  s.v3 ^= b;
  s.rounds(c);
  s.v0 ^= b;
  return s;
}

}  // namespace

std::uint64_t siphash64(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  State s = absorb(c, k0, k1, data, false);
  s.v2 ^= 0xff;
  s.rounds(d);
  return s.fold();
}

Hash128 siphash128(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  State s = absorb(c, k0, k1, data, true);
  s.v2 ^= 0xee;
  s.rounds(d);
  Hash128 out;
  out.h1 = s.fold();
  // Continues from the state that gave h1, so h1 has to be folded before this line.
  s.v1 ^= 0xdd;
  s.rounds(d);
  out.h2 = s.fold();
  return out;
}

}  // namespace qc::app_context
