#pragma once

// The ZIP container as skills travel in it: a streaming writer of Deflate entries with no ZIP64
// records and no extra fields, and a reader of the central directory that gives every entry's
// stored name byte for byte (the archive library's names end at a NUL and pass through the
// locale, so checks on names read them here).

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::skills {

struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

// The UTC time as MS-DOS date and time (two-second steps); a time outside the years 1980 to 2107
// gives 1980-01-01 00:00.
[[nodiscard]] DosDateTime dos_date_time(std::chrono::system_clock::time_point when);

// Writes an archive into a new, empty file opened for reading and writing (the file stays the
// caller's). Each entry is a regular file, Deflate-compressed, with Unix permissions 0644, the
// UTF-8 flag (general-purpose bit 11) set only for a name that is not plain ASCII, and its CRC-32
// and sizes written into the local header once its data is complete (no data descriptor). An
// entry, an archive offset or an entry count that would need ZIP64 records is an error.
class ZipWriter {
 public:
  // `level`: the Deflate level, 0 to 9.
  explicit ZipWriter(int fd, int level = 6);
  ~ZipWriter();
  ZipWriter(ZipWriter const&) = delete;
  ZipWriter& operator=(ZipWriter const&) = delete;

  [[nodiscard]] tl::expected<void, std::string> begin_entry(std::string name, DosDateTime when);
  [[nodiscard]] tl::expected<void, std::string> write(std::string_view bytes);
  [[nodiscard]] tl::expected<void, std::string> end_entry();
  // Writes the central directory and its end record.
  [[nodiscard]] tl::expected<void, std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// One record of the central directory, as stored.
struct ZipDirectoryEntry {
  std::string name;  // the stored bytes, a NUL included
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_offset = 0;
  std::string extra;  // the central record's extra fields
};

// The central directory of the archive open at `fd` (ZIP64 end records and sizes understood).
// Errors describe what is wrong with the archive's structure.
[[nodiscard]] tl::expected<std::vector<ZipDirectoryEntry>, std::string> read_zip_directory(int fd);

}  // namespace qc::agent::skills
