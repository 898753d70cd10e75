#pragma once

// Helpers shared by the readers: bounded file reads, a ZIP archive reader and a streaming XML
// reader.

#include "plugins/rag/rag.h"
#include "utils/file.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::rag::internal {

// The whole file, or the OS error text; a file longer than `limit` is refused with a text
// saying so.
[[nodiscard]] tl::expected<std::string, std::string> read_bounded(std::filesystem::path const& path,
                                                                  std::uint64_t limit);
// The whole document file: IoError when it cannot be read, ParseError when it is too large.
[[nodiscard]] TextResult read_document_bytes(std::filesystem::path const& path);

// A ZIP archive held in memory. Entries are found through the central directory; stored,
// deflate, bzip2 and zstd entries can be read. Every read is bounded by kMaxZipEntryBytes and
// by the entry's declared size, so a small archive cannot inflate into a huge one.
class ZipArchive {
 public:
  struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
  };

  // Reads the central directory; the error is the archive reader's text.
  [[nodiscard]] static tl::expected<ZipArchive, std::string> open(std::string bytes);

  [[nodiscard]] std::vector<Entry> const& entries() const { return m_entries; }
  [[nodiscard]] Entry const* find(std::string_view name) const;
  // The entry's content, checked against its CRC-32.
  [[nodiscard]] tl::expected<std::string, std::string> read(Entry const& entry) const;
  // The named entry's content; an error text naming it when it is missing.
  [[nodiscard]] tl::expected<std::string, std::string> read(std::string_view name) const;

 private:
  std::string m_bytes;
  std::vector<Entry> m_entries;
  std::map<std::string, std::size_t, std::less<>> m_index;  // first entry of each name
};

// Events of the streaming XML reader, in document order. Text has white space trimmed at both
// ends and whitespace-only text is not reported; entity and character references are replaced.
struct XmlEvent {
  enum class Kind { Start, End, Empty, Text };
  Kind kind = Kind::Text;
  std::string_view qname;  // element name as written (with its prefix), for Start, End, Empty
  std::string_view text;   // for Text
  // Attributes of Start and Empty elements: (qualified name, value).
  std::vector<std::pair<std::string_view, std::string_view>> const* attributes = nullptr;

  // The value of the first attribute whose local name (without prefix) is `local`.
  [[nodiscard]] std::optional<std::string_view> attribute(std::string_view local) const;
};

// Walks the XML document, calling `on_event` for each event; `on_event` answers false to stop.
// Answers the XML reader's error text when the document is malformed (events before the error
// have been delivered). With `trim` off, text keeps its white space (cell values keep theirs).
[[nodiscard]] tl::expected<void, std::string> walk_xml(std::string_view xml,
                                                       std::function<bool(XmlEvent const&)> const& on_event,
                                                       bool trim = true);

// The local part of a qualified name ("w:t" -> "t").
[[nodiscard]] std::string_view local_name(std::string_view qname);

// The shortest decimal text that reads back as the same double, without exponent ("3" for 3.0).
[[nodiscard]] std::string shortest_double_text(double value);

}  // namespace qc::rag::internal
