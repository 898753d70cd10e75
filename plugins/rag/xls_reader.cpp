// Legacy Excel workbooks (BIFF8 in a compound file): the sheet names and every worksheet's cells.
//
// Compound file: [MS-CFB] https://learn.microsoft.com/openspecs/windows_protocols/ms-cfb
// Workbook stream: [MS-XLS] https://learn.microsoft.com/openspecs/office_file_formats/ms-xls

#include "plugins/rag/xls_reader.h"

#include "plugins/rag/rag_internal.h"
#include "utils/text.h"

#include <cstring>
#include <map>

namespace qc::rag::internal {

namespace {

// Opens a legacy workbook in two layers: CompoundFile pulls one named stream out of the
// sector-based container, then RecordReader steps through that stream as typed records. read_xls
// drives both. It first walks the workbook-wide records to collect the sheet list and the shared
// strings, then jumps to each sheet's own offset and turns its cell records into text. The order
// matters because a sheet's cells refer to shared strings by index, so the table must be complete
// before a sheet is read. Records are views into the extracted stream, which therefore has to
// outlive them.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;

// Little-endian read with no bounds check: the caller must have made sure that two bytes exist at
// `at`. The casts to unsigned char keep a byte such as 0xFF from being sign-extended where char is
// signed.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}
double f64(std::string_view b, std::size_t at) {
  std::uint64_t bits = static_cast<std::uint64_t>(u32(b, at)) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
  double d = 0;
  // Copies the bit pattern rather than casting a pointer, which would break the aliasing rules.
  std::memcpy(&d, &bits, 8);
  return d;
}

// Read access to the streams of a compound file, whose data lies in sectors linked through an
// allocation table. It keeps only a view of the file, so the bytes given to open() must stay alive
// as long as the object is used.
class CompoundFile {
 public:
  // Loads the tables in the order they depend on each other: the list of FAT sectors, the FAT
  // itself, then the directory and the mini FAT, which are both read with chain() and so need the
  // finished FAT.
  static tl::expected<CompoundFile, std::string> open(std::string_view bytes) {
    CompoundFile cf;
    cf.m_bytes = bytes;
    // The size check comes first because the header fields below are read without further bounds
    // checks, the last of them ending at byte 512.
    if (bytes.size() < 512 || bytes.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))
      return tl::make_unexpected(std::string("not a compound file"));
    std::uint16_t const shift = u16(bytes, 0x1E);
    std::uint16_t const mini_shift = u16(bytes, 0x20);
    if (shift != 9 && shift != 12) return tl::make_unexpected(std::string("invalid sector size"));
    if (mini_shift != 6) return tl::make_unexpected(std::string("invalid mini sector size"));
    cf.m_sector = std::size_t{1} << shift;
    // Serves as a loop limit: a chain that visits more sectors than the file can hold must contain
    // a cycle. A file of 10000 bytes with 512-byte sectors gives (10000 + 511) / 512 = 20.
    cf.m_sector_count = (bytes.size() + cf.m_sector - 1) / cf.m_sector;  // an upper bound of every chain

    // The FAT sectors, from the header's 109 entries and the DIFAT chain.
    std::vector<std::uint32_t> fat_sectors;
    for (std::size_t i = 0; i < 109; ++i) {
      std::uint32_t const s = u32(bytes, 0x4C + 4 * i);
      // Values from 0xFFFFFFFA upwards are markers such as "free" or "end of chain", not sector
      // numbers, so unused slots are passed over.
      if (s < kEndOfChain - 4) fat_sectors.push_back(s);
    }
    std::uint32_t difat = u32(bytes, 0x44);
    for (std::size_t guard = 0; difat < kEndOfChain - 4 && guard < cf.m_sector_count; ++guard) {
      auto sector = cf.sector(difat);
      if (!sector) return tl::make_unexpected(sector.error());
      // The last 4-byte slot of a DIFAT sector links to the next one, which leaves 512 / 4 - 1 =
      // 127 FAT sector numbers in a 512-byte sector.
      std::size_t const per = cf.m_sector / 4 - 1;
      for (std::size_t i = 0; i < per; ++i) {
        std::uint32_t const s = u32(*sector, 4 * i);
        if (s < kEndOfChain - 4) fat_sectors.push_back(s);
      }
      difat = u32(*sector, 4 * per);
    }
    // Appending the sectors in list order makes the position in m_fat equal to the sector number
    // it describes, which chain() relies on.
    for (std::uint32_t s : fat_sectors) {
      auto sector = cf.sector(s);
      if (!sector) return tl::make_unexpected(sector.error());
      for (std::size_t i = 0; i < cf.m_sector / 4; ++i) cf.m_fat.push_back(u32(*sector, 4 * i));
    }

    auto directory = cf.chain(u32(bytes, 0x30), std::nullopt);
    if (!directory) return tl::make_unexpected(directory.error());
    for (std::size_t at = 0; at + 128 <= directory->size(); at += 128) {
      std::string_view const e = std::string_view(*directory).substr(at, 128);
      Entry entry;
      // The stored length is in bytes and counts the terminating null: "Workbook" has 18, for
      // eight characters and the null. The cap of 64 keeps the loop inside the name field.
      std::size_t const name_bytes = std::min<std::size_t>(u16(e, 64), 64);
      for (std::size_t i = 0; i + 1 < name_bytes; i += 2) {
        char16_t const c = u16(e, i);
        if (c == 0) break;
        // Stream names are looked up in ASCII only, so other characters may collapse to a question
        // mark without affecting the lookup of the workbook.
        entry.name += c < 0x80 ? static_cast<char>(c) : '?';
      }
      entry.type = static_cast<unsigned char>(e[66]);
      entry.start = u32(e, 116);
      entry.size = u32(e, 120);
      cf.m_entries.push_back(std::move(entry));
    }
    // The root entry must come first because mini_chain() takes the start of the mini stream from
    // m_entries[0].
    if (cf.m_entries.empty() || cf.m_entries[0].type != 5) return tl::make_unexpected(std::string("no root entry"));
    cf.m_mini_cutoff = u32(bytes, 0x38);
    auto mini_fat = cf.chain(u32(bytes, 0x3C), std::nullopt);
    // A mini FAT that cannot be read is not an error here: m_mini_fat stays empty, and only a
    // later read of a non-empty small stream fails.
    if (mini_fat)
      for (std::size_t i = 0; i + 4 <= mini_fat->size(); i += 4) cf.m_mini_fat.push_back(u32(*mini_fat, i));
    return cf;
  }

  // The content of the stream with this name (ASCII names only), or nothing.
  [[nodiscard]] std::optional<tl::expected<std::string, std::string>> stream(std::string_view name) const {
    for (Entry const& e : m_entries) {
      if (e.type != 2 || e.name != name) continue;
      // Checked before anything is copied, since the size comes straight from the directory entry.
      if (e.size > kMaxZipEntryBytes) return tl::make_unexpected(std::string("stream too large"));
      // Streams below the cutoff live in 64-byte mini sectors, and their start number counts those
      // rather than ordinary sectors. With a cutoff of 4096, a stream of 4095 bytes goes through
      // mini_chain() and one of 4096 through chain().
      if (e.size < m_mini_cutoff) return mini_chain(e.start, e.size);
      return chain(e.start, e.size);
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::string name;
    unsigned type = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };

  tl::expected<std::string_view, std::string> sector(std::uint32_t id) const {
    // The header takes up the first sector's space, so sector 0 starts at byte 512 when sectors
    // are 512 bytes. A sector cut short by the end of the file is refused.
    std::size_t const offset = (static_cast<std::size_t>(id) + 1) * m_sector;
    if (offset + m_sector > m_bytes.size()) return tl::make_unexpected(std::string("sector outside the file"));
    return m_bytes.substr(offset, m_sector);
  }

  // Follows the FAT links from `start` and joins the sectors. Without a size the result is every
  // whole sector of the chain; with one it is cut to exactly that length, so 5000 bytes take ten
  // 512-byte sectors (5120 bytes) and lose the last 120.
  tl::expected<std::string, std::string> chain(std::uint32_t start, std::optional<std::uint64_t> size) const {
    std::string out;
    std::uint32_t s = start;
    for (std::size_t guard = 0; s != kEndOfChain && s != kFree; ++guard) {
      if (guard > m_sector_count || s >= m_fat.size()) return tl::make_unexpected(std::string("broken sector chain"));
      auto data = sector(s);
      if (!data) return tl::make_unexpected(data.error());
      out += *data;
      // Stops as soon as enough data is there, so links beyond the declared size are not followed
      // or checked.
      if (size && out.size() >= *size) break;
      s = m_fat[s];
    }
    if (size) {
      if (out.size() < *size) return tl::make_unexpected(std::string("stream shorter than its size"));
      out.resize(*size);
    }
    return out;
  }

  // The mini stream is itself an ordinary chain that starts at the root entry. It is rebuilt in
  // full on each call, then 64-byte pieces are picked from it by following m_mini_fat.
  tl::expected<std::string, std::string> mini_chain(std::uint32_t start, std::uint64_t size) const {
    auto mini_stream = chain(m_entries[0].start, std::nullopt);
    if (!mini_stream) return mini_stream;
    std::string out;
    std::uint32_t s = start;
    for (std::size_t guard = 0; s != kEndOfChain && s != kFree && out.size() < size; ++guard) {
      // Mini sector s covers bytes s * 64 up to (s + 1) * 64 of the mini stream, with no header to
      // step over as in sector().
      if (guard > m_mini_fat.size() || s >= m_mini_fat.size() || (s + 1) * 64ull > mini_stream->size())
        return tl::make_unexpected(std::string("broken mini sector chain"));
      out.append(*mini_stream, s * 64ull, 64);
      s = m_mini_fat[s];
    }
    if (out.size() < size) return tl::make_unexpected(std::string("stream shorter than its size"));
    out.resize(size);
    return out;
  }

  std::string_view m_bytes;
  std::size_t m_sector = 512;
  std::size_t m_sector_count = 0;
  // Indexed by sector number; the value is the number of the next sector in the chain or an end
  // marker.
  std::vector<std::uint32_t> m_fat;
  std::vector<std::uint32_t> m_mini_fat;
  std::uint32_t m_mini_cutoff = 4096;
  std::vector<Entry> m_entries;
};

struct Record {
  std::uint16_t type;
  std::string_view data;
  std::size_t offset;  // of the record header in the stream
};

// The records of the stream from `offset`, with the data of CONTINUE records that follow a
// record kept apart (the shared string table needs their boundaries).
class RecordReader {
 public:
  RecordReader(std::string_view stream, std::size_t offset) : m_stream(stream), m_pos(offset) {}
  // Answers nothing both at the end of the stream and for a record whose declared length runs past
  // it, so callers treat a truncated stream as ended and keep what they have read.
  std::optional<Record> next() {
    if (m_pos + 4 > m_stream.size()) return std::nullopt;
    std::uint16_t const type = u16(m_stream, m_pos);
    std::uint16_t const len = u16(m_stream, m_pos + 2);
    if (m_pos + 4 + len > m_stream.size()) return std::nullopt;
    Record r{type, m_stream.substr(m_pos + 4, len), m_pos};
    m_pos += 4 + len;
    return r;
  }
  std::optional<std::string_view> next_continue() {
    if (m_pos + 4 > m_stream.size() || u16(m_stream, m_pos) != 0x003C) return std::nullopt;
    return next()->data;
  }

 private:
  std::string_view m_stream;
  std::size_t m_pos;
};

// Reads up to `count` characters and moves `pos` past them, stopping quietly when the data runs
// out. Narrow characters are one byte holding the code point itself, so 0xE9 becomes U+00E9; wide
// ones are 16-bit units.
void append_chars(std::string& out, std::string_view data, std::size_t& pos, std::size_t count, bool wide) {
  for (std::size_t i = 0; i < count && pos + (wide ? 2 : 1) <= data.size(); ++i) {
    char32_t const c = wide ? u16(data, pos) : static_cast<unsigned char>(data[pos]);
    pos += wide ? 2 : 1;
    utils::append_utf8(out, c);
  }
}

// An XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count) without rich text.
std::string unicode_string(std::string_view data, std::size_t pos, bool short_count) {
  // Room is needed for the count (one or two bytes) and the flags byte after it; anything shorter
  // yields an empty string.
  if (pos + (short_count ? 2 : 3) > data.size()) return {};
  std::size_t const count = short_count ? static_cast<unsigned char>(data[pos]) : u16(data, pos);
  pos += short_count ? 1 : 2;
  bool const wide = static_cast<unsigned char>(data[pos]) & 0x01;
  ++pos;
  std::string out;
  append_chars(out, data, pos, count, wide);
  return out;
}

// The shared string table: XLUnicodeRichExtendedString entries that may run on into CONTINUE
// records, where the character data resumes with a new flags byte.
std::vector<std::string> read_sst(Record const& sst, RecordReader& reader) {
  std::vector<std::string> out;
  // Taking all CONTINUE pieces up front also leaves the caller's reader at the first record after
  // the table, even when the table turns out to be unusable.
  std::vector<std::string_view> pieces{sst.data};
  while (auto more = reader.next_continue()) pieces.push_back(*more);
  if (sst.data.size() < 8) return out;
  std::uint32_t const unique = u32(sst.data, 4);
  std::size_t piece = 0;
  std::size_t pos = 8;
  // Makes sure that `need` bytes can be read at `pos` within one piece. It steps to the next piece
  // only when the current one is used up exactly; a false answer ends the whole table, keeping the
  // strings read so far.
  auto ensure = [&](std::size_t need) {
    while (piece < pieces.size() && pos + need > pieces[piece].size()) {
      if (pos < pieces[piece].size()) return false;  // a header split across records
      ++piece;
      pos = 0;
    }
    return piece < pieces.size();
  };
  for (std::uint32_t i = 0; i < unique && out.size() < 10'000'000; ++i) {
    if (!ensure(3)) break;
    std::string_view data = pieces[piece];
    std::size_t const count = u16(data, pos);
    unsigned flags = static_cast<unsigned char>(data[pos + 2]);
    pos += 3;
    std::size_t runs = 0;
    std::size_t ext = 0;
    if (flags & 0x08) {
      if (!ensure(2)) break;
      runs = u16(pieces[piece], pos);
      pos += 2;
    }
    if (flags & 0x04) {
      if (!ensure(4)) break;
      ext = u32(pieces[piece], pos);
      pos += 4;
    }
    std::string text;
    std::size_t left = count;
    bool wide = flags & 0x01;
    while (left > 0 && piece < pieces.size()) {
      data = pieces[piece];
      std::size_t const width = wide ? 2 : 1;
      // Counts only whole characters left in this piece. With 10 wide characters to go and 12
      // bytes left, 6 are read here and 4 from the next piece.
      std::size_t const fit = std::min(left, (data.size() - std::min(pos, data.size())) / width);
      append_chars(text, data, pos, fit, wide);
      left -= fit;
      if (left > 0) {
        if (++piece >= pieces.size()) break;
        pos = 0;
        // The width can change in the middle of a string, since each continued piece states its
        // own. Reading starts at byte 1, past that flag.
        wide = static_cast<unsigned char>(pieces[piece][0]) & 0x01;
        pos = 1;
      }
    }
    // Empty strings are stored too, because cells refer to entries by position and a gap would
    // shift all later ones.
    out.push_back(std::move(text));
    // Skip the formatting runs and the extended data, which may also cross records.
    std::size_t skip = runs * 4 + ext;
    // Unlike character data, these bytes continue at byte 0 of the next piece, with no flags byte.
    // Two runs and 10 bytes of extended data make 2 * 4 + 10 = 18 bytes to skip; a miscount would
    // misplace the next string's header.
    while (skip > 0 && piece < pieces.size()) {
      std::size_t const here = std::min(skip, pieces[piece].size() - std::min(pos, pieces[piece].size()));
      pos += here;
      skip -= here;
      if (skip > 0) {
        ++piece;
        pos = 0;
      }
    }
  }
  return out;
}

}  // namespace

// Bit 1 chooses integer or floating point and bit 0 asks for division by 100. For example, 4939
// has both bits set: 4939 >> 2 = 1234, and 1234 / 100 = 12.34. The xlsb reader uses this function
// as well, so a change affects both formats.
double xls_rk_value(std::uint32_t rk) {
  double value = 0;
  if (rk & 0x02) {
    // The cast to a signed type comes before the shift so that the sign is kept: 0xFFFFFFFE is -2,
    // which shifts to -1.
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // Clears the two flag bits and puts the rest at the top of a double, with the low 32 bits
    // zero: 0x3FF00000 becomes 1.0.
    std::uint64_t const bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&value, &bits, 8);
  }
  return (rk & 0x01) ? value / 100 : value;
}

std::string xls_error_text(unsigned code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#GETTING_DATA";
    default:
      // An unknown code still gives a visible text, so the cell is not dropped as empty.
      return "#ERR";
  }
}

// Fails as a whole only for problems with the container or the workbook-wide records; a sheet that
// cannot be read stays in the result without cells.
tl::expected<std::vector<XlsSheet>, std::string> read_xls(std::string_view bytes) {
  auto cf = CompoundFile::open(bytes);
  if (!cf) return tl::make_unexpected("Xls error: " + cf.error());
  auto stream = cf->stream("Workbook");
  // The second name is tried only when the first does not exist. A "Workbook" stream that exists
  // but cannot be read is reported as an error.
  if (!stream) stream = cf->stream("Book");
  if (!stream) return tl::make_unexpected(std::string("Xls error: no Workbook stream"));
  if (!*stream) return tl::make_unexpected("Xls error: " + stream->error());
  std::string_view const wb = **stream;

  struct SheetRef {
    std::string name;
    std::uint32_t offset;
    bool worksheet;
  };
  std::vector<SheetRef> refs;
  std::vector<std::string> strings;
  RecordReader globals(wb, 0);
  auto first = globals.next();
  if (!first || first->type != 0x0809 || first->data.size() < 4)
    return tl::make_unexpected(std::string("Xls error: the workbook stream does not start with a BOF record"));
  if (u16(first->data, 0) != 0x0600)
    return tl::make_unexpected(std::string("Xls error: only BIFF8 workbooks (Excel 97 and later) are supported"));
  while (auto r = globals.next()) {
    if (r->type == 0x000A) break;
    if (r->type == 0x002F) return tl::make_unexpected(std::string("Xls error: the workbook is password-protected"));
    // The sheet's stream offset is in bytes 0 to 3, its kind in byte 5 (0 for a worksheet) and its
    // name from byte 6. Eight bytes is the least that holds the name's count and flags.
    if (r->type == 0x0085 && r->data.size() >= 8) {
      refs.push_back({unicode_string(r->data, 6, true), u32(r->data, 0), static_cast<unsigned char>(r->data[5]) == 0});
    } else if (r->type == 0x00FC) {
      strings = read_sst(*r, globals);
    }
  }

  std::vector<XlsSheet> out;
  for (SheetRef const& ref : refs) {
    // Starts with no cell list, which tells a sheet without readable cells, such as a chart sheet,
    // from an empty worksheet, whose list exists but has no elements.
    XlsSheet sheet{ref.name, std::nullopt};
    if (!ref.worksheet || ref.offset >= wb.size()) {
      out.push_back(std::move(sheet));
      continue;
    }
    RecordReader reader(wb, ref.offset);
    auto bof = reader.next();
    if (!bof || bof->type != 0x0809) {
      out.push_back(std::move(sheet));
      continue;
    }
    std::vector<XlsCell> cells;
    // A formula whose result is a string: the STRING record that follows holds it.
    bool string_pending = false;
    std::uint16_t string_row = 0;
    std::uint16_t string_col = 0;
    auto add = [&](std::uint16_t row, std::uint16_t col, std::string text) {
      if (!text.empty()) cells.push_back({row, col, std::move(text)});
    };
    while (auto r = reader.next()) {
      std::string_view const d = r->data;
      if (r->type == 0x000A) break;
      // Tested ahead of the size check below, because a STRING record has no row or column and can
      // be shorter than 6 bytes: a one-letter narrow string takes 4.
      if (r->type == 0x0207 && string_pending) {  // STRING after FORMULA
        add(string_row, string_col, unicode_string(d, 0, false));
        string_pending = false;
        continue;
      }
      string_pending = false;
      // The cell records handled below begin with row, column and a 2-byte format index, so their
      // values start at byte 6.
      if (d.size() < 6) continue;
      std::uint16_t const row = u16(d, 0);
      std::uint16_t const col = u16(d, 2);
      switch (r->type) {
        case 0x0203:  // NUMBER
          if (d.size() >= 14) add(row, col, shortest_double_text(f64(d, 6)));
          break;
        case 0x027E:  // RK
          if (d.size() >= 10) add(row, col, shortest_double_text(xls_rk_value(u32(d, 6))));
          break;
        case 0x00BD: {  // MULRK
          if (d.size() < 6) break;
          // Row and first column take 4 bytes, each cell 6 (format index, then the RK number) and
          // the last column 2. A record of 24 bytes thus gives (24 - 6) / 6 = 3 cells, with RK
          // numbers at bytes 6, 12 and 18.
          std::size_t const n = (d.size() - 6) / 6;
          for (std::size_t i = 0; i < n; ++i)
            add(row, static_cast<std::uint16_t>(col + i), shortest_double_text(xls_rk_value(u32(d, 4 + 6 * i + 2))));
          break;
        }
        case 0x00FD:  // LABELSST
          // An index beyond the table, as when the table was cut short, leaves the cell out
          // instead of failing the sheet.
          if (d.size() >= 10 && u32(d, 6) < strings.size()) add(row, col, strings[u32(d, 6)]);
          break;
        case 0x0204:  // LABEL
          add(row, col, unicode_string(d, 6, false));
          break;
        case 0x0205:  // BOOLERR
          if (d.size() >= 8) {
            unsigned const value = static_cast<unsigned char>(d[6]);
            // Byte 7 tells whether byte 6 is an error code or a boolean.
            add(row, col, d[7] ? xls_error_text(value) : (value ? "true" : "false"));
          }
          break;
        case 0x0006:  // FORMULA: the cached result
          if (d.size() >= 14) {
            // The result fills bytes 6 to 13. With 0xFFFF in its top two bytes it is not a number:
            // byte 6 then gives the kind and byte 8 the boolean or error code. Kinds other than 0,
            // 1 and 2 add no cell.
            if (u16(d, 12) == 0xFFFF) {
              unsigned const kind = static_cast<unsigned char>(d[6]);
              unsigned const value = static_cast<unsigned char>(d[8]);
              if (kind == 0) {
                string_pending = true;
                string_row = row;
                string_col = col;
              } else if (kind == 1)
                add(row, col, value ? "true" : "false");
              else if (kind == 2)
                add(row, col, xls_error_text(value));
            } else {
              add(row, col, shortest_double_text(f64(d, 6)));
            }
          }
          break;
        default:
          break;
      }
    }
    sheet.cells = std::move(cells);
    out.push_back(std::move(sheet));
  }
  return out;
}

}  // namespace qc::rag::internal
