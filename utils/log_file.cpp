/*
 * Keeps an append-only log file under a size cap by collecting text in memory and renaming the
 * file away before it would grow too large. A write first makes sure a descriptor is open, rotates
 * if the text would not fit, then adds it to the buffer that flush_locked() writes out. The
 * private steps share the descriptor, size and buffer and rely on the caller holding the mutex. A
 * failed open or rotation leaves the descriptor at -1, and the next write starts again from
 * opening.
 */
#include "utils/log_file.h"

#include "utils/log_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace qc::log {
namespace {

std::chrono::system_clock::time_point now_from(Clock const& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

bool exists_no_follow(std::filesystem::path const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory_no_follow(std::filesystem::path const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

RotatingFile::RotatingFile(Options options)
    : m_options(std::move(options)), m_path(m_options.folder / (m_options.name + ".log")) {
  m_buffer.reserve(m_options.buffer_size);
  std::lock_guard lock(m_mutex);
  open_current();
}

RotatingFile::~RotatingFile() {
  std::lock_guard lock(m_mutex);
  flush_locked();
  close_locked();
}

std::filesystem::path RotatingFile::current_path() const { return m_path; }

void RotatingFile::write(std::string_view text, bool flush_now) {
  std::lock_guard lock(m_mutex);
  if (!ensure_open()) return;
  // An empty file takes text of any length, since rotating it would not make more room. Reaching
  // the cap exactly is allowed: with a cap of 20 and 10 bytes held, 10 more stay in this file, and
  // a further 2 would make 22 and rotate first.
  if (m_size > 0 && m_size + text.size() > m_options.max_size && !rotate()) return;
  m_buffer.append(text);
  m_size += text.size();
  if (flush_now || m_buffer.size() >= m_options.buffer_size) flush_locked();
}

void RotatingFile::flush() {
  std::lock_guard lock(m_mutex);
  flush_locked();
}

void RotatingFile::lock_for_fork() { m_mutex.lock(); }

void RotatingFile::unlock_after_fork_in_parent() { m_mutex.unlock(); }

void RotatingFile::unlock_after_fork_in_child() {
  // The parent still holds these bytes, so the child takes them out of the size too: 100 on disk
  // plus 30 buffered goes from 130 back to 100.
  m_size -= m_buffer.size();
  m_buffer.clear();
  m_mutex.unlock();
}

bool RotatingFile::ensure_open() { return m_fd >= 0 || open_current(); }

bool RotatingFile::open_current() {
  std::error_code ec;
  std::filesystem::create_directories(m_options.folder, ec);  // a failure shows in open()
  m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd < 0) return false;
  struct stat st {};
  m_size = ::fstat(m_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (m_size >= m_options.max_size) return rotate();
  return true;
}

bool RotatingFile::rotate() {
  // Buffered text belongs to the old file, so it goes out before the rename. From the close on, an
  // early return leaves m_fd at -1: the caller drops its text, and the next write reopens the file
  // through ensure_open().
  flush_locked();
  close_locked();

  // The rotated files, oldest first by the stamp in their names. A name moved aside (".bak")
  // holds a rotation older than the one of its stamp, and counts among the kept files.
  std::string const prefix = m_options.name + "_";
  std::string_view constexpr suffix = ".log";
  std::string_view constexpr moved_aside = ".log.bak";
  struct Rotated {
    std::string stamp;
    bool moved_aside = false;
    std::filesystem::path path;
  };
  std::vector<Rotated> rotated;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(m_options.folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // The length tests keep prefix and ending from sharing characters, which would make the length
    // given to substr() below wrap around.
    bool const bak = name.ends_with(moved_aside) && name.size() >= prefix.size() + moved_aside.size();
    bool const log = name.ends_with(suffix) && name.size() >= prefix.size() + suffix.size();
    if (!bak && !log) continue;
    // unlink() fails on a directory, so one that became the oldest entry would block the rotation.
    if (is_directory_no_follow(it->path())) continue;
    std::size_t const end_length = bak ? moved_aside.size() : suffix.size();
    rotated.push_back(Rotated{name.substr(prefix.size(), name.size() - prefix.size() - end_length), bak, it->path()});
  }
  if (ec) return false;
  std::sort(rotated.begin(), rotated.end(), [](Rotated const& a, Rotated const& b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.moved_aside && !b.moved_aside;
  });

  // Make room so that the file about to be rotated is the last one kept.
  std::size_t const others = m_options.keep_rotated > 0 ? m_options.keep_rotated - 1 : 0;
  for (std::size_t i = 0; rotated.size() - i > others; ++i)
    if (::unlink(rotated[i].path.c_str()) != 0 && errno != ENOENT) return false;

  std::filesystem::path const target =
      m_options.folder / (prefix + format_rotation_stamp(now_from(m_options.clock)) + ".log");
  // rename() silently replaces an existing file, so a rotation from the same second is moved aside
  // first. An older ".bak" is replaced in turn.
  if (exists_no_follow(target)) {
    std::filesystem::path bak = target;
    bak += ".bak";
    if (::rename(target.c_str(), bak.c_str()) != 0) return false;
  }
  if (::rename(m_path.c_str(), target.c_str()) != 0) return false;

  m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd < 0) return false;
  struct stat st {};
  m_size = ::fstat(m_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void RotatingFile::flush_locked() {
  if (m_buffer.empty() || m_fd < 0) return;
  char const* data = m_buffer.data();
  std::size_t left = m_buffer.size();
  while (left > 0) {
    ssize_t const n = ::write(m_fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Lost for the file; keep the size in step with what the file really holds.
      struct stat st {};
      if (::fstat(m_fd, &st) == 0) m_size = static_cast<std::uint64_t>(st.st_size);
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Cleared after a failed write too, so text that cannot be written does not pile up in memory.
  m_buffer.clear();
}

void RotatingFile::close_locked() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

}  // namespace qc::log
