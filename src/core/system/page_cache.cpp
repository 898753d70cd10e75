/*
 * Measures how much of a set of files sits in the page cache by mapping them and asking mincore,
 * without reading their contents. Page counts add up over the files, so large files weigh more
 * than small ones.
 */
#include "core/system/page_cache.h"

#include "utils/process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace qc::system {

namespace {

// Maps at most this much of a file at a time, so that the residency vector stays small.
constexpr std::uint64_t kWindowBytes = 1ull << 30;

struct Counts {
  std::uint64_t resident = 0;
  std::uint64_t total = 0;
};

void count_file(std::string const& path, std::uint64_t page, Counts& counts) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  // Files that cannot be opened, are not regular or are empty add to neither count.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  auto const size = static_cast<std::uint64_t>(st.st_size);
  std::vector<unsigned char> vec;
  // The window is a multiple of the page size, which mmap requires of each offset.
  for (std::uint64_t offset = 0; offset < size; offset += kWindowBytes) {
    std::uint64_t const length = std::min(kWindowBytes, size - offset);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), static_cast<off_t>(offset));
    if (map == MAP_FAILED) return;
    // Rounds up for a partial last page: 100000 bytes in 4096-byte pages make 25.
    std::uint64_t const pages = (length + page - 1) / page;
    vec.assign(pages, 0);
    if (::mincore(map, length, vec.data()) == 0) {
      counts.total += pages;
      // Only the lowest bit of each entry tells residency.
      counts.resident += static_cast<std::uint64_t>(
          std::count_if(vec.begin(), vec.end(), [](unsigned char v) { return (v & 1) != 0; }));
    }
    ::munmap(map, length);
  }
}

}  // namespace

std::optional<double> page_cache_resident_fraction(std::vector<std::string> const& paths) {
  long const page = ::sysconf(_SC_PAGESIZE);
  Counts counts;
  for (std::string const& path : paths) count_file(path, page > 0 ? static_cast<std::uint64_t>(page) : 4096, counts);
  if (counts.total == 0) return std::nullopt;
  return static_cast<double>(counts.resident) / static_cast<double>(counts.total);
}

}  // namespace qc::system
