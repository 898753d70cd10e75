#include "utils/file.h"

#include "utils/digest.h"
#include "utils/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qc::utils {

namespace fs = std::filesystem;

namespace {

// Closes on scope exit unless released; keeps errno of the failure being reported.
class FdGuard {
 public:
  explicit FdGuard(int fd) : m_fd(fd) {}
  ~FdGuard() {
    if (m_fd >= 0) {
      int const saved = errno;
      ::close(m_fd);
      errno = saved;
    }
  }
  FdGuard(FdGuard const&) = delete;
  FdGuard& operator=(FdGuard const&) = delete;
  [[nodiscard]] int get() const { return m_fd; }
  // Closes now and reports the close's own failure (a delayed write error shows up here).
  [[nodiscard]] bool close_checked() {
    int const fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int m_fd;
};

int open_retrying(char const* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  char const* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // Linux writes at most about 2 GiB per call.
    std::size_t const chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
    ssize_t const n = ::write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The file a replacement writes: the path itself, or what a symbolic link there points to.
fs::path replacement_target(fs::path const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      fs::path out(resolved);
      std::free(resolved);
      return out;
    }
  }
  return path;
}

}  // namespace

tl::expected<void, OsError> replace_file(fs::path const& path, std::string_view bytes, mode_t mode) {
  fs::path const target = replacement_target(path);
  if (!target.has_filename()) return tl::make_unexpected(os_error(EISDIR));
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return tl::make_unexpected(os_error(EISDIR));
    mode = st.st_mode & 07777;
  }

  // A unique name beside the target; O_EXCL makes a clash (or a planted link) fail instead of
  // writing through it.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / ("." + target.filename().native() + "." + hex_encode(random_bytes(6)) + ".tmp");
    fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return tl::make_unexpected(last_os_error());
  }
  if (fd < 0) return tl::make_unexpected(last_os_error());

  FdGuard guard(fd);
  auto fail = [&]() -> tl::expected<void, OsError> {
    OsError err = last_os_error();
    ::unlink(temp.c_str());
    return tl::make_unexpected(std::move(err));
  };
  // The exact bits, independent of the umask: a kept target mode must come back unchanged.
  if (::fchmod(fd, mode) != 0) return fail();
  if (!write_all(fd, bytes)) return fail();
  if (!fsync_retrying(fd)) return fail();
  if (!guard.close_checked()) return fail();
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail();

  // The new content is in place; flushing the folder makes the rename survive a crash. A file
  // system that cannot flush folders changes nothing about the outcome.
  int const dir = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0) {
    (void)fsync_retrying(dir);
    ::close(dir);
  }
  return {};
}

tl::expected<std::string, OsError> read_file(fs::path const& path) {
  int const fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return tl::make_unexpected(last_os_error());
  FdGuard guard(fd);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(last_os_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<void, OsError> append_file(fs::path const& path, std::string_view bytes, mode_t mode) {
  int const fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return tl::make_unexpected(last_os_error());
  FdGuard guard(fd);
  if (!write_all(fd, bytes)) return tl::make_unexpected(last_os_error());
  if (!guard.close_checked()) return tl::make_unexpected(last_os_error());
  return {};
}

tl::expected<void, OsError> write_in_place(fs::path const& path, std::string_view bytes, mode_t mode) {
  int const fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return tl::make_unexpected(last_os_error());
  FdGuard guard(fd);
  if (!write_all(fd, bytes)) return tl::make_unexpected(last_os_error());
  if (!guard.close_checked()) return tl::make_unexpected(last_os_error());
  return {};
}

}  // namespace qc::utils
