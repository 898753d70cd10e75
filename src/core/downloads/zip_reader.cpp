/*
 * Reads a zip archive straight from a file descriptor and decompresses single entries. Opening
 * searches the end of the file for the closing record, follows the ZIP64 records when its fields
 * are saturated, and loads the central directory into a list of entries. Extraction starts from
 * such an entry, finds its data through the local header, and feeds it in chunks to the decoder
 * for its method, whose output passes a size and checksum step on its way to the caller's sink.
 * The descriptor is kept for those later reads, so it must stay open; positioned reads leave its
 * file offset alone.
 */
#include "core/downloads/zip_reader.h"

#include <fmt/format.h>

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qc::downloads {

namespace {

// Compared with values read in little-endian order, so 0x06054b50 stands in the file as the bytes
// 50 4b 05 06, which begin with "PK".
constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t CHUNK = 65'536;

// Assembled byte by byte, so neither the alignment of `p` nor the byte order of the host matters:
// 34 12 gives 0x1234. The caller has to make sure the bytes are there.
std::uint16_t u16(unsigned char const* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(unsigned char const* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(unsigned char const* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop moves on
// by what it got; an interrupted call is repeated, and a return of 0 means the file ends before
// the range does.
tl::expected<void, std::string> read_at(int fd, std::uint64_t offset, void* out, std::size_t length) {
  auto* p = static_cast<char*>(out);
  while (length > 0) {
    ssize_t const n = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    }
    if (n == 0) return tl::make_unexpected(std::string("unexpected end of the archive"));
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return {};
}

// Feeds compressed bytes in and decompressed bytes out; one per method.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decompresses `input`, handing output to `out`; `finished` turns true at the stream's end.
  virtual tl::expected<void, std::string> feed(
      std::string_view input, bool last, std::function<tl::expected<void, std::string>(std::string_view)> const& out,
      bool& finished) = 0;
};

// Stored data carries no end mark, so the stream counts as finished with the last input; an empty
// entry finishes on its first feed without any output.
class StoredDecoder final : public Decoder {
 public:
  tl::expected<void, std::string> feed(std::string_view input, bool last,
                                       std::function<tl::expected<void, std::string>(std::string_view)> const& out,
                                       bool& finished) override {
    if (!input.empty())
      if (auto r = out(input); !r) return r;
    finished = last;
    return {};
  }
};

class DeflateDecoder final : public Decoder {
 public:
  DeflateDecoder() {
    std::memset(&m_stream, 0, sizeof m_stream);
    // The negative window size selects raw deflate, without the zlib header and checksum, as zip
    // archives hold it. The zeroed stream makes zlib use its own allocators.
    m_ok = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK;
  }
  ~DeflateDecoder() override {
    if (m_ok) inflateEnd(&m_stream);
  }
  tl::expected<void, std::string> feed(std::string_view input, bool,
                                       std::function<tl::expected<void, std::string>(std::string_view)> const& out,
                                       bool& finished) override {
    if (!m_ok) return tl::make_unexpected(std::string("cannot start the deflate decoder"));
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    m_stream.avail_in = static_cast<uInt>(input.size());
    char buffer[CHUNK];
    while (!finished) {
      m_stream.next_out = reinterpret_cast<Bytef*>(buffer);
      m_stream.avail_out = sizeof buffer;
      int const rc = inflate(&m_stream, Z_NO_FLUSH);
      std::size_t const produced = sizeof buffer - m_stream.avail_out;
      if (produced > 0)
        if (auto r = out(std::string_view(buffer, produced)); !r) return r;
      if (rc == Z_STREAM_END) {
        finished = true;
        break;
      }
      if (rc == Z_BUF_ERROR) break;  // nothing more without further input
      if (rc != Z_OK)
        return tl::make_unexpected(fmt::format("invalid deflate data ({})", m_stream.msg ? m_stream.msg : "error"));
      // A full output buffer may mean more output is waiting, so another round follows even
      // without input. With 100 bytes produced and no input left, the feed ends and waits for the
      // next chunk.
      if (m_stream.avail_in == 0 && produced < sizeof buffer) break;
    }
    return {};
  }

 private:
  z_stream m_stream{};
  bool m_ok = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() {
    std::memset(&m_stream, 0, sizeof m_stream);
    m_ok = BZ2_bzDecompressInit(&m_stream, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (m_ok) BZ2_bzDecompressEnd(&m_stream);
  }
  tl::expected<void, std::string> feed(std::string_view input, bool,
                                       std::function<tl::expected<void, std::string>(std::string_view)> const& out,
                                       bool& finished) override {
    if (!m_ok) return tl::make_unexpected(std::string("cannot start the bzip2 decoder"));
    m_stream.next_in = const_cast<char*>(input.data());
    m_stream.avail_in = static_cast<unsigned>(input.size());
    char buffer[CHUNK];
    while (!finished) {
      m_stream.next_out = buffer;
      m_stream.avail_out = sizeof buffer;
      int const rc = BZ2_bzDecompress(&m_stream);
      std::size_t const produced = sizeof buffer - m_stream.avail_out;
      if (produced > 0)
        if (auto r = out(std::string_view(buffer, produced)); !r) return r;
      if (rc == BZ_STREAM_END) {
        finished = true;
        break;
      }
      if (rc != BZ_OK) return tl::make_unexpected(fmt::format("invalid bzip2 data ({})", rc));
      if (m_stream.avail_in == 0 && produced < sizeof buffer) break;
    }
    return {};
  }

 private:
  bz_stream m_stream{};
  bool m_ok = false;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : m_stream(ZSTD_createDStream()) {
    if (m_stream) ZSTD_initDStream(m_stream);
  }
  ~ZstdDecoder() override {
    if (m_stream) ZSTD_freeDStream(m_stream);
  }
  tl::expected<void, std::string> feed(std::string_view input, bool,
                                       std::function<tl::expected<void, std::string>(std::string_view)> const& out,
                                       bool& finished) override {
    if (!m_stream) return tl::make_unexpected(std::string("cannot start the zstd decoder"));
    // `in` lives for this call only. The loop leaves it, errors aside, either at the stream's end
    // or with the input used up, so no unread bytes have to be carried over to the next feed.
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    char buffer[CHUNK];
    while (!finished) {
      ZSTD_outBuffer output{buffer, sizeof buffer, 0};
      std::size_t const rc = ZSTD_decompressStream(m_stream, &output, &in);
      if (ZSTD_isError(rc)) return tl::make_unexpected(fmt::format("invalid zstd data ({})", ZSTD_getErrorName(rc)));
      if (output.pos > 0)
        if (auto r = out(std::string_view(buffer, output.pos)); !r) return r;
      if (rc == 0) {
        finished = true;
        break;
      }
      if (in.pos == in.size && output.pos < output.size) break;
    }
    return {};
  }

 private:
  ZSTD_DStream* m_stream;
};

}  // namespace

bool ZipEntry::is_folder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// The high byte of version_made_by names the system that made the entry, and 3 is Unix, where the
// upper half of the attributes is st_mode: 0x81A40000 gives 0x81A4, octal 100644, a regular file.
// A mode of 0 counts as not recorded.
std::optional<mode_t> ZipEntry::unix_mode() const {
  if ((version_made_by >> 8) != 3) return std::nullopt;
  auto const mode = static_cast<mode_t>(external_attributes >> 16);
  if (mode == 0) return std::nullopt;
  return mode;
}

tl::expected<ZipReader, std::string> ZipReader::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::make_unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  auto const size = static_cast<std::uint64_t>(st.st_size);
  if (size < 22) return tl::make_unexpected(std::string("the end of central directory record is missing"));
  // The record has 22 fixed bytes and a comment of up to 65,535, so it begins within the last
  // 65,557 bytes.
  std::uint64_t const tail_size = std::min<std::uint64_t>(size, 22 + 65'535);
  std::string tail(tail_size, '\0');
  if (auto r = read_at(fd, size - tail_size, tail.data(), tail.size()); !r) return tl::make_unexpected(r.error());
  auto const* bytes = reinterpret_cast<unsigned char const*>(tail.data());
  std::optional<std::size_t> eocd;
  // Searches backwards, from the last place where 22 bytes fit down to 0, so the record nearest
  // the end wins. In a 22-byte file this tests just index 0.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (u32(bytes + i) == EOCD_SIGNATURE && i + 22 + u16(bytes + i + 20) <= tail.size()) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return tl::make_unexpected(std::string("the end of central directory record is missing"));
  unsigned char const* e = bytes + *eocd;
  // Turns the index in the tail into a file offset: in a file of 100,000 bytes the tail starts at
  // 34,443, so index 65,535 means 99,978.
  std::uint64_t const eocd_offset = size - tail_size + *eocd;
  std::uint32_t disk = u16(e + 4);
  std::uint32_t cd_disk = u16(e + 6);
  std::uint64_t count = u16(e + 10);
  std::uint64_t cd_size = u32(e + 12);
  std::uint64_t cd_offset = u32(e + 16);
  // One saturated field is enough to switch to ZIP64, and then all five values are taken from the
  // 64-bit record.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    if (eocd_offset < 20)
      return tl::make_unexpected(std::string("the ZIP64 end of central directory locator is missing"));
    unsigned char locator[20];
    if (auto r = read_at(fd, eocd_offset - 20, locator, sizeof locator); !r) return tl::make_unexpected(r.error());
    if (u32(locator) != ZIP64_LOCATOR_SIGNATURE)
      return tl::make_unexpected(std::string("the ZIP64 end of central directory locator is missing"));
    std::uint64_t const record_offset = u64(locator + 8);
    unsigned char record[56];
    if (record_offset + sizeof record > size)
      return tl::make_unexpected(std::string("the ZIP64 end of central directory record is truncated"));
    if (auto r = read_at(fd, record_offset, record, sizeof record); !r) return tl::make_unexpected(r.error());
    if (u32(record) != ZIP64_EOCD_SIGNATURE)
      return tl::make_unexpected(std::string("the ZIP64 end of central directory record is missing"));
    disk = u32(record + 16);
    cd_disk = u32(record + 20);
    count = u64(record + 32);
    cd_size = u64(record + 40);
    cd_offset = u64(record + 48);
  }
  if (disk != 0 || cd_disk != 0) return tl::make_unexpected(std::string("multi-disk archives are not supported"));
  // The offset is tested first so that the subtraction cannot wrap. With 1,000 bytes, an offset of
  // 900 and a size of 200, only 100 remain and the archive is refused.
  if (cd_offset > size || cd_size > size - cd_offset)
    return tl::make_unexpected(std::string("the central directory lies outside the archive"));
  // Each record takes at least 46 bytes, which bounds the count by the directory's size.
  if (count > cd_size / 46) return tl::make_unexpected(std::string("the central directory is truncated"));
  std::string directory(cd_size, '\0');
  if (cd_size > 0)
    if (auto r = read_at(fd, cd_offset, directory.data(), directory.size()); !r) return tl::make_unexpected(r.error());
  auto const* d = reinterpret_cast<unsigned char const*>(directory.data());
  ZipReader reader;
  reader.m_fd = fd;
  reader.m_size = size;
  std::size_t pos = 0;
  // Each record is 46 fixed bytes followed by name, extra data and comment; `pos` moves by their
  // sum. With a 5-byte name and nothing else, the next record starts 51 bytes on.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > directory.size() || u32(d + pos) != CENTRAL_SIGNATURE)
      return tl::make_unexpected(fmt::format("central directory record {} is damaged", i));
    ZipEntry entry;
    entry.version_made_by = u16(d + pos + 4);
    entry.flags = u16(d + pos + 8);
    entry.method = u16(d + pos + 10);
    entry.crc32 = u32(d + pos + 16);
    entry.compressed_size = u32(d + pos + 20);
    entry.uncompressed_size = u32(d + pos + 24);
    std::size_t const name_length = u16(d + pos + 28);
    std::size_t const extra_length = u16(d + pos + 30);
    std::size_t const comment_length = u16(d + pos + 32);
    std::uint32_t const entry_disk = u16(d + pos + 34);
    entry.external_attributes = u32(d + pos + 38);
    entry.local_header_offset = u32(d + pos + 42);
    std::size_t const variable = name_length + extra_length + comment_length;
    if (pos + 46 + variable > directory.size())
      return tl::make_unexpected(fmt::format("central directory record {} is damaged", i));
    entry.name.assign(directory, pos + 46, name_length);
    // ZIP64 extended information: the fields whose 32-bit value is saturated, in this order.
    std::size_t extra = pos + 46 + name_length;
    std::size_t const extra_end = extra + extra_length;
    // The extra data is a chain of blocks, each with a 2-byte id and a 2-byte length in front. A
    // block that claims more than is left ends the walk without failing the record.
    while (extra + 4 <= extra_end) {
      std::uint16_t const id = u16(d + extra);
      std::uint16_t const length = u16(d + extra + 2);
      if (extra + 4 + length > extra_end) break;
      if (id == 0x0001) {
        std::size_t field = extra + 4;
        std::size_t const field_end = field + length;
        // Takes the next 8 bytes for a saturated field. Fields that are not saturated have no
        // place in the block, so with only compressed_size at 0xFFFFFFFF the first 8 bytes belong
        // to it. A block too short makes the record damaged.
        auto take = [&](std::uint64_t& value) {
          if (field + 8 > field_end) return false;
          value = u64(d + field);
          field += 8;
          return true;
        };
        if (entry.uncompressed_size == 0xFFFFFFFF && !take(entry.uncompressed_size))
          return tl::make_unexpected(fmt::format("central directory record {} is damaged", i));
        if (entry.compressed_size == 0xFFFFFFFF && !take(entry.compressed_size))
          return tl::make_unexpected(fmt::format("central directory record {} is damaged", i));
        if (entry.local_header_offset == 0xFFFFFFFF && !take(entry.local_header_offset))
          return tl::make_unexpected(fmt::format("central directory record {} is damaged", i));
      }
      extra += 4 + length;
    }
    if (entry_disk != 0 && entry_disk != 0xFFFF)
      return tl::make_unexpected(std::string("multi-disk archives are not supported"));
    reader.m_entries.push_back(std::move(entry));
    pos += 46 + variable;
  }
  return reader;
}

// Sends the decompressed bytes to the sink while it reads. Size and checksum are settled at the
// end, so after an error the sink may already hold part of the data, or all of it, and the caller
// has to discard it. An index out of range throws std::out_of_range.
tl::expected<std::uint64_t, std::string> ZipReader::extract(std::size_t index, Sink const& sink) const {
  ZipEntry const& entry = m_entries.at(index);
  if (entry.flags & 0x0001) return tl::make_unexpected(std::string("encrypted entries are not supported"));
  unsigned char header[30];
  if (entry.local_header_offset > m_size || m_size - entry.local_header_offset < sizeof header)
    return tl::make_unexpected(std::string("the entry's local header lies outside the archive"));
  if (auto r = read_at(m_fd, entry.local_header_offset, header, sizeof header); !r)
    return tl::make_unexpected(r.error());
  if (u32(header) != LOCAL_SIGNATURE) return tl::make_unexpected(std::string("the entry's local header is damaged"));
  // Name and extra lengths come from the local header because they can differ from those in the
  // central directory. With a header at 0, a 5-byte name and no extra data, the data starts at 35.
  std::uint64_t const data_start = entry.local_header_offset + sizeof header + u16(header + 26) + u16(header + 28);
  if (data_start > m_size || entry.compressed_size > m_size - data_start)
    return tl::make_unexpected(std::string("the entry's data runs past the end of the archive"));
  std::unique_ptr<Decoder> decoder;
  switch (entry.method) {
    case 0:
      if (entry.compressed_size != entry.uncompressed_size)
        return tl::make_unexpected(std::string("a stored entry whose sizes differ"));
      decoder = std::make_unique<StoredDecoder>();
      break;
    case 8:
      decoder = std::make_unique<DeflateDecoder>();
      break;
    case 12:
      decoder = std::make_unique<Bzip2Decoder>();
      break;
    case 93:
      decoder = std::make_unique<ZstdDecoder>();
      break;
    default:
      return tl::make_unexpected(fmt::format("compression method {} is not supported", entry.method));
  }
  std::uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  // Runs ahead of the sink, so the sink gets at most the declared size: with 100 declared and 90
  // written, a piece of 20 is refused whole. `written` stays at or below the declared size, which
  // keeps the subtraction from wrapping.
  auto out = [&](std::string_view bytes) -> tl::expected<void, std::string> {
    if (bytes.size() > entry.uncompressed_size - written)
      return tl::make_unexpected(
          fmt::format("the entry holds more data than its declared {} bytes", entry.uncompressed_size));
    written += bytes.size();
    crc = crc32(crc, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return sink(bytes);
  };
  std::string buffer(CHUNK, '\0');
  std::uint64_t consumed = 0;
  bool finished = false;
  while (!finished) {
    // An entry of 150,000 compressed bytes is read as 65,536, 65,536 and 18,928. An empty one
    // reads nothing and is `last` at once.
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, entry.compressed_size - consumed));
    if (n > 0)
      if (auto r = read_at(m_fd, data_start + consumed, buffer.data(), n); !r) return tl::make_unexpected(r.error());
    consumed += n;
    bool const last = consumed == entry.compressed_size;
    if (auto r = decoder->feed(std::string_view(buffer.data(), n), last, out, finished); !r)
      return tl::make_unexpected(r.error());
    if (last && !finished) {
      // Whatever is left in the decoder comes out with an empty feed; then the stream must be done.
      if (auto r = decoder->feed({}, true, out, finished); !r) return tl::make_unexpected(r.error());
      if (!finished) return tl::make_unexpected(std::string("the entry's compressed data ends early"));
    }
  }
  // Catches too little output; too much was already refused in `out`.
  if (written != entry.uncompressed_size)
    return tl::make_unexpected(
        fmt::format("the entry holds {} bytes, not its declared {}", written, entry.uncompressed_size));
  if (static_cast<std::uint32_t>(crc) != entry.crc32) return tl::make_unexpected(std::string("CRC-32 mismatch"));
  return written;
}

}  // namespace qc::downloads
