#pragma once

// The wait loop the runner and the shell tool share: one thread polls the child's two pipes,
// its exit and the caller's cancellation, so no reader thread is needed and the output goes
// straight into the caller's sinks.

#include "utils/process.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>

namespace qc::agent::tools::detail {

// The length of a valid but incomplete UTF-8 sequence at the very end of the bytes (a character
// cut by a read), else 0.
[[nodiscard]] std::size_t incomplete_utf8_suffix(std::string_view bytes);

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void chunk(std::string_view bytes) = 0;
};

enum class WaitEnd : std::uint8_t { Exited, TimedOut, Cancelled };

enum class ReadUntil : std::uint8_t {
  Exit,            // the wait ends when the child exits; the pipes may still hold output
  ExitAndStreams,  // the wait ends when the child has exited and both pipes reached their end
};

struct WaitResult {
  WaitEnd end = WaitEnd::Exited;
  utils::ExitStatus status;  // when Exited
};

// Waits for the child (reaping it on exit) while passing its output to the sinks, until the
// deadline or the cancellation. On a time-out or a cancellation the child is left running.
[[nodiscard]] tl::expected<WaitResult, utils::OsError> wait_for_child(utils::Child& child,
                                                                      std::chrono::steady_clock::time_point deadline,
                                                                      std::stop_token const& cancel, ChunkSink& out,
                                                                      ChunkSink& err, ReadUntil until);

// After the child ended: reads stdout until its end or `grace` from now, then stderr the same way
// (both are read meanwhile); a pipe still open then is closed.
void drain_streams(utils::Child& child, ChunkSink& out, ChunkSink& err, std::chrono::milliseconds grace);

// Kills the child's tree on destruction unless the child was reaped or released: a call that is
// abandoned (an error path, an exception) leaves no process behind.
class KillOnDrop {
 public:
  explicit KillOnDrop(utils::Child& child) : m_child(&child) {}
  KillOnDrop(KillOnDrop const&) = delete;
  KillOnDrop& operator=(KillOnDrop const&) = delete;
  ~KillOnDrop();
  void release() { m_child = nullptr; }

 private:
  utils::Child* m_child;  // owned by the caller
};

}  // namespace qc::agent::tools::detail
