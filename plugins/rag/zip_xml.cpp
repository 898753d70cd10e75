// The ZIP archive reader and the streaming XML reader of the office readers.

#include "plugins/rag/rag_internal.h"

#include <bzlib.h>
#include <libxml/xmlreader.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <charconv>
#include <cstring>

namespace qc::rag::internal {

// ---------------------------------------------------------------------------------------------
// ZIP (APPNOTE.TXT 6.3: https://pkware.cachefly.net/webdocs/casestudies/APPNOTE.TXT)

namespace {

// Unpacks entries of a ZIP archive held in memory and turns XML text into a stream of callback
// events. Opening an archive finds the end record, follows it to the central directory and indexes
// the entries by name; no entry data is decompressed until a read. A read then locates the data
// through the local header, picks a decoder by method and checks size and CRC-32 before returning
// content. The XML walk is independent of the archive: it pulls nodes from libxml2 and passes
// views that live only during the callback. The little-endian readers check no bounds, so callers
// must first make sure that the bytes exist.
std::uint16_t le16(std::string_view b, std::size_t at) {
  // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended; the bytes 34
  // 12 (hex) give 0x1234.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// Signatures as le32 yields them: the first file byte is the lowest, so 0x06054b50 stands in the
// file as 50 4b 05 06, which is "PK" followed by 5 and 6.
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;

// Decodes in one call into a buffer of exactly the declared size. A stream that ends early still
// succeeds here with a shorter string; ZipArchive::read compares the length afterwards.
tl::expected<std::string, std::string> inflate_raw(std::string_view in, std::uint64_t expected, std::string_view name) {
  std::string out(expected, '\0');
  z_stream zs{};
  // Negative window bits select raw deflate, since ZIP data carries no zlib header or trailer.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return tl::make_unexpected(std::string("cannot start inflate"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Input left over with no room for output means that the stream holds more than was declared.
  bool const overflow = rc == Z_BUF_ERROR && zs.avail_out == 0 && zs.avail_in > 0;
  if (rc == Z_BUF_ERROR && zs.avail_out == 0 && !overflow) {
    // The output is full: the stream must end here (a probe byte tells whether it goes on).
    char probe = 0;
    // All input is consumed but the end was not reported. zlib may still hold pending output, so
    // one spare byte is offered: if it gets filled, the content is longer than declared and the
    // result is forced to an error.
    zs.next_out = reinterpret_cast<Bytef*>(&probe);
    zs.avail_out = 1;
    rc = inflate(&zs, Z_FINISH);
    if (zs.avail_out == 0) rc = Z_DATA_ERROR;
  }
  std::string const message = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (overflow) return tl::make_unexpected(fmt::format("ZIP entry {} is larger than its declared size", name));
  if (rc != Z_STREAM_END)
    return tl::make_unexpected(
        fmt::format("invalid deflate data in ZIP entry {}{}", name, message.empty() ? "" : ": " + message));
  out.resize(zs.total_out);
  return out;
}

tl::expected<std::string, std::string> bunzip(std::string_view in, std::uint64_t expected, std::string_view name) {
  // One byte more than declared lets an oversized stream be told from one that fits exactly: for
  // 10 declared bytes the buffer holds 11, and an output of 11 is refused.
  std::string out(expected + 1, '\0');
  unsigned int out_len = static_cast<unsigned int>(out.size());
  int const rc = BZ2_bzBuffToBuffDecompress(out.data(), &out_len, const_cast<char*>(in.data()),
                                            static_cast<unsigned int>(in.size()), 0, 0);
  if (rc == BZ_OUTBUFF_FULL || out_len > expected)
    return tl::make_unexpected(fmt::format("ZIP entry {} is larger than its declared size", name));
  if (rc != BZ_OK) return tl::make_unexpected(fmt::format("invalid bzip2 data in ZIP entry {} (error {})", name, rc));
  out.resize(out_len);
  return out;
}

tl::expected<std::string, std::string> unzstd(std::string_view in, std::uint64_t expected, std::string_view name) {
  // The spare byte serves as in bunzip: an excess of one byte shows in the returned size, a
  // greater one as dstSize_tooSmall.
  std::string out(expected + 1, '\0');
  std::size_t const rc = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(rc)) {
    if (ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall)
      return tl::make_unexpected(fmt::format("ZIP entry {} is larger than its declared size", name));
    return tl::make_unexpected(fmt::format("invalid zstd data in ZIP entry {}: {}", name, ZSTD_getErrorName(rc)));
  }
  if (rc > expected) return tl::make_unexpected(fmt::format("ZIP entry {} is larger than its declared size", name));
  out.resize(rc);
  return out;
}

}  // namespace

tl::expected<ZipArchive, std::string> ZipArchive::open(std::string bytes) {
  std::string_view const b = bytes;
  if (b.size() < 22) return tl::make_unexpected(std::string("invalid Zip archive: file is too short"));
  std::size_t eocd = std::string_view::npos;
  // The end record has 22 fixed bytes and a trailing comment of at most 65535, so the search goes
  // no further back. It runs from the end towards the start: in a 100-byte file the positions
  // tried are 78 down to 0.
  std::size_t const lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  for (std::size_t pos = b.size() - 22 + 1; pos-- > lowest;) {
    if (le32(b, pos) == kEndOfCentralDirectory) {
      eocd = pos;
      break;
    }
  }
  if (eocd == std::string_view::npos)
    return tl::make_unexpected(std::string("invalid Zip archive: Could not find central directory end"));
  std::uint64_t count = le16(b, eocd + 10);
  std::uint64_t cd_size = le32(b, eocd + 12);
  std::uint64_t cd_offset = le32(b, eocd + 16);
  // A field at its maximum says that the real value is in the ZIP64 end record. Without a locator
  // in the 20 bytes before the end record, the values are taken literally.
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 &&
      le32(b, eocd - 20) == kZip64Locator) {
    // The locator holds the file offset of the ZIP64 end record at its own offset 8.
    std::uint64_t const end64 = u64(b, eocd - 20 + 8);
    if (end64 + 56 > b.size() || le32(b, end64) != kZip64End)
      return tl::make_unexpected(std::string("invalid Zip archive: bad ZIP64 end of central directory"));
    count = u64(b, end64 + 32);
    cd_size = u64(b, end64 + 40);
    cd_offset = u64(b, end64 + 48);
  }
  // Testing the offset first keeps the subtraction from wrapping, as a sum of the two values
  // could. From here on, whatever lies below the directory's end also lies inside the file.
  if (cd_offset > b.size() || cd_size > b.size() - cd_offset)
    return tl::make_unexpected(std::string("invalid Zip archive: central directory lies outside the file"));

  ZipArchive archive;
  std::size_t pos = cd_offset;
  std::size_t const end = cd_offset + cd_size;
  // The count comes from the file and reserves no memory. Each round advances by at least 46
  // bytes, so an exaggerated count soon fails the bounds check.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > end || le32(b, pos) != kCentralHeader)
      return tl::make_unexpected(std::string("invalid Zip archive: bad central directory entry"));
    Entry e;
    e.flags = le16(b, pos + 8);
    e.method = le16(b, pos + 10);
    e.crc32 = le32(b, pos + 16);
    e.compressed_size = le32(b, pos + 20);
    e.uncompressed_size = le32(b, pos + 24);
    std::size_t const name_len = le16(b, pos + 28);
    std::size_t const extra_len = le16(b, pos + 30);
    std::size_t const comment_len = le16(b, pos + 32);
    e.local_header_offset = le32(b, pos + 42);
    if (pos + 46 + name_len + extra_len + comment_len > end)
      return tl::make_unexpected(std::string("invalid Zip archive: central directory entry runs past its end"));
    e.name = std::string(b.substr(pos + 46, name_len));
    // ZIP64 sizes and offset, in this order, for the fields that hold their maximum.
    std::size_t extra = pos + 46 + name_len;
    // Extra data is a run of records, each with a 2-byte id, a 2-byte size and a body. A body that
    // claims more than the area holds is cut at its end.
    std::size_t const extra_end = extra + extra_len;
    while (extra + 4 <= extra_end) {
      std::uint16_t const id = le16(b, extra);
      std::uint16_t const size = le16(b, extra + 2);
      std::size_t field = extra + 4;
      std::size_t const field_end = std::min(field + size, extra_end);
      if (id == 0x0001) {
        // The order matters because only fields at their maximum take up 8 bytes. If the
        // uncompressed size and the offset are 0xFFFFFFFF but the compressed size is 1000, the
        // first 8 bytes go to the uncompressed size and the next 8 to the offset.
        for (std::uint64_t* target : {&e.uncompressed_size, &e.compressed_size, &e.local_header_offset}) {
          if (*target == 0xFFFFFFFF && field + 8 <= field_end) {
            *target = u64(b, field);
            field += 8;
          }
        }
      }
      extra += 4 + size;
    }
    // The index stores a position rather than a pointer, so growth of the entry list does not
    // invalidate it. It must be filled before the push, while size() is still the new entry's
    // position and the name has not been moved away.
    archive.m_index.emplace(e.name, archive.m_entries.size());
    archive.m_entries.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  // Moved last, because b views these bytes throughout the parse; the entries own copies of their
  // names.
  archive.m_bytes = std::move(bytes);
  return archive;
}

// The pointer refers into the archive's own entry list, so it must not outlive the archive.
ZipArchive::Entry const* ZipArchive::find(std::string_view name) const {
  auto it = m_index.find(name);
  return it == m_index.end() ? nullptr : &m_entries[it->second];
}

tl::expected<std::string, std::string> ZipArchive::read(std::string_view name) const {
  Entry const* entry = find(name);
  if (!entry) return tl::make_unexpected(fmt::format("specified file not found in archive: {}", name));
  return read(*entry);
}

tl::expected<std::string, std::string> ZipArchive::read(Entry const& e) const {
  std::string_view const b = m_bytes;
  if (e.flags & 0x01) return tl::make_unexpected(fmt::format("ZIP entry {} is encrypted", e.name));
  // Checked before decoding, because the decoders allocate their output from this declared size.
  if (e.uncompressed_size > kMaxZipEntryBytes)
    return tl::make_unexpected(fmt::format("ZIP entry {} is {} bytes long; the limit is {} bytes", e.name,
                                           e.uncompressed_size, kMaxZipEntryBytes));
  if (e.local_header_offset > b.size() || b.size() - e.local_header_offset < 30 ||
      le32(b, e.local_header_offset) != kLocalHeader)
    return tl::make_unexpected(fmt::format("invalid Zip archive: bad local header of {}", e.name));
  // The name and extra lengths are read from the local header, since they may differ from those in
  // the central directory. With lengths 8 and 4, the data starts 42 bytes after the header's
  // offset. Sizes and checksum still come from the central directory.
  std::uint64_t const data =
      e.local_header_offset + 30 + le16(b, e.local_header_offset + 26) + le16(b, e.local_header_offset + 28);
  if (data > b.size() || e.compressed_size > b.size() - data)
    return tl::make_unexpected(fmt::format("invalid Zip archive: data of {} runs past the end", e.name));
  std::string_view const raw = b.substr(data, e.compressed_size);
  tl::expected<std::string, std::string> content;
  switch (e.method) {
    case 0:
      // Stored data is copied as it stands, so both sizes must agree.
      if (e.compressed_size != e.uncompressed_size)
        return tl::make_unexpected(fmt::format("invalid Zip archive: stored entry {} has two sizes", e.name));
      content = std::string(raw);
      break;
    case 8:
      content = inflate_raw(raw, e.uncompressed_size, e.name);
      break;
    case 12:
      content = bunzip(raw, e.uncompressed_size, e.name);
      break;
    case 93:
      content = unzstd(raw, e.uncompressed_size, e.name);
      break;
    default:
      return tl::make_unexpected(fmt::format("unsupported Zip compression method {} of {}", e.method, e.name));
  }
  if (!content) return content;
  // The decoders refuse longer output, so a mismatch here means that the data ended early.
  if (content->size() != e.uncompressed_size)
    return tl::make_unexpected(fmt::format("ZIP entry {} is shorter than its declared size", e.name));
  // The checksum covers the uncompressed bytes, so it also catches damage that still decodes.
  uLong const crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<Bytef const*>(content->data()),
                            static_cast<uInt>(content->size()));
  if (static_cast<std::uint32_t>(crc) != e.crc32)
    return tl::make_unexpected(fmt::format("invalid checksum of ZIP entry {}", e.name));
  return content;
}

// ---------------------------------------------------------------------------------------------
// XML

std::string_view local_name(std::string_view qname) {
  // Only the prefix is dropped and no namespace is resolved: "w:p" and "a:p" both give "p", and a
  // name without a colon comes back whole.
  std::size_t const colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The first attribute with this local name wins, whatever its prefix. The returned view points
// into storage that walk_xml refills at the next element, so callers must copy what they keep.
std::optional<std::string_view> XmlEvent::attribute(std::string_view local) const {
  if (!attributes) return std::nullopt;
  for (auto const& [name, value] : *attributes)
    if (local_name(name) == local) return value;
  return std::nullopt;
}

namespace {

std::string_view trim_xml_space(std::string_view text) {
  // Just the four XML white space characters count; a no-break space stays in the text.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

void capture_error(void* arg, xmlErrorPtr error) {
  auto* message = static_cast<std::string*>(arg);
  // Keeps the first error, as later ones are often consequences of it, and ignores warnings.
  if (!message->empty() || !error || error->level < XML_ERR_ERROR) return;
  std::string text = error->message ? error->message : "malformed XML";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  *message = fmt::format("{} at line {}", text, error->line);
}

}  // namespace

tl::expected<void, std::string> walk_xml(std::string_view xml, std::function<bool(XmlEvent const&)> const& on_event,
                                         bool trim) {
  // libxml2 takes the length as an int, so a larger size could not be passed on.
  if (xml.size() > static_cast<std::size_t>(INT32_MAX)) return tl::make_unexpected(std::string("XML part too large"));
  // No base URL is given, and XML_PARSE_NONET forbids fetching anything over the network.
  std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET),
      xmlFreeTextReader);
  if (!reader) return tl::make_unexpected(std::string("cannot start the XML reader"));
  std::string error;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), capture_error, &error);

  // The strings own copies because the reader's pointers do not outlast its next move. Both
  // vectors live outside the loop to reuse their memory.
  std::vector<std::pair<std::string, std::string>> owned;
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
  int rc = 0;
  while ((rc = xmlTextReaderRead(reader.get())) == 1) {
    int const type = xmlTextReaderNodeType(reader.get());
    XmlEvent event;
    if (type == XML_READER_TYPE_ELEMENT) {
      std::string const name = reinterpret_cast<char const*>(xmlTextReaderConstName(reader.get()));
      // Must be asked while the reader stands on the element; on an attribute it would answer no.
      bool const empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
      owned.clear();
      attributes.clear();
      if (xmlTextReaderHasAttributes(reader.get()) == 1) {
        while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
          auto const* n = reinterpret_cast<char const*>(xmlTextReaderConstName(reader.get()));
          auto const* v = reinterpret_cast<char const*>(xmlTextReaderConstValue(reader.get()));
          owned.emplace_back(n ? n : "", v ? v : "");
        }
        xmlTextReaderMoveToElement(reader.get());
      }
      // The views are made only once the list is complete, since its growth may move the strings
      // they point to.
      for (auto const& [n, v] : owned) attributes.emplace_back(n, v);
      // An element written as <a/> gives one Empty event with no End after it, while <a></a> gives
      // Start and End. Code that tracks depth must treat the two differently.
      event.kind = empty ? XmlEvent::Kind::Empty : XmlEvent::Kind::Start;
      event.qname = name;
      event.attributes = &attributes;
      // A callback that returns false ends the walk as a success; the rest of the document is not
      // parsed, so errors there go unreported.
      if (!on_event(event)) return {};
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      std::string const name = reinterpret_cast<char const*>(xmlTextReaderConstName(reader.get()));
      event.kind = XmlEvent::Kind::End;
      event.qname = name;
      if (!on_event(event)) return {};
    } else if (type == XML_READER_TYPE_TEXT ||
               (!trim && (type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE))) {
      auto const* value = reinterpret_cast<char const*>(xmlTextReaderConstValue(reader.get()));
      // With trim set, text loses its outer white space and is dropped if nothing remains;
      // otherwise white space between elements is delivered too.
      std::string_view const text = trim ? trim_xml_space(value ? value : "") : std::string_view(value ? value : "");
      if (text.empty()) continue;
      event.kind = XmlEvent::Kind::Text;
      event.text = text;
      if (!on_event(event)) return {};
    }
  }
  // A negative result is a parse failure, 0 the normal end. Events before the failure have already
  // been delivered, so callers must discard what they gathered. An error captured while reading
  // still reached the end is not reported.
  if (rc < 0) return tl::make_unexpected(error.empty() ? std::string("malformed XML") : error);
  return {};
}

std::string shortest_double_text(double value) {
  // Fixed notation without a precision gives the fewest digits that read back as the same double,
  // never an exponent: 0.1 gives "0.1" and 3.0 gives "3". The buffer is large because the greatest
  // doubles have 309 digits and the smallest need over 320 decimals.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

}  // namespace qc::rag::internal
