/*
 * Checks the exact output of the document readers, from file type detection and text decoding
 * through CSV, HTML and PDF page handling to the ZIP reader and number formatting. Several tests
 * walk a table of cases, and SCOPED_TRACE puts the row's name into a failure message. Functions
 * that can fail answer an expected value, so an ASSERT on success or failure comes before the
 * value or error is used where a wrong guess would be invalid access. The tests share no state and
 * can run in any order. Inputs are built in memory, with archives coming from make_zip.
 */
#include "plugins/rag/rag.h"

#include "plugins/rag/rag_internal.h"
#include "testing/doc-fixtures/doc_fixtures.h"

#include <gtest/gtest.h>

namespace qc::rag {
namespace {

// The JSON form is an object whose single key is the error kind and whose value is the bare text.
// The display form puts a prefix for the kind before the same text, so changing either wording
// breaks this test.
TEST(RagErrorTest, OneKeyObjectsAndDisplayTexts) {
  EXPECT_EQ(to_json(RagError::io("No such file or directory (os error 2)")).dump(),
            R"j({"IoError":"No such file or directory (os error 2)"})j");
  EXPECT_EQ(to_json(RagError::parse("x")).dump(), R"({"ParseError":"x"})");
  EXPECT_EQ(to_json(RagError::unsupported("image/png")).dump(), R"({"UnsupportedFileType":"image/png"})");
  EXPECT_EQ(display_text(RagError::parse("x")), "Failed to parse document: x");
  EXPECT_EQ(display_text(RagError::unsupported("y")), "Unsupported file type: y");
  EXPECT_EQ(display_text(RagError::io("z")), "IO error: z");
}

TEST(TypeKeyTest, FullLowerCaseWithoutTrimming) {
  EXPECT_EQ(type_key("PDF"), "pdf");
  // The blanks stay, so a caller that wants " Pdf " to match "pdf" has to trim it first.
  EXPECT_EQ(type_key(" Pdf "), " pdf ");
  EXPECT_EQ(type_key(".PDF"), ".pdf");
  EXPECT_EQ(type_key("Application/PDF"), "application/pdf");
  // Lower-casing must know Unicode: an ASCII-only conversion would leave these two letters
  // unchanged.
  EXPECT_EQ(type_key("ÄÖ"), "äö");
}

TEST(SniffTest, LeadingBytes) {
  struct Case {
    std::string_view name;
    std::string head;
    std::optional<std::string> mime;
  };
  using testing_fixtures::make_zip;
  // nullopt means that no signature matched, which holds for plain words as well as for empty
  // input. Office files are ZIP archives too, so entry names such as "xl/workbook.xml" decide
  // their type, and an archive without a known entry stays "application/zip". The ods row stores
  // its mimetype entry uncompressed, so the media type stands readable in the bytes. The ELF
  // literal is split in two because "\x7FE" would be read as one hex escape.
  Case const cases[] = {
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"html doctype", "  <!DOCTYPE html><html>", "text/html"},
      {"html tag", "<html>\n<body>", "text/html"},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"shell script", "#!/bin/sh\necho", "text/x-shellscript"},
      {"plain text", "just some words", std::nullopt},
      {"empty", "", std::nullopt},
      {"docx", make_zip({{"[Content_Types].xml", "x"}, {"word/document.xml", "<w:document/>"}}),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", make_zip({{"xl/workbook.xml", "x"}}),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", make_zip({{"ppt/presentation.xml", "x"}}),
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"ods",
       make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet",
                  testing_fixtures::ZipEntry::Method::Stored}}),
       "application/vnd.oasis.opendocument.spreadsheet"},
      {"zip", make_zip({{"a.txt", "a"}}), "application/zip"},
      {"gzip", "\x1F\x8B\x08", "application/gzip"},
      {"elf",
       "\x7F"
       "ELF\x02",
       "application/x-executable"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_content_type(c.head), c.mime);
  }
}

TEST(DecodeTextTest, CharacterSets) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string text;
  };
  // Inputs with NUL bytes pass an explicit length, as the string would otherwise end at the first
  // NUL. In the surrogate row the bytes 00 D8 form the unpaired unit 0xD800, so the UTF-16 reading
  // is given up and the whole input, mark included, is decoded byte by byte: FF, FE and D8 each
  // become U+FFFD and 00 stays, which makes 3 * 3 + 1 = 10 bytes.
  Case const cases[] = {
      {"utf-8", "caf\xC3\xA9", "café"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "hi"},
      {"utf-16le bom", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"utf-16be bom", std::string("\xFE\xFF\0h\0\xE9", 6), "hé"},
      {"latin-1", "Le caf\xE9 est tr\xE8s bon, d\xE9j\xE0 servi \xE0 la fen\xEAtre du ch\xE2teau.",
       "Le café est très bon, déjà servi à la fenêtre du château."},
      {"windows-1252 quotes", "\x93quoted\x94 text with an \x80 sign and more words here",
       "“quoted” text with an € sign and more words here"},
      {"lone surrogate after a bom", std::string("\xFF\xFE\x00\xD8", 4),
       std::string("\xEF\xBF\xBD\xEF\xBF\xBD\x00\xEF\xBF\xBD", 10)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.bytes), c.text);
  }
}

TEST(CsvTest, Records) {
  struct Case {
    std::string_view name;
    std::string_view csv;
    std::string_view text;
  };
  // Fields are joined with ", " and each record ends in a line feed, even when the input lacks the
  // last one. Quotes are removed, so a comma inside a field can no longer be told from a
  // separator. CR, LF and CRLF all end a record and empty lines vanish, but ",," is a record of
  // three empty fields. Short rows are not padded.
  Case const cases[] = {
      {"ragged rows", "a,b\n1\n", "a, b\n1\n"},
      {"quoted comma", "\"x, y\",z\r\n", "x, y, z\n"},
      {"doubled quotes", "\"say \"\"hi\"\"\",2", "say \"hi\", 2\n"},
      {"line break inside quotes", "\"two\nlines\",x\n", "two\nlines, x\n"},
      {"CR endings and empty lines", "a\r\rb\r\n\r\nc", "a\nb\nc\n"},
      {"empty fields", ",,\n", ", , \n"},
      {"empty", "", ""},
      {"bom", "\xEF\xBB\xBFh1,h2\n", "h1, h2\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = csv_bytes_to_text(c.csv);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text, c.text);
  }
  // FF FE is a byte order mark only at the start; here it is invalid UTF-8 in the second record.
  // The call then fails as a whole, without handing back the good first record.
  auto bad = csv_bytes_to_text("ok\n\xFF\xFE,x\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RagError::Kind::ParseError);
}

TEST(HtmlRenderTest, BlocksListsAndWrapping) {
  std::string const html =
      "<html><head><title>T</title><style>p{}</style></head><body>"
      "<h1>Title</h1><p>First   paragraph\nwith <b>bold</b> text.</p>"
      "<ul><li>one</li><li>two</li></ul><ol><li>first</li><li>second</li></ol>"
      "<script>var x = 1;</script><pre>  keep\n    this</pre>"
      "<table><tr><td>a</td><td>b</td></tr></table></body></html>";
  // Title, style and script content is dropped, white space collapses except inside pre, and a
  // blank line separates blocks. Table cells are joined with " | ".
  EXPECT_EQ(render_html(html),
            "# Title\n\nFirst paragraph with bold text.\n\n* one\n* two\n\n1. first\n2. second\n\n  keep\n    this\n\n"
            "a | b\n");
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  // With a width of 20, four words make a line of 19 characters, and a fifth would make it 24.
  std::string const wrapped = render_html("<p>" + words + "</p>", 20);
  for (std::string_view line : {std::string_view(wrapped)}) {
    std::size_t start = 0;
    while (start < line.size()) {
      // The scan measures from one line break to the next, so it needs the last line to end in a
      // break as well.
      std::size_t const nl = line.find('\n', start);
      EXPECT_LE(nl - start, 20u);
      start = nl + 1;
    }
  }
}

// The divs are never closed, so the nesting is 200000 levels deep; a renderer that recursed once
// per level could exhaust the stack. Empty blocks must add no blank lines either.
TEST(HtmlRenderTest, DeepNestingDoesNotOverflow) {
  std::string html;
  for (int i = 0; i < 200000; ++i) html += "<div>";
  html += "deep";
  EXPECT_EQ(render_html(html), "deep\n");
}

TEST(PdfReportTest, PagesAndCounts) {
  // The no-break space and the ideographic space count as white space, leaving a, b and c.
  // Counting has to go by character, since both take several bytes in UTF-8.
  EXPECT_EQ(non_whitespace_count(" a\tb\u00a0c\u3000 "), 3u);
  // A form feed ends a page, so the last one does not open an empty third page.
  auto pages = split_pdf_pages("one\ftwo\f");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1], "two");
  // An empty page in the middle is kept, otherwise the numbers of later pages would shift.
  EXPECT_EQ(split_pdf_pages("a\f\fb").size(), 3u);
}

std::string text_page(int n) { return "This is page " + std::to_string(n) + " with enough words on it to count."; }

TEST(PdfReportTest, EmptyRanges) {
  struct Case {
    std::string_view name;
    std::vector<std::string> pages;
    std::string expected;  // empty: no report
  };
  std::vector<std::string> ten;
  // Pages 3 and 4 are adjacent and merge into one range, with page 2 supplying the text before the
  // gap.
  for (int i = 1; i <= 10; ++i) ten.push_back(i == 3 || i == 4 ? "" : text_page(i));
  std::vector<std::string> thirty;
  // Two pages are blank here as well, yet no report is expected, so the number of empty pages
  // alone does not decide it.
  for (int i = 1; i <= 30; ++i) thirty.push_back(i == 7 || i == 20 ? " " : text_page(i));
  std::vector<std::string> from_start = {"", "", text_page(3), text_page(4)};
  std::string const long_text(200, 'x');
  // Page 1 has 110 + 1 + 89 = 200 characters. The snippet keeps the last 90, which are the space
  // and the 89 b's, and "..." marks the cut; the leading space is not trimmed.
  std::vector<std::string> long_snippet = {std::string(110, 'a') + " " + std::string(89, 'b'), "", ""};
  Case const cases[] = {
      {"two of ten", ten,
       "[WARNING: incomplete text extraction] 2 of 10 pages contain no extractable text (likely scanned images).\n"
       "Empty page ranges:\n"
       "  - pages 3-4 (last text before gap, page 2: \"" +
           text_page(2) +
           "\")\n"
           "These pages have no text layer and are omitted below; they may be scanned images that require OCR.\n"},
      {"two of thirty", thirty, ""},
      {"from page one", from_start,
       "[WARNING: incomplete text extraction] 2 of 4 pages contain no extractable text (likely scanned images).\n"
       "Empty page ranges:\n"
       "  - pages 1-2 (no text extracted before this gap)\n"
       "These pages have no text layer and are omitted below; they may be scanned images that require OCR.\n"},
      {"long snippet", long_snippet,
       "[WARNING: incomplete text extraction] 2 of 3 pages contain no extractable text (likely scanned images).\n"
       "Empty page ranges:\n"
       "  - pages 2-3 (last text before gap, page 1: \"..." +
           std::string(90, 'b').replace(0, 1, " ").substr(0) +
           "\")\n"
           "These pages have no text layer and are omitted below; they may be scanned images that require OCR.\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the strings of the case, which outlive the call.
    std::vector<std::string_view> views(c.pages.begin(), c.pages.end());
    EXPECT_EQ(empty_page_report(views), c.expected);
  }
}

TEST(PdfReportTest, AtMostTwentyRanges) {
  std::vector<std::string> pages;
  for (int i = 1; i <= 50; ++i) pages.push_back(i % 2 == 0 ? "" : text_page(i));  // 25 one-page gaps
  std::vector<std::string_view> views(pages.begin(), pages.end());
  std::string const report = empty_page_report(views);
  std::size_t lines = 0;
  // The blank after "page" makes this match one-page ranges only, not "pages 3-4" or the closing
  // "... and" line.
  for (std::size_t p = report.find("  - page "); p != std::string::npos; p = report.find("  - page ", p + 1)) ++lines;
  EXPECT_EQ(lines, 20u);
  EXPECT_NE(report.find("  - page 2 (last text before gap, page 1: "), std::string::npos);
  // 25 gaps less the 20 listed leave 5.
  EXPECT_NE(report.find("  - ... and 5 more empty ranges\n"), std::string::npos);
}

TEST(ZipArchiveTest, ReadsAndRefusesBombs) {
  using testing_fixtures::make_zip;
  auto zip = internal::ZipArchive::open(make_zip({{"a.txt", "hello"}, {"b.txt", std::string(1000, 'b')}}));
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(*zip->read("a.txt"), "hello");
  EXPECT_EQ(zip->read("b.txt")->size(), 1000u);
  EXPECT_FALSE(zip->read("missing"));

  // An entry that inflates past its declared size is cut off, not inflated in full.
  std::string bomb = make_zip({{"bomb", std::string(1 << 20, '\0')}});
  // The archive has one entry, so the last central directory signature belongs to its record. The
  // uncompressed size is a four-byte little-endian field at offset 24 of that record.
  std::size_t const central = bomb.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  bomb[central + 24] = 10;  // declared uncompressed size: 10 bytes
  bomb[central + 25] = bomb[central + 26] = bomb[central + 27] = 0;
  // Opening succeeds despite the altered size, as the size is enforced when the entry is read. The
  // archive gets its own copy of the bytes, so bomb can be changed again below.
  auto bombed = internal::ZipArchive::open(bomb);
  ASSERT_TRUE(bombed);
  auto read = bombed->read("bomb");
  ASSERT_FALSE(read);
  // Checking the text tells this refusal apart from another failure, such as a CRC-32 mismatch.
  EXPECT_NE(read.error().find("larger than its declared size"), std::string::npos) << read.error();

  // A declared size above the limit is refused before anything is inflated.
  bomb[central + 27] = 0x40;
  auto huge = internal::ZipArchive::open(bomb);
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->read("bomb"));

  EXPECT_FALSE(internal::ZipArchive::open("not a zip at all, just text that is long enough"));
  // A ZIP ends with the record that locates the central directory, 22 bytes long without a
  // comment, so losing the last 30 bytes makes the archive unreadable.
  EXPECT_FALSE(internal::ZipArchive::open(bomb.substr(0, bomb.size() - 30)));
}

// Shortest means 0.1 rather than 0.10000000000000001, and a whole number gets no decimal point.
// The last two values are ones that common formatting would write with an exponent, so they must
// be spelled out with zeros.
TEST(ShortestDoubleTextTest, NoExponent) {
  EXPECT_EQ(internal::shortest_double_text(3.0), "3");
  EXPECT_EQ(internal::shortest_double_text(45000.5), "45000.5");
  EXPECT_EQ(internal::shortest_double_text(0.1), "0.1");
  EXPECT_EQ(internal::shortest_double_text(-2.5), "-2.5");
  EXPECT_EQ(internal::shortest_double_text(1e21), "1000000000000000000000");
  EXPECT_EQ(internal::shortest_double_text(1e-7), "0.0000001");
}

}  // namespace
}  // namespace qc::rag
