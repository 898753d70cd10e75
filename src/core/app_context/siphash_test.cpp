#include "core/app_context/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::app_context {
namespace {

// The key 00 01 02 … 0f of the reference vectors, as two little-endian words.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

std::string bytes_0_to(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHashTest, MatchesTheReferenceVectors) {
  // SipHash-2-4 of the paper's appendix: the 15-byte message 00 … 0e.
  EXPECT_EQ(siphash64(2, 4, kRefK0, kRefK1, bytes_0_to(15)), 0xa129ca6149be45e5ULL);
  // The first 64-bit reference vector (empty message).
  EXPECT_EQ(siphash64(2, 4, kRefK0, kRefK1, ""), 0x726fdb47dd0e0e31ULL);
  // The first 128-bit reference vector (empty message): a3 81 7f 04 ba 25 a8 e6 6d f6 72 14 c7 55 02 93.
  Hash128 const h = siphash128(2, 4, kRefK0, kRefK1, "");
  EXPECT_EQ(h.h1, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(h.h2, 0x930255c71472f66dULL);
}

TEST(SipHashTest, OneThreeMatchesAnIndependentImplementation) {
  // CPython hashes bytes with SipHash-1-3; with PYTHONHASHSEED=0 its key is all zeros, so
  // `PYTHONHASHSEED=0 python3 -c "print(hex(hash(b'abc') & (2**64-1)))"` gives these words.
  EXPECT_EQ(siphash64(1, 3, 0, 0, "abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash64(1, 3, 0, 0, bytes_0_to(15)), 0xf30eb725bb91c9eaULL);
}

TEST(SipHashTest, TheWideFormDiffersFromTheNarrowOneAndDependsOnEveryInput) {
  Hash128 const base = siphash13_128(0, 42, "/index.html");
  EXPECT_NE(base.h1, siphash64(1, 3, 0, 42, "/index.html"));
  EXPECT_NE(base.h1, base.h2);
  EXPECT_NE(base.h1, siphash13_128(0, 43, "/index.html").h1) << "the map key";
  EXPECT_NE(base.h1, siphash13_128(1, 42, "/index.html").h1) << "the first key word";
  EXPECT_NE(base.h1, siphash13_128(0, 42, "/index.htm").h1) << "the length";
  EXPECT_NE(base.h2, siphash13_128(0, 42, "/index.htmL").h2) << "the last byte";
}

}  // namespace
}  // namespace qc::app_context
