#pragma once

// The file output of the logger: <folder>/<name>.log, appended to, and rotated into
// <name>_<UTC stamp>.log before a write would carry it past the size cap.
//
// Writes are buffered and reach the file when asked (flush_now), when the buffer is full, at
// flush() and at destruction. Every failure (folder, open, write, rotation) only loses text
// for this output; nothing is thrown or reported. Thread-safe: one lock covers the buffer,
// the writes and the rotation, so lines of different threads never interleave.

#include "utils/log.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace qc::log {

class RotatingFile {
 public:
  struct Options {
    std::filesystem::path folder;
    std::string name = "app";
    std::uint64_t max_size = kMaxFileSize;
    std::size_t keep_rotated = kKeepRotated;
    Clock clock;  // empty: the system clock
    std::size_t buffer_size = 64 * 1024;
  };

  // Creates the folder when missing, opens the file and rotates it at once when it is
  // already at the cap or above.
  explicit RotatingFile(Options options);
  ~RotatingFile();
  RotatingFile(RotatingFile const&) = delete;
  RotatingFile& operator=(RotatingFile const&) = delete;

  // Appends `text` (one or more whole lines).
  void write(std::string_view text, bool flush_now);
  void flush();

  // A forked child must not write out its parent's buffered lines a second time. These run
  // around fork() (see pthread_atfork).
  void lock_for_fork();
  void unlock_after_fork_in_parent();
  void unlock_after_fork_in_child();

  [[nodiscard]] std::filesystem::path current_path() const;

 private:
  bool ensure_open();   // m_mutex held
  bool open_current();  // m_mutex held
  bool rotate();        // m_mutex held
  void flush_locked();  // m_mutex held
  void close_locked();  // m_mutex held

  Options const m_options;
  std::filesystem::path const m_path;
  std::mutex m_mutex;
  int m_fd = -1;             // guarded by m_mutex
  std::uint64_t m_size = 0;  // bytes on disk plus bytes buffered; guarded by m_mutex
  std::string m_buffer;      // guarded by m_mutex
};

}  // namespace qc::log
