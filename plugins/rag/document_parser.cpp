/*
 * Turns a document on disk, plus the caller's type label, into text. The label is folded to a
 * lower-case key that picks a reader; when no reader knows the key, the first 8 KiB of content are
 * matched against known signatures and the detected MIME type goes through the same choice once
 * more. Content that matches no signature is read as text. Plain text, CSV and HTML are decoded
 * here, while PDF and office formats go to their own readers. Failures travel as RagError values,
 * and parse_document also turns exceptions into them.
 */
#include "plugins/rag/rag.h"

#include "plugins/rag/rag_internal.h"
#include "utils/log.h"
#include "utils/text.h"

#include <uchardet/uchardet.h>
#include <unicode/ustring.h>

#include <iconv.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

namespace qc::rag {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kCommandsTarget = "plugin_rag::commands";
}

// The result has a single member named after the kind, for example {"ParseError": "..."}. A kind
// that is neither ParseError nor UnsupportedFileType is written as IoError, so a new kind needs
// its own branch here as well as in display_text.
nlohmann::ordered_json to_json(RagError const& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  char const* key = error.kind == RagError::Kind::ParseError            ? "ParseError"
                    : error.kind == RagError::Kind::UnsupportedFileType ? "UnsupportedFileType"
                                                                        : "IoError";
  out[key] = error.text;
  return out;
}

// The switch has no default label, so a compiler can warn when a new Kind is left out. The return
// after it covers a value outside the enumerators and gives the bare text.
std::string display_text(RagError const& error) {
  switch (error.kind) {
    case RagError::Kind::ParseError:
      return "Failed to parse document: " + error.text;
    case RagError::Kind::UnsupportedFileType:
      return "Unsupported file type: " + error.text;
    case RagError::Kind::IoError:
      return "IO error: " + error.text;
  }
  return error.text;
}

// ---------------------------------------------------------------------------------------------
// Reading files

namespace internal {

namespace {

// Device files and pipes are no documents: reading one could block forever or never end.
std::optional<std::string> not_a_regular_file(fs::path const& path) {
  std::error_code ec;
  auto const status = fs::status(path, ec);
  // A missing path, a failed status call and a directory all count as not refused, so the read
  // that follows reports them with its own error. Symbolic links are followed by fs::status, so a
  // link to a device is refused like the device itself.
  if (ec || !fs::exists(status) || fs::is_regular_file(status) || fs::is_directory(status)) return std::nullopt;
  return std::string("the path is not a regular file");
}

}  // namespace

// Errors are plain strings here, so the caller decides which RagError kind they become. A file of
// exactly `limit` bytes is still accepted.
tl::expected<std::string, std::string> read_bounded(fs::path const& path, std::uint64_t limit) {
  if (auto refused = not_a_regular_file(path)) return tl::make_unexpected(*refused);
  std::error_code ec;
  auto const size = fs::file_size(path, ec);
  // The size means something only while ec is clear: on failure file_size returns the largest
  // value of its type, which would be reported as an absurdly long document. With ec set,
  // read_file runs anyway and supplies the real reason.
  if (!ec && size > limit)
    return tl::make_unexpected(fmt::format("the document is {} bytes long; the limit is {} bytes", size, limit));
  auto bytes = utils::read_file(path);
  if (!bytes) return tl::make_unexpected(bytes.error().message);
  return std::move(*bytes);
}

// Takes the same steps as read_bounded with the fixed limit, but keeps the kinds apart: a refused
// path or a failed read is an IoError, an oversized document a ParseError.
TextResult read_document_bytes(fs::path const& path) {
  if (auto refused = not_a_regular_file(path)) return tl::make_unexpected(RagError::io(*refused));
  std::error_code ec;
  auto const size = fs::file_size(path, ec);
  if (!ec && size > kMaxDocumentBytes)
    return tl::make_unexpected(
        RagError::parse(fmt::format("the document is {} bytes long; the limit is {} bytes", size, kMaxDocumentBytes)));
  auto bytes = utils::read_file(path);
  if (!bytes) return tl::make_unexpected(RagError::io(bytes.error().message));
  return std::move(*bytes);
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Type keys and the choice of reader

std::string type_key(std::string_view file_type) {
  // ASCII labels, the usual case, need only byte-wise lowering. Others go through ICU because some
  // non-ASCII letters lower to ASCII ones: the Kelvin sign U+212A followed by "t" becomes "kt",
  // which reader_for knows.
  bool ascii =
      std::all_of(file_type.begin(), file_type.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return utils::ascii_lower(file_type);
  // ICU's case mapping works on UTF-16, so the label is converted to it and back again afterwards.
  std::u16string in;
  for (std::size_t pos = 0; pos < file_type.size();) {
    char32_t const c = utils::decode_utf8(file_type, pos);
    // Code points above U+FFFF need a surrogate pair. U+1F600 minus 0x10000 is 0xF600; its upper
    // bits give 0x3D and its lower ten bits 0x200, so the pair is D83D DE00.
    if (c > 0xFFFF) {
      in += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      in += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      in += static_cast<char16_t>(c);
    }
  }
  // Lowering can lengthen the text: U+0130 becomes "i" plus a combining dot, two units for one.
  // Three units per input unit plus four leaves room for that.
  std::u16string out(in.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t const len =
      u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                   reinterpret_cast<UChar const*>(in.data()), static_cast<int32_t>(in.size()), "", &status);
  // A result that does not fit is reported as a failure too. The label then comes back with its
  // case unchanged.
  if (U_FAILURE(status)) return std::string(file_type);
  std::string result;
  // U16_NEXT itself advances i, by two units for a surrogate pair, which is why the loop header
  // has no increment.
  for (int32_t i = 0; i < len;) {
    UChar32 cp = 0;
    U16_NEXT(reinterpret_cast<UChar const*>(out.data()), i, len, cp);
    utils::append_utf8(result, static_cast<char32_t>(cp));
  }
  return result;
}

namespace {

// Sniff is not a reader: it marks a key without one, so that parse_with_key looks at the content
// instead.
enum class Reader { Pdf, Text, Csv, Spreadsheet, Presentation, Html, Word, Sniff };

// Comparisons are case-sensitive, so the key must already have passed through type_key. MIME names
// stand beside the extensions because the types returned by sniff_content_type are looked up here
// too.
Reader reader_for(std::string_view key) {
  static std::set<std::string_view> const text_keys = {"txt",       "text/plain", "md",         "text/markdown",
                                                       "js",        "mjs",        "cjs",        "ts",
                                                       "mts",       "cts",        "jsx",        "tsx",
                                                       "py",        "pyw",        "pyi",        "c",
                                                       "h",         "cpp",        "cc",         "cxx",
                                                       "hpp",       "hh",         "hxx",        "rs",
                                                       "go",        "swift",      "zig",        "java",
                                                       "kt",        "kts",        "scala",      "groovy",
                                                       "rb",        "php",        "lua",        "pl",
                                                       "pm",        "r",          "jl",         "cs",
                                                       "fs",        "vb",         "sh",         "bash",
                                                       "zsh",       "fish",       "ps1",        "psm1",
                                                       "css",       "scss",       "sass",       "less",
                                                       "vue",       "svelte",     "astro",      "json",
                                                       "jsonc",     "yaml",       "yml",        "toml",
                                                       "xml",       "ini",        "cfg",        "conf",
                                                       "config",    "env",        "properties", "sql",
                                                       "graphql",   "gql",        "tex",        "rst",
                                                       "adoc",      "log",        "diff",       "patch",
                                                       "gitignore", "dockerfile", "makefile"};
  if (key == "pdf" || key == "application/pdf") return Reader::Pdf;
  if (text_keys.count(key)) return Reader::Text;
  if (key == "csv" || key == "text/csv") return Reader::Csv;
  if (key == "xlsx" || key == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" || key == "xls" ||
      key == "application/vnd.ms-excel" || key == "ods" || key == "application/vnd.oasis.opendocument.spreadsheet")
    return Reader::Spreadsheet;
  if (key == "pptx" || key == "application/vnd.openxmlformats-officedocument.presentationml.presentation")
    return Reader::Presentation;
  if (key == "html" || key == "htm" || key == "text/html") return Reader::Html;
  if (key == "docx" || key == "application/vnd.openxmlformats-officedocument.wordprocessingml.document")
    return Reader::Word;
  return Reader::Sniff;
}

// Returns nothing for a path that is not a regular file or cannot be read, and an empty string for
// an empty file. The caller sends both cases to the text reader, which either reports the error or
// yields empty text.
std::optional<std::string> read_head(fs::path const& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(8192, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than 8192 bytes sets eofbit and failbit, which is normal here, so only badbit
  // counts as an error. gcount then gives the number of bytes really read.
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// A known key decides alone: a file labelled "pdf" goes to the PDF reader whatever its bytes are.
// `depth` is 0 for the caller's label and 1 for a detected type.
TextResult parse_with_key(fs::path const& path, std::string const& key, PdfOptions const& pdf, int depth) {
  switch (reader_for(key)) {
    case Reader::Pdf:
      return extract_pdf_text(path, pdf);
    case Reader::Text:
      return read_text_document(path);
    case Reader::Csv:
      return csv_to_text(path);
    case Reader::Spreadsheet:
      return spreadsheet_to_text(path);
    case Reader::Presentation:
      return pptx_to_text(path);
    case Reader::Html:
      return html_to_text(path);
    case Reader::Word:
      return docx_to_text(path);
    case Reader::Sniff:
      break;
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) return read_text_document(path);  // reading fails and tells why
  auto head = read_head(path);
  if (!head) return read_text_document(path);
  auto detected = sniff_content_type(*head);
  // No signature matched, so the file is taken for text. This is how prose or source code with an
  // unknown extension still gets read.
  if (!detected) return read_text_document(path);
  // Ends the search when detection brings nothing new. A PNG labelled "bin" is detected as
  // image/png, has no reader in the second round, is detected as image/png again and is refused
  // under that name; a PDF labelled "bin" finds its reader in the second round. The depth test
  // keeps the recursion to one step even if the file changes between the two reads.
  if (*detected == key || depth > 0)
    return tl::make_unexpected(RagError::unsupported(key == *detected ? key : *detected));
  return parse_with_key(path, *detected, pdf, depth + 1);
}

}  // namespace

// Exceptions thrown by a reader pass through here; parse_document is the entry point that catches
// them.
TextResult parse_document_file(fs::path const& path, std::string_view file_type, PdfOptions const& pdf) {
  return parse_with_key(path, type_key(file_type), pdf, 0);
}

// Errors returned by a reader are passed on unchanged and are not logged here. Only an exception
// is logged and wrapped as a ParseError, so no exception from parsing reaches the caller.
TextResult parse_document(std::string const& file_path, std::string const& file_type) {
  QC_LOG_INFO(kCommandsTarget, "Parsing document: {} (type: {})", file_path, file_type);
  auto failed = [](std::string const& message) -> TextResult {
    QC_LOG_ERROR(kCommandsTarget, "Document parsing panicked: {}", message);
    return tl::make_unexpected(RagError::parse("Document parsing failed unexpectedly: " + message));
  };
  try {
    return parse_document_file(file_path, file_type);
  } catch (std::exception const& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown panic");
  }
}

// ---------------------------------------------------------------------------------------------
// Content sniffing

namespace {

// substr clamps the length, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The size test has to come first, because substr throws when the offset lies beyond the end.
bool at(std::string_view s, std::size_t offset, std::string_view what) {
  return s.size() >= offset + what.size() && s.substr(offset, what.size()) == what;
}

// The caller must make sure that offset + 4 bytes exist, since indexing is unchecked. Bytes 10 02
// 00 00 give 0x210, or 528. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended into the higher bits.
std::uint32_t le32(std::string_view s, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[offset + i]);
  return v;
}
std::uint16_t le16(std::string_view s, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[offset]) |
                                    (static_cast<unsigned char>(s[offset + 1]) << 8));
}

// A ZIP container: office documents by their entry names, OpenDocument and EPUB by the
// `mimetype` entry, anything else as a plain archive.
std::string sniff_zip(std::string_view head) {
  // Walks the local file headers from the front, without the central directory, which sits at the
  // end of an archive and is usually outside the head. A header has 30 fixed bytes, then the name,
  // the extra field and the data. A "mimetype" entry at 0 with no extra field and 46 bytes of data
  // has its data at 38, and the next header is expected at 84.
  std::size_t pos = 0;
  int entries = 0;
  while (entries < 64 && head.size() >= pos + 30 && at(head, pos, "PK\x03\x04")) {
    std::uint16_t const flags = le16(head, pos + 6);
    std::uint32_t const compressed = le32(head, pos + 18);
    std::uint16_t const name_len = le16(head, pos + 26);
    std::uint16_t const extra_len = le16(head, pos + 28);
    // The name is cut off by the end of the head, so neither it nor a later entry can be judged.
    if (head.size() < pos + 30 + name_len) break;
    std::string_view const name = head.substr(pos + 30, name_len);
    std::size_t const data = pos + 30 + name_len + extra_len;
    // The size test keeps substr from throwing when the data starts beyond the head. The content
    // is also clipped to what the head holds.
    if (name == "mimetype" && head.size() >= data) {
      std::string_view const content = head.substr(data, std::min<std::size_t>(compressed, head.size() - data));
      // These are prefix comparisons, so a template type such as the same name with "-template"
      // appended counts as its base type.
      if (starts_with(content, "application/vnd.oasis.opendocument.spreadsheet"))
        return "application/vnd.oasis.opendocument.spreadsheet";
      if (starts_with(content, "application/vnd.oasis.opendocument.text"))
        return "application/vnd.oasis.opendocument.text";
      if (starts_with(content, "application/vnd.oasis.opendocument.presentation"))
        return "application/vnd.oasis.opendocument.presentation";
      if (starts_with(content, "application/epub+zip")) return "application/epub+zip";
    }
    if (starts_with(name, "word/")) return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (starts_with(name, "xl/")) return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (starts_with(name, "ppt/")) return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    if (flags & 0x08) break;  // sizes follow the data: the next header cannot be found from here
    pos = data + compressed;
    ++entries;
  }
  return "application/zip";
}

// A compound file: the legacy office formats by their stream names (UTF-16 in the directory).
std::string sniff_compound_file(std::string_view head) {
  // Does not parse the directory: it searches the whole head for the name with a zero byte after
  // each letter, which is how ASCII looks in little-endian UTF-16.
  auto has = [&](std::string_view ascii) {
    std::string wide;
    for (char c : ascii) {
      wide += c;
      wide += '\0';
    }
    return head.find(wide) != std::string_view::npos;
  };
  // The search is case-sensitive, so "Book" is not found inside "Workbook" and needs its own test.
  if (has("Workbook") || has("Book")) return "application/vnd.ms-excel";
  if (has("WordDocument")) return "application/msword";
  if (has("PowerPoint Document")) return "application/vnd.ms-powerpoint";
  return "application/x-ole-storage";
}

bool looks_like_html(std::string_view head) {
  std::size_t pos = 0;
  while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\n' || head[pos] == '\r')) ++pos;
  static constexpr std::array<std::string_view, 17> kStarts = {
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};
  // Thirty-two bytes are enough: the longest start has 14 characters and only the one after it is
  // examined.
  std::string const lowered = utils::ascii_lower(head.substr(pos, 32));
  for (std::string_view start : kStarts) {
    if (!starts_with(lowered, start)) continue;
    if (start == "<!--") return true;
    // A tag name counts only with a space or ">" behind it. "<body>" therefore fails for "<b",
    // where the next character is "o", and matches later as "<body". A head that ends right after
    // the name is no match, while a comment opening needs no such terminator.
    if (lowered.size() <= start.size()) continue;
    char const next = lowered[start.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

}  // namespace

// Containers come first because their signature alone does not tell the format. The table follows,
// and HTML is tried last, as it is recognised by markup and not by a fixed signature. An empty
// result makes parse_with_key read the file as text.
std::optional<std::string> sniff_content_type(std::string_view h) {
  struct Magic {
    std::size_t offset;
    std::string_view bytes;
    char const* mime;
  };
  // The first match wins, so "#!AMR" must stay ahead of the shorter "#!". Signatures containing a
  // zero byte need an explicit length: built from the bare literal, the icon signature would be
  // empty and match every file. Literals are split where a hex digit follows an escape, since
  // "\x7FE" would be read as one escape.
  static constexpr Magic kMagic[] = {
      {0, "%PDF", "application/pdf"},
      {0, "\x89PNG\r\n\x1a\n", "image/png"},
      {0, "\xFF\xD8\xFF", "image/jpeg"},
      {0, "GIF87a", "image/gif"},
      {0, "GIF89a", "image/gif"},
      {0, "BM", "image/bmp"},
      {0, std::string_view("II*\0", 4), "image/tiff"},
      {0, std::string_view("MM\0*", 4), "image/tiff"},
      {0, std::string_view("\0\0\1\0", 4), "image/x-icon"},
      {0, "8BPS", "image/vnd.adobe.photoshop"},
      {0, "ID3", "audio/mpeg"},
      {0, "\xFF\xFB", "audio/mpeg"},
      {0, "OggS", "audio/ogg"},
      {0, "fLaC", "audio/x-flac"},
      {0, "MThd", "audio/midi"},
      {0, "#!AMR", "audio/amr"},
      {0, "\x1A\x45\xDF\xA3", "video/webm"},
      {0, "FLV", "video/x-flv"},
      {0, "wOFF", "application/font-woff"},
      {0, "wOF2", "application/font-woff2"},
      {0, std::string_view("\0\1\0\0\0", 5), "application/font-sfnt"},
      {0, "OTTO", "application/font-sfnt"},
      {0, "\x1F\x8B", "application/gzip"},
      {0, "BZh", "application/x-bzip2"},
      {0,
       std::string_view("\xFD"
                        "7zXZ\0",
                        6),
       "application/x-xz"},
      {0, "7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
      {0, "Rar!\x1A\x07", "application/vnd.rar"},
      {0, "\x28\xB5\x2F\xFD", "application/zstd"},
      {0, "\x04\x22\x4D\x18", "application/x-lz4"},
      {257, "ustar", "application/x-tar"},
      {0,
       "\x7F"
       "ELF",
       "application/x-executable"},
      {0, "MZ", "application/vnd.microsoft.portable-executable"},
      {0, "\xCF\xFA\xED\xFE", "application/x-mach-binary"},
      {0, "\xCE\xFA\xED\xFE", "application/x-mach-binary"},
      {0, "\xCA\xFE\xBA\xBE", "application/java-vm"},
      {0, std::string_view("\0asm", 4), "application/wasm"},
      {0, "dex\n", "application/vnd.android.dex"},
      {60, "BOOKMOBI", "application/x-mobipocket-ebook"},
      {0, "{\\rtf", "application/rtf"},
      {0, std::string_view("SQLite format 3\0", 16), "application/vnd.sqlite3"},
      {0, "%!PS", "application/postscript"},
      {0, "#!", "text/x-shellscript"},
      {0, "<?xml", "text/xml"},
  };
  if (at(h, 0, "PK\x03\x04")) return sniff_zip(h);
  if (at(h, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return sniff_compound_file(h);
  // The form type follows the four-byte length field, hence offset 8. Any other form type falls
  // through to the checks below.
  if (h.size() >= 12 && at(h, 0, "RIFF")) {
    if (at(h, 8, "WEBP")) return "image/webp";
    if (at(h, 8, "WAVE")) return "audio/x-wav";
    if (at(h, 8, "AVI ")) return "video/avi";
  }
  // The file type box starts with its length, so "ftyp" sits at offset 4 and the four-character
  // brand at 8. Short brands are padded with spaces, and a brand not listed here is taken for MP4.
  if (h.size() >= 12 && at(h, 4, "ftyp")) {
    std::string_view const brand = h.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heif";
    if (brand == "M4A ") return "audio/m4a";
    if (brand == "qt  ") return "video/quicktime";
    return "video/mp4";
  }
  for (Magic const& m : kMagic)
    if (at(h, m.offset, m.bytes)) return std::string(m.mime);
  if (looks_like_html(h)) return "text/html";
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Text

namespace {

// The WHATWG windows-1252 decoder: bytes 0x80-0x9F through its table (the five unassigned ones
// map to the C1 controls), everything else to the code point of the same number.
std::string decode_windows_1252(std::string_view bytes) {
  static constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char b : bytes) {
    // Each byte value has a mapping, so unlike the other decoders this one cannot fail and returns
    // a plain string.
    if (b < 0x80)
      out += static_cast<char>(b);
    else if (b < 0xA0)
      utils::append_utf8(out, kHigh[b - 0x80]);
    else
      utils::append_utf8(out, b);
  }
  return out;
}

// UTF-16 to UTF-8; nothing when the input is malformed (odd length or a lone surrogate).
std::optional<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
  // With an even length, `unit` can read i and i + 1 for each i of the loop without a bounds check
  // of its own.
  if (bytes.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char16_t {
    unsigned char const a = static_cast<unsigned char>(bytes[i]);
    unsigned char const b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? a | (b << 8) : (a << 8) | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char16_t const u = unit(i);
    // A high surrogate must be followed by a low one. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200, which is U+1F600; the extra step of i then passes over the low half.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      char16_t const low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      utils::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      utils::append_utf8(out, u);
    }
  }
  return out;
}

// Decoding through iconv; nothing when the input is malformed for that character set.
std::optional<std::string> decode_iconv(std::string_view bytes, char const* charset) {
  iconv_t cd = iconv_open("UTF-8", charset);
  // iconv does not know this character set name. decode_text then falls back to the lossy
  // conversion.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');  // grows when a character set needs more
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  bool ok = true;
  while (in_left > 0) {
    // iconv moves the pointers and counts past what it has converted, so after E2BIG the loop
    // carries on from there and repeats nothing.
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        // Resizing may move the buffer, so the write position is kept as an offset and the pointer
        // rebuilt from it. For 100 input bytes the buffer starts at 166 and doubles to 332.
        std::size_t const used = static_cast<std::size_t>(out_ptr - out.data());
        out.resize(out.size() * 2);
        out_ptr = out.data() + used;
        out_left = out.size() - used;
        continue;
      }
      // Any other error, such as an invalid or cut-off sequence, discards the whole result: partly
      // converted text is not returned.
      ok = false;
      break;
    }
  }
  // A call without input writes out what the converter still holds back at the end of the text. It
  // has to come before iconv_close and before the output is trimmed.
  if (ok && iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) ok = false;
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_ptr - out.data()));
  return out;
}

// The character set that uchardet guesses, as an iconv name; windows-1252 stands for every
// Latin-1 answer (as the Encoding Standard's labels say) and for no answer at all.
std::string detect_charset(std::string_view bytes) {
  // uchardet_t is itself a pointer type, so the pointee type is taken from it and uchardet_delete
  // serves as the deleter.
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(uchardet_new(), uchardet_delete);
  std::string name;
  if (detector && uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) == 0) {
    // uchardet settles its guess when told that the data has ended, so the name is asked for only
    // afterwards. It is copied because the returned string belongs to the detector.
    uchardet_data_end(detector.get());
    name = utils::ascii_upper(uchardet_get_charset(detector.get()));
  }
  // decode_text calls this only for bytes that are not valid UTF-8, so an answer of ASCII or UTF-8
  // cannot be right and is treated like no answer.
  if (name.empty() || name == "ASCII" || name == "ISO-8859-1" || name == "WINDOWS-1252" || name == "UTF-8")
    return "WINDOWS-1252";
  return name;
}

}  // namespace

std::string decode_text(std::string_view bytes) {
  // Evidence is tried from strongest to weakest: a byte order mark, then strict UTF-8 validity,
  // then a statistical guess. `decoded` stays empty when the chosen decoder rejects the input.
  std::optional<std::string> decoded;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    std::string_view const rest = bytes.substr(3);
    if (utils::is_valid_utf8(rest)) return std::string(rest);
  } else if (bytes.substr(0, 2) == "\xFF\xFE") {
    decoded = decode_utf16(bytes.substr(2), true);
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    decoded = decode_utf16(bytes.substr(2), false);
  } else if (utils::is_valid_utf8(bytes)) {
    return std::string(bytes);
  } else {
    std::string const charset = detect_charset(bytes);
    if (charset == "WINDOWS-1252")
      decoded = decode_windows_1252(bytes);
    else if (charset == "UTF-16LE" || charset == "UTF-16BE")
      decoded = decode_utf16(bytes, charset == "UTF-16LE");
    else
      decoded = decode_iconv(bytes, charset.c_str());
  }
  if (decoded) return std::move(*decoded);
  // The last resort after a failed decoding. It makes the function total: bad bytes cost
  // characters, not the document.
  return utils::to_utf8_lossy(bytes);
}

// Only the reading can fail; decode_text gives a string for any bytes.
TextResult read_text_document(fs::path const& path) {
  auto bytes = internal::read_document_bytes(path);
  if (!bytes) return bytes;
  return decode_text(*bytes);
}

// ---------------------------------------------------------------------------------------------
// CSV

TextResult csv_bytes_to_text(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // Each record becomes one output line with its fields joined by ", ". Quotes are resolved and
  // not written again, so a comma inside a field looks like a separator in the result.
  std::string out;
  std::vector<std::string> fields;
  std::string field;
  // Positions for error messages: records and fields count from 0, lines from 1, and the byte
  // offset starts after a byte order mark.
  std::size_t record = 0;
  std::size_t line = 1;
  std::size_t record_line = 1;
  std::size_t record_byte = 0;
  bool in_record = false;
  bool quoted = false;
  bool after_quote = false;

  // No character set is guessed for CSV: one field with invalid UTF-8 fails the whole document.
  // The field has not been pushed yet, so fields.size() is its index.
  auto end_field = [&]() -> tl::expected<void, RagError> {
    if (!utils::is_valid_utf8(field))
      return tl::make_unexpected(RagError::parse(
          fmt::format("CSV parse error: record {} (line: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {}",
                      record, record_line, record_byte, fields.size())));
    fields.push_back(std::move(field));
    // A moved-from string has an unspecified value, so it must be cleared before the next field is
    // collected.
    field.clear();
    after_quote = false;
    return {};
  };
  auto end_record = [&]() -> tl::expected<void, RagError> {
    // The last field has no comma behind it and is closed here, even when empty: "a," yields two
    // fields and the line "a, ".
    auto done = end_field();
    if (!done) return done;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ", ";
      out += fields[i];
    }
    out += '\n';
    fields.clear();
    ++record;
    in_record = false;
    return {};
  };

  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char const c = bytes[i];
    if (!in_record) {
      if (c == '\r' || c == '\n') {  // empty lines hold no record
        if (c == '\n') ++line;
        continue;
      }
      in_record = true;
      record_line = line;
      record_byte = i;
    }
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside a quoted field stands for one quote, so "a""b" in the input gives
        // a"b. The second quote is skipped so that it does not close the field.
        if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
          after_quote = true;
        }
      } else {
        // Inside quotes a line break belongs to the field, but it still counts for the line
        // numbers of later errors.
        if (c == '\n') ++line;
        field += c;
      }
      continue;
    }
    if (c == ',') {
      auto done = end_field();
      if (!done) return tl::make_unexpected(done.error());
    } else if (c == '\r' || c == '\n') {
      // CR LF is one line end. If the LF were left for the next round, it would be taken for an
      // empty line and counted a second time.
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      ++line;
      auto done = end_record();
      if (!done) return tl::make_unexpected(done.error());
    } else if (c == '"' && field.empty() && !after_quote) {
      // A quote opens a quoted section only at the start of a field. In a"b it is ordinary text,
      // and characters after a closing quote are simply appended.
      quoted = true;
    } else {
      field += c;
    }
  }
  // Closes a last record that has no line end, including one whose quote was never closed. After a
  // final line end in_record is false, so no empty record is added.
  if (in_record) {
    auto done = end_record();
    if (!done) return tl::make_unexpected(done.error());
  }
  return out;
}

// All read failures, a missing file included, become a ParseError here, whereas read_text_document
// reports a missing file as an IoError.
TextResult csv_to_text(fs::path const& path) {
  auto bytes = internal::read_bounded(path, kMaxDocumentBytes);
  if (!bytes) return tl::make_unexpected(RagError::parse(bytes.error()));
  return csv_bytes_to_text(*bytes);
}

// ---------------------------------------------------------------------------------------------
// HTML

TextResult html_to_text(fs::path const& path) {
  // The character set comes from the byte checks in decode_text; one declared in the markup is not
  // consulted here. A read error is returned before anything is rendered.
  auto text = read_text_document(path);
  if (!text) return text;
  return render_html(*text, 80);
}

}  // namespace qc::rag
