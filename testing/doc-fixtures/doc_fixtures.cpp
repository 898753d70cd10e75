/*
 * Builds ZIP, PDF and XLS documents in memory and returns each as a string of bytes. The ZIP and
 * XLS writers put their binary fields through put16 and put32, while the PDF is assembled as text.
 * Offsets inside a document are read from the size of the string built so far, so the order of the
 * appends is part of each format. An XLS takes two stages: make_xls lays out a stream of records,
 * then compound_file wraps it in the sector container. No state is kept between calls.
 */
#include "testing/doc-fixtures/doc_fixtures.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace qc::testing_fixtures {

namespace {

// Appends the low 16 bits, low byte first, whatever the host's byte order: 0x1234 becomes 34 12.
// Higher bits are dropped, so sizes and counts passed here must stay below 65536.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Negative window bits make zlib emit bare deflate data without its header and checksum, which is
// the form a ZIP entry holds.
std::string deflate_raw(std::string const& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room for the whole
  // result; the string is then cut to total_out, which must be read from zs.
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

// Writes each entry's local header and data to `out` while collecting the matching directory
// records in `central`, which is appended after the last entry. With no entries the result is just
// the 22-byte end record.
std::string make_zip(std::vector<ZipEntry> const& entries) {
  std::string out;
  std::string central;
  for (ZipEntry const& e : entries) {
    // The checksum covers the uncompressed content, also for deflated entries.
    std::uint32_t const crc = static_cast<std::uint32_t>(crc32(
        crc32(0L, Z_NULL, 0), reinterpret_cast<Bytef const*>(e.content.data()), static_cast<uInt>(e.content.size())));
    std::string const data = e.method == ZipEntry::Method::Deflate ? deflate_raw(e.content) : e.content;
    std::uint16_t const method = e.method == ZipEntry::Method::Deflate ? 8 : 0;
    // Taken before the local header is appended, because the directory record must point at that
    // header's signature.
    std::uint32_t const offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put16(out, 0);
    // A DOS date packs year since 1980, month and day, so 0x21 is 1 January 1980 (month 1 << 5,
    // plus day 1). A fixed date keeps the output independent of the clock.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(e.content.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, static_cast<std::uint32_t>(e.content.size()));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.name;
  }
  std::uint32_t const cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string make_pdf(std::vector<std::string> const& page_texts) {
  // Objects: 1 catalog, 2 pages, 3 font, then per page a page object and a content stream.
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 4 + 2i and its content stream 5 + 2i, so two pages give "4 0 R 6 0 R ". These
  // numbers rely on the order of the push_back calls below, since an object's number is its index
  // plus one.
  for (std::size_t i = 0; i < page_texts.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_texts.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < page_texts.size(); ++i) {
    std::string escaped;
    for (char c : page_texts[i]) {
      // Parentheses delimit a PDF string and a backslash escapes, so each gets a backslash in
      // front; otherwise a lone ")" would end the text early.
      if (c == '(' || c == ')' || c == '\\') escaped += '\\';
      escaped += c;
    }
    // An empty text gives a page that draws a filled blue rectangle and has no text operators at
    // all.
    std::string const stream =
        page_texts[i].empty() ? "0 0 1 rg 10 10 100 100 re f" : "BT /F1 10 Tf 20 700 Td (" + escaped + ") Tj ET";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t const xref = out.size();
  // The count includes the free entry 0 that heads the table, hence one more than the number of
  // objects.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // Each entry has to be exactly 20 bytes, including the space before the newline, because
    // readers find entry n by multiplication.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

namespace {

// The length field has 16 bits and nothing is split here, so the data must fit one record;
// shared_strings does its own splitting.
void record(std::string& out, std::uint16_t type, std::string const& data) {
  put16(out, type);
  put16(out, static_cast<std::uint32_t>(data.size()));
  out += data;
}

std::string bof(std::uint16_t kind) {
  std::string d;
  put16(d, 0x0600);
  put16(d, kind);
  put16(d, 0x0DBB);
  put16(d, 0x07CC);
  put32(d, 0);
  put32(d, 0);
  return d;
}

std::string cell_head(XlsCell const& c) {
  std::string d;
  put16(d, c.row);
  put16(d, c.col);
  put16(d, 0x0F);  // XF index
  return d;
}

// Writes the IEEE bits low half first: 1.0 is 0x3FF0000000000000 and ends in the bytes F0 3F.
void put_double(std::string& d, double v) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof v);
  __builtin_memcpy(&bits, &v, 8);
  put32(d, static_cast<std::uint32_t>(bits));
  put32(d, static_cast<std::uint32_t>(bits >> 32));
}

std::string xl_string(std::string const& text) {
  std::string d;
  put16(d, static_cast<std::uint32_t>(text.size()));
  d += '\0';  // 8-bit characters
  d += text;
  return d;
}

// The SST record and its CONTINUE records; a string that does not fit goes on in the next record
// after a flags byte.
void shared_strings(std::string& out, std::vector<std::string> const& strings) {
  constexpr std::size_t kMax = 8224;
  std::vector<std::string> records(1);
  // Total uses and distinct strings are the same number because repeated texts are stored again,
  // not merged.
  put32(records[0], static_cast<std::uint32_t>(strings.size()));
  put32(records[0], static_cast<std::uint32_t>(strings.size()));
  for (std::string const& s : strings) {
    // The three bytes of length and flags may not be split over two records, so a string whose
    // head does not fit starts in a new one.
    if (records.back().size() + 3 > kMax) records.emplace_back();
    put16(records.back(), static_cast<std::uint32_t>(s.size()));
    records.back() += '\0';
    std::size_t pos = 0;
    while (pos < s.size()) {
      // A 10000-byte string that comes first follows 8 bytes of counts and 3 of head, so 8213
      // bytes fit and the other 1787 go on after the flags byte. Room may be 0 here; then the
      // whole text moves on.
      std::size_t const room = kMax - records.back().size();
      std::size_t const take = std::min(room, s.size() - pos);
      records.back() += s.substr(pos, take);
      pos += take;
      if (pos < s.size()) {
        records.emplace_back();
        records.back() += '\0';
      }
    }
  }
  record(out, 0x00FC, records[0]);
  for (std::size_t i = 1; i < records.size(); ++i) record(out, 0x003C, records[i]);
}

// Sector order is FAT, one directory sector, then the stream. The header lists at most 109 FAT
// sectors and no further list is written, which limits the stream to 13842 sectors, about 7 MB.
std::string compound_file(std::string stream) {
  constexpr std::size_t kSector = 512;
  if (stream.size() < 4096) stream.resize(4096, '\0');  // kept out of the mini stream
  std::size_t const data_sectors = (stream.size() + kSector - 1) / kSector;
  stream.resize(data_sectors * kSector, '\0');
  // A FAT sector holds 128 entries and must also cover the FAT itself and the directory: 126 data
  // sectors fit with one, 127 need two.
  std::size_t fat_sectors = 1;
  while (fat_sectors * 128 < fat_sectors + 1 + data_sectors) ++fat_sectors;
  std::size_t const dir_sector = fat_sectors;
  std::size_t const first_data = fat_sectors + 1;

  std::string header;
  header += std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header.append(16, '\0');
  put16(header, 0x3E);
  put16(header, 3);
  put16(header, 0xFFFE);
  // Sector sizes are stored as powers of two: 9 for 512 bytes, 6 for the 64-byte mini sectors.
  put16(header, 9);
  put16(header, 6);
  header.append(6, '\0');
  put32(header, 0);  // directory sectors (version 3: 0)
  put32(header, static_cast<std::uint32_t>(fat_sectors));
  put32(header, static_cast<std::uint32_t>(dir_sector));
  put32(header, 0);
  put32(header, 4096);
  put32(header, 0xFFFFFFFE);
  put32(header, 0);
  put32(header, 0xFFFFFFFE);
  put32(header, 0);
  for (std::size_t i = 0; i < 109; ++i) put32(header, i < fat_sectors ? static_cast<std::uint32_t>(i) : 0xFFFFFFFF);

  std::string fat;
  for (std::size_t i = 0; i < fat_sectors; ++i) put32(fat, 0xFFFFFFFD);
  put32(fat, 0xFFFFFFFE);  // the directory
  // Each data sector's entry names the next one and the last ends the chain. For 8 data sectors,
  // entries 2 to 8 hold 3 to 9 and entry 9 holds the end mark.
  for (std::size_t i = 0; i < data_sectors; ++i)
    put32(fat, i + 1 < data_sectors ? static_cast<std::uint32_t>(first_data + i + 1) : 0xFFFFFFFE);
  while (fat.size() < fat_sectors * kSector) put32(fat, 0xFFFFFFFF);

  // Yields a 128-byte directory entry. The name is padded to 64 bytes of UTF-16, and its length
  // counts the terminator in bytes, so "Workbook" gives 18.
  auto entry = [](std::string const& name, unsigned type, std::uint32_t child, std::uint32_t start,
                  std::uint32_t size) {
    std::string e;
    for (char c : name) put16(e, static_cast<unsigned char>(c));
    put16(e, 0);
    e.resize(64, '\0');
    put16(e, static_cast<std::uint32_t>((name.size() + 1) * 2));
    e += static_cast<char>(type);
    e += '\1';  // black
    put32(e, 0xFFFFFFFF);
    put32(e, 0xFFFFFFFF);
    put32(e, child);
    e.append(16 + 4 + 16, '\0');
    put32(e, start);
    put32(e, size);
    put32(e, 0);
    return e;
  };
  // The root's child is 1, the index of the Workbook entry. The size recorded for Workbook is the
  // padded one, so zeros may follow the last record.
  std::string dir = entry("Root Entry", 5, 1, 0xFFFFFFFE, 0) + entry("Workbook", 2, 0xFFFFFFFF,
                                                                     static_cast<std::uint32_t>(first_data),
                                                                     static_cast<std::uint32_t>(stream.size()));
  dir.resize(kSector, '\0');
  return header + std::string(kSector - header.size(), '\0') + fat + dir + stream;
}

}  // namespace

// Shared strings are gathered in the same sheet and cell order in which the cells are written
// later, so the running next_string matches each text's index in the table.
std::string make_xls(std::vector<XlsSheet> const& sheets) {
  std::vector<std::string> strings;
  for (auto const& sheet : sheets)
    for (auto const& c : sheet.cells)
      if (c.kind == XlsCell::Kind::SharedText) strings.push_back(c.text);

  // Globals first, with the sheet offsets filled in once the sheets' places are known.
  std::string globals;
  record(globals, 0x0809, bof(0x0005));
  std::vector<std::size_t> offset_fields;
  for (auto const& sheet : sheets) {
    std::string d;
    // Skips the 4-byte record header to reach the offset field. The opening record takes 20 bytes,
    // so the first field is at 24; after a sheet named "A" (13 bytes) the next is at 37.
    offset_fields.push_back(globals.size() + 4);
    put32(d, 0);
    d += '\0';
    d += '\0';
    d += static_cast<char>(sheet.name.size());
    d += '\0';
    d += sheet.name;
    record(globals, 0x0085, d);
  }
  shared_strings(globals, strings);
  record(globals, 0x000A, "");

  std::string stream = globals;
  std::size_t next_string = 0;
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    std::uint32_t const offset = static_cast<std::uint32_t>(stream.size());
    // Patches the placeholder in place, low byte first. It works because `stream` begins with an
    // unchanged copy of the globals, so the noted positions still hold.
    for (int b = 0; b < 4; ++b) stream[offset_fields[s] + b] = static_cast<char>((offset >> (8 * b)) & 0xFF);
    record(stream, 0x0809, bof(0x0010));
    for (XlsCell const& c : sheets[s].cells) {
      std::string d = cell_head(c);
      switch (c.kind) {
        case XlsCell::Kind::Number:
          put_double(d, c.number);
          record(stream, 0x0203, d);
          break;
        case XlsCell::Kind::Rk:
          put32(d, c.rk);
          record(stream, 0x027E, d);
          break;
        case XlsCell::Kind::SharedText:
          put32(d, static_cast<std::uint32_t>(next_string++));
          record(stream, 0x00FD, d);
          break;
        case XlsCell::Kind::Label:
          d += xl_string(c.text);
          record(stream, 0x0204, d);
          break;
        case XlsCell::Kind::Bool:
        case XlsCell::Kind::Error:
          d += static_cast<char>(c.code);
          // The second byte tells a reader whether the first is an error code or a boolean.
          d += c.kind == XlsCell::Kind::Error ? '\1' : '\0';
          record(stream, 0x0205, d);
          break;
        case XlsCell::Kind::FormulaNumber:
        case XlsCell::Kind::FormulaText: {
          if (c.kind == XlsCell::Kind::FormulaNumber) {
            put_double(d, c.number);
          } else {
            // FF FF in the top two bytes marks a result that is not a number; the text itself must
            // follow in the very next record. The explicit length keeps the embedded zeros.
            d += std::string("\0\0\0\0\0\0\xFF\xFF", 8);
          }
          put16(d, 0);
          put32(d, 0);
          put16(d, 0);  // no formula tokens
          record(stream, 0x0006, d);
          if (c.kind == XlsCell::Kind::FormulaText) record(stream, 0x0207, xl_string(c.text));
          break;
        }
      }
    }
    record(stream, 0x000A, "");
  }
  return compound_file(std::move(stream));
}

}  // namespace qc::testing_fixtures
