#pragma once

// Running one outside program to its end under a time limit and the caller's cancellation, with
// its output kept in bounded memory: the chat code runner and the tools that start programs use
// these. A child always leads a process group of its own and reads /dev/null; a time-out,
// a cancellation or an abandoned wait kills the whole group (and the descendants that left it).

#include "utils/process.h"

#include <tl/expected.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::agent::tools {

// --- The process-tree kill ----------------------------------------------------------------

// Ends the child and everything it started: SIGKILL to the child's process group and to every
// descendant of `pid` found in /proc (also those that moved to a group of their own), then the
// child is reaped. Errors are ignored; it returns once the child has been reaped (or cannot be).
void kill_process_tree(std::optional<pid_t> pid, utils::Child& child);

// The exit code of a finished child: its code, or 128 + N for a death by signal N.
[[nodiscard]] std::int32_t exit_code_of(utils::ExitStatus const& status);

// --- Output capture ---------------------------------------------------------------------

inline constexpr std::size_t kCaptureHeadBytes = 65536;
inline constexpr std::size_t kCaptureTailBytes = 65536;

// The first 64 KiB and the last 64 KiB of a stream, and how many bytes between them were
// dropped.
class OutputCapture {
 public:
  [[nodiscard]] std::string const& head() const { return m_head; }
  [[nodiscard]] std::string tail() const;  // oldest byte first
  [[nodiscard]] std::uint64_t dropped() const { return m_dropped; }

  void append(std::string_view bytes);
  // The contents, leaving the capture empty.
  [[nodiscard]] OutputCapture take() { return std::exchange(*this, OutputCapture{}); }

 private:
  std::string m_head;
  std::string m_ring;  // kCaptureTailBytes once the tail has wrapped
  std::size_t m_ring_start = 0;
  std::size_t m_ring_size = 0;
  std::uint64_t m_dropped = 0;
};

// Appends a chunk: head first, the rest into the tail, whose front is dropped past 64 KiB.
inline void capture_output_chunk(OutputCapture& capture, std::string_view bytes) { capture.append(bytes); }

// The stream's display text and whether it was shortened: at most 16000 characters as they are;
// longer texts keep 8000 characters at each end around "\n[… N characters omitted …]\n"; a
// stream whose middle was dropped shows "\n[… output omitted: more than N bytes …]\n" between
// the head's first and the tail's last 8000 characters.
[[nodiscard]] std::pair<std::string, bool> format_captured_output(OutputCapture const& capture);

// Console output as text: valid UTF-8 as it is; else the bytes read in the locale's character
// set (LC_ALL, LC_CTYPE or LANG, when it is not UTF-8) when that reads them; else lossy UTF-8.
[[nodiscard]] std::string decode_console_output(std::string_view bytes);
// The same with a given character set in place of the locale's (an iconv name; empty: none).
[[nodiscard]] std::string decode_console_output_as(std::string_view bytes, std::string_view charset);
// The character set of the locale the environment names, upper-cased ("" for none, "C" or
// "POSIX").
[[nodiscard]] std::string locale_charset();

// A slice of a stream: when it may start inside a character, up to three leading continuation
// bytes are passed over for the validity test only. Valid UTF-8 (or valid but for a character cut
// at the very end) is decoded lossily; anything else goes to decode_console_output.
[[nodiscard]] std::string decode_output_slice(std::string_view bytes, bool starts_on_boundary);

// --- The bounded runner -------------------------------------------------------------------

struct ProcessLaunch {
  std::filesystem::path program;  // a bare name is looked up on PATH
  std::vector<std::string> args{};
  std::optional<std::string> raw_arg{};  // one more argument, as it stands
  std::filesystem::path cwd{};
  std::vector<std::pair<std::string, std::string>> env{};  // set in order
  bool clear_env = false;                                  // start from an empty environment
};

struct ProcessOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // none after a time-out or a cancellation
  std::chrono::nanoseconds duration{};
  bool truncated = false;
  bool timed_out = false;
  bool cancelled = false;
};

// How long the runner waits for a stream after the child ended (a background process may hold
// the pipe open).
inline constexpr std::chrono::milliseconds kReaderGrace{2000};

// Runs the program to its end, the time limit or the cancellation (the tree is killed then),
// then reads each stream, stdout first, for at most 2 seconds more. Errors: "Could not start
// `<program>`: <error>", "Could not wait for `<program>`: <error>".
[[nodiscard]] tl::expected<ProcessOutcome, std::string> run_process(ProcessLaunch const& launch,
                                                                    std::chrono::milliseconds limit,
                                                                    std::stop_token cancel);

}  // namespace qc::agent::tools
