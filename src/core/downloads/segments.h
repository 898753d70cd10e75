#pragma once

// The side files beside a download's destination ("tmp", "url", "parts", "parts.new"), the
// in-memory table of byte ranges a multi-connection download works on, and the segment map
// file that persists that table.

#include "utils/clock.h"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::downloads {

struct DownloadItem;

inline constexpr std::string_view kTmpSuffix = "tmp";
inline constexpr std::string_view kUrlSuffix = "url";
inline constexpr std::string_view kPartsSuffix = "parts";
inline constexpr std::string_view kPartsNewSuffix = "parts.new";

// The destination with its extension E replaced by "E.<suffix>", or by "<suffix>" when the
// name has no extension or an empty one: model.gguf -> model.gguf.tmp, model -> model.tmp,
// model. -> model.tmp.
[[nodiscard]] std::filesystem::path sibling_path(std::filesystem::path const& path, std::string_view suffix);
[[nodiscard]] std::filesystem::path parts_path(std::filesystem::path const& path);

// The item's resume_key, else its url.
[[nodiscard]] std::string resume_key_of(DownloadItem const& item);

struct Segment {
  std::uint64_t start = 0;
  std::uint64_t received = 0;   // next offset whose byte is accepted from the network
  std::uint64_t persisted = 0;  // bytes below this are in the "tmp" file
  std::uint64_t end = 0;        // one past the last byte; shrinks on a split
  bool active = false;

  bool operator==(Segment const&) const = default;
};

struct SegmentTable {
  std::vector<Segment> segments;  // in creation order
  std::uint64_t segment_size = 0;
};

// A finished head [0, min(total, offset)) and then up to max_connections parts over the rest,
// each at least segment_size (one part when less is left); the last part takes the remainder.
[[nodiscard]] SegmentTable plan_segments(std::uint64_t total, std::uint64_t offset, std::uint64_t max_connections,
                                         std::uint64_t segment_size);

// The next segment to work on, marked active: the first idle unfinished one; else the later
// half of the active segment with the most left (ties: the later one), when at least twice the
// segment size is left there.
[[nodiscard]] std::optional<std::size_t> split_largest_segment(SegmentTable& table);

// [persisted, end) when something is left, else nothing.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> claim_segment(SegmentTable const& table,
                                                                                   std::size_t index);
void release_segment(SegmentTable& table, std::size_t index);
// Sum over the segments of persisted - start.
[[nodiscard]] std::uint64_t persisted_bytes(SegmentTable const& table);

struct SegmentMap {
  std::uint32_t version = 1;
  std::string url;  // the resume key
  std::uint64_t size = 0;
  std::vector<std::array<std::uint64_t, 3>> segments;  // (start, persisted, end), sorted by start

  bool operator==(SegmentMap const&) const = default;
};

[[nodiscard]] SegmentMap segment_map_from_table(SegmentTable const& table, std::string const& key, std::uint64_t total);
// The table of a loaded map when it is version 1 for this size and tiles [0, total) exactly;
// bytes received but not persisted are fetched again.
[[nodiscard]] std::optional<SegmentTable> table_from_map(SegmentMap const& map, std::uint64_t total,
                                                         std::uint64_t segment_size);

// {"version":1,"url":"key","size":100,"segments":[[0,40,50],[50,50,100]]}
[[nodiscard]] std::string serialize_segment_map(SegmentMap const& map);
// The object form (any member order, unknown members skipped) or the four-element array form;
// a missing or repeated member, a wrong type, a number out of range or trailing text refuses.
[[nodiscard]] std::optional<SegmentMap> parse_segment_map(std::string_view text);

// Reads the "parts" side file of the destination; any failure counts as no map.
[[nodiscard]] std::optional<SegmentMap> load_segment_map(std::filesystem::path const& destination);
// Replaces the "parts" side file of the destination whole ("parts.new" written, then renamed
// onto it), so that a killed process leaves the old map or the new one; nothing is flushed. The
// disk error text on failure.
[[nodiscard]] tl::expected<void, std::string> save_segment_map(std::filesystem::path const& destination,
                                                               SegmentMap const& map);

// Truncates "tmp" to 0 bytes (failures ignored) and removes "parts".
void reset_for_single_connection(std::filesystem::path const& destination, utils::Clock& clock);

}  // namespace qc::downloads
