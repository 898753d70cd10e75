/*
 * Runs a program under a deadline and a stop token and turns its output into bounded text.
 * run_process spawns the child, and wait_for_child polls its pipes, its exit and the cancellation
 * together, passing what it reads to a sink that fills an OutputCapture. A run that did not end by
 * itself goes through kill_process_tree; drain_streams then collects what the pipes still hold.
 * Last, format_captured_output decodes each capture and shortens it. The order matters: draining
 * before the kill would wait on processes that are still writing.
 */
#include "core/agent/tools/process_runner.h"

#include "core/agent/tools/process_watch_internal.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace qc::agent::tools {

using namespace std::chrono;

// --- The wait loop --------------------------------------------------------------------------

namespace detail {

namespace {

// With 32 reads per wake-up this bounds one turn at 32 x 8192 = 262144 bytes per pipe.
constexpr std::size_t kReadBuffer = 8192;
// Reads per pipe and wake-up, so that a child that writes without pause cannot starve the
// checks of the deadline and the cancellation.
constexpr int kReadsPerWake = 32;

// read_available reads until the pipe reports EAGAIN; on a blocking pipe that last read would hang
// and the deadline would go unchecked.
void set_nonblocking(utils::UniqueFd const& fd) {
  if (!fd) return;
  int const flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Reads what the pipe holds now; closes it at its end or on an error.
void read_available(utils::UniqueFd& fd, ChunkSink& sink) {
  std::array<char, kReadBuffer> buffer;
  for (int i = 0; i < kReadsPerWake && fd; ++i) {
    ssize_t const got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got > 0) {
      sink.chunk(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The reset also ends the for loop and takes the pipe out of later polls, since callers test
    // the descriptor first.
    fd.reset();  // end of the stream, or a read error, which ends the reader silently
  }
}

int poll_timeout_ms(steady_clock::time_point deadline) {
  auto const left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  // Rounds up to whole milliseconds: 1.2 ms left gives 2. Rounding down would give 0 for the last
  // fraction and make the loop spin until the deadline.
  auto const ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1)).count();
  // The cap keeps the value within an int; a longer wait simply wakes after a minute and computes
  // the rest anew.
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

// A file descriptor that becomes readable when the stop token fires.
class CancelFd {
 public:
  // When the token has already fired, the callback runs inside this constructor, so the first poll
  // returns at once.
  explicit CancelFd(std::stop_token const& token)
      : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_callback(token, [fd = m_fd.get()] {
          std::uint64_t const one = 1;
          if (fd >= 0) (void)!::write(fd, &one, sizeof one);
        }) {}
  [[nodiscard]] int get() const { return m_fd.get(); }

 private:
  // The order of the members matters: the callback is built from the open descriptor, and is
  // destroyed before it, so no write can reach a closed descriptor number.
  utils::UniqueFd m_fd;
  std::stop_callback<std::function<void()>> m_callback;
};

// One engine per thread, so concurrent runs need no lock.
bool fair_coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

}  // namespace

// Reports which event ended the wait and kills nothing; that is left to the caller. The pipes are
// the child's own, taken by reference, so one closed here is also closed for drain_streams.
tl::expected<WaitResult, utils::OsError> wait_for_child(utils::Child& child, steady_clock::time_point deadline,
                                                        std::stop_token const& cancel, ChunkSink& out, ChunkSink& err,
                                                        ReadUntil until) {
  utils::UniqueFd& out_fd = child.stdout_pipe();
  utils::UniqueFd& err_fd = child.stderr_pipe();
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);
  CancelFd const cancel_fd(cancel);
  // Our own pidfd, so that the exit wakes the poll; without one the loop looks every 10 ms.
  utils::UniqueFd const pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  std::optional<utils::ExitStatus> status;

  while (true) {
    // Room for both pipes, the pidfd and the cancellation. Closed or unneeded entries are left
    // out, so positions shift between passes and the *_at indices say where each one landed, -1
    // meaning absent.
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int out_at = -1;
    int err_at = -1;
    if (out_fd) {
      out_at = static_cast<int>(n);
      fds[n++] = pollfd{out_fd.get(), POLLIN, 0};
    }
    if (err_fd) {
      err_at = static_cast<int>(n);
      fds[n++] = pollfd{err_fd.get(), POLLIN, 0};
    }
    int pid_at = -1;
    // A pidfd stays readable after the exit; kept in the set once the status is known, it would
    // make each poll return at once.
    if (!status && pid_fd) {
      pid_at = static_cast<int>(n);
      fds[n++] = pollfd{pid_fd.get(), POLLIN, 0};
    }
    if (cancel_fd.get() >= 0) fds[n++] = pollfd{cancel_fd.get(), POLLIN, 0};
    int timeout = poll_timeout_ms(deadline);
    if (!status && !pid_fd) timeout = std::min(timeout, 10);
    int const rc = ::poll(fds.data(), n, timeout);
    if (rc < 0 && errno != EINTR) return tl::make_unexpected(utils::last_os_error());

    // POLLHUP can come without POLLIN when the last writer has gone. The read then returns 0 and
    // closes the pipe; if it were ignored, poll would keep reporting it.
    if (out_at >= 0 && (fds[out_at].revents & (POLLIN | POLLHUP | POLLERR))) read_available(out_fd, out);
    if (err_at >= 0 && (fds[err_at].revents & (POLLIN | POLLHUP | POLLERR))) read_available(err_fd, err);

    bool const cancelled = cancel.stop_requested();
    bool const timed_out = steady_clock::now() >= deadline;
    // Without a pidfd there is nothing to signal the exit, so try_wait is asked on each pass and
    // status may stay empty.
    if (!status && (pid_at < 0 || (fds[pid_at].revents & POLLIN))) {
      auto reaped = child.try_wait();
      if (!reaped) return tl::make_unexpected(reaped.error());
      status = *reaped;
    }
    // With ReadUntil::Exit the pipes may still hold unread bytes at this point; otherwise the
    // child must have ended and both pipes must be closed.
    bool const finished = status.has_value() && (until == ReadUntil::Exit || (!out_fd && !err_fd));
    // When several events are ready at once, none is preferred.
    if (cancelled && (!finished || fair_coin()) && (!timed_out || fair_coin()))
      return WaitResult{WaitEnd::Cancelled, {}};
    // Once any of the three flags is set this pass returns: a lost coin toss only hands over to a
    // later line, and the last one tosses none.
    if (finished && (!timed_out || fair_coin())) return WaitResult{WaitEnd::Exited, *status};
    if (timed_out) return WaitResult{WaitEnd::TimedOut, {}};
  }
}

// Each stream gets a grace of its own, stdout first, so with 2 seconds the whole call can take
// about 4. Both pipes are read during either turn, so a writer blocked on a full stderr does not
// hold up stdout.
void drain_streams(utils::Child& child, ChunkSink& out, ChunkSink& err, milliseconds grace) {
  utils::UniqueFd& out_fd = child.stdout_pipe();
  utils::UniqueFd& err_fd = child.stderr_pipe();
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);
  for (utils::UniqueFd* waited : {&out_fd, &err_fd}) {
    auto const until = steady_clock::now() + grace;
    while (*waited && steady_clock::now() < until) {
      std::array<pollfd, 2> fds{};
      nfds_t n = 0;
      int out_at = -1;
      int err_at = -1;
      if (out_fd) {
        out_at = static_cast<int>(n);
        fds[n++] = pollfd{out_fd.get(), POLLIN, 0};
      }
      if (err_fd) {
        err_at = static_cast<int>(n);
        fds[n++] = pollfd{err_fd.get(), POLLIN, 0};
      }
      int const rc = ::poll(fds.data(), n, poll_timeout_ms(until));
      if (rc < 0 && errno != EINTR) break;
      if (out_at >= 0 && (fds[out_at].revents & (POLLIN | POLLHUP | POLLERR))) read_available(out_fd, out);
      if (err_at >= 0 && (fds[err_at].revents & (POLLIN | POLLHUP | POLLERR))) read_available(err_fd, err);
    }
    // Closed even when a background process still holds the other end; nothing is read from this
    // stream afterwards.
    waited->reset();
  }
}

// Covers the paths that leave before the guard is released, such as a failed wait.
KillOnDrop::~KillOnDrop() {
  if (m_child != nullptr) kill_process_tree(m_child->pid(), *m_child);
}

}  // namespace detail

// --- The process-tree kill ----------------------------------------------------------------

namespace {

// The descendants of `root` by their parent links in /proc, found before any is killed.
std::vector<pid_t> descendants_of(pid_t root) {
  // All links are collected in one scan, because a killed parent's children are given a new parent
  // and could no longer be traced to root.
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t const pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    // A process may vanish between the listing and this read; it is then skipped.
    if (auto stat = utils::read_proc_stat(pid)) children.emplace(stat->ppid, pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> queue{root};
  std::set<pid_t> seen{root};
  while (!queue.empty()) {
    pid_t const parent = queue.back();
    queue.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // The scan is no atomic snapshot, so a reused pid could appear twice or close a loop; seen
      // makes the walk end. It starts with root, which is therefore not in the result.
      if (!seen.insert(it->second).second) continue;
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

// True while a live process is in the group.
bool group_has_members(pid_t pgid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto const stat = utils::read_proc_stat(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
    // Zombies do not count, as SIGKILL has nothing left to end in them.
    if (stat && stat->pgrp == pgid && stat->state != 'Z') return true;
  }
  return false;
}

}  // namespace

void kill_process_tree(std::optional<pid_t> pid, utils::Child& child) {
  // Asked first, because the answer decides whether the pid can still be relied on.
  auto const reaped = child.try_wait();
  bool const ended = reaped && reaped->has_value();
  if (pid && *pid > 0) {
    // After the reap the pid may name a stranger, whose children must not be collected.
    std::vector<pid_t> const tree = ended ? std::vector<pid_t>{} : descendants_of(*pid);
    // While the leader is unreaped its group id cannot have been reused; once it is reaped the id
    // stays taken as long as a member of the group lives, which is what is looked for first.
    pid_t const group = child.process_group();
    // A negative pid addresses a whole group. The test for > 0 matters, as kill(0, ...) would hit
    // our own group.
    if (group > 0 && (!ended || group_has_members(group))) ::kill(-group, SIGKILL);
    // Reaches the descendants that moved to another group; for those the group signal has already
    // ended, the repeat changes nothing.
    for (pid_t const member : tree) ::kill(member, SIGKILL);
  }
  if (ended) return;
  (void)child.signal(SIGKILL);
  (void)child.wait();
  (void)child.wait();
}

// A death by SIGKILL, signal 9, gives 137; a status with neither code nor signal gives -1.
std::int32_t exit_code_of(utils::ExitStatus const& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

// --- Output capture ---------------------------------------------------------------------

void OutputCapture::append(std::string_view bytes) {
  // A chunk may be split: with 65000 bytes in the head, 1000 new ones put 536 there and 464 in the
  // ring.
  if (m_head.size() < kCaptureHeadBytes) {
    std::size_t const room = kCaptureHeadBytes - m_head.size();
    std::size_t const take = std::min(room, bytes.size());
    m_head.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  // Allocated whole at the first byte beyond the head, so short streams do not pay for it. From
  // here on m_ring_size, not m_ring.size(), tells how much is held.
  if (m_ring.size() != kCaptureTailBytes) m_ring.resize(kCaptureTailBytes);
  // Only the newest 64 KiB of the chunk can stay.
  if (bytes.size() > kCaptureTailBytes) {
    std::size_t const skip = bytes.size() - kCaptureTailBytes;
    // The whole ring is lost along with the skipped front: 100 bytes held and a chunk of 70000
    // drop 100 + 4464.
    m_dropped += m_ring_size + skip;
    m_ring_start = 0;
    m_ring_size = 0;
    bytes.remove_prefix(skip);
  }
  // The chunk is at most the ring's size here, so overflow cannot exceed m_ring_size and the
  // subtraction below stays at or above zero. With 65000 held and 1000 coming, the oldest 464 go.
  std::size_t const overflow =
      m_ring_size + bytes.size() > kCaptureTailBytes ? m_ring_size + bytes.size() - kCaptureTailBytes : 0;
  if (overflow > 0) {
    m_ring_start = (m_ring_start + overflow) % kCaptureTailBytes;
    m_ring_size -= overflow;
    m_dropped += overflow;
  }
  std::size_t write_at = (m_ring_start + m_ring_size) % kCaptureTailBytes;
  // At most two rounds: 100 bytes at position 65500 write 36 up to the end and 64 from the start.
  while (!bytes.empty()) {
    std::size_t const run = std::min(bytes.size(), kCaptureTailBytes - write_at);
    std::copy_n(bytes.data(), run, m_ring.data() + write_at);
    bytes.remove_prefix(run);
    m_ring_size += run;
    write_at = (write_at + run) % kCaptureTailBytes;
  }
}

std::string OutputCapture::tail() const {
  std::string out;
  out.reserve(m_ring_size);
  // The oldest byte is at m_ring_start: a full ring starting at 464 gives 65072 bytes up to its
  // end, then the first 464. An empty ring gives two empty appends.
  std::size_t const first = std::min(m_ring_size, kCaptureTailBytes - m_ring_start);
  out.append(m_ring, m_ring_start, first);
  out.append(m_ring, 0, m_ring_size - first);
  return out;
}

namespace {

constexpr std::size_t kShownChars = 16000;
// Must stay half of kShownChars: the omitted count is the total less kShownChars, and the two ends
// must not overlap.
constexpr std::size_t kEndChars = 8000;

// The last `n` characters of a valid UTF-8 text.
std::string_view last_code_points(std::string_view text, std::size_t n) {
  // Walks back over continuation bytes to each lead byte, so the cut falls between characters; a
  // text with fewer than n comes back whole.
  std::size_t pos = text.size();
  std::size_t count = 0;
  while (pos > 0 && count < n) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    ++count;
  }
  return text.substr(pos);
}

}  // namespace

// Counts the bytes at the end that begin a character but do not finish it. For an end of E2 80 the
// lead is found at back = 2 and needs 3 bytes, so the result is 2; for C3 A9 the character is
// complete and the result is 0.
std::size_t detail::incomplete_utf8_suffix(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto const lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;
    // ASCII bytes and bytes that cannot lead a character leave nothing to complete.
    if (lead < 0xC2 || lead > 0xF4) return 0;
    std::size_t const need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (back >= need) return 0;
    if (back >= 2) {
      auto const second = static_cast<unsigned char>(bytes[bytes.size() - back + 1]);
      // The second byte has a narrower range after four of the leads, which rules out overlong
      // forms, surrogates and values above U+10FFFF. Such an end is wrong, not merely cut.
      unsigned char low = 0x80;
      unsigned char high = 0xBF;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
      if (second < low || second > high) return 0;
    }
    return back;
  }
  return 0;
}

std::string locale_charset() {
  char const* value = nullptr;
  // The first variable that is not empty decides, even when it names no character set: LC_ALL=C
  // hides a LANG with one.
  for (char const* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    char const* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  if (value == nullptr) return "";
  std::string_view locale(value);
  std::size_t const dot = locale.find('.');
  if (dot == std::string_view::npos) return "";
  std::string_view charset = locale.substr(dot + 1);
  // Drops a modifier: "de_DE.iso-8859-15@euro" gives "ISO-8859-15". Without an "@" the whole rest
  // is kept.
  charset = charset.substr(0, charset.find('@'));
  return utils::ascii_upper(charset);
}

std::string decode_console_output_as(std::string_view bytes, std::string_view charset) {
  if (bytes.empty()) return {};
  if (utils::is_valid_utf8(bytes)) return std::string(bytes);
  std::string const upper = utils::ascii_upper(charset);
  // The bytes have just failed as UTF-8, so converting from UTF-8 could not help.
  if (!upper.empty() && upper != "UTF-8" && upper != "UTF8") {
    iconv_t const cd = ::iconv_open("UTF-8", std::string(charset).c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      std::string out(bytes.size() * 4 + 16, '\0');
      // iconv takes a non-const pointer but only moves it; the input bytes are not written.
      char* in = const_cast<char*>(bytes.data());
      std::size_t in_left = bytes.size();
      char* dst = out.data();
      std::size_t out_left = out.size();
      std::size_t const rc = ::iconv(cd, &in, &in_left, &dst, &out_left);
      ::iconv_close(cd);
      // All or nothing: a conversion that fails or leaves input over is discarded, and the lossy
      // reading takes its place.
      if (rc != static_cast<std::size_t>(-1) && in_left == 0) {
        out.resize(out.size() - out_left);
        if (utils::is_valid_utf8(out)) return out;
      }
    }
  }
  return utils::to_utf8_lossy(bytes);
}

std::string decode_console_output(std::string_view bytes) { return decode_console_output_as(bytes, locale_charset()); }

std::string decode_output_slice(std::string_view bytes, bool starts_on_boundary) {
  std::string_view tested = bytes;
  // A slice known to start on a boundary skips nothing, so a leading continuation byte there
  // counts against UTF-8.
  if (!starts_on_boundary) {
    for (int i = 0; i < 3 && !tested.empty() && (static_cast<unsigned char>(tested.front()) & 0xC0) == 0x80; ++i)
      tested.remove_prefix(1);
  }
  std::size_t const cut = detail::incomplete_utf8_suffix(tested);
  // The test ignores both torn ends, yet the full slice is decoded. Otherwise one character cut by
  // the ring would send a UTF-8 stream to the locale's character set and garble its other letters.
  if (utils::is_valid_utf8(tested.substr(0, tested.size() - cut))) return utils::to_utf8_lossy(bytes);
  return decode_console_output(bytes);
}

std::pair<std::string, bool> format_captured_output(OutputCapture const& capture) {
  if (capture.dropped() == 0) {
    // With nothing dropped the tail follows the head directly; joining before decoding keeps a
    // character split at byte 65536 whole.
    std::string const text = decode_console_output(capture.head() + capture.tail());
    std::size_t const count = utils::count_code_points(text);
    if (count <= kShownChars) return {text, false};
    // 20000 characters show the first 8000, a note of 4000 omitted, and the last 8000.
    return {fmt::format("{}\n[\u2026 {} characters omitted \u2026]\n{}", utils::cut_code_points(text, kEndChars),
                        count - kShownChars, last_code_points(text, kEndChars)),
            true};
  }
  // The two parts are not adjacent, so each is decoded alone. Both are then cut to 8000
  // characters, which for ASCII hides another 57536 bytes on each side; hence "more than" in the
  // note.
  std::string const head = decode_output_slice(capture.head(), true);
  std::string const tail = decode_output_slice(capture.tail(), false);
  return {fmt::format("{}\n[\u2026 output omitted: more than {} bytes \u2026]\n{}",
                      utils::cut_code_points(head, kEndChars), capture.dropped(), last_code_points(tail, kEndChars)),
          true};
}

// --- The bounded runner -------------------------------------------------------------------

namespace {

class CaptureSink final : public detail::ChunkSink {
 public:
  void chunk(std::string_view bytes) override { capture.append(bytes); }
  OutputCapture capture;
};

}  // namespace

// The limit counts from before the spawn, while the duration also includes the draining: a child
// that exits after 3 seconds, with a background process holding both pipes, reports about 7.
tl::expected<ProcessOutcome, std::string> run_process(ProcessLaunch const& launch, milliseconds limit,
                                                      std::stop_token cancel) {
  // 1. The child: its own group, /dev/null for input, pipes for its output.
  utils::SpawnOptions options;
  options.argv.push_back(launch.program.string());
  options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
  if (launch.raw_arg) options.argv.push_back(*launch.raw_arg);
  options.clear_env = launch.clear_env;
  options.env = launch.env;
  if (!launch.cwd.empty()) options.cwd = launch.cwd;
  options.stdin_mode = utils::Stdio::Null;
  options.stdout_mode = utils::Stdio::Pipe;
  options.stderr_mode = utils::Stdio::Pipe;
  // Needed for the group kill, which would otherwise reach this program too.
  options.group = utils::ProcessGroup::New;

  // 2. The start time.
  auto const start = steady_clock::now();
  // 3. Start it.
  auto spawned = utils::spawn_process(options);
  if (!spawned)
    return tl::make_unexpected(
        fmt::format("Could not start `{}`: {}", launch.program.string(), spawned.error().message));
  utils::Child child = std::move(*spawned);
  // Declared after child, so it is destroyed first and still finds the child alive as an object.
  detail::KillOnDrop guard(child);
  // 4. The process id and the two captures.
  pid_t const pid = child.pid();
  CaptureSink out;
  CaptureSink err;
  // 5. The first of cancellation, time-out and exit.
  auto waited = detail::wait_for_child(child, start + limit, cancel, out, err, detail::ReadUntil::Exit);
  if (!waited)
    return tl::make_unexpected(
        fmt::format("Could not wait for `{}`: {}", launch.program.string(), waited.error().message));
  ProcessOutcome outcome;
  // 6. A cancelled or timed-out run loses its whole tree.
  if (waited->end != detail::WaitEnd::Exited) {
    kill_process_tree(pid, child);
    outcome.cancelled = waited->end == detail::WaitEnd::Cancelled;
    outcome.timed_out = waited->end == detail::WaitEnd::TimedOut;
  } else {
    outcome.exit_code = exit_code_of(waited->status);
  }
  // Must come before the normal return: after an ordinary exit the guard would still kill
  // background processes left in the child's group.
  guard.release();
  // 7. What the streams still hold, at most 2 seconds each.
  detail::drain_streams(child, out, err, kReaderGrace);
  // 8. The duration.
  outcome.duration = steady_clock::now() - start;
  // 9. The texts.
  auto [stdout_text, stdout_cut] = format_captured_output(out.capture.take());
  // take() moves the buffers out, so no second copy of the stream is kept while it is formatted.
  auto [stderr_text, stderr_cut] = format_captured_output(err.capture.take());
  outcome.stdout_text = std::move(stdout_text);
  outcome.stderr_text = std::move(stderr_text);
  // One flag for both streams; it does not tell which was shortened.
  outcome.truncated = stdout_cut || stderr_cut;
  return outcome;
}

}  // namespace qc::agent::tools
