#pragma once

// The logger that writes: the level filter and the three outputs, in this order standard
// output, the front-end event sink and the rotating file. A background thread writes out
// what the file and standard output buffer shortly after it was logged. Without a usable
// standard output (closed, or a terminal that went away) its writes fail and are ignored; the
// process should ignore SIGPIPE so that a closed pipe does not end it.

#include "utils/log.h"
#include "utils/log_file.h"
#include "utils/log_format.h"
#include "utils/log_record.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace qc::log {

class OutputLogger final : public Logger {
 public:
  // `sink` is owned by the caller (the process-wide slot) and outlives this logger.
  OutputLogger(LoggerConfig const& config, SharedSlot<EventSink> const& sink);
  ~OutputLogger() override;

  [[nodiscard]] bool enabled(std::string_view target, Level level) const override;
  void log(Record const& record) override;
  void flush() override;

  [[nodiscard]] Level max_level() const { return m_filter.max_level(); }
  // Null when the file output is off.
  [[nodiscard]] RotatingFile* file() { return m_file.get(); }

  // Around fork(): the child has no flusher thread and must not write out the parent's
  // buffered lines a second time.
  void prepare_fork();
  void after_fork_in_parent();
  void after_fork_in_child();

 private:
  void mark_dirty();
  void run_flusher();

  LevelFilter const m_filter;
  Clock const m_clock;
  bool const m_stdout;
  bool const m_event;
  SharedSlot<EventSink> const& m_sink;
  std::unique_ptr<RotatingFile> m_file;

  std::mutex m_flusher_mutex;
  std::condition_variable m_flusher_cv;
  bool m_stop = false;  // guarded by m_flusher_mutex
  std::atomic<bool> m_dirty{false};
  std::thread m_flusher;
};

}  // namespace qc::log
