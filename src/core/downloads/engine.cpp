/*
 * Downloads one item into a side file next to its destination and returns a record that the caller
 * verifies, then finalises or discards. download_file takes the destination's PathLock, settles
 * whether the file is already complete or its partial bytes can be continued, tries
 * download_segmented for a large file of known size, and otherwise uses download_single. The lock
 * leaves inside DownloadOutcome, so the destination stays reserved after the return. In
 * download_single the received byte count must equal the side file's length before a reconnect or
 * a finish, since that length is the next range start.
 */
#include "core/downloads/engine.h"

#include "core/downloads/disk.h"
#include "core/downloads/log_targets.h"
#include "core/downloads/request.h"
#include "core/downloads/segmented.h"
#include "core/downloads/segments.h"
#include "core/downloads/url.h"
#include "core/downloads/verify.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qc::downloads {

namespace fs = std::filesystem;

bool ModelHub::is_hub_url(std::string_view url) const {
  for (auto const& prefix : url_prefixes)
    if (!prefix.empty() && url.starts_with(prefix)) return true;
  return false;
}

// --- The destination locks --------------------------------------------------------------------

struct PathLock::Entry {
  std::mutex mutex;
  std::condition_variable_any released;
  bool held = false;  // guarded by mutex
};

namespace {

// Maps a destination's path text to its entry. Looking up and pruning both happen under the table
// mutex, so an entry cannot be dropped while another thread is fetching it.
struct PathLockTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PathLock::Entry>> entries;  // guarded by mutex

  std::shared_ptr<PathLock::Entry> entry_for(std::string const& key) {
    std::lock_guard const lock(mutex);
    // A count of one means that the map alone still refers to the entry. Holders and waiters keep
    // their own reference, so their entries survive and later callers meet the same flag.
    std::erase_if(entries, [](auto const& item) { return item.second.use_count() == 1; });
    // For a new key the map inserts a null pointer, which the next line replaces with a fresh
    // entry.
    auto& entry = entries[key];
    if (!entry) entry = std::make_shared<PathLock::Entry>();
    return entry;
  }
};

PathLockTable& path_lock_table() {
  // A function-local static is initialised once even when several threads arrive together, which
  // gives the process a single table.
  static PathLockTable table;
  return table;
}

}  // namespace

PathLock::~PathLock() { release(); }

// Moving leaves the source's pointer null, so its destructor releases nothing and the destination
// has one owner.
PathLock::PathLock(PathLock&& other) noexcept : m_entry(std::move(other.m_entry)) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must be released before its pointer is overwritten; otherwise its flag
    // would stay set and its waiters would sleep on.
    release();
    m_entry = std::move(other.m_entry);
  }
  return *this;
}

// The key is the path's text, so two spellings of one file would get two separate locks. Callers
// must pass the normalised path.
tl::expected<PathLock, std::string> PathLock::acquire(fs::path const& destination, CancelToken const& token) {
  auto entry = path_lock_table().entry_for(destination.native());
  // Declared after the entry, so on an early return the mutex is unlocked before this reference to
  // the entry goes away.
  std::unique_lock lock(entry->mutex);
  if (entry->held) {
    // The wait ends when the flag clears or when the token fires. Checking the flag again tells
    // the two apart: if the lock came free as the cancel arrived, it is still taken.
    entry->released.wait(lock, token.stop_token(), [&] { return !entry->held; });
    if (entry->held) return tl::make_unexpected(std::string(kDownloadCancelled));
  }
  entry->held = true;
  lock.unlock();
  PathLock held;
  held.m_entry = std::move(entry);
  return held;
}

// Does nothing on an empty lock, so calling it by hand and then letting the destructor run is
// fine.
void PathLock::release() {
  if (!m_entry) return;
  {
    std::lock_guard const lock(m_entry->mutex);
    m_entry->held = false;
  }
  // The reference is kept until after the notification because dropping it could destroy the
  // condition variable. Woken waiters check the flag again under the mutex, so one of them takes
  // the lock and the rest go on waiting.
  m_entry->released.notify_all();
  m_entry.reset();
}

std::size_t PathLock::table_size_for_testing() {
  auto& table = path_lock_table();
  std::lock_guard const lock(table.mutex);
  // Pruned here as well, since entries are otherwise dropped at the next lookup and released
  // destinations would still be counted.
  std::erase_if(table.entries, [](auto const& item) { return item.second.use_count() == 1; });
  return table.entries.size();
}

// --- Helpers ----------------------------------------------------------------------------------

namespace {

using Chunk = ChunkSource::Chunk;
using Kind = Chunk::Kind;

// Bytes that must arrive before download_single gives back its full number of retries.
constexpr std::uint64_t kResetAfter = 1'048'576;

utils::Clock::Duration as_clock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<utils::Clock::Duration>(d);
}

std::optional<std::string> read_text(fs::path const& path) {
  auto text = utils::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Follows a symbolic link and measures its target, unlike the two lstat helpers below.
tl::expected<std::uint64_t, std::string> length_of(fs::path const& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::make_unexpected(disk_error_text(utils::last_os_error()));
  return static_cast<std::uint64_t>(st.st_size);
}

// Uses lstat, so a symbolic link at the path does not count as a finished file, whatever the size
// of its target.
bool is_regular_file_of_size(fs::path const& path, std::uint64_t size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

// A dangling symbolic link counts as existing, while any lstat failure, including a lack of
// permission, reads as absent.
bool path_exists(fs::path const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The "tmp" file behind an 8 KiB write buffer.
class BufferedFile {
 public:
  static constexpr std::size_t CAPACITY = 8192;

  explicit BufferedFile(int fd) : m_fd(fd) { m_buffer.reserve(CAPACITY); }
  // Closing does not write out the buffer. Code that wants the buffered bytes on disk must call
  // flush first.
  ~BufferedFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  BufferedFile(BufferedFile const&) = delete;
  BufferedFile& operator=(BufferedFile const&) = delete;

  // Small chunks gather in the buffer and large ones bypass it. With 8,000 bytes buffered, a chunk
  // of 200 would exceed 8,192, so the 8,000 are written and the 200 buffered; a chunk of 16,384 is
  // written directly after the flush. Flushing first keeps the bytes in order.
  [[nodiscard]] tl::expected<void, utils::OsError> write(std::string_view bytes) {
    if (m_buffer.size() + bytes.size() <= CAPACITY) {
      m_buffer.append(bytes);
      return {};
    }
    if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() >= CAPACITY) return write_all(bytes);
    m_buffer.append(bytes);
    return {};
  }
  [[nodiscard]] tl::expected<void, utils::OsError> flush() {
    if (m_buffer.empty()) return {};
    auto written = write_all(m_buffer);
    // Emptied even after a failed write, because part of the buffer may already be in the file and
    // a second flush would then write it twice.
    m_buffer.clear();
    return written;
  }
  // Drops what is buffered and empties the file.
  [[nodiscard]] tl::expected<void, utils::OsError> truncate() {
    m_buffer.clear();
    // The seek matters for a file opened without O_APPEND: the old offset would survive the
    // truncation, and the next write would leave a hole of zeros before it.
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0) return tl::make_unexpected(utils::last_os_error());
    return {};
  }
  // Counts what has reached the file and not what is still buffered, so flush comes before any
  // comparison with the received total.
  [[nodiscard]] tl::expected<std::uint64_t, utils::OsError> length() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return tl::make_unexpected(utils::last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
  }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    // Marks the descriptor as gone, so that the destructor does not close a number the system may
    // have given to another file by then.
    m_fd = -1;
  }

 private:
  // write may take fewer bytes than offered, so the loop goes on with the rest. A call interrupted
  // by a signal is repeated; another error ends the loop with a prefix possibly written.
  tl::expected<void, utils::OsError> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t const n = ::write(m_fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::make_unexpected(utils::last_os_error());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int m_fd;
  std::string m_buffer;
};

RequestSpec spec_for(FileJob const& job, http::Client const& client, std::uint64_t start, std::uint64_t expected) {
  RequestSpec spec;
  spec.start = start;
  spec.timeout = job.tuning.request_timeout;
  // The spec borrows the client by pointer, so the client must outlive the request made from it.
  spec.client = &client;
  spec.url = job.item.url;
  spec.expected_total = expected;
  return spec;
}

// What ended one pass of the streaming loop.
struct StreamEnd {
  // Finished is the default, so a body that ends as it should leaves the value untouched and the
  // outer loop stops.
  enum class Kind { Finished, Retryable, Failed } kind = Kind::Finished;
  std::string message;
};

// The single-connection path from step 10 on.
tl::expected<DownloadedFile, std::string> download_single(FileJob const& job, EngineServices const& env,
                                                          http::Client const& client, bool resume_allowed,
                                                          std::uint64_t expected) {
  utils::Clock& clock = *env.clock;
  DownloadTuning const& tuning = job.tuning;
  std::string const& url = job.item.url;
  std::string const shown_url = log::redact(url);
  fs::path const& destination = job.destination;
  fs::path const tmp = sibling_path(destination, kTmpSuffix);
  fs::path const url_file = sibling_path(destination, kUrlSuffix);
  std::string const cancelled(kDownloadCancelled);

  // 10-11. The first request.
  std::uint64_t offset = 0;
  ResponseStream stream;
  // Turns false when the partial file is too long or the server refuses the range. The full
  // request below and the choice between appending and truncating both follow it.
  bool resuming = resume_allowed;
  if (resuming) {
    auto length = length_of(tmp);
    if (!length) return tl::make_unexpected(length.error());
    offset = *length;
    // With 1,000 bytes expected, a partial file of 1,000 needs no request, one of 1,200 is
    // restarted from zero, and one of 400 is continued from byte 400. With an unknown size the
    // server is asked to continue from whatever length is there.
    if (expected != 0 && offset == expected) {
      job.progress->set_file_progress(job.progress_key, expected);
      QC_LOG_INFO(kHelpersTarget, "Completed download was already present for '{}'", shown_url);
      // The move is still pending and validation is not skipped, so bytes left by an earlier run
      // are checked like fresh ones.
      return DownloadedFile{destination, false, true, false, url};
    }
    if (expected != 0 && offset > expected) {
      QC_LOG_WARN(kHelpersTarget, "Partial file for '{}' is larger than expected ({} > {}); restarting", shown_url,
                  offset, expected);
      resuming = false;
    } else {
      auto response = request_with_retry(spec_for(job, client, offset, expected), job.token, &job.stage, clock);
      if (response) {
        QC_LOG_INFO(kHelpersTarget, "Resume download: {}, already downloaded {} bytes", shown_url, offset);
        job.progress->report_progress(job.progress_key, offset, true);
        stream = std::move(*response);
      } else if (response.error().kind == DownloadErrorKind::RangesNotHonoured) {
        QC_LOG_WARN(kHelpersTarget, "Resume is unavailable for '{}': {}", shown_url, response.error().message);
        resuming = false;
      } else {
        return tl::make_unexpected(response.error().message);
      }
    }
  }
  // Tested again instead of using an else, because the branch above may have given up on resuming.
  if (!resuming) {
    offset = 0;
    // The file is opened with truncation after this response has arrived, so a failed request
    // leaves the earlier partial bytes in place.
    auto response = request_with_retry(spec_for(job, client, 0, expected), job.token, &job.stage, clock);
    if (!response) return tl::make_unexpected(response.error().message);
    stream = std::move(*response);
  }

  // 12. The "tmp" file and the resume key.
  int const fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resuming ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return tl::make_unexpected(disk_error_text(utils::last_os_error()));
  BufferedFile file(fd);
  // Written after the side file was opened. In the opposite order, a crash in between could leave
  // an earlier item's bytes under this item's key, and the next run would continue them.
  if (auto written = utils::replace_file(url_file, resume_key_of(job.item)); !written)
    return tl::make_unexpected(disk_error_text(written.error()));
  // Tracks the logical length of the side file, bytes still in the write buffer included.
  std::uint64_t downloaded = offset;
  std::uint32_t attempt = 0;
  // Not cleared by a ranged reconnect, so progress adds up across breaks: 600,000 bytes before one
  // and 448,576 after it restore the retries.
  std::uint64_t progress_since_reset = 0;
  std::uint64_t unreported = 0;
  auto last_update = clock.now();
  std::stop_token const stop = job.token.stop_token();

  for (;;) {
    // 13-15. Streaming until the body ends or fails.
    StreamEnd end;
    for (;;) {
      Chunk chunk;
      {
        DeadlineWait waiter(clock);
        auto const read_start = clock.now();
        // The first deadline is the earlier of the stall notice and the idle limit. If they were 5
        // and 30 seconds, a silent read would return after 5, report "stalled", and continue until
        // 30 seconds from its start. Data arriving in between is handled as usual.
        auto deadline = read_start + as_clock(std::min(tuning.read_idle_timeout, tuning.stall_after));
        for (;;) {
          chunk = stream->read(stop, deadline, waiter);
          if (chunk.kind != Kind::Deadline) break;
          if (clock.now() - read_start < tuning.read_idle_timeout) {
            emit_stage(job.stage, "stalled", 0);
            deadline = read_start + as_clock(tuning.read_idle_timeout);
            continue;
          }
          break;
        }
      }
      if (chunk.kind == Kind::Deadline) {
        end = {StreamEnd::Kind::Retryable,
               fmt::format("read timed out: no data received for {}s", seconds_text(tuning.read_idle_timeout))};
        break;
      }
      // A chunk that arrives after the cancel is dropped, but bytes already buffered are written
      // so that a later resume can use them. The flush result is ignored because the outcome is a
      // cancel either way.
      if (chunk.kind == Kind::Stopped || (chunk.kind == Kind::Data && job.token.cancelled())) {
        (void)file.flush();
        QC_LOG_INFO(kHelpersTarget, "Download cancelled: {}", shown_url);
        return tl::make_unexpected(cancelled);
      }
      if (chunk.kind == Kind::Error) {
        end = {StreamEnd::Kind::Retryable, chunk.error};
        break;
      }
      if (chunk.kind == Kind::End) {
        // With an unknown size, the end of the stream is the one sign of completion. With 1,000
        // bytes expected, an end after 700 counts as a broken connection and leads to a reconnect
        // at 700.
        if (expected != 0 && downloaded < expected)
          end = {StreamEnd::Kind::Retryable, fmt::format("stream ended after {} of {} bytes", downloaded, expected)};
        break;
      }
      std::uint64_t const n = chunk.data.size();
      // A disk error ends the download at once; the retries below are for the connection.
      if (auto written = file.write(chunk.data); !written) return tl::make_unexpected(disk_error_text(written.error()));
      unreported += n;
      downloaded += n;
      progress_since_reset += n;
      // Enough data has arrived to treat the next break as a new problem, so the retry count
      // starts again from zero.
      if (progress_since_reset >= kResetAfter) {
        attempt = 0;
        progress_since_reset = 0;
      }
      auto const now = clock.now();
      // Limits how often progress is reported. Bytes that arrive inside the last interval are
      // covered by the report after the loop.
      if (unreported > 0 && now - last_update >= tuning.progress_interval) {
        job.progress->report_progress(job.progress_key, downloaded, false);
        last_update = now;
        unreported = 0;
      }
    }
    if (end.kind == StreamEnd::Kind::Finished) break;

    // R1-R2. What is on disk must be what was received.
    stream.reset();
    if (auto flushed = file.flush(); !flushed)
      return tl::make_unexpected(fmt::format("{} (failed to flush partial download before retrying '{}')",
                                             disk_error_text(flushed.error()), url));
    auto length = file.length();
    if (!length) return tl::make_unexpected(disk_error_text(length.error()));
    std::uint64_t persisted = *length;
    // The length on disk becomes the start of the next range. If it differed from the received
    // count, the continued file would have a gap or repeated bytes, so the download stops here.
    if (persisted != downloaded)
      return tl::make_unexpected(
          fmt::format("Partial download size mismatch for '{}': tracked {} bytes but persisted {} bytes", url,
                      downloaded, persisted));
    std::string message = end.message;
    for (;;) {
      // R3-R4. Give up, or wait and reconnect.
      if (attempt > kDownloadMaxRetries - 1)
        return tl::make_unexpected(
            fmt::format("Download failed after {} retries at byte {}: {}", kDownloadMaxRetries, persisted, message));
      if (job.token.cancelled()) return tl::make_unexpected(cancelled);
      auto const delay = download_retry_delay(attempt);
      QC_LOG_WARN(kHelpersTarget, "Stream error at byte {} for '{}': {}. Retry {}/{} after {}ms", persisted, shown_url,
                  message, attempt + 1, kDownloadMaxRetries,
                  std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      emit_stage(job.stage, "retrying", attempt + 1);
      if (!sleep_or_cancel(clock, delay, job.token)) return tl::make_unexpected(cancelled);
      // Counted before the outcome is known, and a successful reconnect does not clear it. A
      // server that accepts connections but breaks them after a few bytes therefore still runs out
      // of retries.
      ++attempt;

      // R5. Reconnect from what is on disk.
      auto reconnect = send_download_request(spec_for(job, client, persisted, expected), stop, clock);
      // Checked before the result, so that a request ended by the cancel is reported as a cancel
      // and not as a network error.
      if (job.token.cancelled()) return tl::make_unexpected(cancelled);
      if (reconnect) {
        stream = std::move(*reconnect);
        break;
      }
      DownloadError const& error = reconnect.error();
      if (error.kind == DownloadErrorKind::Retryable) {
        QC_LOG_WARN(kHelpersTarget, "Range reconnect at byte {} for '{}' failed: {}", persisted, shown_url,
                    error.message);
        // Keeps the latest reason, which the final failure text quotes if the retries run out.
        message = error.message;
        continue;
      }
      if (error.kind == DownloadErrorKind::Fatal) return tl::make_unexpected(error.message);
      // The server no longer honours ranges: start over from byte 0.
      auto whole = send_download_request(spec_for(job, client, 0, expected), stop, clock);
      if (job.token.cancelled()) return tl::make_unexpected(cancelled);
      if (!whole) {
        if (whole.error().kind == DownloadErrorKind::Retryable) {
          QC_LOG_WARN(kHelpersTarget, "Full-download reconnect for '{}' failed: {}", shown_url, whole.error().message);
          message = whole.error().message;
          continue;
        }
        return tl::make_unexpected(whole.error().message);
      }
      // The partial bytes are discarded only now that the server has answered the full request; a
      // failure before this point leaves them on disk.
      if (auto truncated = file.truncate(); !truncated) return tl::make_unexpected(disk_error_text(truncated.error()));
      job.progress->set_file_progress(job.progress_key, 0);
      // The byte counts restart together with the emptied file, or the next length check would
      // fail. The retry count is kept, so repeated restarts stay bounded.
      downloaded = 0;
      persisted = 0;
      progress_since_reset = 0;
      unreported = 0;
      QC_LOG_WARN(kHelpersTarget, "Server cannot resume '{}' ({}); restarted from byte 0", shown_url, error.message);
      stream = std::move(*whole);
      break;
    }
  }

  // 16-17. The finish.
  stream.reset();
  if (auto flushed = file.flush(); !flushed) return tl::make_unexpected(disk_error_text(flushed.error()));
  auto length = file.length();
  if (!length) return tl::make_unexpected(disk_error_text(length.error()));
  std::uint64_t const persisted = *length;
  if (persisted != downloaded)
    return tl::make_unexpected(fmt::format(
        "Downloaded file size mismatch for '{}': tracked {} bytes but persisted {} bytes", url, downloaded, persisted));
  // A short body has already gone through the retry branch, so this catches one that is too long,
  // such as 1,200 bytes where 1,000 were expected.
  if (expected != 0 && persisted != expected)
    return tl::make_unexpected(fmt::format(
        "Incomplete download for '{}': expected {} bytes but received {} bytes; partial file was kept for resume", url,
        expected, persisted));
  file.close();
  job.progress->report_progress(job.progress_key, downloaded, true);
  return DownloadedFile{destination, false, true, false, url};
}

}  // namespace

// --- The engine -------------------------------------------------------------------------------

tl::expected<DownloadOutcome, std::string> download_file(FileJob const& job, EngineServices const& env) {
  utils::Clock& clock = *env.clock;
  DownloadItem const& item = job.item;
  fs::path const& destination = job.destination;
  std::string const shown_url = log::redact(item.url);

  // 1. One task per destination at a time.
  auto lock = PathLock::acquire(destination, job.token);
  // From here on, a failure return destroys the lock and frees the destination, while a successful
  // one moves it into the outcome.
  if (!lock) return tl::make_unexpected(lock.error());

  // 2. The folder.
  if (fs::path const parent = destination.parent_path(); !parent.empty()) {
    std::error_code ec;
    // An error from this test is not lost: a false answer leads to create_directories, which sets
    // the code afresh.
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return tl::make_unexpected(disk_error_text(utils::os_error(ec)));
    }
  }

  // 3. The size.
  std::uint64_t const expected = (item.size && *item.size != 0) ? *item.size : job.probed_size;
  fs::path const tmp = sibling_path(destination, kTmpSuffix);

  // 4-5. Already complete on disk.
  if (expected != 0 && is_regular_file_of_size(destination, expected)) {
    // Size alone is not enough to set this. With a checksum the content must match; without one,
    // the conditions in the else branch decide.
    bool complete = false;
    if (item.sha256) {
      QC_LOG_INFO(kHelpersTarget, "Checking the hash of the finished copy of '{}' already on disk", shown_url);
      auto digest = hash_file_sha256_cancellable(destination, job.token);
      if (digest) {
        complete = *digest == *item.sha256;
        if (!complete)
          QC_LOG_WARN(kHelpersTarget, "The copy of '{}' on disk does not match its hash; downloading it again",
                      shown_url);
      } else {
        // A hash that was interrupted by a cancel must not be taken for an unreadable copy, which
        // would start a new download.
        if (job.token.cancelled()) return tl::make_unexpected(std::string(kDownloadCancelled));
        QC_LOG_WARN(kHelpersTarget, "Could not check the copy of '{}' on disk ({}); downloading it again", shown_url,
                    digest.error());
      }
    } else {
      // Without a checksum, a matching size is accepted when a resume was asked for, the URL is
      // not a hub URL, and no side file shows that another attempt was under way.
      complete = !env.hub.is_hub_url(item.url) && job.resume && !path_exists(tmp);
    }
    if (complete) {
      for (auto suffix : {kTmpSuffix, kUrlSuffix, kPartsSuffix, kPartsNewSuffix})
        remove_file_with_retry(sibling_path(destination, suffix), clock);
      job.progress->report_progress(job.progress_key, expected, true);
      QC_LOG_INFO(kHelpersTarget, "'{}' is already complete on disk ({} bytes); not downloading it again", shown_url,
                  expected);
      // Nothing is left to move, so data_path names the destination itself and finalize_download
      // returns at once.
      return DownloadOutcome{DownloadedFile{destination, true, false, false, item.url}, std::move(*lock)};
    }
  }

  // 6. Whether the partial file belongs to this item.
  bool resume_allowed = false;
  if (job.resume && path_exists(tmp)) {
    auto const key = read_text(sibling_path(destination, kUrlSuffix));
    // A missing or unreadable key also means no resume, since nothing then ties the partial bytes
    // to this item.
    resume_allowed = key && *key == resume_key_of(item);
  }

  // 7-8.
  QC_LOG_INFO(kHelpersTarget, "Started downloading: {}", log::redact(normalized_url(item.url)));
  auto client = build_download_client(*env.http, item, job.headers, false);
  if (!client) return tl::make_unexpected("Error: " + client.error());

  // 9. Several connections for a large file of known size.
  if (expected != 0 && job.tuning.max_connections >= 2 && expected >= job.tuning.multi_connection_min_size) {
    SegmentedJob segmented{&job, resume_key_of(item), resume_allowed, expected};
    // Ends in one of three ways: a complete file, a failure text, or a handover to the single
    // connection below.
    auto result = download_segmented(segmented, env);
    if (auto* file = std::get_if<DownloadedFile>(&result)) return DownloadOutcome{std::move(*file), std::move(*lock)};
    if (auto* failure = std::get_if<std::string>(&result)) return tl::make_unexpected(std::move(*failure));
    auto const& handover = std::get<Handover>(result);
    // A message means that the side file cannot be continued and the single connection starts from
    // zero. Without one, the handover's own verdict replaces the one reached in step 6.
    if (handover.message) {
      QC_LOG_INFO(kHelpersTarget, "Downloading '{}' over one connection from byte 0: {}", shown_url, *handover.message);
      resume_allowed = false;
    } else {
      resume_allowed = handover.resume_allowed;
    }
  }

  // 10-17. One connection.
  auto file = download_single(job, env, *client, resume_allowed, expected);
  if (!file) return tl::make_unexpected(file.error());
  return DownloadOutcome{std::move(*file), std::move(*lock)};
}

// Valid until finalize_download: that function does not change the record, so afterwards this
// would still name the side file that has been moved away.
fs::path data_path(DownloadedFile const& file) {
  return file.pending_rename ? sibling_path(file.path, kTmpSuffix) : file.path;
}

tl::expected<void, std::string> finalize_download(DownloadedFile const& file, utils::Clock& clock) {
  if (!file.pending_rename) return {};
  // The move comes before the clean-up, so if it fails the key and the segment map remain beside
  // the data for a later resume.
  if (auto renamed = rename_with_retry(sibling_path(file.path, kTmpSuffix), file.path, clock); !renamed)
    return tl::make_unexpected(disk_error_text(renamed.error()));
  if (file.multi_connection) remove_file_with_retry(parts_path(file.path), clock);
  remove_file_with_retry(sibling_path(file.path, kUrlSuffix), clock);
  std::string const shown_url = log::redact(normalized_url(file.url));
  if (file.multi_connection)
    QC_LOG_INFO(kSegmentedTarget, "Finished downloading over several connections: {}", shown_url);
  else
    QC_LOG_INFO(kHelpersTarget, "Finished downloading: {}", shown_url);
  return {};
}

// When no move is pending, the data is the destination itself, and that is what gets deleted.
// Otherwise the key and the segment map go too, whether or not several connections were used, so
// no later run continues rejected bytes.
void discard_download(DownloadedFile const& file, utils::Clock& clock) {
  remove_file_with_retry(data_path(file), clock);
  if (file.pending_rename) {
    remove_file_with_retry(sibling_path(file.path, kUrlSuffix), clock);
    remove_file_with_retry(parts_path(file.path), clock);
  }
}

}  // namespace qc::downloads
