/*
 * Collects stateless helpers for the daemon: random hex, the wall clock, private files and
 * folders, text comparison and counting, route matching and a forced connection reset. The two
 * file helpers report a failure as text that begins with the path. utf8_prefix and utf8_length
 * both step through a text with utf8_sequence_length, so they agree on what one character is.
 */
#include "core-process/core_util.h"

#include "utils/file.h"
#include "utils/random.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <charconv>
#include <chrono>

namespace qc::core_process {

std::string random_hex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string const raw = utils::random_bytes(bytes);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::uint64_t now_ms() {
  auto const ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

tl::expected<void, std::string> ensure_private_folder(std::filesystem::path const& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return tl::make_unexpected(folder.string() + ": " + ec.message());
  // Also applied to a folder that was there before, and not narrowed by the umask. Parents made
  // above keep their default mode.
  if (::chmod(folder.c_str(), 0700) != 0)
    return tl::make_unexpected(folder.string() + ": cannot make the folder private");
  return {};
}

tl::expected<void, std::string> write_file_with_mode(std::filesystem::path const& path, std::string_view bytes,
                                                     unsigned mode) {
  // The replace keeps an existing file's mode, so a file left with other bits is removed first.
  struct stat st {};
  // lstat judges a symbolic link itself, not its target. With mode 0600, a file left at 0644 is
  // removed here, while one at 0600 stays until the replace.
  if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & 0777) != mode) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  auto written = utils::replace_file(path, bytes, static_cast<mode_t>(mode));
  if (!written) return tl::make_unexpected(path.string() + ": " + written.error().message);
  return {};
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered and judged after the loop, so the place of the first mismatch does
  // not change the number of steps.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto const c = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 fits no case and counts as one.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, so callers move forward each
  // time and never step past the end.
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}
}  // namespace

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    i += utf8_sequence_length(text, i);
    ++chars;
  }
  return std::string(text.substr(0, i));
}

std::size_t utf8_length(std::string_view text) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size()) {
    i += utf8_sequence_length(text, i);
    ++chars;
  }
  return chars;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front() == '*') {
    // Try every length of the starred run, up to the next '/'.
    for (std::size_t n = 0; n <= path.size(); ++n) {
      if (path_matches(pattern.substr(1), path.substr(n))) return true;
      if (n < path.size() && path[n] == '/') break;
    }
    return false;
  }
  return !path.empty() && pattern.front() == path.front() && path_matches(pattern.substr(1), path.substr(1));
}

void reset_connection_to(std::string const& remote_addr, int remote_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (auto* entry = ::readdir(dir)) {
    int fd = -1;
    std::string_view name = entry->d_name;
    // "." and ".." are no numbers and are skipped here.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Files, pipes and listening sockets have no peer, so getpeername fails for them.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    auto const* a = reinterpret_cast<sockaddr_in*>(&peer);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    if (ntohs(a->sin_port) == remote_port && remote_addr == text) {
      // connect(AF_UNSPEC) on a connected TCP socket makes the kernel send RST.
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      ::connect(fd, &unspec, sizeof unspec);
      break;
    }
  }
  ::closedir(dir);
}

}  // namespace qc::core_process
