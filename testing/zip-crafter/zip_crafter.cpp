/*
 * Builds ZIP archives in memory, field by field, without checking that the fields agree with each
 * other. craft_zip goes once over the entries and grows two strings in step: the local headers
 * with their bodies, and the central directory, whose records point back to those headers by
 * offset. The directory is then appended and closed by the end record. write_crafted_zip sends the
 * same bytes to a file, and failures in zlib or the stream are thrown as std::runtime_error.
 */
#include "testing/zip-crafter/zip_crafter.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace qc::testing_zip {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first, so the order is little-endian on any host: 0x04034b50 goes out as 50 4b 03 04,
// the "PK" mark of a local header.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string raw_deflate(std::string const& data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream with no zlib header or checksum, which is the
  // form ZIP method 8 stores.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Room for the worst case, so that a single Z_FINISH call can complete the stream; any result
  // but Z_STREAM_END counts as a failure.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int const rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string craft_zip(std::vector<CraftedEntry> const& entries) {
  std::string archive;
  std::string directory;
  for (CraftedEntry const& e : entries) {
    std::string const body = e.deflate ? raw_deflate(e.data) : e.data;
    // Taken over the uncompressed data, so it stays correct even when declared_size misstates the
    // length.
    auto const crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<Bytef const*>(e.data.data()), static_cast<uInt>(e.data.size())));
    std::uint32_t const size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    std::uint32_t const flags = e.utf8_flag ? (1u << 11) : 0u;
    std::uint32_t const method = e.deflate ? 8 : 0;
    // Must be read before this entry's local header is appended, since the directory record has to
    // point at the header's first byte.
    auto const offset = static_cast<std::uint32_t>(archive.size());
    constexpr std::uint32_t kTime = (12u << 11) | (30u << 5);                 // 12:30:00
    constexpr std::uint32_t kDate = ((2024u - 1980u) << 9) | (6u << 5) | 1u;  // 2024-06-01

    put32(archive, 0x04034b50);
    put16(archive, 20);
    put16(archive, flags);
    put16(archive, method);
    put16(archive, kTime);
    put16(archive, kDate);
    put32(archive, crc);
    put32(archive, static_cast<std::uint32_t>(body.size()));
    put32(archive, size);
    put16(archive, static_cast<std::uint32_t>(e.name.size()));
    put16(archive, 0);
    archive += e.name;
    archive += body;

    put32(directory, 0x02014b50);
    // The high byte 3 names Unix as the maker, which tells readers to look for a mode in the upper
    // half of the external attributes.
    put16(directory, (3u << 8) | 30u);
    put16(directory, 20);
    put16(directory, flags);
    put16(directory, method);
    put16(directory, kTime);
    put16(directory, kDate);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(body.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // The MS-DOS folder bit as well, so readers that ignore the Unix mode see a folder too.
    put32(directory, (e.unix_mode << 16) | ((e.unix_mode & 0170000) == 040000 ? 0x10u : 0u));
    put32(directory, offset);
    directory += e.name;
  }
  // Read before the directory is appended, while the archive's length is still the directory's
  // start.
  auto const dir_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, dir_offset);
  put16(archive, 0);
  return archive;
}

void write_crafted_zip(std::filesystem::path const& file, std::vector<CraftedEntry> const& entries) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << craft_zip(entries);
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace qc::testing_zip
