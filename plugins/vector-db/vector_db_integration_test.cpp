// The collection store and the plugin's commands on real SQLite files. The whole suite runs
// twice: with sqlite-vec staged beside the test program and with no extension anywhere, where
// every search is the linear scan.

#include "plugins/vector-db/commands.h"
#include "plugins/vector-db/vector_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>

namespace qc::vector_db {
namespace {

namespace fs = std::filesystem;

// Resolved through the /proc link and not the working directory, so the staged extension is found
// wherever the tests are started from. This needs Linux: without /proc, read_symlink throws.
fs::path program_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Each instance owns one freshly made folder and removes it, with everything inside, when it goes
// out of scope, so tests never meet each other's collection files.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the final name over the six X characters in place, so it needs a writable
    // buffer, and tmpl holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qc-vdb-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    // A constructor cannot use the ASSERT macros, because they return from the enclosing function.
    // The failure is recorded here and construction goes on.
    EXPECT_NE(made, nullptr);
    m_path = tmpl;
  }
  ~TempFolder() {
    // The error_code overload keeps the destructor from throwing when something cannot be removed;
    // the leftover is simply ignored.
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  fs::path const& path() const { return m_path; }

 private:
  fs::path m_path;
};

// The parameter of the suite. It decides in SetUp where the store looks for sqlite-vec, and in the
// tests which kind of score and which log text to expect.
enum class Extension { Loaded, Missing };

// Normal samples divided by their common length give a random direction of length 1. Tests rely on
// that length: the dot product of two such vectors is their cosine. The generator is passed in by
// reference, so successive calls continue one seeded, repeatable sequence.
std::vector<float> unit_vector(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  float norm = 0;
  for (float& x : v) {
    x = dist(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

// Looks at the file through a connection of its own, past the store's commands, and returns the
// first column of the first row. Pass load_vec when the SQL reads chunks_vec: a virtual table can
// only be read on a connection that has its module loaded.
std::int64_t count_rows(fs::path const& db_file, std::string const& sql, bool load_vec = false) {
  auto connection = open_collection(db_file);
  EXPECT_TRUE(connection);
  if (load_vec) {
    EXPECT_TRUE(ensure_sqlite_vec_loaded(*connection));
  }
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(connection->get(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(connection->get());
  std::int64_t out = -1;
  // With no row, or with a statement that failed to prepare, out stays -1. No COUNT(*) can yield
  // that, so the caller's comparison fails as well.
  if (sqlite3_step(stmt) == SQLITE_ROW) out = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return out;
}

// Gives each test an empty data folder and one of the two extension settings. Tests state what
// holds under both settings and branch on with_vec() only where the index and the scan differ.
class VectorStoreTest : public testing::TestWithParam<Extension> {
 protected:
  void SetUp() override {
    if (GetParam() == Extension::Loaded) {
      // Checked first so that a missing library stops the test with a clear message. Otherwise the
      // Loaded run would fall back to the scan and fail later in confusing ways.
      ASSERT_TRUE(fs::exists(program_folder() / "resources" / "bin" / "sqlite-vec.so"))
          << "sqlite-vec is not staged beside the test program (run scripts/install-deps.sh)";
      set_sqlite_vec_resource_folder(program_folder());
    } else {
      // An empty folder leaves no candidate path at all, which is how the Missing run forces the
      // linear scan.
      set_sqlite_vec_resource_folder({});
    }
    // No roaming folder is passed, so the store holds only what the test itself creates.
    state = setup_vector_db(temp.path() / "data", std::nullopt);
  }
  // The resource folder is a setting of the whole process, not of the state object. It is put back
  // here so that a Missing run does not leave later tests without the extension.
  void TearDown() override { set_sqlite_vec_resource_folder(program_folder()); }

  bool with_vec() const { return GetParam() == Extension::Loaded; }
  // Only computes the path. Several tests use it to check that a file does or does not exist.
  fs::path file_of(std::string_view collection) const { return collection_db_path(state, collection); }

  // A collection of `files` files with `per_file` chunks each of random unit vectors.
  std::vector<std::pair<std::string, std::vector<float>>> fill(std::string_view collection, std::size_t dim,
                                                               std::size_t files, std::size_t per_file,
                                                               std::uint32_t seed = 1) {
    // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(create_collection(state, collection, dim));
    // The seed makes the vectors the same on every run, so a ranking that fails once can be
    // reproduced.
    std::mt19937 rng(seed);
    std::vector<std::pair<std::string, std::vector<float>>> out;
    for (std::size_t f = 0; f < files; ++f) {
      // The /docs paths are only labels for the file rows; a size of 10 is passed along so that it
      // need not be measured.
      auto info = create_file(state, collection, {"/docs/" + std::to_string(f), "doc", "txt", 10});
      EXPECT_TRUE(info);
      std::vector<MinimalChunkInput> chunks;
      for (std::size_t c = 0; c < per_file; ++c)
        chunks.push_back({"chunk " + std::to_string(c), unit_vector(rng, dim)});
      EXPECT_TRUE(insert_chunks(state, collection, info->id, chunks));
      // The ids are made by the store, so they have to be read back. Both ends of the range are
      // inclusive, so this asks for one position past the last chunk, which does no harm because
      // no such chunk exists.
      auto stored = get_chunks(state, collection, info->id, 0, static_cast<std::int64_t>(per_file));
      EXPECT_TRUE(stored);
      // Ids and embeddings are paired by position, which holds because chunks come back in
      // insertion order. Chunk c of file f therefore ends up at index f * per_file + c of the
      // result.
      for (std::size_t c = 0; c < stored->size(); ++c) out.emplace_back((*stored)[c].id, chunks[c].embedding);
    }
    return out;
  }

  TempFolder temp;
  VectorDbState state;
};

TEST_P(VectorStoreTest, ExtensionLoadsOnlyWhenStaged) {
  // No collection was created before this: the connection alone is enough for loading the
  // extension, and no schema is needed.
  auto connection = open_collection(file_of("c"));
  ASSERT_TRUE(connection);
  EXPECT_EQ(ensure_sqlite_vec_loaded(*connection), with_vec());
  EXPECT_EQ(ensure_sqlite_vec_loaded(*connection), with_vec());  // a second call on the same connection
}

TEST_P(VectorStoreTest, SchemaHasTheVectorTableOnlyWithTheExtension) {
  // The dimension belongs to the vector table, which exists only if the extension could be loaded
  // when the collection was created. The two plain tables and the three indexes are there in both
  // runs.
  ASSERT_TRUE(create_collection(state, "c", 4));
  EXPECT_EQ(count_rows(file_of("c"),
                       "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                       "('files','chunks')"),
            2);
  EXPECT_EQ(count_rows(file_of("c"),
                       "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE "
                       "'idx_chunks_%'"),
            3);
  // This reads only the name from the schema listing and not the virtual table itself, so the
  // extra connection does not need the extension.
  EXPECT_EQ(count_rows(file_of("c"), "SELECT COUNT(*) FROM sqlite_master WHERE name='chunks_vec'"), with_vec() ? 1 : 0);
  // Creating again (even with another dimension) keeps what is there.
  auto info = create_file(state, "c", {"/a", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(info);
  // The file row added before must survive this call. A schema step that dropped and rebuilt the
  // tables for the new dimension would leave the listing empty.
  ASSERT_TRUE(create_collection(state, "c", 8));
  auto files = list_attachments(state, "c", std::nullopt);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 1u);
}

TEST_P(VectorStoreTest, OpenCollectionDbCreatesNothing) {
  // The result has two layers: the outer one reports a failure, the inner one whether the
  // collection exists. A missing collection is therefore a success without a connection, and
  // looking for it must not leave an empty database file behind.
  auto none = open_collection_db(state.db_folder.string(), "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(file_of("missing")));

  ASSERT_TRUE(create_collection(state, "here", 3));
  auto some = open_collection_db(state.db_folder.string(), "here");
  ASSERT_TRUE(some);
  ASSERT_TRUE(some->has_value());
  auto files = list_collection_files(**some, std::nullopt);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST_P(VectorStoreTest, ListingsOfEmptyAndSchemalessCollections) {
  // A read through a command creates the file, which then lists as empty.
  auto listed = list_attachments(state, "nothing", std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(fs::exists(file_of("nothing")));

  fill("c", 4, 3, 1);
  // A limit of 0 means no rows; it is not read as "no limit", which is what nullopt stands for.
  auto limited = list_attachments(state, "c", 0);
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->empty());
  auto two = list_attachments(state, "c", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  // Commands that need the schema fail on a collection without one, with the library's text.
  auto chunks = get_chunks(state, "nothing", "f", 0, 10);
  ASSERT_FALSE(chunks);
  // The file exists by now but has no tables, so SQLite's own message must reach the caller
  // unchanged under the DatabaseError key.
  EXPECT_EQ(to_json(chunks.error()).dump(), R"({"DatabaseError":"no such table: chunks"})");
  std::vector<float> const q = {1, 0, 0, 0};
  EXPECT_FALSE(search_collection(state, "nothing", q, 5, 0.0f, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(create_file(state, "nothing", {"/x", std::nullopt, std::nullopt, std::nullopt}));
}

TEST_P(VectorStoreTest, ChunkOrdersContinueAndCountsStayAfterDeletes) {
  ASSERT_TRUE(create_collection(state, "c", 2));
  auto file = create_file(state, "c", {"/f", std::nullopt, std::nullopt, 5});
  ASSERT_TRUE(file);
  // All chunks share one embedding, since this test is about positions and counts and never
  // searches.
  auto chunk = [](std::string text) { return MinimalChunkInput{std::move(text), {1.0f, 0.0f}}; };
  ASSERT_TRUE(insert_chunks(state, "c", file->id, {chunk("a"), chunk("b"), chunk("c")}));
  ASSERT_TRUE(insert_chunks(state, "c", file->id, {chunk("d"), chunk("e")}));
  auto all = get_chunks(state, "c", file->id, 0, 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*all)[i].chunk_file_order, static_cast<std::int64_t>(i));
    EXPECT_EQ((*all)[i].text, std::string(1, static_cast<char>('a' + i)));
    // Only a search fills the score; a plain read leaves it empty.
    EXPECT_FALSE((*all)[i].score);
  }
  EXPECT_EQ(list_attachments(state, "c", std::nullopt)->front().chunk_count, 5);

  // Removes "b", at position 1. Four rows are left, but the count kept with the file stays 5,
  // because deleting chunks does not recount.
  ASSERT_TRUE(delete_chunks(state, "c", {(*all)[1].id}));
  EXPECT_EQ(list_attachments(state, "c", std::nullopt)->front().chunk_count, 5);
  // The new chunk continues after the highest position, 4, and gets 5. Numbering by the row count
  // would give 4 and collide with "e". The range 5 to 5 below, inclusive at both ends, must
  // therefore return exactly this chunk.
  ASSERT_TRUE(insert_chunks(state, "c", file->id, {chunk("f")}));
  auto after = get_chunks(state, "c", file->id, 5, 5);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().text, "f");

  // An empty insert stores nothing but recounts: 5 chunks are left.
  ASSERT_TRUE(insert_chunks(state, "c", file->id, {}));
  EXPECT_EQ(list_attachments(state, "c", std::nullopt)->front().chunk_count, 5);

  // A start beyond the end is an empty range and not an error.
  auto reversed = get_chunks(state, "c", file->id, 3, 1);
  ASSERT_TRUE(reversed);
  EXPECT_TRUE(reversed->empty());
}

TEST_P(VectorStoreTest, CreateFileIsIdempotentByPathAndFillsTheSize) {
  ASSERT_TRUE(create_collection(state, "c", 2));
  auto first = create_file(state, "c", {"/p", "first", "pdf", 10});
  // The path decides identity. The second call returns the stored row, and its own name, type and
  // size are dropped.
  auto second = create_file(state, "c", {"/p", "second", "txt", 99});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(second->name, "first");
  EXPECT_EQ(second->type, "pdf");
  EXPECT_EQ(second->size, 10);
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(first->id.size(), 36u);

  fs::path const real = temp.path() / "real.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so its 8 bytes are on disk before the size is measured.
  std::ofstream(real) << "12345678";
  // A size of 0 counts as unknown and is replaced by the real size on disk.
  auto measured = create_file(state, "c", {real.string(), std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->size, 8);
  // A negative size is not kept either, and with no file at the path there is nothing to measure,
  // so the size stays empty and shows as null in JSON.
  auto negative = create_file(state, "c", {(temp.path() / "nope").string(), std::nullopt, std::nullopt, -4});
  ASSERT_TRUE(negative);
  EXPECT_FALSE(negative->size);
  EXPECT_FALSE(negative->name);
  EXPECT_EQ(to_json(*negative)["size"], nullptr);
}

TEST_P(VectorStoreTest, DeleteCollectionRemovesTheFileAndItsJournal) {
  delete_collection(state, "absent");  // nothing to remove: no failure
  ASSERT_TRUE(create_collection(state, "c", 2));
  // The suffix is appended with += because / would start a new path component. SQLite takes a file
  // of this name beside the database for its rollback journal, so a leftover would be attached to
  // the next collection of the same name.
  fs::path journal = file_of("c");
  journal += "-journal";
  std::ofstream(journal) << "stale";
  delete_collection(state, "c");
  EXPECT_FALSE(fs::exists(file_of("c")));
  EXPECT_FALSE(fs::exists(journal));
}

// Both methods find the same nearest chunks on unit vectors: the smallest distance is the
// largest cosine.
TEST_P(VectorStoreTest, SearchFindsTheSameTopHitsWithOrWithoutTheIndex) {
  // 200 chunks, 50 in each of 4 files, so the ten best have to be picked from a real crowd and
  // across files.
  auto const stored = fill("c", 32, 4, 50, 11);
  std::mt19937 rng(99);
  for (int round = 0; round < 5; ++round) {
    // The query has length 1 like the stored vectors, so the plain dot product below is the
    // cosine, and the expected ranking is worked out without any of the store's code.
    std::vector<float> const query = unit_vector(rng, 32);
    std::vector<std::pair<float, std::string>> expected;
    for (auto const& [id, v] : stored) {
      float dot = 0;
      for (std::size_t i = 0; i < v.size(); ++i) dot += v[i] * query[i];
      expected.emplace_back(dot, id);
    }
    std::sort(expected.begin(), expected.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
    // The threshold of -1 is the lowest possible cosine, so the linear scan is cut by the limit
    // and not by the score.
    auto hits = search_collection(state, "c", query, 10, -1.0f, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits) << display_text(hits.error());
    ASSERT_EQ(hits->size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ((*hits)[i].id, expected[i].second) << "rank " << i;
    for (std::size_t i = 1; i < hits->size(); ++i) {
      // The two methods report scores that run in opposite directions, so a caller cannot compare
      // them. For vectors of length 1 the straight-line distance is sqrt(2 - 2 * cosine): a cosine
      // of 0.5 is a distance of 1, and a higher cosine is a smaller distance.
      if (with_vec())
        EXPECT_LE(*(*hits)[i - 1].score, *(*hits)[i].score);  // distances, nearest first
      else
        EXPECT_GE(*(*hits)[i - 1].score, *(*hits)[i].score);  // similarities, best first
    }
  }
}

TEST_P(VectorStoreTest, MethodChoiceByMode) {
  fill("c", 4, 1, 6);
  std::vector<float> const q = {1, 0, 0, 0};
  struct Case {
    std::optional<std::string_view> mode;
    bool ann;
  };
  // Only the exact text "linear" selects the scan. No mode, an unknown one or another letter case
  // all go to the index if it is available, and to the scan if it is not.
  Case const cases[] = {{std::nullopt, true}, {"ann", true}, {"fastest", true}, {"linear", false}, {"Linear", true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.mode.value_or("<none>")));
    // The method used shows only in the log line, so stdout is captured. The capture ends before
    // the first ASSERT, since leaving the test in between would keep stdout redirected.
    testing::internal::CaptureStdout();
    // A threshold of -2 lies below every cosine, so the scan drops nothing and both methods return
    // exactly 3 of the 6 chunks.
    auto hits = search_collection(state, "c", q, 3, -2.0f, c.mode, std::nullopt, std::nullopt);
    std::string const out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(hits);
    bool const ann = c.ann && with_vec();
    EXPECT_NE(
        out.find(ann ? "[VectorDB] ANN search returned 3 results" : "[VectorDB] Linear search returned 3 results"),
        std::string::npos)
        << out;
  }
}

TEST_P(VectorStoreTest, EmptyFileListMatchesNothing) {
  fill("c", 4, 2, 3);
  std::vector<float> const q = {1, 0, 0, 0};
  // An empty list and no list are different: nullopt searches all files, while an empty list
  // allows none. Both methods must keep that difference and not treat the empty list as a missing
  // filter.
  for (std::optional<std::string_view> mode :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"linear"}}) {
    auto hits = search_collection(state, "c", q, 5, -2.0f, mode, std::vector<std::string>{}, std::nullopt);
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
  }
}

TEST_P(VectorStoreTest, FileListRestrictsHits) {
  ASSERT_TRUE(create_collection(state, "c", 2));
  auto a = create_file(state, "c", {"/a", std::nullopt, std::nullopt, 1});
  auto b = create_file(state, "c", {"/b", std::nullopt, std::nullopt, 1});
  // Both chunks carry the same vector, which also equals the query, so nothing but the file list
  // can tell them apart.
  ASSERT_TRUE(insert_chunks(state, "c", a->id, {{"in a", {1, 0}}}));
  ASSERT_TRUE(insert_chunks(state, "c", b->id, {{"in b", {1, 0}}}));
  std::vector<float> const q = {1, 0};
  auto hits = search_collection(state, "c", q, 5, -2.0f, std::nullopt, std::vector<std::string>{b->id}, std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().text, "in b");
  EXPECT_EQ(hits->front().file_id, b->id);
}

TEST_P(VectorStoreTest, LinearScores) {
  ASSERT_TRUE(create_collection(state, "c", 3));
  auto f = create_file(state, "c", {"/f", std::nullopt, std::nullopt, 1});
  // Against the query (0.6, 0.8, 0) used below, these three vectors have the cosines 1, 0 and
  // -0.8.
  ASSERT_TRUE(insert_chunks(state, "c", f->id,
                            {{"the same direction", {0.6f, 0.8f, 0.0f}},
                             {"Cats sleep", {0.0f, 0.0f, 1.0f}},
                             {"a cat and a dog", {0.0f, -1.0f, 0.0f}}}));
  // The mode is fixed to "linear", so the expected numbers are the same in both runs of the suite.
  auto linear = [&](std::vector<float> q, float threshold, std::optional<std::string_view> text,
                    std::uint64_t limit = 10) {
    auto hits = search_collection(state, "c", q, limit, threshold, "linear", std::nullopt, text);
    EXPECT_TRUE(hits);
    return hits ? *hits : std::vector<SearchResult>{};
  };
  {
    SCOPED_TRACE("a query equal to a stored embedding scores 1 and no text means score = cosine");
    auto hits = linear({0.6f, 0.8f, 0.0f}, 0.5f, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(*hits[0].score, 1.0f, 1e-6f);
  }
  {
    SCOPED_TRACE("the lexical bonus keeps a chunk below the threshold");
    // The query has two distinct tokens, "cat" and "dog"; repeats and letter case do not count.
    // The third chunk has both, so it stays with a score of -0.6 although the threshold is 0.5.
    // "Cats sleep" matches no token and has cosine 0, so it is dropped.
    auto hits = linear({0.6f, 0.8f, 0.0f}, 0.5f, "Cat cat CAT dog");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[1].text, "a cat and a dog");
    // cosine -0.8 plus 0.2 for both distinct tokens; "Cats" matches neither.
    EXPECT_NEAR(*hits[1].score, -0.8f + 0.2f, 1e-6f);
  }
  {
    SCOPED_TRACE("half of the distinct tokens is enough");
    // One of two distinct tokens is found, so the bonus is half of 0.2. The score becomes -0.7,
    // and the chunk is kept even against a threshold of 0.99.
    auto hits = linear({0.6f, 0.8f, 0.0f}, 0.99f, "cat bird");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NEAR(*hits[1].score, -0.8f + 0.1f, 1e-6f);
  }
  {
    SCOPED_TRACE("a zero query gives cosine 0 to all; threshold 0 keeps them in table order");
    // The threshold is inclusive, so a score of exactly 0 passes a threshold of 0, while 0.01
    // removes everything. The comparison with 0.0f is exact on purpose: a division by the zero
    // length would have given NaN.
    auto hits = linear({0, 0, 0}, 0.0f, std::nullopt);
    ASSERT_EQ(hits.size(), 3u);
    for (auto const& h : hits) EXPECT_EQ(*h.score, 0.0f);
    EXPECT_EQ(hits[0].text, "the same direction");
    EXPECT_EQ(hits[2].text, "a cat and a dog");
    EXPECT_TRUE(linear({0, 0, 0}, 0.01f, std::nullopt).empty());
  }
  {
    SCOPED_TRACE("limit 0");
    EXPECT_TRUE(linear({0.6f, 0.8f, 0.0f}, -2.0f, std::nullopt, 0).empty());
  }
}

TEST_P(VectorStoreTest, AnotherDimensionFailsTheLinearScanOnly) {
  ASSERT_TRUE(create_collection(state, "c", 2));
  auto good = create_file(state, "c", {"/good", std::nullopt, std::nullopt, 1});
  auto odd = create_file(state, "c", {"/odd", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(insert_chunks(state, "c", good->id, {{"two", {1, 0}}}));
  // The insert still succeeds, so the chunk is in the chunks table in both runs and the scan will
  // come across it.
  ASSERT_TRUE(insert_chunks(state, "c", odd->id, {{"three", {1, 0, 0}}}));  // the vector table refuses it
  std::vector<float> const q = {1, 0};
  // The scan fails as a whole when it meets the three-number vector; it does not skip that chunk
  // and answer with the rest.
  auto linear = search_collection(state, "c", q, 5, -2.0f, "linear", std::nullopt, std::nullopt);
  ASSERT_FALSE(linear);
  EXPECT_EQ(to_json(linear.error()).dump(), R"({"InvalidInput":"Vector dimensions don't match"})");
  // With the list limited to the good file, the odd chunk is never compared, so the same scan
  // succeeds.
  auto filtered =
      search_collection(state, "c", q, 5, -2.0f, "linear", std::vector<std::string>{good->id}, std::nullopt);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->size(), 1u);
  auto other = search_collection(state, "c", q, 5, -2.0f, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(other.has_value(), with_vec());  // ANN goes on; without the index this is the scan
}

TEST_P(VectorStoreTest, DeletesTakeTheVectorRowsWithThem) {
  auto const stored = fill("c", 8, 2, 5);
  auto files = list_attachments(state, "c", std::nullopt);
  ASSERT_TRUE(files);
  // Both ids belong to the first file. Of the 10 chunks, 2 go here and 5 go with the second file,
  // which leaves 3. This counts on the listing giving the files in the order they were created.
  ASSERT_TRUE(delete_chunks(state, "c", {stored[0].first, stored[1].first}));
  ASSERT_TRUE(delete_file(state, "c", (*files)[1].id));
  EXPECT_EQ(count_rows(file_of("c"), "SELECT COUNT(*) FROM chunks"), 3);
  if (with_vec()) {
    // The virtual table has to shrink together with the chunks table; the extra connection loads
    // the extension to be able to read it.
    EXPECT_EQ(count_rows(file_of("c"), "SELECT COUNT(*) FROM chunks_vec", true), 3);
  }
  EXPECT_EQ(list_attachments(state, "c", std::nullopt)->size(), 1u);

  // The deleted chunks never come back, and a reused row id carries its own new vector.
  auto file = (*files)[0].id;
  std::mt19937 rng(5);
  std::vector<float> const fresh = unit_vector(rng, 8);
  ASSERT_TRUE(insert_chunks(state, "c", file, {{"fresh", fresh}}));
  // The limit of 10 exceeds the 4 chunks that remain, so a leftover row for a deleted chunk would
  // have room to appear.
  auto hits = search_collection(state, "c", fresh, 10, -2.0f, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 4u);
  EXPECT_EQ(hits->front().text, "fresh");
  // The query is the stored vector itself: as a distance that is 0, as a cosine 1.
  EXPECT_NEAR(*hits->front().score, with_vec() ? 0.0f : 1.0f, 1e-5f);
  for (auto const& h : *hits) {
    EXPECT_NE(h.id, stored[0].first);
    EXPECT_NE(h.id, stored[1].first);
  }
}

// Text that is not UTF-8 (a collection file written by something else) is refused as a
// database error, never answered.
TEST_P(VectorStoreTest, TextThatIsNotUtf8IsRefused) {
  ASSERT_TRUE(create_collection(state, "c", 2));
  auto f = create_file(state, "c", {"/f", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(insert_chunks(state, "c", f->id, {{"fine", {1, 0}}}));
  {
    // The connection lives only in this block, so it is closed again before the store reads the
    // changed file.
    auto connection = open_collection(file_of("c"));
    ASSERT_TRUE(connection);
    // The byte 0xff cannot occur in UTF-8, and the cast from a blob marks the bytes as text
    // without checking them.
    ASSERT_EQ(
        sqlite3_exec(connection->get(), "UPDATE chunks SET text = CAST(x'ff41' AS TEXT)", nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  auto chunks = get_chunks(state, "c", f->id, 0, 5);
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error().kind, VectorDbError::Kind::DatabaseError);
  std::vector<float> const q = {1, 0};
  auto hits = search_collection(state, "c", q, 5, -2.0f, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().kind, VectorDbError::Kind::DatabaseError);
}

// A search keeps its connection for the next search of the collection; what the next search
// answers must still be what a fresh connection would answer.
TEST_P(VectorStoreTest, KeptSearchConnectionsSeeEveryChange) {
  auto const stored = fill("c", 8, 1, 5);
  // The query is the first chunk's own vector, so that chunk must come first for as long as it is
  // stored.
  std::vector<float> const q = stored[0].second;
  auto search = [&](std::uint64_t limit) {
    return search_collection(state, "c", q, limit, -2.0f, std::nullopt, std::nullopt, std::nullopt);
  };
  auto first = search(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().id, stored[0].first);

  {
    // No lock is held between searches: a writer that does not wait gets the file at once.
    sqlite3* db = nullptr;
    // Opened with plain SQLite and without the create flag, so this is a foreign writer on the
    // existing file, and a wrong path would fail here.
    ASSERT_EQ(sqlite3_open_v2(file_of("c").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 0);
    // With a timeout of 0 a lock held elsewhere gives SQLITE_BUSY immediately. In rollback-journal
    // mode an unfinished read on the kept connection is already enough for that, so a search has
    // to finish its statements before it returns.
    EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // A change written behind the store.
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE chunks SET text = 'changed behind' WHERE id = ?1", -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, stored[0].first.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
  }
  auto second = search(1);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().text, "changed behind");

  // The file replaced behind the store by another collection file.
  VectorDbState const other = setup_vector_db(temp.path() / "other", std::nullopt);
  ASSERT_TRUE(create_collection(other, "c", 8));
  auto replacement = create_file(other, "c", {"/replacement", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(replacement);
  ASSERT_TRUE(insert_chunks(other, "c", replacement->id, {{"replacement", q}}));
  // On POSIX the rename replaces the target, while a connection opened earlier still refers to the
  // old file. Searching through that connection would return the five old chunks, so the single
  // hit below shows that the replacement was noticed.
  fs::rename(collection_db_path(other, "c"), file_of("c"));
  auto third = search(10);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ(third->front().text, "replacement");

  // Deleted and made anew through the store.
  delete_collection(state, "c");
  ASSERT_TRUE(create_collection(state, "c", 8));
  auto made_anew = create_file(state, "c", {"/new", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(made_anew);
  // Two chunks this time, so an answer from either earlier file would differ in the number of
  // hits.
  ASSERT_TRUE(insert_chunks(state, "c", made_anew->id, {{"new", q}, {"also new", stored[1].second}}));
  auto fourth = search(10);
  ASSERT_TRUE(fourth);
  ASSERT_EQ(fourth->size(), 2u);
  EXPECT_EQ(fourth->front().text, "new");
}

TEST_P(VectorStoreTest, ConcurrentSearchesOfOneCollectionAgree) {
  auto const stored = fill("c", 16, 2, 40);
  std::vector<float> const q = stored[3].second;
  // The answer is flattened to one string, so a comparison covers ids, texts, scores and order at
  // once. An error becomes a string too and counts as a mismatch.
  auto answer = [&] {
    auto hits = search_collection(state, "c", q, 10, -2.0f, std::nullopt, std::nullopt, std::nullopt);
    if (!hits) return to_json(hits.error()).dump();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& h : *hits) out.push_back(to_json(h));
    return out.dump();
  };
  std::string const reference = answer();
  // Guards the reference itself: if it were an error or an empty list, all threads could agree
  // with it and the test would prove nothing.
  ASSERT_NE(reference.find(stored[3].first), std::string::npos);
  // Several threads increment this, so it is atomic; it is read only after all of them have been
  // joined.
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i)
        if (answer() != reference) ++mismatches;
    });
  // Writes to another collection meanwhile.
  threads.emplace_back([&] {
    if (!create_collection(state, "d", 4)) ++mismatches;
    auto f = create_file(state, "d", {"/d", std::nullopt, std::nullopt, 1});
    if (!f) ++mismatches;
    // The check of f in the loop condition keeps a failed create_file from being dereferenced;
    // that failure is already counted above.
    for (int i = 0; f && i < 15; ++i)
      if (!insert_chunks(state, "d", f->id, {{"d", {1, 0, 0, 0}}})) ++mismatches;
  });
  // The threads hold references to locals of this test, so they must all end before it returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_P(VectorStoreTest, GetStatusReportsTheSearch) {
  // The second round expects the same output as the first, so the check has to be carried out anew
  // each time and not answered from a remembered result.
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStdout();
    auto status = get_status(state);
    std::string const out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->ann_available, with_vec());
    EXPECT_EQ(to_json(*status).dump(), with_vec() ? R"({"ann_available":true})" : R"({"ann_available":false})");
    if (with_vec()) {
      // The full path depends on where the program lies, so only the fixed parts are searched for.
      // The Missing run prints no path and can be compared as a whole.
      EXPECT_NE(out.find("[VectorDB] Trying 1 bundled paths...\n[VectorDB]   Trying: "), std::string::npos) << out;
      EXPECT_NE(out.find("[VectorDB] ✓ sqlite-vec loaded from: "), std::string::npos) << out;
      EXPECT_NE(out.find("[VectorDB] ANN status: AVAILABLE ✓\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out,
                "[VectorDB] Checking ANN availability...\n"
                "[VectorDB] Trying 0 bundled paths...\n"
                "[VectorDB] ✗ Failed to load sqlite-vec from all paths\n"
                "[VectorDB] ANN status: NOT AVAILABLE ✗\n");
    }
  }
  // The check runs on a collection file of its own, which stays in the folder afterwards.
  EXPECT_TRUE(fs::exists(file_of("__status__")));
}

INSTANTIATE_TEST_SUITE_P(SqliteVec, VectorStoreTest, testing::Values(Extension::Loaded, Extension::Missing),
                         [](auto const& info) { return info.param == Extension::Loaded ? "Loaded" : "Missing"; });

TEST(VectorStoreAnnTest, DistancesAscendIgnoringTheThreshold) {
  TempFolder temp;
  // This test is outside the fixture, so it points the store at the staged extension itself.
  set_sqlite_vec_resource_folder(program_folder());
  VectorDbState const state = setup_vector_db(temp.path(), std::nullopt);
  ASSERT_TRUE(create_collection(state, "c", 2));
  auto f = create_file(state, "c", {"/f", std::nullopt, std::nullopt, 1});
  // Inserted neither in nearest-first nor in farthest-first order, so the expected ranking cannot
  // come from the table order.
  ASSERT_TRUE(insert_chunks(state, "c", f->id, {{"far", {-1, 0}}, {"near", {1, 0}}, {"mid", {0, 1}}}));
  std::vector<float> const q = {1, 0};
  // The cosines are 1, 0 and -1, so a threshold of 0.99 would leave the scan with "near" alone.
  // All three hits come back because the index search applies neither the threshold nor the text.
  auto hits = search_collection(state, "c", q, 3, 0.99f, "ann", std::nullopt, "unrelated words");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].text, "near");
  EXPECT_EQ((*hits)[1].text, "mid");
  EXPECT_EQ((*hits)[2].text, "far");
  EXPECT_FLOAT_EQ(*(*hits)[0].score, 0.0f);
  // Opposite vectors of length 1 lie 2 apart in a straight line; a squared distance would give 4.
  EXPECT_FLOAT_EQ(*(*hits)[2].score, 2.0f);
}

// A connection kept from an earlier search has the extension loaded; once the extension's place
// is emptied, searches must scan as on a fresh connection.
TEST(VectorStoreExtensionTest, KeptSearchConnectionsFollowTheExtensionPlace) {
  TempFolder temp;
  set_sqlite_vec_resource_folder(program_folder());
  VectorDbState const state = setup_vector_db(temp.path(), std::nullopt);
  ASSERT_TRUE(create_collection(state, "c", 2));
  auto f = create_file(state, "c", {"/f", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(f);
  ASSERT_TRUE(insert_chunks(state, "c", f->id, {{"a", {1, 0}}, {"b", {0, 1}}}));
  std::vector<float> const q = {1, 0};
  // The best chunk equals the query, so its score tells which method answered: 0 from the index, 1
  // from the scan. On failure the result is -1, which matches neither.
  auto nearest_score = [&] {
    auto hits = search_collection(state, "c", q, 2, -2.0f, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(hits && hits->size() == 2u && hits->front().text == "a");
    return hits && !hits->empty() ? hits->front().score.value_or(-1.0f) : -1.0f;
  };
  EXPECT_FLOAT_EQ(nearest_score(), 0.0f);  // a distance: the index answered
  // The connection kept from the search above still has the extension loaded, so the next search
  // must go by the current folder and not by what that connection can do.
  set_sqlite_vec_resource_folder({});
  EXPECT_FLOAT_EQ(nearest_score(), 1.0f);  // a cosine: the scan answered
  set_sqlite_vec_resource_folder(program_folder());
  EXPECT_FLOAT_EQ(nearest_score(), 0.0f);
}

// A delete made while the extension cannot load cannot touch the vector table; the chunk's
// vector goes as soon as the extension is back, before the index is searched, so dead rows never
// take the places of live chunks.
TEST(VectorStoreExtensionTest, DeletesWithoutTheExtensionNeverHideLiveChunks) {
  TempFolder temp;
  set_sqlite_vec_resource_folder(program_folder());
  VectorDbState const state = setup_vector_db(temp.path(), std::nullopt);
  ASSERT_TRUE(create_collection(state, "c", 2));
  auto kept = create_file(state, "c", {"/kept", std::nullopt, std::nullopt, 1});
  auto gone = create_file(state, "c", {"/gone", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(kept && gone);
  ASSERT_TRUE(insert_chunks(state, "c", kept->id, {{"kept far", {-1, 0}}, {"kept mid", {0, 1}}}));
  // The doomed vectors are the three nearest to the query. If their rows stayed in the index, they
  // would fill all three places of the search below, and the two live chunks would not be found.
  ASSERT_TRUE(
      insert_chunks(state, "c", gone->id, {{"gone 1", {1, 0}}, {"gone 2", {1, 0.01f}}, {"gone 3", {1, 0.02f}}}));
  std::vector<float> const q = {1, 0};

  set_sqlite_vec_resource_folder({});
  // Without the extension only the ordinary rows can be deleted here; the three vectors are left
  // over in chunks_vec.
  ASSERT_TRUE(delete_file(state, "c", gone->id));
  set_sqlite_vec_resource_folder(program_folder());

  auto hits = search_collection(state, "c", q, 3, -2.0f, "ann", std::nullopt, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().text;
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].text, "kept mid");
  EXPECT_EQ((*hits)[1].text, "kept far");
  // Checks the table itself, since hits alone could not tell removed rows from rows that were
  // merely filtered out.
  EXPECT_EQ(count_rows(collection_db_path(state, "c"), "SELECT COUNT(*) FROM chunks_vec", true), 2);

  // The same through a delete of single chunks, seen by the next write instead of a search.
  auto chunks = get_chunks(state, "c", kept->id, 0, 2);
  ASSERT_TRUE(chunks);
  set_sqlite_vec_resource_folder({});
  ASSERT_TRUE(delete_chunks(state, "c", {(*chunks)[0].id}));
  set_sqlite_vec_resource_folder(program_folder());
  // One of the two kept chunks was deleted and one is added here, so the index must hold 2 rows. A
  // third would be the vector left over from the delete.
  ASSERT_TRUE(insert_chunks(state, "c", kept->id, {{"new", {0, -1}}}));
  EXPECT_EQ(count_rows(collection_db_path(state, "c"), "SELECT COUNT(*) FROM chunks_vec", true), 2);
}

TEST(VectorStoreExtensionTest, NeverLoadsFromTheWorkingFolder) {
  // A relative folder would be resolved against the working directory, so whoever chose that
  // directory would choose the library to load. It must therefore yield no candidate at all.
  set_sqlite_vec_resource_folder("relative/folder");
  EXPECT_TRUE(sqlite_vec_candidate_paths().empty());
  set_sqlite_vec_resource_folder(program_folder());
  auto const paths = sqlite_vec_candidate_paths();
  ASSERT_EQ(paths.size(), 1u);
  // The candidate has no file suffix, although the staged file ends in .so: SQLite tries the
  // platform's suffix itself when it loads an extension.
  EXPECT_EQ(paths[0], (program_folder() / "resources" / "bin" / "sqlite-vec").string());
}

TEST(LegacyMoveTest, MovesFilesWithoutOverwriting) {
  TempFolder temp;
  fs::path const legacy = temp.path() / "legacy";
  fs::path const db = temp.path() / "db";
  fs::create_directories(legacy / "sub");
  fs::create_directories(db);
  std::ofstream(legacy / "a.db") << "legacy a";
  std::ofstream(legacy / "b.db") << "legacy b";
  std::ofstream(legacy / "sub" / "c.db") << "in a sub-folder";
  std::ofstream(db / "b.db") << "current b";
  // Only a.db counts as moved: b.db already exists in the target, and c.db lies in a sub-folder,
  // which is not searched.
  EXPECT_EQ(move_legacy_collection_files(legacy, db), 1u);
  EXPECT_TRUE(fs::exists(db / "a.db"));
  EXPECT_FALSE(fs::exists(legacy / "a.db"));
  EXPECT_TRUE(fs::exists(legacy / "b.db"));  // the collision stays where it was
  // The content is read because the file's existence alone would not show whether the legacy
  // version had replaced it.
  std::ifstream current(db / "b.db");
  std::string text;
  std::getline(current, text);
  EXPECT_EQ(text, "current b");
  EXPECT_TRUE(fs::exists(legacy / "sub" / "c.db"));
  EXPECT_FALSE(fs::exists(db / "sub"));
  // The same folder, written with a trailing separator: nothing moves.
  EXPECT_EQ(move_legacy_collection_files(db.string() + "/", db), 0u);
  // A legacy folder that does not exist is the normal case of nothing to move: the result is 0,
  // without an exception.
  EXPECT_EQ(move_legacy_collection_files(temp.path() / "missing", db), 0u);
}

TEST(LegacyMoveTest, SetupMovesFromTheRoamingFolder) {
  TempFolder temp;
  fs::path const legacy = temp.path() / "roaming" / "Quorix Chat" / "data" / "db";
  fs::create_directories(legacy);
  std::ofstream(legacy / "x.db") << "x";
  // The target folder does not exist yet, so setup has to create it before it can move the legacy
  // file there.
  VectorDbState const state = setup_vector_db(temp.path() / "data", temp.path() / "roaming");
  EXPECT_EQ(state.db_folder, temp.path() / "data" / "db");
  EXPECT_TRUE(fs::is_directory(state.db_folder));
  EXPECT_TRUE(fs::exists(state.db_folder / "x.db"));
}

}  // namespace
}  // namespace qc::vector_db
