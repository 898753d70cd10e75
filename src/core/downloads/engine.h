#pragma once

// The single-file download engine: brings one item of a download task to its destination.
// It serialises work on one destination, skips a file already complete on disk, decides whether
// an interrupted attempt can be resumed, chooses one connection or several, streams the body
// into the "tmp" side file while reporting progress, and survives broken connections with
// bounded retries.
//
// A finished file stays in "tmp" until it has been verified: finalize_download then moves it onto
// its destination, so that only a checked file ever carries the final name (a crash or a cancel
// during verification leaves a complete "tmp" that the next resume picks up without a request).

#include "core/downloads/cancel.h"
#include "core/downloads/progress.h"
#include "core/downloads/records.h"
#include "core/downloads/tuning.h"
#include "utils/clock.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qc::downloads {

// The model hub's two URL prefixes (long and short host name). A hub file without a checksum is
// always fetched again, and is never credited as complete on disk.
struct ModelHub {
  std::array<std::string, 2> url_prefixes{"https://huggingface.co/", "https://hf.co/"};

  [[nodiscard]] bool is_hub_url(std::string_view url) const;
};

// What the engine needs of the program: the HTTP engine, the clock, the hub's prefixes.
struct EngineServices {
  http::Engine* http = nullptr;   // owned by the program; outlives every download
  utils::Clock* clock = nullptr;  // likewise
  ModelHub hub{};
};

// The inputs of one file task.
struct FileJob {
  DownloadItem item;
  std::filesystem::path destination;  // full and normalised
  std::vector<http::Header> headers;
  DownloadTuning tuning;
  CancelToken token;
  StageEmitter stage;
  std::shared_ptr<ProgressContext> progress;
  std::string progress_key;  // "<taskId>-<index>"
  bool resume = false;
  std::uint64_t probed_size = 0;  // 0: unknown
};

// The process-wide lock of one destination, held from the start of a file task to its end.
class PathLock {
 public:
  PathLock() = default;
  ~PathLock();
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(PathLock const&) = delete;
  PathLock& operator=(PathLock const&) = delete;

  // Takes the destination's lock, waiting for another holder; a free lock is taken even when
  // the token has fired. "Download cancelled" when the token fires while waiting.
  [[nodiscard]] static tl::expected<PathLock, std::string> acquire(std::filesystem::path const& destination,
                                                                   CancelToken const& token);
  void release();
  [[nodiscard]] bool held() const { return m_entry != nullptr; }

  // Destinations in the table right now (entries nobody holds are dropped when it is consulted).
  [[nodiscard]] static std::size_t table_size_for_testing();

  struct Entry;

 private:
  std::shared_ptr<Entry> m_entry;
};

struct DownloadedFile {
  std::filesystem::path path;  // the destination
  // True only when the file was found complete on disk and not touched.
  bool skip_validation = false;
  // The bytes are complete in "tmp" and still have to be moved onto the destination.
  bool pending_rename = false;
  bool multi_connection = false;
  std::string url;  // for log lines
};

struct DownloadOutcome {
  DownloadedFile file;
  PathLock lock;  // still held: release it after finalize_download or discard_download
};

// Runs the engine for one file; the failure is the text the command reports.
[[nodiscard]] tl::expected<DownloadOutcome, std::string> download_file(FileJob const& job, EngineServices const& env);

// The bytes under verification: "tmp" when the move is pending, else the destination.
[[nodiscard]] std::filesystem::path data_path(DownloadedFile const& file);

// Moves a verified file onto its destination and removes its "url" and "parts" side files.
[[nodiscard]] tl::expected<void, std::string> finalize_download(DownloadedFile const& file, utils::Clock& clock);

// Removes a file that failed verification with its side files.
void discard_download(DownloadedFile const& file, utils::Clock& clock);

}  // namespace qc::downloads
