// Readers of Word documents and presentations (Office Open XML in a ZIP container).

#include "plugins/rag/rag.h"

#include "plugins/rag/rag_internal.h"
#include "utils/text.h"

#include <algorithm>
#include <charconv>

namespace qc::rag {

namespace fs = std::filesystem;
using namespace internal;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "<prefix>:<name>" or the bare name.
bool is_named(std::string_view qname, std::string_view name) {
  // The size test guards the index before the colon test reads it, and the colon test keeps longer
  // local names out: for "t", "a:t" matches, while "a:rect" ends in "t" but has "c" before it.
  return qname == name ||
         (ends_with(qname, name) && qname.size() > name.size() && qname[qname.size() - name.size() - 1] == ':');
}

// A failed read keeps the error kind it came with, so a missing file stays an IoError; bytes that
// do not open as an archive become a ParseError.
tl::expected<ZipArchive, RagError> open_office_zip(fs::path const& path) {
  auto bytes = read_document_bytes(path);
  if (!bytes) return tl::make_unexpected(bytes.error());
  auto archive = ZipArchive::open(std::move(*bytes));
  if (!archive) return tl::make_unexpected(RagError::parse(archive.error()));
  return std::move(*archive);
}

// The text runs of a presentation part, each followed by a space; stops quietly at an XML error.
std::string presentation_part_text(std::string_view xml) {
  // The result of the walk is dropped on purpose: whatever was gathered before an XML error is
  // still returned.
  std::string out;
  int inside = 0;
  (void)walk_xml(xml, [&](XmlEvent const& e) {
    if (e.kind == XmlEvent::Kind::Start && is_named(e.qname, "t")) {
      ++inside;
    } else if (e.kind == XmlEvent::Kind::End && is_named(e.qname, "t")) {
      if (inside > 0) --inside;
      // Each run gets its own space, so a word split over two runs comes out as two: "wor" and
      // "ld" give "wor ld ".
      out += ' ';
    } else if (e.kind == XmlEvent::Kind::Text && inside > 0) {
      out += e.text;
    }
    return true;
  });
  return out;
}

// Plain decimal digits only; empty input, other characters and values past 32 bits give nothing.
// Leading zeros pass, so "02" and "2" both give 2.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

TextResult pptx_to_text(fs::path const& path) {
  auto archive = open_office_zip(path);
  if (!archive) return tl::make_unexpected(archive.error());

  struct Slide {
    std::uint32_t number;
    // Points into the archive's entry list, so the archive must stay alive and unchanged while
    // slides are in use.
    ZipArchive::Entry const* entry;
  };
  std::vector<Slide> slides;
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  for (ZipArchive::Entry const& entry : archive->entries()) {
    std::string_view const name = entry.name;
    // The length test demands at least one character between the prefix and ".xml", which also
    // keeps the subtraction below from wrapping.
    if (name.size() <= kPrefix.size() + 4 || name.substr(0, kPrefix.size()) != kPrefix || !ends_with(name, ".xml"))
      continue;
    if (auto n = parse_u32(name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4)))
      slides.push_back({*n, &entry});
  }
  // Numeric order puts slide2 before slide10, which name order would not; the name settles ties
  // such as slide2 and slide02.
  std::sort(slides.begin(), slides.end(), [](Slide const& a, Slide const& b) {
    return a.number != b.number ? a.number < b.number : a.entry->name < b.entry->name;
  });

  std::string out;
  for (Slide const& slide : slides) {
    // An unreadable slide fails the whole presentation, while unreadable notes further down are
    // just left out.
    auto xml = archive->read(*slide.entry);
    if (!xml) return tl::make_unexpected(RagError::parse(xml.error()));
    out += fmt::format("## Slide {}\n", slide.number);
    std::string const text = std::string(utils::trim_whitespace(presentation_part_text(*xml)));
    if (!text.empty()) out += text + "\n";
    // Notes are paired by number alone: slide 2 takes notesSlide2.xml.
    if (ZipArchive::Entry const* notes = archive->find(fmt::format("ppt/notesSlides/notesSlide{}.xml", slide.number))) {
      if (auto notes_xml = archive->read(*notes)) {
        std::string const note = std::string(utils::trim_whitespace(presentation_part_text(*notes_xml)));
        if (!note.empty()) out += "Notes: " + note + "\n";
      }
    }
    out += '\n';
  }
  return out;
}

TextResult docx_to_text(fs::path const& path) {
  auto archive = open_office_zip(path);
  if (!archive) return tl::make_unexpected(archive.error());
  ZipArchive::Entry const* document = archive->find("word/document.xml");
  if (!document) return tl::make_unexpected(RagError::parse("document.xml not found"));
  auto xml = archive->read(*document);
  if (!xml) return tl::make_unexpected(RagError::parse(xml.error()));

  std::string buffer;
  bool in_text = false;
  // A depth rather than a flag, so that the end of a nested table does not end the outer one.
  int table_depth = 0;
  auto is_text = [](std::string_view q) { return ends_with(q, ":t") || q == "w:t" || q == "t"; };
  auto strip_end = [&](std::string_view chars) {
    while (!buffer.empty() && chars.find(buffer.back()) != std::string_view::npos) buffer.pop_back();
  };
  auto walked = walk_xml(*xml, [&](XmlEvent const& e) {
    switch (e.kind) {
      case XmlEvent::Kind::Start:
        if (is_text(e.qname)) in_text = true;
        if (ends_with(e.qname, ":tbl") || e.qname == "tbl") ++table_depth;
        break;
      case XmlEvent::Kind::Text:
        if (in_text) buffer += e.text;
        break;
      case XmlEvent::Kind::End:
        if (is_text(e.qname)) {
          buffer += ' ';
          in_text = false;
        } else if (ends_with(e.qname, ":tc") || e.qname == "tc") {
          strip_end(" ");
          buffer += '\t';
        } else if (ends_with(e.qname, ":tr") || e.qname == "tr") {
          // Drops the tab that closed the last cell, and with it any empty cells at the end of the
          // row: "a1\tb1\t" becomes "a1\tb1". The newline of the row before stops the stripping.
          strip_end("\t ");
          buffer += '\n';
        } else if (ends_with(e.qname, ":tbl") || e.qname == "tbl") {
          if (table_depth > 0) --table_depth;
          buffer += '\n';
        } else if (ends_with(e.qname, ":p") || e.qname == "w:p" || e.qname == "p") {
          // Inside a table a paragraph must not break the line, or the cells of a row would fall
          // apart.
          buffer += table_depth > 0 ? " " : "\n\n";
        }
        break;
      case XmlEvent::Kind::Empty:
        if (ends_with(e.qname, ":br") || e.qname == "br") buffer += table_depth > 0 ? " " : "\n";
        break;
    }
    return true;
  });
  // Unlike a slide, a document with broken XML is refused as a whole, and the text gathered so far
  // is lost.
  if (!walked) return tl::make_unexpected(RagError::parse(walked.error()));

  std::string out;
  std::string_view rest = buffer;
  // Second pass: blank lines go, so paragraphs end up one newline apart, and the result has no
  // newline at its end. The last piece, which has no newline after it, is handled before the loop
  // breaks.
  while (true) {
    std::size_t const nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utils::trim_whitespace_end(line);
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return out;
}

}  // namespace qc::rag
