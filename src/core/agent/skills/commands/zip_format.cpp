/*
 * Streams Deflate-compressed entries into a ZIP archive through positioned writes, and reads the
 * central directory of an existing archive back into a list. For writing, the order is
 * begin_entry, any number of write calls, end_entry, repeated per entry, then finish, which adds
 * the directory and the end record. Data passes from write through deflate_step to emit, which
 * buffers it and advances the shared position, the archive offset that headers and directory rely
 * on. The writer refuses what would need ZIP64 records, while read_zip_directory understands them.
 * Failures come back as text in an expected value, and the file descriptor is never closed here.
 */
#include "core/agent/skills/commands/zip_format.h"

#include "utils/os_error.h"

#include <fmt/format.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

namespace qc::agent::skills {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kVersionNeeded = 20;               // 2.0: Deflate
constexpr std::uint16_t kMadeBy = (3 << 8) | 30;           // Unix, 3.0: the external attributes hold a mode
constexpr std::uint32_t kFileAttributes = 0100644u << 16;  // a regular file, rw-r--r--
// Bit 11 of the general purpose flags declares that the entry name is UTF-8.
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::uint16_t kMethodDeflate = 8;
// A field of all ones announces a ZIP64 record, so it is the first value that cannot be written.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::size_t kMaxEntries = 0xFFFF;
constexpr std::size_t kBufferSize = 256 * 1024;
// This cap and the next one bound the memory that the reader takes on the word of the archive's
// own size fields.
constexpr std::uint64_t kMaxDirectoryBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxDirectoryEntries = 1'000'000;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// ZIP integers are little-endian whatever the host order: kLocalSignature, 0x04034b50, goes out as
// the bytes 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The casts to unsigned char stop bytes of 0x80 and above from being sign-extended into the upper
// bits. Nothing checks the range here, so callers must make sure that at + 1 lies inside the view;
// get32 and get64 need 4 and 8 bytes in the same way.
std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | (static_cast<std::uint32_t>(get16(b, at + 2)) << 16);
}

std::uint64_t get64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(get32(b, at)) | (static_cast<std::uint64_t>(get32(b, at + 4)) << 32);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// pwrite may accept only part of the data, so the loop continues from what was written and retries
// when a signal interrupts it. The offset is explicit, so the descriptor's own file position is
// neither used nor moved.
tl::expected<void, std::string> write_all_at(int fd, char const* data, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t const n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error().message);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns exactly size bytes or an error, never a shorter string, so callers can index the result
// up to the size they asked for. A size of 0 gives an empty string without touching the file.
tl::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t const n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error().message);
    }
    if (n == 0) return tl::make_unexpected(std::string("the archive ends early"));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

// Packs a UTC time into the two 16-bit DOS fields. For 2024-03-15 13:45:30, time is 13<<11 | 45<<5
// | 15 = 0x6DAF and date is 44<<9 | 3<<5 | 15 = 0x586F. Seconds are halved to fit five bits, so
// odd ones round down.
DosDateTime dos_date_time(std::chrono::system_clock::time_point when) {
  std::time_t const t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The year has seven bits counted from 1980, which ends at 2107. Anything outside becomes
  // midnight on 1 January 1980, because month and day start at 1 and an all-zero date would not be
  // valid.
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2107) return {0, (1 << 5) | 1};
  DosDateTime d;
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<std::uint16_t>(((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

// Holds the state between calls. While in_entry is true, records.back() is the open entry, and
// deflate_step adds to its compressed size. The bytes in buffer always belong at the end of the
// range counted by position.
struct ZipWriter::Impl {
  struct Record {
    std::string name;
    std::uint16_t flags = 0;
    DosDateTime when;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };

  // Borrowed from the caller. It must allow positioned writes, since end_entry goes back to patch
  // a header, and the archive starts at offset 0 of the file.
  int fd;
  int level;
  std::uint64_t position = 0;  // bytes of the archive so far, buffered ones included
  std::string buffer;
  std::vector<Record> records;
  bool in_entry = false;
  z_stream z{};
  bool z_ready = false;
  std::string out_chunk = std::string(kBufferSize, '\0');

  Impl(int f, int l) : fd(f), level(l) { buffer.reserve(kBufferSize); }
  ~Impl() {
    if (z_ready) deflateEnd(&z);
  }

  // The buffered bytes start at position minus their count, so this offset must be worked out
  // before the buffer is cleared. The buffer is emptied even when the write fails.
  tl::expected<void, std::string> flush() {
    if (buffer.empty()) return {};
    auto const start = static_cast<off_t>(position - buffer.size());
    auto done = write_all_at(fd, buffer.data(), buffer.size(), start);
    buffer.clear();
    return done;
  }

  // Appends bytes to the archive. The limit is checked first, which keeps every stored offset
  // below 0xFFFFFFFF and makes the later casts to 32 bits lossless.
  tl::expected<void, std::string> emit(std::string_view bytes) {
    if (position + bytes.size() >= kMax32)
      return tl::make_unexpected(
          fmt::format("the archive would grow past {} bytes, which needs ZIP64 records", kMax32 - 1));
    if (buffer.size() + bytes.size() > kBufferSize) {
      if (auto f = flush(); !f) return f;
      // A block as large as the buffer goes straight to the file. The flush above must come first,
      // so that earlier bytes are already out and position is the block's true offset. With a
      // 30-byte header waiting, a full 256 KiB chunk takes this path.
      if (bytes.size() >= kBufferSize) {
        auto w = write_all_at(fd, bytes.data(), bytes.size(), static_cast<off_t>(position));
        position += bytes.size();
        return w;
      }
    }
    buffer.append(bytes);
    position += bytes.size();
    return {};
  }

  // Feeds one piece of input to zlib and emits whatever comes out, one out_chunk at a time. The
  // size must fit zlib's 32-bit counter. The const_cast only satisfies the type of next_in;
  // deflate does not modify its input.
  tl::expected<void, std::string> deflate_step(char const* data, std::size_t size, int mode) {
    Record& r = records.back();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out_chunk.data());
      z.avail_out = static_cast<uInt>(out_chunk.size());
      int const rc = ::deflate(&z, mode);
      // Only a stream error is fatal. Z_BUF_ERROR just means no progress was possible, as when the
      // previous round filled out_chunk exactly and nothing was left; that round produces 0 bytes
      // and the exit test below ends the loop.
      if (rc == Z_STREAM_ERROR) return tl::make_unexpected(std::string("the compressor failed"));
      std::size_t const produced = out_chunk.size() - z.avail_out;
      if (produced > 0) {
        r.compressed += produced;
        if (r.compressed >= kMax32)
          return tl::make_unexpected(fmt::format("an entry of more than {} bytes needs ZIP64 records", kMax32 - 1));
        if (auto e = emit(std::string_view(out_chunk.data(), produced)); !e) return e;
      }
      // When finishing, only Z_STREAM_END proves that the last block is out. Otherwise the input
      // must be used up and output space left over, since a full out_chunk may mean that zlib
      // still holds pending output.
      if (mode == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
    }
  }
};

ZipWriter::ZipWriter(int fd, int level) : m_impl(std::make_unique<Impl>(fd, level)) {}
// Defaulted here, where Impl is a complete type, so that the owning pointer can destroy it.
ZipWriter::~ZipWriter() = default;

tl::expected<void, std::string> ZipWriter::begin_entry(std::string name, DosDateTime when) {
  Impl& m = *m_impl;
  if (m.in_entry) return tl::make_unexpected(std::string("the previous entry is not finished"));
  if (m.records.size() >= kMaxEntries)
    return tl::make_unexpected(fmt::format("more than {} entries need ZIP64 records", kMaxEntries));
  if (name.size() > 0xFFFF) return tl::make_unexpected(std::string("the entry name is too long"));
  if (!m.z_ready) {
    // Negative window bits select raw Deflate without the zlib header and trailer, as ZIP
    // requires. The stream is set up at the first entry, so an invalid level is reported here, not
    // by the constructor; later entries reuse its memory through deflateReset.
    if (deflateInit2(&m.z, m.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return tl::make_unexpected(std::string("the compressor cannot start"));
    m.z_ready = true;
  } else if (deflateReset(&m.z) != Z_OK) {
    return tl::make_unexpected(std::string("the compressor cannot start"));
  }
  Impl::Record r;
  r.flags = is_ascii(name) ? 0 : kUtf8Flag;
  r.when = when;
  // Taken before the header is emitted, so it points at the local signature; end_entry and the
  // central directory both depend on it.
  r.offset = m.position;
  std::string header;
  put32(header, kLocalSignature);
  put16(header, kVersionNeeded);
  put16(header, r.flags);
  put16(header, kMethodDeflate);
  put16(header, when.time);
  put16(header, when.date);
  put32(header, 0);  // CRC-32 and sizes: written when the entry ends
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header += name;
  // The move must come after the header has taken both the length and the bytes of the name.
  r.name = std::move(name);
  m.records.push_back(std::move(r));
  m.in_entry = true;
  return m.emit(header);
}

tl::expected<void, std::string> ZipWriter::write(std::string_view bytes) {
  Impl& m = *m_impl;
  if (!m.in_entry) return tl::make_unexpected(std::string("no entry is open"));
  Impl::Record& r = m.records.back();
  // zlib counts in 32-bit units: feed large writes in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  while (!bytes.empty()) {
    std::size_t const n = std::min(bytes.size(), kPiece);
    r.size += n;
    if (r.size >= kMax32)
      return tl::make_unexpected(fmt::format("an entry of more than {} bytes needs ZIP64 records", kMax32 - 1));
    // The checksum covers the uncompressed bytes and continues from the previous piece; 0, the
    // record's initial value, is also the starting value for zlib's crc32.
    r.crc =
        static_cast<std::uint32_t>(::crc32(r.crc, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(n)));
    if (auto d = m.deflate_step(bytes.data(), n, Z_NO_FLUSH); !d) return d;
    bytes.remove_prefix(n);
  }
  return {};
}

// Completes the Deflate stream, then fills in the header fields that begin_entry left at zero. An
// entry without any write is valid: CRC 0, size 0 and a compressed size of 2 bytes for the empty
// stream.
tl::expected<void, std::string> ZipWriter::end_entry() {
  Impl& m = *m_impl;
  if (!m.in_entry) return tl::make_unexpected(std::string("no entry is open"));
  if (auto d = m.deflate_step(nullptr, 0, Z_FINISH); !d) return d;
  m.in_entry = false;
  Impl::Record const& r = m.records.back();
  std::string fields;
  put32(fields, r.crc);
  put32(fields, static_cast<std::uint32_t>(r.compressed));
  put32(fields, static_cast<std::uint32_t>(r.size));
  // The header may still sit in the buffer: flush first, so the patch lands on the file.
  if (auto f = m.flush(); !f) return f;
  // The CRC lies 14 bytes into the local header: 4 for the signature and 2 each for version,
  // flags, method, time and date. The two sizes follow it directly, so one 12-byte write covers
  // all three, and position stays unchanged.
  return write_all_at(m.fd, fields.data(), fields.size(), static_cast<off_t>(r.offset + 14));
}

// Writes one central record per entry, then the end record, and flushes. The destructor does not
// flush, so without this call the archive has no directory. With no entries the result is just the
// 22-byte end record, which read_zip_directory accepts as an empty list.
tl::expected<void, std::string> ZipWriter::finish() {
  Impl& m = *m_impl;
  if (m.in_entry) return tl::make_unexpected(std::string("the last entry is not finished"));
  std::uint64_t const start = m.position;
  for (Impl::Record const& r : m.records) {
    std::string h;
    put32(h, kCentralSignature);
    put16(h, kMadeBy);
    put16(h, kVersionNeeded);
    put16(h, r.flags);
    put16(h, kMethodDeflate);
    put16(h, r.when.time);
    put16(h, r.when.date);
    put32(h, r.crc);
    put32(h, static_cast<std::uint32_t>(r.compressed));
    put32(h, static_cast<std::uint32_t>(r.size));
    put16(h, static_cast<std::uint16_t>(r.name.size()));
    put16(h, 0);  // extra
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, kFileAttributes);
    put32(h, static_cast<std::uint32_t>(r.offset));
    h += r.name;
    if (auto e = m.emit(h); !e) return e;
  }
  // Measured before the end record is emitted, because the directory size must not include it.
  std::uint64_t const size = m.position - start;
  std::string end;
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(m.records.size()));
  put16(end, static_cast<std::uint16_t>(m.records.size()));
  put32(end, static_cast<std::uint32_t>(size));
  put32(end, static_cast<std::uint32_t>(start));
  put16(end, 0);
  if (auto e = m.emit(end); !e) return e;
  return m.flush();
}

// Lists the entries from the central directory alone; local headers and entry data are not read,
// so sizes, checksums and offsets are as the directory states them.
tl::expected<std::vector<ZipDirectoryEntry>, std::string> read_zip_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::make_unexpected(utils::last_os_error().message);
  auto const file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < 22) return tl::make_unexpected(std::string("the file is too short to be a ZIP archive"));

  // 1. The end record: the last signature in the final 64 KiB plus its own length whose
  //    directory lies before it.
  std::uint64_t const tail_size = std::min<std::uint64_t>(file_size, 22 + 0xFFFF);
  auto tail = read_at(fd, file_size - tail_size, static_cast<std::size_t>(tail_size));
  if (!tail) return tl::make_unexpected(tail.error());
  std::uint64_t entries = 0;
  std::uint64_t dir_size = 0;
  std::uint64_t dir_offset = 0;
  std::uint64_t end_at = 0;
  bool found = false;
  // Searches backwards from the last place where a whole 22-byte record fits, so the fixed offsets
  // read below stay inside the tail. Records followed by an archive comment are found further
  // forward in the tail.
  for (std::size_t i = tail->size() - 22 + 1; i-- > 0;) {
    if (get32(*tail, i) != kEndSignature) continue;
    end_at = file_size - tail_size + i;
    entries = get16(*tail, i + 10);
    dir_size = get32(*tail, i + 12);
    dir_offset = get32(*tail, i + 16);
    found = true;
    break;
  }
  if (!found) return tl::make_unexpected(std::string("no end of central directory record"));

  // 2. ZIP64: the locator just before the end record names the ZIP64 end record.
  if (end_at >= 20) {
    auto locator = read_at(fd, end_at - 20, 20);
    // A failed read or a different signature here just means a plain archive. Once the locator is
    // present, though, its ZIP64 record must be readable, and its 64-bit values replace all three
    // taken from the end record.
    if (locator && get32(*locator, 0) == kZip64LocatorSignature) {
      std::uint64_t const at = get64(*locator, 8);
      auto rec = at + 56 <= file_size ? read_at(fd, at, 56) : tl::expected<std::string, std::string>(tl::unexpect, "");
      if (!rec || get32(*rec, 0) != kZip64EndSignature)
        return tl::make_unexpected(std::string("the ZIP64 end of central directory record is missing"));
      entries = get64(*rec, 32);
      dir_size = get64(*rec, 40);
      dir_offset = get64(*rec, 48);
    }
  }
  if (dir_size > kMaxDirectoryBytes || entries > kMaxDirectoryEntries)
    return tl::make_unexpected(std::string("the central directory is too large"));
  // Subtracting after the first test avoids the wrap-around that dir_offset + dir_size could
  // suffer with 64-bit values from the file.
  if (dir_offset > file_size || dir_size > file_size - dir_offset)
    return tl::make_unexpected(std::string("the central directory lies outside the file"));

  // 3. The records.
  auto dir = read_at(fd, dir_offset, static_cast<std::size_t>(dir_size));
  if (!dir) return tl::make_unexpected(dir.error());
  std::vector<ZipDirectoryEntry> out;
  std::size_t pos = 0;
  for (std::uint64_t n = 0; n < entries; ++n) {
    // The fixed 46 bytes are checked before any field is read, and the whole record again once its
    // three variable lengths are known.
    if (pos + 46 > dir->size() || get32(*dir, pos) != kCentralSignature)
      return tl::make_unexpected(fmt::format("central directory record {} is damaged", n));
    ZipDirectoryEntry e;
    e.made_by = get16(*dir, pos + 4);
    e.flags = get16(*dir, pos + 8);
    e.method = get16(*dir, pos + 10);
    e.dos_time = get16(*dir, pos + 12);
    e.dos_date = get16(*dir, pos + 14);
    e.crc32 = get32(*dir, pos + 16);
    e.compressed_size = get32(*dir, pos + 20);
    e.uncompressed_size = get32(*dir, pos + 24);
    std::size_t const name_len = get16(*dir, pos + 28);
    std::size_t const extra_len = get16(*dir, pos + 30);
    std::size_t const comment_len = get16(*dir, pos + 32);
    e.external_attributes = get32(*dir, pos + 38);
    e.local_offset = get32(*dir, pos + 42);
    std::size_t const record = 46 + name_len + extra_len + comment_len;
    if (pos + record > dir->size())
      return tl::make_unexpected(fmt::format("central directory record {} is damaged", n));
    e.name = dir->substr(pos + 46, name_len);
    e.extra = dir->substr(pos + 46 + name_len, extra_len);
    // ZIP64 extended information: the fields that hold all ones, in their order.
    for (std::size_t x = 0; x + 4 <= e.extra.size();) {
      std::uint16_t const id = get16(e.extra, x);
      std::size_t const len = get16(e.extra, x + 2);
      // A block that claims more bytes than remain ends the scan; the entry is kept with the
      // values found so far.
      if (x + 4 + len > e.extra.size()) break;
      if (id == 0x0001) {
        std::size_t f = x + 4;
        auto take = [&](std::uint64_t& field) {
          // A block stores values only for fields that are all ones. If size and offset are all
          // ones but the compressed size is 500, the first 8 bytes go to the size, the 500 stays,
          // and the next 8 go to the offset. The order of the three calls below must therefore
          // match the format.
          if (field != kMax32 || f + 8 > x + 4 + len) return;
          field = get64(e.extra, f);
          f += 8;
        };
        take(e.uncompressed_size);
        take(e.compressed_size);
        take(e.local_offset);
      }
      x += 4 + len;
    }
    out.push_back(std::move(e));
    pos += record;
  }
  return out;
}

}  // namespace qc::agent::skills
