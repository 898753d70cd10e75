/*
 * Pins down the segment code in four steps: plan_segments cuts a file into byte ranges,
 * split_largest_segment and claim_segment hand ranges out, a SegmentMap carries their progress to
 * disk as JSON, and table_from_map turns a loaded map back into a table. The rule behind most
 * cases is that only persisted bytes count for resuming; received bytes may be lost. The save,
 * load and reset tests work on real files in a temporary folder, while the others need only
 * memory.
 */
#include "core/downloads/segments.h"

#include "core/downloads/records.h"
#include "core/downloads/test_support.h"

#include <gtest/gtest.h>

namespace qc::downloads {
namespace {

namespace fs = std::filesystem;

// The suffix is added after the whole name, so "a.tar.gz" keeps both of its extensions. The
// exception is a name ending in a bare dot: "model." becomes "model.tmp", not "model..tmp".
TEST(SiblingPathTest, ReplacesTheExtensionWithExtensionAndSuffix) {
  struct Case {
    std::string_view name;
    std::string path;
    std::string expected;
  };
  Case const cases[] = {
      {"extension", "/d/model.gguf", "/d/model.gguf.tmp"}, {"no extension", "/d/model", "/d/model.tmp"},
      {"empty extension", "/d/model.", "/d/model.tmp"},    {"dot file", "/d/.hidden", "/d/.hidden.tmp"},
      {"two dots", "/d/a.tar.gz", "/d/a.tar.gz.tmp"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sibling_path(c.path, "tmp").string(), c.expected);
  }
  EXPECT_EQ(parts_path("/d/model.gguf").string(), "/d/model.gguf.parts");
  // A suffix may itself contain a dot and is still appended in one piece.
  EXPECT_EQ(sibling_path("/d/model.gguf", "parts.new").string(), "/d/model.gguf.parts.new");
}

// The part count is the remaining bytes divided by the segment size, rounded down, at least one
// while bytes remain and at most the number of connections. The last part takes the remainder.
// With a head of 30, the other 70 bytes give 70 / 16 = 4 parts of 70 / 4 = 17 bytes, and the last
// runs from 81 to 100, which is 19 bytes.
TEST(SegmentPlanTest, PlansAtMostOnePartPerSegmentSizeAndConnection) {
  struct Case {
    std::string_view name;
    std::uint64_t total, offset, connections, segment;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // (start, end); a head is finished
  };
  // An offset at or past the end gives one finished segment over the whole file, so 150 of 100 is
  // clamped to 100. The 1 GiB case would allow 64 parts by size, and the connection count cuts
  // that to 8.
  Case const cases[] = {
      {"100 over 16-byte segments: 6 parts, the last takes the rest",
       100,
       0,
       8,
       16,
       {{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 80}, {80, 100}}},
      {"less than one segment: one part", 10, 0, 8, 16, {{0, 10}}},
      {"a head of 30 and 4 parts of 17 over the rest",
       100,
       30,
       8,
       16,
       {{0, 30}, {30, 47}, {47, 64}, {64, 81}, {81, 100}}},
      {"nothing left", 100, 100, 8, 16, {{0, 100}}},
      {"offset past the end", 100, 150, 8, 16, {{0, 100}}},
      {"1 GiB over 16 MiB segments: 8 parts of 128 MiB",
       1ull << 30,
       0,
       8,
       16ull << 20,
       {{0, 1ull << 27},
        {1ull << 27, 2ull << 27},
        {2ull << 27, 3ull << 27},
        {3ull << 27, 4ull << 27},
        {4ull << 27, 5ull << 27},
        {5ull << 27, 6ull << 27},
        {6ull << 27, 7ull << 27},
        {7ull << 27, 8ull << 27}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const table = plan_segments(c.total, c.offset, c.connections, c.segment);
    // A wrong count must end the test here, because the loop below indexes table.segments by the
    // expected ranges.
    ASSERT_EQ(table.segments.size(), c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      auto const& s = table.segments[i];
      EXPECT_EQ(s.start, c.ranges[i].first);
      EXPECT_EQ(s.end, c.ranges[i].second);
      // A non-zero offset puts one already persisted segment in front; the others start with
      // nothing persisted. No planned segment is active until it is handed out.
      bool const head = c.offset > 0 && i == 0;
      EXPECT_EQ(s.persisted, head ? s.end : s.start);
      EXPECT_EQ(s.received, s.persisted);
      EXPECT_FALSE(s.active);
    }
  }
  // 100 / 16 is 6.25, so rounding down leaves the connection limit of 8 unreached.
  EXPECT_EQ(plan_segments(100ull << 20, 0, 8, 16ull << 20).segments.size(), 6u) << "100 MiB gives 6 parts, not 8";
}

// The call returns the index of a segment that it has already marked active, either an idle one
// from the table or a new one cut from a running one.
TEST(SegmentSplitTest, TakesIdleWorkFirstThenHalvesTheLargestActiveRest) {
  SegmentTable table = plan_segments(100, 0, 2, 16);  // [0,50) [50,100)
  // Both planned segments are still idle, so the first two calls hand them out in table order
  // without cutting anything.
  EXPECT_EQ(split_largest_segment(table), 0u);
  EXPECT_EQ(split_largest_segment(table), 1u);
  table.segments[0].received = table.segments[0].persisted = 10;  // 40 left
  table.segments[1].received = 60;                                // 40 left, later in the table
  auto const split = split_largest_segment(table);
  ASSERT_EQ(split, 2u) << "equal rests: the later segment is split";
  // Segment 1 has received up to 60 and has 40 bytes left. It keeps the first 20, up to 80, and
  // the new segment takes 80 to 100. The cut is measured from received, not from persisted, which
  // is still 50 here.
  EXPECT_EQ(table.segments[1].end, 80u);
  EXPECT_EQ(table.segments[2], (Segment{80, 80, 80, 100, true}));
}

// With a segment size of 16, 32 bytes left may be split into two halves of 16, while 31 would
// leave a half below the segment size.
TEST(SegmentSplitTest, SplitsOnlyWhileTwiceTheSegmentSizeIsLeft) {
  for (std::uint64_t left : {32u, 31u}) {
    SCOPED_TRACE(left);
    SegmentTable table;
    table.segment_size = 16;
    // The fields are start, received, persisted, end and active, so this segment is running with
    // exactly the chosen number of bytes left.
    table.segments.push_back(Segment{0, 100 - left, 100 - left, 100, true});
    auto const split = split_largest_segment(table);
    EXPECT_EQ(split.has_value(), left == 32);
  }
  SegmentTable idle_done;
  idle_done.segment_size = 16;
  // A finished idle segment must be neither handed out as idle work nor split.
  idle_done.segments.push_back(Segment{0, 10, 10, 10, false});
  EXPECT_FALSE(split_largest_segment(idle_done)) << "nothing active, nothing to split";
}

TEST(SegmentTableTest, ClaimsFromThePersistedOffsetAndSumsPersistedBytes) {
  SegmentTable table;
  // The three segments are a running one with 10 bytes received but not yet persisted, an
  // untouched one and a finished one.
  table.segments = {Segment{0, 40, 30, 50, true}, Segment{50, 50, 50, 100, false}, Segment{100, 120, 120, 120, false}};
  EXPECT_EQ(claim_segment(table, 0), (std::pair<std::uint64_t, std::uint64_t>{30, 50}))
      << "a retried range restarts at what is on disk, not at what was received";
  // Segment 2 is persisted up to its end, so there is no range left to claim.
  EXPECT_FALSE(claim_segment(table, 2));
  // Each term is persisted minus start: 30 - 0, 50 - 50 and 120 - 100. The 10 unpersisted bytes of
  // segment 0 are not counted.
  EXPECT_EQ(persisted_bytes(table), 30u + 0u + 20u);
  release_segment(table, 0);
  EXPECT_FALSE(table.segments[0].active);
}

TEST(SegmentMapTest, SerialisesCompactlySortedByStart) {
  SegmentTable table;
  table.segments = {Segment{50, 60, 50, 100, true}, Segment{0, 45, 40, 50, true}};
  auto const map = segment_map_from_table(table, "key", 100);
  // Each triple is start, persisted, end. The received value 45 does not appear, since a resumed
  // download may rely only on the 40 bytes on disk.
  EXPECT_EQ(serialize_segment_map(map), R"({"version":1,"url":"key","size":100,"segments":[[0,40,50],[50,50,100]]})");
}

// Numbers must be unsigned integers within their type: 100.0 is refused although it is whole, and
// 4294967296 is one more than a 32-bit unsigned value can hold. Unknown members are ignored, but a
// repeated known member spoils the map.
TEST(SegmentMapTest, ReadsBothFormsAndRefusesDamagedOnes) {
  SegmentMap const expected{1, "key", 100, {{0, 40, 50}, {50, 50, 100}}};
  struct Case {
    std::string_view name;
    std::string text;
    bool usable;
  };
  Case const cases[] = {
      {"object form", R"({"version":1,"url":"key","size":100,"segments":[[0,40,50],[50,50,100]]})", true},
      {"any member order, unknown members",
       R"( {"segments":[[0,40,50],[50,50,100]],"extra":[1],"size":100,"url":"key","version":1} )", true},
      {"array form", R"([1,"key",100,[[0,40,50],[50,50,100]]])", true},
      {"missing member", R"({"version":1,"url":"key","segments":[]})", false},
      {"member given twice", R"({"version":1,"url":"key","url":"key","size":100,"segments":[]})", false},
      {"negative number", R"({"version":1,"url":"key","size":-1,"segments":[]})", false},
      {"float", R"({"version":1,"url":"key","size":100.0,"segments":[]})", false},
      {"triple of two", R"({"version":1,"url":"key","size":100,"segments":[[0,40]]})", false},
      {"version out of u32", R"({"version":4294967296,"url":"key","size":100,"segments":[]})", false},
      {"trailing text", R"({"version":1,"url":"key","size":100,"segments":[]} x)", false},
      {"not JSON", "{", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = parse_segment_map(c.text);
    EXPECT_EQ(map.has_value(), c.usable);
    if (map && c.name != "missing member") {
      EXPECT_EQ(*map, expected);
    }
  }
}

// Sorted by start, the segments must run from 0 to the size without gap, overlap or empty range,
// with persisted no greater than end. The map's size must also equal the size passed in, so a map
// that tiles 90 bytes correctly is still refused for a 100-byte file.
TEST(SegmentMapTest, TableFromMapDemandsAnExactTiling) {
  struct Case {
    std::string_view name;
    SegmentMap map;
    bool accepted;
  };
  Case const cases[] = {
      {"exact tiling, out of order", {1, "k", 100, {{50, 50, 100}, {0, 40, 50}}}, true},
      {"overlap", {1, "k", 100, {{0, 40, 60}, {50, 50, 100}}}, false},
      {"gap", {1, "k", 100, {{0, 40, 40}, {50, 50, 100}}}, false},
      {"last end short of the size", {1, "k", 100, {{0, 40, 50}, {50, 50, 90}}}, false},
      {"persisted past the end", {1, "k", 100, {{0, 60, 50}, {50, 50, 100}}}, false},
      {"empty segment", {1, "k", 100, {{0, 0, 0}, {0, 50, 100}}}, false},
      {"version 2", {2, "k", 100, {{0, 40, 50}, {50, 50, 100}}}, false},
      {"another size", {1, "k", 90, {{0, 40, 50}, {50, 50, 90}}}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = table_from_map(c.map, 100, 16);
    ASSERT_EQ(table.has_value(), c.accepted);
    if (table) {
      // The accepted map lists this segment second, so index 0 also shows that the table comes out
      // sorted.
      EXPECT_EQ(table->segments[0], (Segment{0, 40, 40, 50, false})) << "received restarts at persisted";
      EXPECT_EQ(table->segment_size, 16u);
    }
  }
}

TEST(SegmentMapTest, SaveReplacesTheMapWholeAndLoadReadsItBack) {
  testing::TempDir dir;
  fs::path const target = dir.path() / "model.gguf";
  // A stale file under the temporary name must neither block the save nor end up in the new map.
  testing::write_all(sibling_path(target, "parts.new"), "left over from a crash");
  SegmentMap const map{1, "key", 100, {{0, 40, 50}, {50, 50, 100}}};
  ASSERT_TRUE(save_segment_map(target, map));
  EXPECT_EQ(load_segment_map(target), map);
  EXPECT_EQ(testing::read_all(parts_path(target)), serialize_segment_map(map));
  testing::write_all(parts_path(target), "{\"version\":1");
  EXPECT_FALSE(load_segment_map(target)) << "a damaged map counts as absent";
  EXPECT_FALSE(load_segment_map(dir.path() / "other")) << "a missing map counts as absent";
}

TEST(SegmentMapTest, SaveFollowsNoLinkAtEitherName) {
  testing::TempDir dir;
  fs::path const target = dir.path() / "model.gguf";
  fs::path const outside = dir.path() / "outside.txt";
  testing::write_all(outside, "keep");
  SegmentMap const map{1, "key", 100, {{0, 40, 100}}};
  // Each round puts a link at one of the two names. The save must replace the link itself and
  // leave the file it points to unchanged.
  for (std::string_view suffix : {kPartsNewSuffix, kPartsSuffix}) {
    SCOPED_TRACE(suffix);
    // Both names are cleared first, because the previous round left a saved map behind and
    // create_symlink fails on an existing name.
    fs::remove(sibling_path(target, kPartsNewSuffix));
    fs::remove(parts_path(target));
    fs::create_symlink(outside, sibling_path(target, suffix));
    ASSERT_TRUE(save_segment_map(target, map));
    EXPECT_EQ(testing::read_all(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(parts_path(target)));
    EXPECT_EQ(load_segment_map(target), map);
  }
}

// The data file is emptied but stays in place, and the map goes with it, since its 10 persisted
// bytes would no longer exist.
TEST(SegmentMapTest, ResetForSingleConnectionEmptiesTheDataAndDropsTheMap) {
  testing::TempDir dir;
  fs::path const target = dir.path() / "model.gguf";
  testing::write_all(sibling_path(target, "tmp"), std::string(1000, 'x'));
  ASSERT_TRUE(save_segment_map(target, SegmentMap{1, "k", 1000, {{0, 10, 1000}}}));
  reset_for_single_connection(target, utils::real_clock());
  EXPECT_EQ(fs::file_size(sibling_path(target, "tmp")), 0u);
  EXPECT_FALSE(fs::exists(parts_path(target)));
}

TEST(ResumeKeyTest, IsTheResumeKeyElseTheUrl) {
  DownloadItem item;
  item.url = "https://host/a";
  EXPECT_EQ(resume_key_of(item), "https://host/a");
  item.resume_key = "repo@rev/a";
  EXPECT_EQ(resume_key_of(item), "repo@rev/a");
}

}  // namespace
}  // namespace qc::downloads
