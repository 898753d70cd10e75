#pragma once

// Every size, count and time limit that the download engine, the multi-connection coordinator
// and the segment workers obey. The download command builds one record with the fixed values
// for each file; tests hand in scaled copies.

#include <chrono>
#include <cstdint>
#include <string>

namespace qc::downloads {

struct DownloadTuning {
  // A file goes over several connections only when its size is known and at least this large.
  std::uint64_t multi_connection_min_size = 67'108'864;  // 64 MiB
  // Unit of a fresh plan, and split threshold (a running segment is halved only while at least
  // twice this much is left).
  std::uint64_t segment_size = 16'777'216;  // 16 MiB
  // Parts of a fresh plan and segment tasks started at once; below 2 one connection is used.
  std::uint64_t max_connections = 8;
  // A segment worker that receives fewer bytes than this within one read_idle_timeout window
  // fails its attempt as a slow connection.
  std::uint64_t slow_min_bytes = 65'536;  // 64 KiB
  // Longest wait for the next chunk of a body; also the slow-connection window.
  std::chrono::nanoseconds read_idle_timeout = std::chrono::seconds(30);
  // One connection: a read waiting this long emits "stalled". Several: the bytes on disk not
  // growing for this long emit "stalled" once.
  std::chrono::nanoseconds stall_after = std::chrono::seconds(10);
  // Longest time from sending a request until its response headers arrive.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  // Oldest age of a segment's unflushed buffer; spacing of progress updates and events; period
  // of the coordinator's tick.
  std::chrono::nanoseconds progress_interval = std::chrono::milliseconds(500);
  // Minimum spacing between two rewrites of the segment map by the coordinator's tick.
  std::chrono::nanoseconds map_save_interval = std::chrono::seconds(1);
  // The segment workers also rewrite the map as soon as this share of the file (but at least
  // map_save_min_bytes) has reached the disk since the last rewrite, so that a killed process
  // fetches little again however fast the connections are.
  double map_save_share = 0.002;
  std::uint64_t map_save_min_bytes = 1'048'576;  // 1 MiB
};

// The record with the fixed values above.
[[nodiscard]] inline DownloadTuning fixed_download_tuning() { return DownloadTuning{}; }

// A duration as seconds in the shortest decimal form: 30 s prints "30", 0.5 s prints "0.5".
[[nodiscard]] std::string seconds_text(std::chrono::nanoseconds duration);

}  // namespace qc::downloads
