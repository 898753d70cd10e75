/*
 * Fills sixteen bytes through fill_random, overwrites the six version and variant bits, then
 * writes the bytes in order as hex.
 */
#include "utils/uuid.h"

#include "utils/random.h"

#include <array>
#include <cstdint>

namespace qc::utils {

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(std::as_writable_bytes(std::span(b)));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // At two digits per byte, these breaks give groups of 8-4-4-4-12, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace qc::utils
