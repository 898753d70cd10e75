/*
 * Plans a download's byte ranges, hands them out to connections and keeps a JSON record of them on
 * disk so that an interrupted download can continue. A new download starts from plan_segments; a
 * resumed one goes through load_segment_map and then table_from_map. Connections pick a range by
 * its index with split_largest_segment, read its bounds with claim_segment and give it back with
 * release_segment. In the other direction, segment_map_from_table turns the table into a map that
 * save_segment_map writes. Nothing here takes a lock, so callers sharing a table must hold its
 * mutex around these calls.
 */
#include "core/downloads/segments.h"

#include "core/downloads/disk.h"
#include "core/downloads/records.h"
#include "utils/file.h"
#include "utils/json_strict.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qc::downloads {

namespace fs = std::filesystem;

fs::path sibling_path(fs::path const& path, std::string_view suffix) {
  std::string name = path.filename().native();
  std::size_t const dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 == name.size()) {
    name += suffix;  // "model." -> "model.tmp"
  } else {
    name += '.';
    name += suffix;
  }
  return path.parent_path() / name;
}

fs::path parts_path(fs::path const& path) { return sibling_path(path, kPartsSuffix); }

// A resume_key that is set wins even when it is empty; only an unset one falls back to the URL.
std::string resume_key_of(DownloadItem const& item) { return item.resume_key ? *item.resume_key : item.url; }

SegmentTable plan_segments(std::uint64_t total, std::uint64_t offset, std::uint64_t max_connections,
                           std::uint64_t segment_size) {
  SegmentTable table;
  table.segment_size = segment_size;
  std::uint64_t const head = std::min(total, offset);
  // The head has received, persisted and end all equal, so it is never handed out as idle work,
  // yet persisted_bytes still counts it as progress.
  if (head > 0) table.segments.push_back(Segment{0, head, head, head, false});
  if (total > offset) {
    std::uint64_t const remaining = total - head;
    // A segment size or connection count of 0 is raised to 1, which keeps the divisions below from
    // dividing by zero.
    std::uint64_t const unit = std::max<std::uint64_t>(segment_size, 1);
    std::uint64_t const connections = std::max<std::uint64_t>(max_connections, 1);
    // With total 100, offset 0, 3 connections and segment size 10, parts is min(3, 10) = 3 and
    // step is 33, giving [0,33), [33,66) and [66,100).
    std::uint64_t const parts = unit <= remaining ? std::min(connections, remaining / unit) : 1;
    std::uint64_t const step = remaining / parts;
    std::uint64_t s = head;
    for (std::uint64_t i = 0; i < parts; ++i) {
      std::uint64_t const e = (i + 1 == parts) ? total : s + step;
      table.segments.push_back(Segment{s, s, s, e, false});
      s = e;
    }
  }
  return table;
}

std::optional<std::size_t> split_largest_segment(SegmentTable& table) {
  auto& segments = table.segments;
  // Idle ranges go first, so what a released connection left unfinished is picked up before a
  // running one is cut. Search and marking must happen under one lock, or two connections could
  // take the same range.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!segments[i].active && segments[i].persisted < segments[i].end) {
      segments[i].active = true;
      return i;
    }
  }
  std::optional<std::size_t> chosen;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!segments[i].active) continue;
    // What is left is measured from received, not persisted, because bytes still in a worker's
    // buffer need no second fetch. The comparison keeps the unsigned subtraction from wrapping
    // when received is past end.
    std::uint64_t const left = segments[i].end > segments[i].received ? segments[i].end - segments[i].received : 0;
    if (!chosen || left >= largest) {
      chosen = i;
      largest = left;
    }
  }
  if (!chosen) return std::nullopt;
  // Requiring twice the segment size leaves both halves at least that long.
  if (largest < 2 * table.segment_size) return std::nullopt;
  Segment& target = segments[*chosen];
  // With received 40, end 100 and segment size 20, 60 bytes are left, so mid is 70: the running
  // connection keeps [40,70) and the new range is [70,100). The running worker's end shrinks under
  // it, so it has to read end again from the table.
  std::uint64_t const mid = target.received + largest / 2;
  std::uint64_t const old_end = target.end;
  target.end = mid;
  // The push may reallocate the vector, so references to segments held across this call go stale.
  // Indexes stay valid, since ranges are only ever appended here.
  segments.push_back(Segment{mid, mid, mid, old_end, true});
  return segments.size() - 1;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> claim_segment(SegmentTable const& table, std::size_t index) {
  Segment const& s = table.segments.at(index);
  // The range restarts at persisted, so bytes received but not yet written are requested again.
  // The table is const here, so received is not moved back. An index outside the table throws.
  if (s.persisted < s.end) return std::make_pair(s.persisted, s.end);
  return std::nullopt;
}

void release_segment(SegmentTable& table, std::size_t index) { table.segments.at(index).active = false; }

std::uint64_t persisted_bytes(SegmentTable const& table) {
  std::uint64_t sum = 0;
  for (auto const& s : table.segments) sum += s.persisted - s.start;
  return sum;
}

SegmentMap segment_map_from_table(SegmentTable const& table, std::string const& key, std::uint64_t total) {
  SegmentMap map;
  map.version = 1;
  map.url = key;
  map.size = total;
  for (auto const& s : table.segments) map.segments.push_back({s.start, s.persisted, s.end});
  // Splits append their new range at the end of the table, so creation order can be [0,25),
  // [50,100), [25,50). table_from_map walks the ranges by start.
  std::stable_sort(map.segments.begin(), map.segments.end(), [](auto const& a, auto const& b) { return a[0] < b[0]; });
  return map;
}

std::optional<SegmentTable> table_from_map(SegmentMap const& map, std::uint64_t total, std::uint64_t segment_size) {
  // The map's url is not compared here; a caller that cares which resume key the map belongs to
  // must check it itself.
  if (map.version != 1 || map.size != total) return std::nullopt;
  auto triples = map.segments;
  std::stable_sort(triples.begin(), triples.end(), [](auto const& a, auto const& b) { return a[0] < b[0]; });
  if (triples.empty()) return std::nullopt;
  std::uint64_t expected_start = 0;
  SegmentTable table;
  table.segment_size = segment_size;
  for (auto const& [start, persisted, end] : triples) {
    // Each range must begin where the previous one ended, which refuses gaps and overlaps. For
    // size 100, [0,40,50] and [50,50,100] move expected_start from 0 to 50 to 100, which matches
    // the total.
    if (start != expected_start) return std::nullopt;
    if (!(start <= persisted && persisted <= end) || !(start < end)) return std::nullopt;
    // Received restarts at persisted, and no range is active because no connection holds one yet.
    table.segments.push_back(Segment{start, persisted, persisted, end, false});
    expected_start = end;
  }
  if (expected_start != total) return std::nullopt;
  return table;
}

std::string serialize_segment_map(SegmentMap const& map) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = map.version;
  j["url"] = map.url;
  j["size"] = map.size;
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (auto const& t : map.segments) segments.push_back(nlohmann::ordered_json::array({t[0], t[1], t[2]}));
  j["segments"] = std::move(segments);
  std::string out;
  out.reserve(128);
  // The replace handler substitutes invalid UTF-8 in the key, where the default one would throw.
  out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return out;
}

namespace {

// One bad entry refuses the whole list. Order and bounds are not checked here but in
// table_from_map.
std::optional<std::vector<std::array<std::uint64_t, 3>>> read_triples(nlohmann::ordered_json const& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::array<std::uint64_t, 3>> out;
  for (auto const& triple : value) {
    if (!triple.is_array() || triple.size() != 3) return std::nullopt;
    std::array<std::uint64_t, 3> t{};
    for (std::size_t i = 0; i < 3; ++i) {
      auto v = utils::json_integer<std::uint64_t>(triple[i]);
      if (!v) return std::nullopt;
      t[i] = *v;
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::optional<SegmentMap> parse_segment_map(std::string_view text) {
  auto doc = utils::parse_json_ordered(text);
  if (!doc) return std::nullopt;
  SegmentMap map;
  // The array form holds version, url, size and segments by position.
  if (doc->is_array()) {
    if (doc->size() != 4) return std::nullopt;
    auto version = utils::json_integer<std::uint32_t>((*doc)[0]);
    auto size = utils::json_integer<std::uint64_t>((*doc)[2]);
    auto segments = read_triples((*doc)[3]);
    if (!version || !(*doc)[1].is_string() || !size || !segments) return std::nullopt;
    map.version = *version;
    map.url = (*doc)[1].get<std::string>();
    map.size = *size;
    map.segments = std::move(*segments);
    return map;
  }
  if (!doc->is_object()) return std::nullopt;
  // The flags are needed because SegmentMap has defaults: without them a missing version would
  // pass as 1 and a missing size as 0.
  bool has_version = false, has_url = false, has_size = false, has_segments = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    std::string const& key = it.key();
    if (key == "version") {
      auto v = utils::json_integer<std::uint32_t>(it.value());
      if (!v) return std::nullopt;
      map.version = *v;
      has_version = true;
    } else if (key == "url") {
      if (!it.value().is_string()) return std::nullopt;
      map.url = it.value().get<std::string>();
      has_url = true;
    } else if (key == "size") {
      auto v = utils::json_integer<std::uint64_t>(it.value());
      if (!v) return std::nullopt;
      map.size = *v;
      has_size = true;
    } else if (key == "segments") {
      auto v = read_triples(it.value());
      if (!v) return std::nullopt;
      map.segments = std::move(*v);
      has_segments = true;
    }
  }
  if (!has_version || !has_url || !has_size || !has_segments) return std::nullopt;
  return map;
}

std::optional<SegmentMap> load_segment_map(fs::path const& destination) {
  auto text = utils::read_file(parts_path(destination));
  if (!text) return std::nullopt;
  return parse_segment_map(*text);
}

tl::expected<void, std::string> save_segment_map(fs::path const& destination, SegmentMap const& map) {
  // No flush: a killed process leaves the old map or the new one (the rename is one step), and
  // the bytes it describes are not flushed either, so a flush would buy nothing against a power
  // cut while stalling a connection for each rewrite (every 0.2 % of the file). A link at either
  // name is never followed: whatever holds "parts.new" (a leftover, a link) goes and the file is
  // made afresh, "parts" is replaced by the rename.
  fs::path const next = sibling_path(destination, kPartsNewSuffix);
  std::string const text = serialize_segment_map(map);
  // A missing leftover is the normal case, so ENOENT is not a failure. The name is the same for
  // every rewrite, so two saves for one destination must not overlap.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT)
    return tl::make_unexpected(disk_error_text(utils::last_os_error()));
  int const fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return tl::make_unexpected(disk_error_text(utils::last_os_error()));
  std::string_view rest = text;
  // A write may take only part of the text, so the loop continues with the rest, and an
  // interrupted call is repeated.
  while (!rest.empty()) {
    ssize_t const n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is captured before the close, which could overwrite errno. A write of 0 bytes
      // sets no errno, so EIO stands in.
      utils::OsError const error = n < 0 ? utils::last_os_error() : utils::OsError{EIO, "failed to write whole buffer"};
      ::close(fd);
      return tl::make_unexpected(disk_error_text(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close returns before the rename, so the previous "parts" stays in place.
  if (::close(fd) != 0) return tl::make_unexpected(disk_error_text(utils::last_os_error()));
  if (::rename(next.c_str(), parts_path(destination).c_str()) != 0)
    return tl::make_unexpected(disk_error_text(utils::last_os_error()));
  return {};
}

void reset_for_single_connection(fs::path const& destination, utils::Clock& clock) {
  fs::path const tmp = sibling_path(destination, kTmpSuffix);
  // Opened without O_CREAT, so a missing "tmp" is not created just to be emptied.
  int const fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::ftruncate(fd, 0);
    ::close(fd);
  }
  // The map has to go as well, since its persisted offsets would describe bytes the emptied "tmp"
  // no longer holds.
  remove_file_with_retry(parts_path(destination), clock);
}

}  // namespace qc::downloads
