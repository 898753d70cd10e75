#pragma once

// A ZIP archive reader: the central directory (ZIP64 included) and a checking, decompressing
// reader by entry index for the stored, deflate, bzip2 and zstd methods. Entry names are kept as
// the bytes stored; declared sizes and offsets are checked against the file.

#include <tl/expected.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::downloads {

struct ZipEntry {
  std::string name;  // as stored (may hold any byte, NUL included)
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;

  // The stored name ends with "/" or "\".
  [[nodiscard]] bool is_folder() const;
  // The Unix mode (type and permission bits) when the entry was made on a Unix host and
  // carries one.
  [[nodiscard]] std::optional<mode_t> unix_mode() const;
};

class ZipReader {
 public:
  // Reads the central directory of the open file (the descriptor stays the caller's).
  [[nodiscard]] static tl::expected<ZipReader, std::string> open(int fd);

  [[nodiscard]] std::vector<ZipEntry> const& entries() const { return m_entries; }

  using Sink = std::function<tl::expected<void, std::string>(std::string_view)>;
  // Streams the decompressed content of an entry into `sink`; fails when the data runs past the
  // archive, holds more or fewer bytes than declared, or its CRC-32 does not match. Answers the
  // bytes written.
  [[nodiscard]] tl::expected<std::uint64_t, std::string> extract(std::size_t index, Sink const& sink) const;

 private:
  ZipReader() = default;
  int m_fd = -1;
  std::uint64_t m_size = 0;
  std::vector<ZipEntry> m_entries;
};

}  // namespace qc::downloads
