/*
 * Checks the parts of the collection store that work on values alone, without opening a database:
 * file names, tokens, text windows, number and blob formats, error texts, sorting, the cosine
 * kernel and the parsing of JSON arguments. Most tests are tables or short literals with the exact
 * expected result, because these formats are stored in files or sent to callers. The kernel is
 * instead compared with a plain reference function on seeded random data.
 */
#include "plugins/vector-db/vector_db.h"

#include "plugins/vector-db/commands.h"
#include "plugins/vector-db/cosine_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace qc::vector_db {
namespace {

TEST(CollectionFileNameTest, ReplacesBothSlashesOnly) {
  struct Case {
    std::string_view name;
    std::string_view file;
  };
  Case const cases[] = {
      {"docs/2024\\q1", "docs_2024_q1.db"},
      {"plain", "plain.db"},
      {"a_b", "a_b.db"},
      {"a/b", "a_b.db"},  // shares a_b's file
      {"..", "...db"},
      {"", ".db"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collection_file_name(c.name), c.file);
  }
  // Each slash becomes an underscore, so even a name that climbs upwards ends up as one file
  // directly inside the database folder.
  VectorDbState const state{"/data/db"};
  EXPECT_EQ(collection_db_path(state, "../../etc/x"), std::filesystem::path("/data/db/.._.._etc_x.db"));
}

TEST(TokenizeQueryTextTest, Table) {
  struct Case {
    std::string_view text;
    std::vector<std::string> tokens;
  };
  // Tokens are runs of letters or of digits, lowercased. A dot or colon stays inside a number only
  // when a digit follows it. Repeats are kept in the result.
  Case const cases[] = {
      {"Version 2.5:10 of ABC-12", {"version", "2.5:10", "of", "abc", "12"}},
      {"alpha7beta", {"alpha", "7", "beta"}},
      {"Cat cat CAT", {"cat", "cat", "cat"}},
      {"3. end", {"3", "end"}},          // a dot not followed by a digit ends the number
      {".5 and :7", {"5", "and", "7"}},  // a dot or colon outside a number separates
      {"v1.2.3", {"v", "1.2.3"}},
      {"12:30pm", {"12:30", "pm"}},
      {"a.b", {"a", "b"}},  // dots separate words
      {"ÉCOLE naïve", {"école", "naïve"}},
      {"ΣΑΣ", {"σασ"}},                   // per character, without the final-sigma context
      {"Ⅻ chapters", {"ⅻ", "chapters"}},  // a letter number is numeric
      {"", {}},
      {"  ,;  ", {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize_query_text(c.text), c.tokens);
  }
}

TEST(ChunkTextTest, Windows) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::uint64_t size;
    std::uint64_t overlap;
    std::vector<std::string> windows;
  };
  // Each window starts size - overlap characters after the last, but at least 1: size 4 and
  // overlap 1 give the starts 0, 3 and 6, while an overlap of 4 or 9 gives a step of 1. Windows
  // end with the first one that reaches the end of the text, so "abcde" yields no extra "e". Sizes
  // count characters, not bytes.
  Case const cases[] = {
      {"overlap 1", "abcdefghij", 4, 1, {"abcd", "defg", "ghij"}},
      {"overlap = size", "abcdefghij", 4, 4, {"abcd", "bcde", "cdef", "defg", "efgh", "fghi", "ghij"}},
      {"overlap > size", "abcdefghij", 4, 9, {"abcd", "bcde", "cdef", "defg", "efgh", "fghi", "ghij"}},
      {"larger than text", "abcdefghij", 20, 0, {"abcdefghij"}},
      {"size 0", "abc", 0, 0, {}},
      {"empty text", "", 3, 1, {}},
      {"exact fit", "abcdef", 3, 0, {"abc", "def"}},
      {"two-byte characters", "éèêë", 2, 0, {"éè", "êë"}},
      {"last window reaches the end", "abcde", 3, 1, {"abc", "cde"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_text(c.text, c.size, c.overlap), c.windows);
  }
}

TEST(VectorJsonTextTest, ShortestFloatsWithPointZero) {
  // JSON has no notation for infinity or NaN, so both become null. Whole numbers keep ".0", so
  // they still read as floats.
  float const values[] = {0.25f,         -1.5f, 3.0f, 0.1f, 100.0f, std::numeric_limits<float>::infinity(),
                          std::nanf(""), 1e-7f};
  EXPECT_EQ(vector_json_text(values), "[0.25,-1.5,3.0,0.1,100.0,null,null,1e-07]");
  EXPECT_EQ(vector_json_text({}), "[]");
}

TEST(FloatForJsonTest, PrintsTheFloatsShortestText) {
  // Widening 0.1f to double would print 0.10000000149011612; the helper has to give the short text
  // that belongs to the float.
  nlohmann::json value = float_for_json(0.1f);
  EXPECT_EQ(value.dump(), "0.1");
  SearchResult const hit{"i", "t", 0.1f, "f", 2};
  EXPECT_EQ(to_json(hit).dump(), R"({"id":"i","text":"t","score":0.1,"file_id":"f","chunk_file_order":2})");
  SearchResult const unscored{"i", "t", std::nullopt, "f", 0};
  EXPECT_TRUE(to_json(unscored)["score"].is_null());
  // A NaN score is written as null, just like a missing one.
  SearchResult const nan{"i", "t", std::nanf(""), "f", 0};
  EXPECT_TRUE(to_json(nan)["score"].is_null());
}

TEST(EmbeddingBlobTest, LittleEndianFloats) {
  float const values[] = {1.0f, -2.0f};
  std::string const blob = embedding_blob(values);
  ASSERT_EQ(blob.size(), 8u);
  // 1.0f has the bits 0x3f800000, stored lowest byte first. The explicit length is needed because
  // the leading zero byte would otherwise end the literal.
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(blob.substr(4, 4), std::string("\x00\x00\x00\xc0", 4));
}

TEST(VectorDbErrorTest, SerialisesWithOneKey) {
  EXPECT_EQ(to_json(VectorDbError::database("no such table: chunks")).dump(),
            R"({"DatabaseError":"no such table: chunks"})");
  EXPECT_EQ(to_json(VectorDbError::invalid_input("Vector dimensions don't match")).dump(),
            R"({"InvalidInput":"Vector dimensions don't match"})");
  EXPECT_EQ(display_text(VectorDbError::database("x")), "Database error: x");
  EXPECT_EQ(display_text(VectorDbError::invalid_input("y")), "Invalid input: y");
}

TEST(SortSearchResultsTest, StableHighestFirst) {
  std::vector<SearchResult> hits = {
      {"a", "", 0.5f, "", 0}, {"b", "", 0.9f, "", 0},  {"c", "", 0.5f, "", 0},
      {"e", "", 0.9f, "", 0}, {"f", "", -1.0f, "", 0},
  };
  // Expected order: b and e with 0.9, then a and c with 0.5, then f. Both pairs must keep their
  // input order, which an unstable sort would not guarantee.
  sort_search_results_by_score(hits);
  std::string order;
  for (auto const& h : hits) order += h.id;
  EXPECT_EQ(order, "beacf");  // equal scores keep their order

  // A hit without a score compares neither way; the sort keeps every hit and stays in order
  // around it.
  std::vector<SearchResult> with_null = {
      {"x", "", std::nullopt, "", 0}, {"y", "", 0.1f, "", 0}, {"z", "", 0.2f, "", 0}};
  // Only y and z can be compared, so they change places while x stays in front.
  sort_search_results_by_score(with_null);
  ASSERT_EQ(with_null.size(), 3u);
  EXPECT_EQ(with_null[0].id, "x");
  EXPECT_EQ(with_null[1].id, "z");
  EXPECT_EQ(with_null[2].id, "y");
}

// The batch kernel must give exactly the plain loop's floats, for every length (with and
// without a tail shorter than the vector width) and every batch fill.
TEST(CosineBatchTest, MatchesThePlainLoopBitForBit) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  // The lengths cover the empty vector, ones shorter than 8, exact multiples of 8 and ones with a
  // remainder, such as 13 = 8 + 5 and 385 = 384 + 1.
  for (std::size_t n : {0u, 1u, 3u, 8u, 13u, 384u, 385u}) {
    for (std::size_t rows : {1u, 5u, 16u}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " rows=" << rows);
      std::vector<float> query(n);
      for (float& v : query) v = dist(rng);
      internal::CosineBatch batch(query);
      // All rows are allocated before the first add, so none of them moves in memory before
      // compute runs.
      std::vector<std::vector<float>> data(rows, std::vector<float>(n));
      for (auto& row : data) {
        // The factor makes the rows far longer than the query, so the division by the lengths
        // really matters to the result.
        for (float& v : row) v = dist(rng) * 1e3f;
        batch.add(reinterpret_cast<unsigned char const*>(row.data()));
      }
      float cosines[internal::CosineBatch::kRows];
      batch.compute(cosines);
      // Only the rows that were added are compared; the rest of the array has no expected value.
      for (std::size_t r = 0; r < rows; ++r) {
        float const expected = internal::cosine_reference(query, data[r]);
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        // The bits are compared, not the values: == would take 0.0 and -0.0 as equal and would
        // never accept two equal NaNs.
        std::memcpy(&a, &cosines[r], 4);
        std::memcpy(&b, &expected, 4);
        EXPECT_EQ(a, b) << "row " << r << ": " << cosines[r] << " vs " << expected;
      }
    }
  }
}

TEST(CosineBatchTest, ZeroNormGivesZero) {
  std::vector<float> const zero(4, 0.0f);
  std::vector<float> const one = {1, 0, 0, 0};
  // A zero vector has no direction, and dividing by its length would give NaN; the result is
  // defined as 0 whichever side is zero.
  EXPECT_EQ(internal::cosine_reference(zero, one), 0.0f);
  EXPECT_EQ(internal::cosine_reference(one, zero), 0.0f);
}

TEST(ArgumentRecordsTest, FileInputAndChunkInput) {
  // An unknown key is ignored, and an explicit null counts as an absent name. The path is required
  // and must be a string, and a fractional size is refused, not rounded.
  auto file = file_input_from_json(nlohmann::json::parse(R"({"path":"/a.txt","name":null,"size":12,"x":1})"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->path, "/a.txt");
  EXPECT_FALSE(file->name);
  EXPECT_EQ(file->size, 12);
  EXPECT_FALSE(file_input_from_json(nlohmann::json::parse(R"({"name":"a"})")));
  EXPECT_FALSE(file_input_from_json(nlohmann::json::parse(R"({"path":"/a","size":1.5})")));
  EXPECT_FALSE(file_input_from_json(nlohmann::json::parse(R"({"path":7})")));

  auto chunk = chunk_input_from_json(nlohmann::json::parse(R"({"text":"t","embedding":[1,0.5,-2]})"));
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_EQ(chunk->embedding, (std::vector<float>{1.0f, 0.5f, -2.0f}));
  // Text alone is not enough: the embedding is required, and each element has to be a number.
  EXPECT_FALSE(chunk_input_from_json(nlohmann::json::parse(R"({"text":"t"})")));
  EXPECT_FALSE(chunk_input_from_json(nlohmann::json::parse(R"({"text":"t","embedding":["x"]})")));
}

}  // namespace
}  // namespace qc::vector_db
