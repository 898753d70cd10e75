/*
 * Checks a finished file against what its DownloadItem declares, the size first and the SHA-256
 * digest second. Size costs one stat call, so a file of the wrong length is refused before its
 * contents are read. Failures come back as message text and are also logged, and a CancelToken can
 * stop the work between the two checks and between chunks of the hash.
 */
#include "core/downloads/verify.h"

#include "core/downloads/log_targets.h"
#include "core/downloads/records.h"
#include "utils/digest.h"
#include "utils/log.h"
#include "utils/os_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <vector>

namespace qc::downloads {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHashCancelled = "Hash computation cancelled";

std::string url_for_log(std::string const& url) { return log::redact(url); }

}  // namespace

tl::expected<std::string, std::string> hash_file_sha256_cancellable(fs::path const& path, CancelToken const& token) {
  if (token.cancelled()) return tl::make_unexpected(std::string(kHashCancelled));
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected("Failed to open file for hashing: " + utils::last_os_error().message);
  // Closes the descriptor on every way out of the function, including the early returns inside the
  // loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  utils::Sha256 sha;
  std::vector<char> buffer(65'536);
  for (;;) {
    if (token.cancelled()) return tl::make_unexpected(std::string(kHashCancelled));
    ssize_t const n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived. The retry goes through the token
      // check again, so a cancel is noticed here too.
      if (errno == EINTR) continue;
      return tl::make_unexpected("Failed to read file for hashing: " + utils::last_os_error().message);
    }
    if (n == 0) break;
    // A read may fill only part of the buffer, so just the n bytes from this call are hashed; the
    // tail still holds older data.
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // A cancel that arrives during the last read must still win over a finished digest.
  if (token.cancelled()) return tl::make_unexpected(std::string(kHashCancelled));
  auto const digest = sha.finish();
  return utils::hex_encode(digest);
}

tl::expected<void, std::string> verify_download(DownloadItem const& item, fs::path const& path,
                                                CancelToken const& token) {
  std::string const url = url_for_log(item.url);
  // Tests presence, not value, so a declared size of 0 is still checked. With neither declared,
  // the file need not even exist.
  if (!item.size && !item.sha256) {
    QC_LOG_DEBUG(kCommandsTarget, "No validation data provided for {}, skipping validation", url);
    return {};
  }
  if (item.size) {
    QC_LOG_INFO(kCommandsTarget, "Starting size verification for {}", url);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // The error text is taken before logging, because later calls may change errno.
      std::string const error = utils::last_os_error().message;
      QC_LOG_ERROR(kCommandsTarget, "Failed to get file metadata for {}: {}", path.string(), error);
      return tl::make_unexpected("Failed to verify file size: " + error);
    }
    auto const length = static_cast<std::uint64_t>(st.st_size);
    if (length != *item.size) {
      QC_LOG_ERROR(kCommandsTarget, "Size verification failed for {}. Expected: {} bytes, Actual: {} bytes", url,
                   *item.size, length);
      return tl::make_unexpected(
          fmt::format("Size verification failed. Expected {} bytes but got {} bytes.", *item.size, length));
    }
    QC_LOG_INFO(kCommandsTarget, "Size verification successful for {} ({} bytes)", url, length);
  }
  // This also applies when only a size was declared: a cancelled check fails even though the size
  // matched.
  if (token.cancelled()) {
    QC_LOG_INFO(kCommandsTarget, "Validation cancelled for {}", url);
    return tl::make_unexpected(std::string("Validation cancelled"));
  }
  if (item.sha256) {
    QC_LOG_INFO(kCommandsTarget, "Starting Hash verification for {}", url);
    // A cancel during hashing arrives as an ordinary error and is reported with the "Failed to
    // verify file integrity" prefix.
    auto digest = hash_file_sha256_cancellable(path, token);
    if (!digest) {
      QC_LOG_ERROR(kCommandsTarget, "Failed to compute SHA256 for {}: {}", url, digest.error());
      return tl::make_unexpected("Failed to verify file integrity: " + digest.error());
    }
    if (*digest != *item.sha256) {
      QC_LOG_ERROR(kCommandsTarget, "Hash verification failed for {}. Expected: {}, Computed: {}", url, *item.sha256,
                   *digest);
      return tl::make_unexpected(
          std::string("Hash verification failed. The downloaded file is corrupted or has been tampered with."));
    }
    QC_LOG_INFO(kCommandsTarget, "Hash verification successful for {}", url);
  }
  QC_LOG_INFO(kCommandsTarget, "All validations passed for {}", url);
  return {};
}

}  // namespace qc::downloads
