#pragma once

// Multi-connection downloads: the segment tasks that fetch byte ranges into the shared "tmp"
// file (one per connection), their streaming worker with its buffer, idle and slow-connection
// rules, and the coordinator that plans the ranges, starts the tasks, turns the persisted counts
// into progress and "stalled" events, saves the segment map and decides how the file ends.

#include "core/downloads/engine.h"
#include "core/downloads/request.h"
#include "core/downloads/segments.h"
#include "utils/os_error.h"

#include <tl/expected.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace qc::downloads {

// Shared by the coordinator and all segment tasks of one file.
struct SegmentContext {
  std::string url;
  DownloadTuning tuning;
  int fd = -1;                           // the open "tmp" file, owned by the coordinator
  http::Client const* client = nullptr;  // the multi-connection client, owned by the coordinator
  CancelToken token;                     // a child of the file's token
  std::mutex table_mutex;
  SegmentTable table;  // guarded by table_mutex
  std::uint64_t total = 0;
  utils::Clock* clock = nullptr;

  // The segment map's rewrites, by the coordinator and by workers (see save_context_map).
  std::filesystem::path destination;  // empty: the workers save nothing
  std::string key;                    // the map's resume key
  std::string shown_url;              // the URL as logged
  std::mutex map_mutex;               // held while the map is built and written
  std::uint64_t map_saved_bytes = 0;  // guarded by map_mutex: bytes on disk in the last rewrite
};

// Rewrites the segment map from the table. With `only_after` > 0 it is a worker's rewrite: it
// happens only when that many more bytes are on disk than the last rewrite recorded, and never
// waits for a rewrite in progress. Rewrites never go back: each records at least what the one
// before did.
tl::expected<void, std::string> save_context_map(SegmentContext& context, std::uint64_t only_after = 0);

// The bytes after which a worker rewrites the map, for a file of `total` bytes.
[[nodiscard]] std::uint64_t map_save_bytes(DownloadTuning const& tuning, std::uint64_t total);

struct SegmentOutcome {
  enum class Kind { Done, Cancelled, RangesNotHonoured, Fatal } kind = Kind::Done;
  std::string message;
};

// One connection: takes ranges from the table until none is left, retrying a range's failures
// (1, 2, 4, 8, 16 s) and restarting it at its persisted offset.
[[nodiscard]] SegmentOutcome segment_task(SegmentContext& context, std::size_t index,
                                          std::unique_ptr<ChunkSource> initial_response);

struct WorkerResult {
  enum class Kind { Finished, Retryable, Cancelled, Fatal } kind = Kind::Finished;
  std::string message;
};

// Streams one response into the segment's range through a 256 KiB buffer.
[[nodiscard]] WorkerResult segment_worker(SegmentContext& context, std::size_t index, ChunkSource& response,
                                          std::uint32_t& attempt, std::uint64_t& progress_since_reset);

// Writes the buffer at its offset and moves the segment's persisted mark; the failure is the
// disk error text.
[[nodiscard]] tl::expected<void, std::string> flush_segment_buffer(SegmentContext& context, std::size_t index,
                                                                   std::string& buffer, std::uint64_t offset);

// Positional writes of all bytes at the offset.
[[nodiscard]] tl::expected<void, utils::OsError> write_at_offset(int fd, std::string_view bytes, std::uint64_t offset);

// How download_segmented can end besides a file or a failure: the file goes over one connection.
struct Handover {
  bool resume_allowed = false;
  std::optional<std::string> message;
};

using SegmentedResult = std::variant<DownloadedFile, std::string, Handover>;

// The engine's state handed to the coordinator.
struct SegmentedJob {
  FileJob const* job = nullptr;
  std::string resume_key;
  bool resume_allowed = false;
  std::uint64_t expected = 0;
};

[[nodiscard]] SegmentedResult download_segmented(SegmentedJob const& segmented, EngineServices const& env);

}  // namespace qc::downloads
