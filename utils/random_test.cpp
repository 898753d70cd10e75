/*
 * Checks the random draws by what shows from outside: every bit and byte value turns up, lengths
 * are kept, two threads do not repeat each other, and version 4 UUIDs have their text form.
 * Nothing is seeded, so runs see different values, and the bounds are loose enough that chance
 * hardly ever breaks them. Only the word source built from a fixed list replays exactly.
 */
#include "utils/random.h"
#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qc::utils {
namespace {

// Over many draws every bit position takes both values; a stuck bit (a zeroed buffer, a short
// read) would show here. Chance of a false failure: 64 * 2 * 2^-2000.
TEST(RandomTest, WordsUseEveryBit) {
  std::uint64_t seen_one = 0;
  std::uint64_t seen_zero = 0;
  std::uint32_t ones32 = 0;
  std::uint32_t zeros32 = 0;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t const v = random_u64();
    seen_one |= v;
    seen_zero |= ~v;
    std::uint32_t const w = random_u32();
    ones32 |= w;
    zeros32 |= ~w;
  }
  EXPECT_EQ(seen_one, UINT64_MAX);
  EXPECT_EQ(seen_zero, UINT64_MAX);
  EXPECT_EQ(ones32, UINT32_MAX);
  EXPECT_EQ(zeros32, UINT32_MAX);
}

TEST(RandomTest, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_TRUE(random_bytes(0).empty());
  std::set<std::string> seen;
  for (std::size_t n : {1u, 16u, 511u, 512u, 513u, 4096u}) {
    std::string const a = random_bytes(n);
    EXPECT_EQ(a.size(), n);
    if (n >= 16) {
      EXPECT_TRUE(seen.insert(a).second);
    }
  }
  // Every byte value turns up in a large draw (misses have chance ~256 * e^-256).
  std::string const big = random_bytes(65536);
  // The cast below matters: where char is signed, a byte such as 0xFF would become a huge index
  // and make set() throw.
  std::bitset<256> values;
  for (char c : big) values.set(static_cast<unsigned char>(c));
  EXPECT_TRUE(values.all());
}

TEST(RandomTest, ThreadsDrawDifferentWords) {
  std::array<std::vector<std::uint64_t>, 2> draws;
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, so no lock is needed; join() makes the draws visible to
  // the comparison.
  for (auto& d : draws)
    threads.emplace_back([&d] {
      for (int i = 0; i < 64; ++i) d.push_back(random_u64());
    });
  for (auto& t : threads) t.join();
  EXPECT_NE(draws[0], draws[1]);
}

TEST(RandomTest, WordSourceIsInjectable) {
  std::vector<std::uint32_t> words = {1, 2, 3};
  std::size_t next = 0;
  // Wraps around after the third word. It refers to words and next, which must outlive it.
  WordSource chosen = [&] { return words[next++ % words.size()]; };
  EXPECT_EQ(chosen(), 1u);
  EXPECT_EQ(chosen(), 2u);
  WordSource system = system_word_source();
  std::set<std::uint32_t> distinct;
  for (int i = 0; i < 16; ++i) distinct.insert(system());
  EXPECT_GT(distinct.size(), 8u);
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(UuidTest, VersionFourTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string const id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Groups of 8, 4, 4, 4 and 12 digits: 36 characters with the hyphens.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE(is_hex_lower(id[k])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group; its top bits are binary 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace qc::utils
