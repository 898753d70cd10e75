/*
 * Downloads one file over several ranged connections that write into a single "tmp" file, and
 * keeps a segment map on disk so that a later run can resume. download_segmented picks the ranges,
 * proves range support with a first request, prepares the files and starts one thread per
 * connection. Each thread runs segment_task, which claims a segment, streams it through
 * segment_worker and then splits off more work until none is left. The threads share a
 * SegmentContext: table_mutex guards the segment table, and map_mutex orders map rewrites and is
 * taken before table_mutex. The coordinator reports progress and decides the ending.
 */
#include "core/downloads/segmented.h"

#include "core/downloads/disk.h"
#include "core/downloads/log_targets.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <thread>

namespace qc::downloads {

namespace fs = std::filesystem;

namespace {

// Bytes held in memory per connection; a killed process loses them, so they stay small.
constexpr std::size_t kBufferCapacity = 262'144;
// After this much data a segment's retry count starts again at zero, so a long download is not
// ended by scattered failures that it recovered from.
constexpr std::uint64_t kResetAfter = 1'048'576;

using Chunk = ChunkSource::Chunk;
using Kind = Chunk::Kind;

std::chrono::milliseconds as_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

utils::Clock::Duration as_clock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<utils::Clock::Duration>(d);
}

}  // namespace

// Writes at an explicit position and leaves the descriptor's own offset alone, so several threads
// can share one fd. A short write is continued: if 60 of 100 bytes at offset 1,000 are written,
// the next call writes 40 at 1,060.
tl::expected<void, utils::OsError> write_at_offset(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t const n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same write is repeated.
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error());
    }
    // Zero progress on a non-empty write becomes an error; looping on it might never end.
    if (n == 0) return tl::make_unexpected(utils::OsError{EIO, "failed to write whole buffer"});
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

tl::expected<void, std::string> flush_segment_buffer(SegmentContext& context, std::size_t index, std::string& buffer,
                                                     std::uint64_t offset) {
  // An empty buffer makes this a no-op, so callers can flush on every exit without checking.
  if (buffer.empty()) return {};
  std::string full;
  full.reserve(kBufferCapacity);
  // The swap hands the caller an empty buffer that already has its capacity, ready for the next
  // run of bytes. The old bytes live until this function returns, also when the write fails.
  full.swap(buffer);
  auto written = write_at_offset(context.fd, full, offset);
  if (!written) return tl::make_unexpected(disk_error_text(written.error()));
  {
    std::lock_guard const lock(context.table_mutex);
    Segment& segment = context.table.segments.at(index);
    // persisted moves only after the write succeeded, so the map does not claim bytes that were
    // never written; a process killed in between fetches them again. For 500 bytes at offset 1,000
    // with received at 1,500, persisted becomes 1,500. The min and max keep it within received and
    // stop it from moving back.
    segment.persisted = std::max(segment.persisted, std::min(segment.received, offset + full.size()));
  }
  // A context without a destination keeps no map. A failed save is only logged, because the data
  // itself is already in the file and a later save can catch up.
  if (!context.destination.empty())
    if (auto saved = save_context_map(context, map_save_bytes(context.tuning, context.total)); !saved)
      QC_LOG_WARN(kSegmentedTarget, "Could not save the segment map of '{}': {}", context.shown_url, saved.error());
  return {};
}

std::uint64_t map_save_bytes(DownloadTuning const& tuning, std::uint64_t total) {
  auto const share = static_cast<std::uint64_t>(static_cast<double>(total) * tuning.map_save_share);
  // The result is at least 1, because save_context_map takes 0 as "save unconditionally". With a
  // share of 0.01, a total of 1,000,000,000 bytes gives 10,000,000, unless the configured minimum
  // is larger.
  return std::max<std::uint64_t>({share, tuning.map_save_min_bytes, 1});
}

// With only_after above 0 this is the cheap path of a flush: it gives up if a save is running or
// too little is new. With 0 it waits for its turn and then writes.
tl::expected<void, std::string> save_context_map(SegmentContext& context, std::uint64_t only_after) {
  std::unique_lock save(context.map_mutex, std::defer_lock);
  if (only_after > 0) {
    if (!save.try_lock()) return {};  // another rewrite is under way and records at least as much
  } else {
    save.lock();
  }
  SegmentMap map;
  std::uint64_t persisted = 0;
  {
    // The snapshot is taken while map_mutex is held, so an older one cannot overwrite a newer one.
    // table_mutex covers only the copy, which keeps the workers from waiting on the file write
    // below.
    std::lock_guard const lock(context.table_mutex);
    persisted = persisted_bytes(context.table);
    // After a save at 50,000,000 bytes with only_after at 10,000,000, flushes skip the rewrite
    // until 60,000,000 bytes are on disk.
    if (only_after > 0 && persisted < context.map_saved_bytes + only_after) return {};
    map = segment_map_from_table(context.table, context.key, context.total);
  }
  auto saved = save_segment_map(context.destination, map);
  // Moves only on success, so after a failed save the next flush past the threshold tries again.
  if (saved) context.map_saved_bytes = persisted;
  return saved;
}

// Reads one response into one segment until the segment is full or the response fails. attempt and
// progress_since_reset belong to segment_task, so progress adds up over reconnects; the buffer and
// the speed window are local and start afresh with each response.
WorkerResult segment_worker(SegmentContext& context, std::size_t index, ChunkSource& response, std::uint32_t& attempt,
                            std::uint64_t& progress_since_reset) {
  utils::Clock& clock = *context.clock;
  DownloadTuning const& tuning = context.tuning;
  std::string buffer;
  buffer.reserve(kBufferCapacity);
  std::uint64_t buffer_offset = 0;
  utils::Clock::TimePoint buffer_started{};
  utils::Clock::TimePoint window_start = clock.now();
  std::uint64_t window_bytes = 0;
  std::stop_token const stop = context.token.stop_token();

  // Every exit but a failed flush writes out what the buffer holds first.
  auto flush_then = [&](WorkerResult result) -> WorkerResult {
    if (auto flushed = flush_segment_buffer(context, index, buffer, buffer_offset); !flushed)
      return WorkerResult{WorkerResult::Kind::Fatal, flushed.error()};
    return result;
  };

  for (;;) {
    Chunk chunk;
    {
      DeadlineWait waiter(clock);
      auto const read_start = clock.now();
      // The wait may wake at stall_after, but that alone is no failure. With stall_after at 20 s
      // and read_idle_timeout at 60 s, the first read ends at 20 s and the second waits out the
      // remaining 40.
      auto deadline = read_start + as_clock(std::min(tuning.read_idle_timeout, tuning.stall_after));
      for (;;) {
        chunk = response.read(stop, deadline, waiter);
        if (chunk.kind != Kind::Deadline) break;
        if (clock.now() - read_start < tuning.read_idle_timeout) {
          deadline = read_start + as_clock(tuning.read_idle_timeout);
          continue;
        }
        break;
      }
    }
    switch (chunk.kind) {
      case Kind::Deadline:
        return flush_then({WorkerResult::Kind::Retryable, fmt::format("read timed out: no data received for {}s",
                                                                      seconds_text(tuning.read_idle_timeout))});
      case Kind::Stopped:
        return flush_then({WorkerResult::Kind::Cancelled, {}});
      case Kind::End:
        // A full segment returns before the next read, so an end seen here means that the server
        // sent too little.
        return flush_then({WorkerResult::Kind::Retryable, "stream ended before the end of its range"});
      case Kind::Error:
        return flush_then({WorkerResult::Kind::Retryable, chunk.error});
      case Kind::Data:
        break;
    }
    std::uint64_t const n = chunk.data.size();
    std::uint64_t take = 0;
    std::uint64_t base = 0;
    bool reached = false;
    {
      std::lock_guard const lock(context.table_mutex);
      Segment& segment = context.table.segments.at(index);
      // end is read again for every chunk, because other tasks split segments of the same table.
      // The comparison avoids an unsigned wrap if end is no longer above received, and take then
      // drops the bytes beyond it: with 100 left, a chunk of 300 gives 100.
      std::uint64_t const left = segment.end > segment.received ? segment.end - segment.received : 0;
      take = std::min(left, n);
      base = segment.received;
      segment.received += take;
      reached = segment.received >= segment.end;
    }
    auto const now = clock.now();
    if (take > 0) {
      if (buffer.empty()) {
        // The buffer holds one unbroken run of bytes, so the position of its first byte is enough
        // to place all of it.
        buffer_offset = base;
        buffer_started = now;
      }
      buffer.append(chunk.data, 0, static_cast<std::size_t>(take));
      progress_since_reset += take;
      // Progress counts across attempts: 600,000 bytes before a reconnect and 500,000 after it
      // pass 1,048,576 and clear the retry count.
      if (progress_since_reset >= kResetAfter) {
        attempt = 0;
        progress_since_reset = 0;
      }
    }
    // Flushes when the buffer is full, the segment is done, or the oldest byte has waited a
    // progress interval. The last case makes a slow connection show progress, since the
    // coordinator counts only persisted bytes. The age is tested when data arrives, not by a
    // timer.
    if (buffer.size() > kBufferCapacity - 1 || reached ||
        (!buffer.empty() && now - buffer_started >= tuning.progress_interval)) {
      if (auto flushed = flush_segment_buffer(context, index, buffer, buffer_offset); !flushed)
        return WorkerResult{WorkerResult::Kind::Fatal, flushed.error()};
    }
    if (reached) return flush_then({WorkerResult::Kind::Finished, {}});
    window_bytes += n;
    // A connection that trickles never hits the idle deadline, so its volume is measured as well.
    // Once the window is at least read_idle_timeout long, too few bytes end the response and
    // segment_task reconnects; otherwise a new window begins.
    if (now - window_start >= tuning.read_idle_timeout) {
      if (window_bytes < tuning.slow_min_bytes) {
        double const seconds = std::chrono::duration<double>(now - window_start).count();
        return flush_then({WorkerResult::Kind::Retryable,
                           fmt::format("connection too slow: {} bytes in {:.0f}s", window_bytes, seconds)});
      }
      window_start = now;
      window_bytes = 0;
    }
  }
}

// Runs one connection's share of the download: several segments one after another, each with its
// own retry budget. initial_response may be null, in which case the first segment sends its own
// request like the later ones.
SegmentOutcome segment_task(SegmentContext& context, std::size_t index, std::unique_ptr<ChunkSource> initial_response) {
  utils::Clock& clock = *context.clock;
  std::uint32_t attempt = 0;
  std::uint64_t progress_since_reset = 0;
  std::size_t current = index;
  for (;;) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> claimed;
    {
      std::lock_guard const lock(context.table_mutex);
      claimed = claim_segment(context.table, current);
      // Nothing is left to fetch in this segment, so it is released and the task goes straight on
      // to look for other work.
      if (!claimed) release_segment(context.table, current);
    }
    bool finished_range = !claimed.has_value();
    std::string failure;
    if (claimed) {
      auto const [from, end] = *claimed;
      // The move leaves initial_response null, so it serves the first pass only and each retry or
      // later segment sends a new request.
      std::unique_ptr<ChunkSource> response = std::move(initial_response);
      bool retry = false;
      if (!response) {
        if (context.token.cancelled()) return {SegmentOutcome::Kind::Cancelled, {}};
        RequestSpec spec;
        spec.start = from;
        // end is exclusive while the Range header is inclusive: a segment from 0 to 1,048,576 asks
        // for bytes 0 to 1,048,575.
        spec.last_byte = end - 1;
        spec.timeout = context.tuning.request_timeout;
        spec.client = context.client;
        spec.url = context.url;
        spec.expected_total = context.total;
        auto sent = send_download_request(spec, context.token.stop_token(), clock);
        // Tested before the error kind, because an aborted request comes back as Retryable and
        // would otherwise go into the back-off.
        if (context.token.cancelled()) return {SegmentOutcome::Kind::Cancelled, {}};
        if (!sent) {
          switch (sent.error().kind) {
            case DownloadErrorKind::RangesNotHonoured:
              return {SegmentOutcome::Kind::RangesNotHonoured, sent.error().message};
            case DownloadErrorKind::Fatal:
              return {SegmentOutcome::Kind::Fatal, sent.error().message};
            case DownloadErrorKind::Retryable:
              failure = sent.error().message;
              retry = true;
              break;
          }
        } else {
          response = std::move(*sent);
        }
      }
      if (!retry) {
        auto const result = segment_worker(context, current, *response, attempt, progress_since_reset);
        // Drops the connection before any back-off, so an unwanted body is not kept open during
        // the sleep.
        response.reset();
        switch (result.kind) {
          case WorkerResult::Kind::Finished: {
            std::lock_guard const lock(context.table_mutex);
            release_segment(context.table, current);
            finished_range = true;
            break;
          }
          case WorkerResult::Kind::Cancelled:
            return {SegmentOutcome::Kind::Cancelled, {}};
          case WorkerResult::Kind::Fatal:
            return {SegmentOutcome::Kind::Fatal, result.message};
          case WorkerResult::Kind::Retryable:
            failure = result.message;
            break;
        }
      }
      if (!finished_range) {
        // Fails on the sixth failure without a reset in between, after waits of 1, 2, 4, 8 and 16
        // s. This test also keeps the shift below at 4 or less.
        if (attempt > kDownloadMaxRetries - 1)
          return {SegmentOutcome::Kind::Fatal,
                  fmt::format("Download failed after {} retries at byte {}: {}", kDownloadMaxRetries, from, failure)};
        auto const delay = std::chrono::nanoseconds(std::chrono::seconds(std::int64_t{1} << attempt));
        QC_LOG_WARN(kSegmentedTarget, "Segment {}-{} of '{}': {}. Retry {}/{} after {}ms", from, end,
                    log::redact(context.url), failure, attempt + 1, kDownloadMaxRetries, as_ms(delay).count());
        if (!sleep_or_cancel(clock, delay, context.token)) return {SegmentOutcome::Kind::Cancelled, {}};
        ++attempt;
        // The segment is not released for a retry; the loop claims the same one again and takes
        // its range anew from the table.
        continue;
      }
    }
    std::optional<std::size_t> next;
    {
      std::lock_guard const lock(context.table_mutex);
      // A finished task takes over part of the remaining work, so fast connections help slow ones
      // near the end. With nothing left to split the task is done; otherwise the new segment
      // starts with a fresh retry count.
      next = split_largest_segment(context.table);
    }
    if (!next) return {SegmentOutcome::Kind::Done, {}};
    current = *next;
    attempt = 0;
    progress_since_reset = 0;
  }
}

namespace {

// The finished segment tasks, reported by their threads to the coordinator.
struct TaskSet {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<SegmentOutcome> finished;  // guarded by mutex
  std::vector<std::thread> threads;
  std::size_t running = 0;  // coordinator only

  // The thread keeps references to this set and to the context, so both must outlive it; the
  // destructor's join ensures that for the set, and the scope in download_segmented for the
  // context.
  void spawn(SegmentContext& context, std::size_t index, std::unique_ptr<ChunkSource> response) {
    ++running;
    threads.emplace_back([this, &context, index, response = std::move(response)]() mutable {
      SegmentOutcome outcome;
      try {
        outcome = segment_task(context, index, std::move(response));
      } catch (std::exception const& e) {
        outcome = {SegmentOutcome::Kind::Fatal, fmt::format("Segment task failed: {}", e.what())};
      } catch (...) {
        outcome = {SegmentOutcome::Kind::Fatal, "Segment task failed: unknown error"};
      }
      std::lock_guard const lock(mutex);
      finished.push_back(std::move(outcome));
      changed.notify_all();
    });
  }
  // Joins before the members are destroyed, since the threads still lock the mutex and append to
  // the queue.
  ~TaskSet() {
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  }
};

// Owns the descriptor that SegmentContext only borrows. Copying is disabled because two owners
// would close the same number twice.
class FdCloser {
 public:
  explicit FdCloser(int fd) : m_fd(fd) {}
  ~FdCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FdCloser(FdCloser const&) = delete;
  FdCloser& operator=(FdCloser const&) = delete;

 private:
  int m_fd;
};

// A missing file gives an empty result, which compares unequal to any expected size.
std::optional<std::uint64_t> file_length(fs::path const& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Returns a DownloadedFile on success, a text on failure or cancellation, or a Handover when this
// method cannot go on with the job. Steps run on one thread until the first spawn, so the table
// needs no lock before then.
SegmentedResult download_segmented(SegmentedJob const& segmented, EngineServices const& env) {
  FileJob const& job = *segmented.job;
  utils::Clock& clock = *env.clock;
  DownloadTuning const& tuning = job.tuning;
  fs::path const& destination = job.destination;
  fs::path const tmp = sibling_path(destination, kTmpSuffix);
  fs::path const url_file = sibling_path(destination, kUrlSuffix);
  fs::path const parts = parts_path(destination);
  std::uint64_t const expected = segmented.expected;
  std::string const& key = segmented.resume_key;
  std::string const shown_url = log::redact(job.item.url);
  std::error_code ec;

  // 1-4. The ranges.
  SegmentTable table;
  bool resumed = false;
  bool chosen = false;
  if (segmented.resume_allowed && fs::exists(parts, ec)) {
    // The map is trusted only if it was written for the same key and "tmp" has its full length.
    // That length says nothing about progress, because the file is stretched to it at the start;
    // the map alone tells which bytes are there.
    if (auto map = load_segment_map(destination); map && map->url == key && file_length(tmp) == expected) {
      if (auto loaded = table_from_map(*map, expected, tuning.segment_size)) {
        table = std::move(*loaded);
        resumed = true;
        chosen = true;
      }
    }
  }
  // A map exists but cannot be used. The length of "tmp" may then be the stretched one and not a
  // resume offset, so planning starts from byte 0.
  if (!chosen && fs::exists(parts, ec)) {
    table = plan_segments(expected, 0, tuning.max_connections, tuning.segment_size);
    chosen = true;
  }
  if (!chosen && segmented.resume_allowed) {
    // Without a map, "tmp" is taken as a plain file filled from the front: 400 bytes of an
    // expected 1,000 plan the ranges from 400. If it is already long enough there is nothing to
    // split, and the job is handed over.
    std::uint64_t const offset = file_length(tmp).value_or(0);
    if (offset >= expected) return Handover{true, std::nullopt};
    table = plan_segments(expected, offset, tuning.max_connections, tuning.segment_size);
    resumed = offset > 0;
    chosen = true;
  }
  if (!chosen) table = plan_segments(expected, 0, tuning.max_connections, tuning.segment_size);

  // 5. The client.
  auto client = build_download_client(*env.http, job.item, job.headers, true);
  if (!client) return client.error();

  // 6. The first request, with retries and their "retrying" stages.
  std::optional<std::size_t> const first = split_largest_segment(table);
  std::unique_ptr<ChunkSource> first_response;
  if (first) {
    if (auto const range = claim_segment(table, *first)) {
      RequestSpec spec;
      spec.start = range->first;
      spec.last_byte = range->second - 1;
      spec.timeout = tuning.request_timeout;
      spec.client = &*client;
      spec.url = job.item.url;
      spec.expected_total = expected;
      // One request goes out before the other connections open and before the files are prepared,
      // so a server without range support is found out early and a "tmp" file without a map stays
      // untouched.
      auto response = request_with_retry(spec, job.token, &job.stage, clock);
      if (!response) {
        if (response.error().kind == DownloadErrorKind::RangesNotHonoured) {
          if (fs::exists(parts, ec)) reset_for_single_connection(destination, clock);
          return Handover{false, response.error().message};
        }
        return response.error().message;
      }
      first_response = std::move(*response);
    }
  }

  // 7-9. The map, the preallocated "tmp" file and the resume key.
  if (auto saved = save_segment_map(destination, segment_map_from_table(table, key, expected)); !saved)
    return saved.error();
  // O_TRUNC is left out only when resuming, because the bytes counted as persisted are already in
  // this file.
  int const fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resumed ? 0 : O_TRUNC), 0644);
  if (fd < 0) return disk_error_text(utils::last_os_error());
  FdCloser closer(fd);
  // Gives the file its final length, so segments can be written in any order and a later run can
  // match the length with the map.
  if (::ftruncate(fd, static_cast<off_t>(expected)) != 0) return disk_error_text(utils::last_os_error());
  if (auto written = utils::replace_file(url_file, key); !written) return disk_error_text(written.error());

  std::uint64_t const on_disk = persisted_bytes(table);
  QC_LOG_INFO(kSegmentedTarget, "Downloading '{}' over up to {} connections ({} of {} bytes already on disk)",
              shown_url, tuning.max_connections, on_disk, expected);
  job.progress->report_progress(job.progress_key, on_disk, true);

  // 12-13. More work for the other connections, then the tasks.
  std::vector<std::size_t> more;
  // Counting starts at 1 because the first segment has one connection already: with
  // max_connections at 4, up to three more segments are split off.
  for (std::uint64_t count = 1; count < tuning.max_connections; ++count) {
    auto const next = split_largest_segment(table);
    if (!next) break;
    more.push_back(*next);
  }
  SegmentContext context;
  context.url = job.item.url;
  context.tuning = tuning;
  context.fd = fd;
  context.client = &*client;
  // A failure cancels only this child, so job.token still tells whether the job itself was
  // cancelled, and the ending depends on that difference.
  context.token = job.token.child();
  context.table = std::move(table);
  context.total = expected;
  context.clock = &clock;
  context.destination = destination;
  context.key = key;
  context.shown_url = shown_url;
  context.map_saved_bytes = on_disk;

  std::optional<SegmentOutcome> failure;
  {
    // The inner scope joins the threads before the ending reads the table. The client, the context
    // and the descriptor are declared outside it, so they are still valid for the last thread.
    TaskSet tasks;
    if (first && first_response)
      tasks.spawn(context, *first, std::move(first_response));
    else if (first)
      tasks.spawn(context, *first, nullptr);
    for (std::size_t const index : more) tasks.spawn(context, index, nullptr);

    // 14-16. Ticks and finished tasks.
    std::uint64_t last_persisted = on_disk;
    auto last_progress = clock.now();
    auto last_save = last_progress;
    auto next_tick = last_progress;  // the first tick is immediate
    bool stalled = false;
    DeadlineWait waiter(clock);
    // The coordinator does not react to a stop itself. It keeps waiting until each task has
    // reported, and a cancellation reaches it through the tasks' outcomes.
    std::stop_source never;
    while (tasks.running > 0) {
      std::deque<SegmentOutcome> finished;
      bool tick = false;
      {
        std::unique_lock lock(tasks.mutex);
        auto const woke =
            waiter.wait(lock, tasks.changed, never.get_token(), next_tick, [&] { return !tasks.finished.empty(); });
        if (woke == DeadlineWait::Woke::Ready)
          finished.swap(tasks.finished);
        else
          tick = true;
      }
      for (auto& outcome : finished) {
        --tasks.running;
        // Only the first failure is kept, since later ones may merely follow from the cancellation
        // it sets off. Cancelled outcomes are not failures of their own.
        if ((outcome.kind == SegmentOutcome::Kind::RangesNotHonoured || outcome.kind == SegmentOutcome::Kind::Fatal) &&
            !failure) {
          failure = std::move(outcome);
          context.token.cancel();
        }
      }
      if (!tick) continue;
      auto const now = clock.now();
      next_tick = now + as_clock(tuning.progress_interval);
      std::uint64_t persisted = 0;
      {
        std::lock_guard const lock(context.table_mutex);
        persisted = persisted_bytes(context.table);
      }
      // Progress means bytes on disk, not bytes received. "stalled" is emitted once per quiet
      // period, and the next persisted byte arms it again.
      if (persisted != last_persisted) {
        last_persisted = persisted;
        last_progress = now;
        stalled = false;
        job.progress->report_progress(job.progress_key, persisted, false);
      } else if (!stalled && now - last_progress >= tuning.stall_after) {
        stalled = true;
        emit_stage(job.stage, "stalled", 0);
      }
      // Saves on a timer in addition to the flushes, so a download too slow to reach the byte
      // threshold still records its progress.
      if (now - last_save >= tuning.map_save_interval) {
        last_save = now;
        if (auto saved = save_context_map(context); !saved)
          QC_LOG_WARN(kSegmentedTarget, "Could not save the segment map of '{}': {}", shown_url, saved.error());
      }
    }
  }

  // 17-22. The ending.
  std::uint64_t persisted = 0;
  bool incomplete = false;
  SegmentMap map;
  {
    std::lock_guard const lock(context.table_mutex);
    persisted = persisted_bytes(context.table);
    // Checked segment by segment against persisted, so a task that ended without an error does not
    // by itself count as success.
    for (auto const& s : context.table.segments) incomplete = incomplete || s.persisted != s.end;
    map = segment_map_from_table(context.table, key, expected);
  }
  // Cancellation is tested first, so it wins over a failure that arrived at the same time. The map
  // is saved for a later resume, and an error in saving it does not change the answer.
  if (job.token.cancelled()) {
    (void)save_segment_map(destination, map);
    QC_LOG_INFO(kSegmentedTarget, "Download cancelled: {}", shown_url);
    return std::string(kDownloadCancelled);
  }
  if (failure && failure->kind == SegmentOutcome::Kind::RangesNotHonoured) {
    QC_LOG_WARN(kSegmentedTarget, "Server stopped honouring ranges for '{}' ({}); restarting over one connection",
                shown_url, failure->message);
    // The segments in "tmp" may have gaps between them, so the files are reset before the job goes
    // on over one connection.
    reset_for_single_connection(destination, clock);
    return Handover{false, failure->message};
  }
  if (failure) {
    // The map is written before the failure is returned, so a later run can resume from what was
    // persisted. If that write fails, its error is returned instead.
    if (auto saved = save_segment_map(destination, map); !saved) return saved.error();
    return failure->message;
  }
  if (incomplete) {
    if (auto saved = save_segment_map(destination, map); !saved) return saved.error();
    return fmt::format("Incomplete download for '{}': {} of {} bytes; partial file was kept for resume", job.item.url,
                       persisted, expected);
  }
  job.progress->report_progress(job.progress_key, persisted, true);
  // "tmp" still has its own name and the map is still on disk when this returns.
  return DownloadedFile{destination, false, true, true, job.item.url};
}

}  // namespace qc::downloads
