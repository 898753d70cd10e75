/*
 * Reads, appends, overwrites and replaces whole files through POSIX descriptors, returning
 * failures as OsError values. A replacement goes through a hidden temporary file beside the
 * target: create, set mode, write, flush, close, rename, then flush the folder; a failure up to
 * the rename unlinks the temporary file. The path versions follow a symbolic link at the target,
 * while the _at versions take one name inside an open folder descriptor and do not follow a link
 * there. Temporary files that an interrupted replacement left behind are recognised by the shape
 * of their name.
 */
#include "utils/file.h"

#include "utils/beneath.h"
#include "utils/digest.h"
#include "utils/random.h"
#include "utils/replace_leftovers.h"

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
  // A copy would close the same descriptor number twice.
  FdGuard(FdGuard const&) = delete;
  FdGuard& operator=(FdGuard const&) = delete;
  [[nodiscard]] int get() const { return m_fd; }
  // Closes now and reports the close's own failure (a delayed write error shows up here).
  [[nodiscard]] bool close_checked() {
    // The member is cleared first so that the destructor cannot close the number again after it
    // may have been reused. EINTR counts as success because Linux has released the descriptor by
    // then, and a retry could close an unrelated file.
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

// Loops because write may accept fewer bytes than asked; p and left advance by what was taken.
// Empty input succeeds without a call. On false, errno holds the reason and a prefix of the bytes
// may already be in the file.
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
      // A return of zero sets no errno, so one is supplied for the caller to report, and stopping
      // here avoids an endless loop.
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
    // With a null buffer realpath allocates the result with malloc, hence the free. If it cannot
    // resolve the link, as with a dangling one, the path itself is returned.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      fs::path out(resolved);
      std::free(resolved);
      return out;
    }
  }
  return path;
}

}  // namespace

namespace {
// The temporary name of a replace: "." + target name + "." + hexadecimal random bytes + suffix.
constexpr std::size_t kTempNameRandomBytes = 6;
constexpr std::string_view kTempNameSuffix = ".tmp";
}  // namespace

// For the target "a.json" a match is 1 + 6 + 1 + 12 + 4 = 24 characters, such as
// ".a.json.0123456789ab.tmp". The exact length is tested first, which keeps the indexing and
// substr calls below in range.
bool is_replace_leftover(std::string_view file_name, std::string_view target_name) {
  std::size_t const hex_digits = 2 * kTempNameRandomBytes;
  if (file_name.size() != 1 + target_name.size() + 1 + hex_digits + kTempNameSuffix.size()) return false;
  if (file_name[0] != '.' || file_name.substr(1, target_name.size()) != target_name) return false;
  std::string_view rest = file_name.substr(1 + target_name.size());
  if (rest[0] != '.' || !rest.ends_with(kTempNameSuffix)) return false;
  for (char c : rest.substr(1, hex_digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Best effort: a folder that cannot be opened yields 0, and an entry that cannot be examined or
// removed is not counted. A replacement still in progress has a matching name too, so this must
// not run alongside one for the same target.
std::size_t remove_replace_leftovers(fs::path const& folder, std::string_view target_name) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_replace_leftover(it->path().filename().native(), target_name)) continue;
    // Kept apart from ec, which ends the loop, so that trouble with one entry does not stop the
    // sweep.
    std::error_code type_ec;
    // is_regular_file follows links, so the second test is what leaves a link to a regular file
    // alone.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (fs::remove(it->path(), type_ec)) ++removed;
  }
  return removed;
}

tl::expected<void, OsError> replace_file(fs::path const& path, std::string_view bytes, mode_t mode) {
  fs::path const target = replacement_target(path);
  // A path that ends in "/" has no file name and is reported as a folder.
  if (!target.has_filename()) return tl::make_unexpected(os_error(EISDIR));
  fs::path folder = target.parent_path();
  // A bare name such as "a.json" has an empty parent, but the folder is opened by name further
  // down.
  if (folder.empty()) folder = ".";

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return tl::make_unexpected(os_error(EISDIR));
    // Keeps the permission, set-id and sticky bits and drops the file type.
    mode = st.st_mode & 07777;
  }

  // A unique name beside the target; O_EXCL makes a clash (or a planted link) fail instead of
  // writing through it.
  fs::path temp;
  int fd = -1;
  // Only a name clash is retried, with fresh random bytes; after 16 clashes the caller gets
  // EEXIST.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / ("." + target.filename().native() + "." + hex_encode(random_bytes(kTempNameRandomBytes)) +
                     std::string(kTempNameSuffix));
    // Created private, so that other users cannot open it before fchmod sets the final mode.
    fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return tl::make_unexpected(last_os_error());
  }
  if (fd < 0) return tl::make_unexpected(last_os_error());

  FdGuard guard(fd);
  auto fail = [&]() -> tl::expected<void, OsError> {
    // Captured before unlink, which may overwrite errno.
    OsError err = last_os_error();
    ::unlink(temp.c_str());
    return tl::make_unexpected(std::move(err));
  };
  // The exact bits, independent of the umask: a kept target mode must come back unchanged.
  if (::fchmod(fd, mode) != 0) return fail();
  if (!write_all(fd, bytes)) return fail();
  // The flush must precede the rename; otherwise a crash could leave the target's name on content
  // that never reached the disk.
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
  // The size is only a hint to avoid regrowth. Some files, such as those in /proc, report 0 yet
  // have content, so the loop reads until end of file.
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

// A failure part-way leaves the bytes already appended in the file.
tl::expected<void, OsError> append_file(fs::path const& path, std::string_view bytes, mode_t mode) {
  int const fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return tl::make_unexpected(last_os_error());
  FdGuard guard(fd);
  if (!write_all(fd, bytes)) return tl::make_unexpected(last_os_error());
  if (!guard.close_checked()) return tl::make_unexpected(last_os_error());
  return {};
}

namespace {

// Rejects names such as "a/b" or "..", which would lead out of the folder the descriptor stands
// for.
bool single_component(std::string const& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int openat_retrying(int folder, char const* name, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(folder, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

tl::expected<void, OsError> replace_file_at(int folder, std::string const& name, std::string_view bytes, mode_t mode) {
  if (!single_component(name)) return tl::make_unexpected(os_error(EINVAL));
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return tl::make_unexpected(os_error(EISDIR));
    // Only a regular file passes its mode on. A link's own bits, 0777 on Linux, say nothing useful
    // about the new file.
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Must keep the form that is_replace_leftover tests: 6 random bytes give the 12 hexadecimal
    // digits it expects.
    temp = "." + name + "." + hex_encode(random_bytes(6)) + ".tmp";
    fd = openat_retrying(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return tl::make_unexpected(last_os_error());
  }
  if (fd < 0) return tl::make_unexpected(last_os_error());
  FdGuard guard(fd);
  auto fail = [&]() -> tl::expected<void, OsError> {
    OsError err = last_os_error();
    ::unlinkat(folder, temp.c_str(), 0);
    return tl::make_unexpected(std::move(err));
  };
  if (::fchmod(fd, mode) != 0) return fail();
  if (!write_all(fd, bytes)) return fail();
  if (!fsync_retrying(fd)) return fail();
  if (!guard.close_checked()) return fail();
  // rename replaces whatever entry holds the name, a link included, without following it.
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return fail();
  (void)fsync_retrying(folder);
  return {};
}

tl::expected<void, OsError> append_file_at(int folder, std::string const& name, std::string_view bytes, mode_t mode) {
  if (!single_component(name)) return tl::make_unexpected(os_error(EINVAL));
  // O_NOFOLLOW makes a link at the name fail. O_NONBLOCK keeps the open from hanging on a FIFO
  // that has no reader; the fstat check below then refuses whatever else is not a regular file.
  int const fd =
      openat_retrying(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return tl::make_unexpected(last_os_error());
  FdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::make_unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected(os_error(EINVAL));
  if (!write_all(fd, bytes)) return tl::make_unexpected(last_os_error());
  if (!guard.close_checked()) return tl::make_unexpected(last_os_error());
  return {};
}

// O_TRUNC empties an existing file at the open, so a later write failure has already lost the old
// content. Nothing is flushed to disk here.
tl::expected<void, OsError> write_in_place(fs::path const& path, std::string_view bytes, mode_t mode) {
  int const fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return tl::make_unexpected(last_os_error());
  FdGuard guard(fd);
  if (!write_all(fd, bytes)) return tl::make_unexpected(last_os_error());
  if (!guard.close_checked()) return tl::make_unexpected(last_os_error());
  return {};
}

}  // namespace qc::utils
