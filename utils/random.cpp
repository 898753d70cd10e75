/*
 * Supplies random bytes from the kernel's generator. Requests of up to 512 bytes are served from a
 * buffer per thread, which saves a system call for most small draws; larger ones bypass it. A fork
 * handler makes the child discard inherited buffers. No function reports an error: if the kernel
 * cannot deliver, the process aborts rather than continue with weak values.
 */
#include "utils/random.h"

#include <sys/random.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qc::utils {

namespace {

[[noreturn]] void entropy_failure(int err) {
  std::fprintf(stderr, "fatal: the kernel's random generator failed: %s\n", std::strerror(err));
  std::abort();
}

void read_urandom(unsigned char* out, std::size_t n) {
  int fd = -1;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) entropy_failure(errno);
  while (n > 0) {
    ssize_t const got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes sets no errno and would repeat forever, so it is treated as EIO.
    if (got <= 0) entropy_failure(got < 0 ? errno : EIO);
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  ::close(fd);
}

void kernel_random(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t const got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) {
        // out and n have already moved past any bytes received, so the fallback fills only the
        // rest.
        read_urandom(out, n);
        return;
      }
      entropy_failure(errno);
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

// A forked child must not hand out the bytes its parent buffered; each fork moves the
// generation on and buffers of an older generation are dropped.
std::atomic<unsigned> g_fork_generation{0};
std::once_flag g_atfork_once;

struct ThreadBuffer {
  static constexpr std::size_t kSize = 512;
  unsigned char bytes[kSize];
  std::size_t available = 0;  // unused bytes at the end of `bytes`
  unsigned generation = 0;

  // Refills as often as needed, so a request may use up the old bytes and continue with new ones.
  void take(unsigned char* out, std::size_t n) {
    unsigned const now = g_fork_generation.load(std::memory_order_relaxed);
    if (generation != now) {
      std::memset(bytes, 0, kSize);
      available = 0;
      generation = now;
    }
    while (n > 0) {
      if (available == 0) {
        kernel_random(bytes, kSize);
        available = kSize;
      }
      std::size_t const k = std::min(n, available);
      // Unused bytes sit at the end: with 100 available, reading starts at offset 412.
      unsigned char* from = bytes + (kSize - available);
      std::memcpy(out, from, k);
      std::memset(from, 0, k);  // a byte handed out is not kept
      available -= k;
      out += k;
      n -= k;
    }
  }
};

ThreadBuffer& thread_buffer() {
  // The handler is registered once per process, before any buffer is used. It is the child-side
  // one, so the parent's buffers stay valid.
  std::call_once(g_atfork_once, [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  thread_local ThreadBuffer buffer;
  return buffer;
}

}  // namespace

void fill_random(std::span<std::byte> out) {
  if (out.empty()) return;
  // Large requests go straight to the kernel.
  if (out.size() > ThreadBuffer::kSize) {
    kernel_random(reinterpret_cast<unsigned char*>(out.data()), out.size());
    return;
  }
  thread_buffer().take(reinterpret_cast<unsigned char*>(out.data()), out.size());
}

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  fill_random(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  fill_random(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  fill_random(std::as_writable_bytes(std::span(out.data(), out.size())));
  return out;
}

WordSource system_word_source() {
  return [] { return random_u32(); };
}

}  // namespace qc::utils
