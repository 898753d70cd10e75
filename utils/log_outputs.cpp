#include "utils/log_outputs.h"

#include <chrono>
#include <string>

namespace qc::log {
namespace {

// How long a buffered INFO or DEBUG line may wait before it reaches the file.
constexpr auto kFlushDelay = std::chrono::milliseconds(200);

// Per-thread line buffers above this size are released after use.
constexpr std::size_t kKeepBuffer = 256 * 1024;

}  // namespace

OutputLogger::OutputLogger(LoggerConfig const& config, SharedSlot<EventSink> const& sink)
    : m_filter(config.default_level, config.target_levels),
      m_clock(config.clock),
      m_stdout(config.stdout_output),
      m_event(config.event_output),
      m_sink(sink) {
  if (config.file_output) {
    m_file = std::make_unique<RotatingFile>(RotatingFile::Options{
        .folder = config.folder,
        .name = config.file_name,
        .max_size = config.max_file_size,
        .keep_rotated = config.keep_rotated,
        .clock = config.clock,
    });
  }
  if (m_file || m_stdout) m_flusher = std::thread([this] { run_flusher(); });
}

OutputLogger::~OutputLogger() {
  {
    std::lock_guard lock(m_flusher_mutex);
    m_stop = true;
  }
  m_flusher_cv.notify_one();
  if (m_flusher.joinable()) m_flusher.join();
  flush();
}

bool OutputLogger::enabled(std::string_view target, Level level) const { return m_filter.accepts(target, level); }

void OutputLogger::log(Record const& record) {
  if (!m_filter.accepts(record.target, record.level)) return;
  auto const now = m_clock ? m_clock() : coarse_now();

  // One line per record, shared by the outputs; the buffer is reused by the thread.
  thread_local std::string text;
  text.clear();
  format_log_line(text, now, record);
  text.push_back('\n');

  if (m_stdout) std::fwrite(text.data(), 1, text.size(), stdout);
  if (m_event) {
    if (auto sink = m_sink.get(); sink && *sink) {
      try {
        (*sink)(std::string(text.data(), text.size() - 1), event_level(record.level));
      } catch (...) {
        // The sink belongs to the shell; a failure there only loses the event.
      }
    }
  }
  if (m_file) m_file->write(text, passes(record.level, Level::Warn));
  if (m_file || m_stdout) mark_dirty();
  if (text.capacity() > kKeepBuffer)
    std::string().swap(text);  // one huge record should not pin its memory to the thread
}

void OutputLogger::flush() {
  if (m_file) m_file->flush();
  if (m_stdout) std::fflush(stdout);
}

void OutputLogger::prepare_fork() {
  if (m_file) m_file->lock_for_fork();
}

void OutputLogger::after_fork_in_parent() {
  if (m_file) m_file->unlock_after_fork_in_parent();
}

void OutputLogger::after_fork_in_child() {
  if (m_file) m_file->unlock_after_fork_in_child();
  // Keeps mark_dirty() away from the flusher's mutex, which no thread of the child owns.
  m_dirty.store(true, std::memory_order_relaxed);
}

void OutputLogger::mark_dirty() {
  if (m_dirty.load(std::memory_order_relaxed) || m_dirty.exchange(true, std::memory_order_acq_rel)) return;
  { std::lock_guard lock(m_flusher_mutex); }
  m_flusher_cv.notify_one();
}

void OutputLogger::run_flusher() {
  std::unique_lock lock(m_flusher_mutex);
  while (!m_stop) {
    m_flusher_cv.wait(lock, [this] { return m_stop || m_dirty.load(std::memory_order_acquire); });
    if (m_stop) break;
    // Let the lines of a burst gather, then write them out together.
    m_flusher_cv.wait_for(lock, kFlushDelay, [this] { return m_stop; });
    m_dirty.store(false, std::memory_order_release);
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace qc::log
