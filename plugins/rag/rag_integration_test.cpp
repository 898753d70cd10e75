// The document parser on generated files: the choice of reader, each reader's main path and
// errors, the PDF fallback with real and fake `pdftotext` programs.

#include "plugins/rag/rag.h"

#include "testing/doc-fixtures/doc_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace qc::rag {
namespace {

namespace fs = std::filesystem;
using testing_fixtures::make_pdf;
using testing_fixtures::make_zip;
using testing_fixtures::ZipEntry;

// Gives each test its own temporary directory, removed afterwards, plus helpers that put files and
// executable scripts into it.
class RagFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qc-rag-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so dir can be set only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path write(std::string const& name, std::string const& bytes) {
    fs::path const p = dir / name;
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete when the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A program on disk that stands in for pdftotext.
  std::string script(std::string const& name, std::string const& body) {
    fs::path const p = write(name, "#!/bin/sh\n" + body + "\n");
    // Without the execute bit the script could not be started, and a test would see a missing
    // helper instead of the behavior it scripted.
    chmod(p.c_str(), 0755);
    return p.string();
  }
  fs::path dir;
};

// Has 57 non-whitespace characters, above the 50 that the PDF reader asks for, so a single page of
// it is enough to keep the helper out.
std::string const kLongText = "The quick brown fox jumps over the lazy dog near the river bank today.";

TEST_F(RagFilesTest, ReaderChoiceByTypeAndContent) {
  fs::path const pdf = write("doc.bin", make_pdf({kLongText}));
  fs::path const png = write("image.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
  fs::path const txt = write("notes", "plain words only");
  fs::path const xml = write("data.xml", "<?xml version=\"1.0\"?><root>value</root>");
  struct Case {
    std::string_view name;
    fs::path path;
    std::string type;
    std::optional<std::string> text_contains;  // else the error JSON
    std::string error_json;
  };
  // A known type picks its reader without regard to case; any other type leaves the choice to the
  // content. That is why the same XML file reads as text under "xml" but is refused under "data",
  // where the content shows text/xml, a type without a reader.
  Case const cases[] = {
      {"PDF upper case", pdf, "PDF", "quick brown fox", ""},
      {"pdf", pdf, "pdf", "quick brown fox", ""},
      {".pdf is sniffed", pdf, ".pdf", "quick brown fox", ""},
      {"mime type", pdf, "application/pdf", "quick brown fox", ""},
      {"png as png", png, "png", std::nullopt, R"({"UnsupportedFileType":"image/png"})"},
      {"empty type on text", txt, "", "plain words only", ""},
      {"xml as xml", xml, "xml", "<root>value</root>", ""},
      {"xml as data", xml, "data", std::nullopt, R"({"UnsupportedFileType":"text/xml"})"},
      {"text/xml itself", xml, "text/xml", std::nullopt, R"({"UnsupportedFileType":"text/xml"})"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_document_file(c.path, c.type);
    if (c.text_contains) {
      ASSERT_TRUE(result) << to_json(result.error()).dump();
      EXPECT_NE(result->find(*c.text_contains), std::string::npos) << *result;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(to_json(result.error()).dump(), c.error_json);
    }
  }
}

// The error kind for a missing file depends on the reader: text and PDF answer IoError, CSV and
// spreadsheets ParseError. Callers see this difference in the JSON, so it is pinned here.
TEST_F(RagFilesTest, MissingFilesByReader) {
  fs::path const missing = dir / "missing";
  auto as_txt = parse_document(missing.string(), "txt");
  ASSERT_FALSE(as_txt);
  EXPECT_EQ(to_json(as_txt.error()).dump(), R"j({"IoError":"No such file or directory (os error 2)"})j");
  auto as_csv = parse_document(missing.string(), "csv");
  ASSERT_FALSE(as_csv);
  EXPECT_EQ(as_csv.error().kind, RagError::Kind::ParseError);
  auto as_pdf = parse_document(missing.string(), "pdf");
  ASSERT_FALSE(as_pdf);
  nlohmann::ordered_json const json = to_json(as_pdf.error());
  // An error is an object with one key, the kind; the message for PDF is left open.
  ASSERT_EQ(json.size(), 1u);
  EXPECT_TRUE(json.contains("IoError"));
  auto as_xlsx = parse_document(missing.string(), "xlsx");
  ASSERT_FALSE(as_xlsx);
  EXPECT_EQ(as_xlsx.error().kind, RagError::Kind::ParseError);  // the spreadsheet reader never answers IoError
}

// A device or a pipe given as a document would block or never end: every reader refuses it.
TEST_F(RagFilesTest, DeviceFilesAndPipesAreRefused) {
  // Opening a pipe that has no writer blocks, so a reader that opened the path before checking its
  // type would hang this test rather than fail it.
  fs::path const fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (fs::path const& path : {fs::path("/dev/zero"), fifo}) {
    // The empty type goes through content sniffing, which has to refuse the path before it reads
    // the leading bytes.
    for (std::string type : {"txt", "", "csv", "pdf", "docx", "xlsx", "html"}) {
      SCOPED_TRACE(path.string() + " as " + type);
      auto result = parse_document(path.string(), type);
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().text.find("not a regular file"), std::string::npos) << result.error().text;
    }
  }
}

TEST_F(RagFilesTest, TextCsvAndHtmlFiles) {
  // These bytes are not valid UTF-8, so the legacy character set has to be detected. The literal
  // is split after \xE9 because the "e" that follows would otherwise be taken as one more hex
  // digit of the escape.
  EXPECT_EQ(*parse_document_file(write("l1.txt",
                                       "na\xEFve caf\xE9 cr\xE8me br\xFBl\xE9"
                                       "e et go\xFBt exquis"),
                                 "txt"),
            "naïve café crème brûlée et goût exquis");
  // The length is given because the text holds NUL bytes. FF FE marks little-endian UTF-16, and
  // the four bytes after it are "o" and "k".
  EXPECT_EQ(*parse_document_file(write("u16.txt", std::string("\xFF\xFEo\0k\0", 6)), "TXT"), "ok");
  // The second record is shorter than the others and stays so. The quotes around "x,y" are
  // removed, after which its comma looks like any other in the output.
  EXPECT_EQ(*parse_document_file(write("t.csv", "a,b\n1\n\"x,y\",z\n"), "csv"), "a, b\n1\nx,y, z\n");
  // The inline element stays within its line, while the two paragraphs are set apart by one blank
  // line.
  EXPECT_EQ(*parse_document_file(write("p.html", "<p>Hello <i>there</i></p><p>Second</p>"), "html"),
            "Hello there\n\nSecond\n");
  // An HTML page without a known type reaches the HTML reader by its content.
  EXPECT_EQ(*parse_document_file(write("page", "<!DOCTYPE html><html><body><h2>Hi</h2></body></html>"), "weird"),
            "## Hi\n");
}

TEST_F(RagFilesTest, PdfWithTextNeedsNoHelper) {
  fs::path const pdf = write("t.pdf", make_pdf({kLongText}));
  PdfOptions options;
  // Starting this program would leave the file "ran" behind, so the absence of that file at the
  // end shows that the helper was never called.
  options.program = script("must-not-run", "touch " + (dir / "ran").string() + "; exit 1");
  auto text = extract_pdf_text(pdf, options);
  ASSERT_TRUE(text) << to_json(text.error()).dump();
  EXPECT_NE(text->find("lazy dog"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST_F(RagFilesTest, PdfWithoutTextAndWithoutAHelper) {
  // The pages hold five characters between them, far below the 50 needed, so the reader turns to
  // the helper in each case below.
  fs::path const pdf = write("scan.pdf", make_pdf({"", "short"}));
  std::string const image_only =
      R"({"ParseError":"PDF appears to be image-based or scanned; no extractable text layer was found. The pages may be images that require OCR."})";
  struct Case {
    std::string_view name;
    std::string program;
  };
  // Three ways to get nothing useful, all ending in the same error. The failing script does print
  // text, but its exit code discards it. The last one prints a single page of four characters, and
  // one empty page is too few for a report.
  Case const cases[] = {
      {"no such program", (dir / "no-such-pdftotext").string()},
      {"helper fails", script("fails", "echo 'lots of text that would be plenty to count as usable text'; exit 1")},
      {"helper finds little", script("little", "printf 'tiny\\f'")},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = extract_pdf_text(pdf, {c.program, std::chrono::milliseconds(20000)});
    ASSERT_FALSE(result);
    EXPECT_EQ(to_json(result.error()).dump(), image_only);
  }
  // With exec the shell is replaced by sleep, so the process that the timeout has to end is the
  // sleeping one, with no child left behind. The limit of 300 ms keeps the test short.
  auto hung = extract_pdf_text(pdf, {script("hangs", "exec sleep 60"), std::chrono::milliseconds(300)});
  ASSERT_FALSE(hung);
  EXPECT_EQ(to_json(hung.error()).dump(), image_only);
}

TEST_F(RagFilesTest, PdfFallbackWithEmptyPageReport) {
  // Both pages are empty, so the text and the page count of the result can come only from the
  // helper's ten pages.
  fs::path const pdf = write("mixed.pdf", make_pdf({"", ""}));
  // The pages are written with a backslash and an "f", which printf in the script turns into a
  // form feed. Pages 3 and 4 consist of the form feed alone.
  std::string pages;
  for (int i = 1; i <= 10; ++i)
    pages += (i == 3 || i == 4) ? std::string("\\f") : "Page " + std::to_string(i) + " " + kLongText + "\\f";
  auto result = extract_pdf_text(pdf, {script("pages", "printf '" + pages + "'"), std::chrono::milliseconds(20000)});
  ASSERT_TRUE(result) << to_json(result.error()).dump();
  // A result of 0 from rfind with position 0 means that the text starts with the warning. Two of
  // ten is exactly the fifth at which a report becomes due.
  EXPECT_EQ(result->rfind("[WARNING: incomplete text extraction] 2 of 10 pages", 0), 0u) << *result;
  // Page 2 has 77 characters, below the snippet limit of 90, so it is quoted from its first word
  // without leading dots.
  EXPECT_NE(result->find("  - pages 3-4 (last text before gap, page 2: \"Page 2 The quick"), std::string::npos);
  // The report ends in a newline and one more is put before the body, which leaves a blank line
  // between them.
  EXPECT_NE(result->find("require OCR.\n\nPage 1 The quick"), std::string::npos) << *result;
}

TEST_F(RagFilesTest, RealPdftotextReadsAGeneratedPdf) {
  if (access("/usr/bin/pdftotext", X_OK) != 0) GTEST_SKIP() << "poppler-utils is not installed";
  // Too little text in-process, so the real pdftotext is asked; three of its four pages hold fewer
  // than 20 characters.
  fs::path const pdf = write("short.pdf", make_pdf({"Alpha beta gamma delta epsilon", "", "", "Zeta"}));
  // Run with the default options, so the program is looked up on PATH. The whole text has 30
  // non-whitespace characters, too few on its own; it is returned because three empty pages out of
  // four call for a report.
  auto result = extract_pdf_text(pdf);
  ASSERT_TRUE(result) << to_json(result.error()).dump();
  EXPECT_EQ(result->rfind("[WARNING: incomplete text extraction] 3 of 4 pages", 0), 0u) << *result;
  EXPECT_NE(result->find("  - pages 2-4 (last text before gap, page 1: \"Alpha beta gamma delta epsilon\")"),
            std::string::npos)
      << *result;
  // The last page counts as empty with its four characters, yet its text is still part of the
  // body.
  EXPECT_NE(result->find("Zeta"), std::string::npos);
}

// Wraps body in the smallest archive the Word reader accepts; the reader itself looks only for
// word/document.xml.
std::string docx(std::string const& body) {
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                        body + "</w:body></w:document>"}});
}

TEST_F(RagFilesTest, WordDocuments) {
  std::string const body =
      "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t>wor</w:t></w:r><w:r><w:t>ld &amp; more</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Line</w:t><w:br/><w:t>break</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>b1</w:t></w:r></w:p></w:tc></"
      "w:tr>"
      "<w:tr><w:tc><w:p><w:r><w:t>a2</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>b2</w:t></w:r></w:p></w:tc></w:tr></"
      "w:tbl>"
      "<w:p><w:r><w:t xml:space=\"preserve\">  after  </w:t></w:r></w:p>";
  auto text = docx_to_text(write("d.docx", docx(body)));
  ASSERT_TRUE(text) << to_json(text.error()).dump();
  // Each run ends with a space, hence "wor ld". The break inside a run starts a new line, cells
  // are joined by tabs, and the blank lines between paragraphs are gone.
  EXPECT_EQ(*text, "Hello wor ld & more\nLine\nbreak\na1\tb1\na2\tb2\nafter");

  // A valid archive without the main part gets a message of its own, apart from the errors for bad
  // XML or a bad archive.
  auto missing = docx_to_text(write("nodoc.docx", make_zip({{"word/other.xml", "<a/>"}})));
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_json(missing.error()).dump(), R"({"ParseError":"document.xml not found"})");
  // The text element is closed by the wrong end tag. For Word documents this refuses the whole
  // file, where a presentation would keep going.
  auto broken = docx_to_text(write("broken.docx", docx("<w:p><w:r><w:t>x</w:r></w:p>")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, RagError::Kind::ParseError);
  auto not_zip = docx_to_text(write("text.docx", "plain text is no archive"));
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().kind, RagError::Kind::ParseError);
  // The archive is never reached here, so the kind from reading the file comes through unchanged.
  EXPECT_EQ(docx_to_text(dir / "absent.docx").error().kind, RagError::Kind::IoError);
  // The same file reached by its content.
  auto sniffed = parse_document_file(write("unnamed", docx(body)), "");
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(*sniffed, *text);
}

// One text run, nested as in a real slide. The notes parts use it too, since the reader looks only
// at the text elements.
std::string slide(std::string const& text) {
  return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

TEST_F(RagFilesTest, Presentations) {
  // Slide 10 comes first in the archive to show that the order is taken from the numbers. slideX
  // has no number and the .rels part lies outside the slide prefix, so neither is read as a slide.
  std::string const pptx = make_zip({
      {"ppt/slides/slide10.xml", slide("Ten")},
      {"ppt/slides/slide2.xml", slide("Two")},
      {"ppt/slides/slide3.xml", "<p:sld xmlns:p=\"p\"><p:cSld/></p:sld>"},
      {"ppt/slides/slideX.xml", slide("not a slide")},
      {"ppt/notesSlides/notesSlide2.xml", slide("Speaker note")},
      {"ppt/slides/_rels/slide2.xml.rels", "<Relationships/>"},
  });
  auto text = pptx_to_text(write("p.pptx", pptx));
  ASSERT_TRUE(text) << to_json(text.error()).dump();
  // Slide 3 has no text but keeps its heading, and the note of slide 2 follows that slide's own
  // text.
  EXPECT_EQ(*text, "## Slide 2\nTwo\nNotes: Speaker note\n\n## Slide 3\n\n## Slide 10\nTen\n\n");
  // Malformed slide XML ends that slide's text quietly; the reader goes on.
  auto broken = pptx_to_text(write("b.pptx", make_zip({{"ppt/slides/slide1.xml", slide("lost") + "<unclosed"},
                                                       {"ppt/slides/slide2.xml", slide("next")}})));
  ASSERT_TRUE(broken) << to_json(broken.error()).dump();
  // Only the heading is checked, as it does not matter how much of the broken slide's text was
  // gathered before the error.
  EXPECT_EQ(broken->rfind("## Slide 1\n", 0), 0u);
  EXPECT_NE(broken->find("## Slide 2\nnext\n\n"), std::string::npos);
}

// Builds a workbook with two sheets. One relationship target is relative to xl/ and the other
// starts at the archive root, so both forms get resolved. The second shared string is made of two
// runs that must be joined into "rich text".
std::string workbook_zip(std::string const& styles, std::string const& sheet_xml, bool with_styles = true) {
  std::vector<ZipEntry> entries = {
      {"[Content_Types].xml", "<Types/>"},
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
       "<sheet name=\"Second\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet2.xml\"/></Relationships>"},
      {"xl/sharedStrings.xml", "<sst><si><t>name</t></si><si><r><t>rich </t></r><r><t>text</t></r></si></sst>"},
      {"xl/worksheets/sheet1.xml", sheet_xml},
      {"xl/worksheets/sheet2.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"},
  };
  // Leaving the part out altogether is a different case from an empty one, so a flag decides it.
  if (with_styles) entries.push_back({"xl/styles.xml", styles});
  return make_zip(entries);
}

// A cell's s value picks an entry of cellXfs, counted from 0, and that entry's fillId picks the
// fill. For example s="3" leads to fillId 2, the solid fill with rgb ffff0000, while the third
// entry names no fill at all.
std::string const kStyles =
    "<styleSheet><fills count=\"6\">"
    "<fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"><fgColor rgb=\"FF999999\"/></patternFill></fill>"
    "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"ffff0000\"/><bgColor indexed=\"64\"/></patternFill></fill>"
    "<fill><patternFill patternType=\"solid\"><fgColor indexed=\"10\"/></patternFill></fill>"
    "<fill><patternFill patternType=\"solid\"><fgColor indexed=\"64\"/></patternFill></fill>"
    "<fill><patternFill patternType=\"solid\"><fgColor theme=\"4\"/></patternFill></fill>"
    "</fills><cellXfs count=\"7\"><xf fillId=\"0\"/><xf fillId=\"1\"/><xf/><xf fillId=\"2\"/><xf fillId=\"3\"/>"
    "<xf fillId=\"4\"/><xf fillId=\"5\"/></cellXfs></styleSheet>";

TEST_F(RagFilesTest, SpreadsheetRowsAndFills) {
  // The used range starts at C3, so nothing is put out for the rows above it or for columns A and
  // B. The cells cover shared, inline and rich strings, numbers, a boolean and an error.
  std::string const sheet =
      "<worksheet><sheetData>"
      "<row r=\"3\"><c r=\"C3\" t=\"s\"><v>0</v></c><c r=\"D3\" t=\"s\"><v>1</v></c><c r=\"E3\" "
      "s=\"1\"><v>2.50</v></c></row>"
      "<row r=\"4\"><c r=\"C4\"><v>45000.5</v></c><c r=\"D4\" s=\"3\" t=\"b\"><v>1</v></c><c r=\"E4\" "
      "t=\"e\"><v>#N/A</v></c></row>"
      "<row r=\"5\"><c r=\"C5\" s=\"4\"><v>3.0</v></c><c r=\"D5\" s=\"5\"/><c r=\"E5\" s=\"6\" t=\"inlineStr\"><is><t> "
      "spaced </t></is></c></row>"
      "</sheetData></worksheet>";
  auto text = spreadsheet_to_text(write("book.xlsx", workbook_zip(kStyles, sheet)));
  ASSERT_TRUE(text) << to_json(text.error()).dump();
  // Numbers lose their trailing zeros, so 2.50 reads 2.5 and 3.0 reads 3, while the spaces around
  // the inline string stay. C5 gets its color through the indexed palette. E3 with the gray
  // pattern and D5 with index 64 count as default and are not listed.
  EXPECT_EQ(*text,
            "# Sheet: Data\n"
            "name\trich text\t2.5\n"
            "45000.5\ttrue\t#N/A\n"
            "3\t\t spaced \n"
            "\n"
            "# Fill colors (non-default) \u2014 Sheet: Data\n"
            "D4=FFFF0000\n"
            "C5=FFFF0000\n"
            "E5=theme:4\n"
            "\n"
            "# Sheet: Second\n"
            "1\n"
            "\n");
  // An upper-case extension is tried as every kind in turn and still opens.
  auto upper = spreadsheet_to_text(write("book.XLSX", workbook_zip(kStyles, sheet)));
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *text);
  // Without styles there is no fill section.
  auto plain = spreadsheet_to_text(write("plain.xlsx", workbook_zip("", sheet, false)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("# Fill colors"), std::string::npos);
}

// A sheet whose used range is too large to lay out as rows still gives every cell it holds,
// and says so; nothing vanishes into an empty success.
TEST_F(RagFilesTest, SpreadsheetTooLargeToLayOutIsListedCellByCell) {
  // Two cells in opposite corners are enough: the range spans 1048576 rows by 16384 columns, over
  // 17 billion cells, though the file itself is tiny.
  std::string const sheet =
      "<worksheet><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
      "<row r=\"1048576\"><c r=\"XFD1048576\"><v>7</v></c></row>"
      "</sheetData></worksheet>";
  auto text = spreadsheet_to_text(write("wide.xlsx", workbook_zip("", sheet, false)));
  ASSERT_TRUE(text) << to_json(text.error()).dump();
  EXPECT_EQ(*text,
            "# Sheet: Data\n"
            "[The used range A1:XFD1048576 spans more than 20000000 cells, too many to lay out as rows; its 2 "
            "filled cells follow, one a line, as reference, tab, text.]\n"
            "A1\tname\n"
            "XFD1048576\t7\n"
            "\n"
            "# Sheet: Second\n"
            "1\n"
            "\n");
}

namespace xlsb {

// BIFF12 pieces: a record is its type and size in 7-bit groups, then its data.
std::string varint(std::uint32_t v) {
  // The lowest seven bits go first, and the high bit of a byte says that more follow: 131 becomes
  // 0x83 0x01. The loop runs at least once, so 0 still gives one byte.
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}
std::string record(std::uint32_t type, std::string const& data) { return varint(type) + varint(data.size()) + data; }
// Lowest byte first, built by shifting so that the result does not depend on the byte order of the
// machine.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::string f64(double d) {
  // Copies the bit pattern of the double rather than converting its value; the low half is written
  // first to match u32.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, 8);
  return u32(static_cast<std::uint32_t>(bits)) + u32(static_cast<std::uint32_t>(bits >> 32));
}
// An ASCII text as a wide string: its count of UTF-16 units, then the units.
std::string wide(std::string const& text) {
  std::string out = u32(static_cast<std::uint32_t>(text.size()));
  for (char c : text) out += std::string{c, '\0'};
  return out;
}
// The eight bytes that start each cell record: the column, counted from 0, then a field left at
// zero. The row is not in here; it comes from the row record before the cell.
std::string cell(std::uint32_t col) { return u32(col) + u32(0); }

}  // namespace xlsb

// A binary workbook (xlsb) reads as the other kinds do: sheets in workbook order, shared and
// inline strings, numbers (8-byte and RK forms), booleans, errors and formula results.
TEST_F(RagFilesTest, BinaryWorkbook) {
  using namespace xlsb;
  // Each sheet record carries a relationship id that rels below ties to its part, so names and
  // contents meet through that id.
  std::string const workbook = record(131, "") +  // BrtBeginBook
                               record(156, u32(0) + u32(1) + wide("rId1") + wide("Data")) +
                               record(156, u32(0) + u32(2) + wide("rId2") + wide("Two")) + record(132, "");
  std::string const strings = record(159, u32(2) + u32(2)) + record(19, std::string(1, '\0') + wide("name")) +
                              record(19, std::string(1, '\0') + wide("shared")) + record(160, "");
  // Rows 0 and 2 are given and row 1 is missing. In the RK numbers the two lowest bits are flags:
  // 2 marks an integer, so (3 << 2) | 2 is 3, and 3 marks an integer to be divided by 100, so (125
  // << 2) | 3 is 1.25.
  std::string const sheet1 =
      record(129, "") + record(0, u32(0) + std::string(13, '\0')) + record(7, cell(0) + u32(0)) +
      record(5, cell(1) + f64(2.5)) + record(2, cell(2) + u32((3u << 2) | 2)) + record(4, cell(3) + "\x01") +
      record(0, u32(2) + std::string(13, '\0')) + record(3, cell(0) + "\x2A") + record(6, cell(1) + wide("inline")) +
      record(2, cell(2) + u32((125u << 2) | 3)) + record(9, cell(3) + f64(-4) + std::string(2, '\0')) +
      record(8, cell(4) + wide("formula") + std::string(2, '\0')) + record(1, cell(5)) + record(130, "");
  // Has neither a begin nor an end record, and its one cell is in the second column, pointing at
  // the second shared string.
  std::string const sheet2 = record(0, u32(0) + std::string(13, '\0')) + record(7, cell(1) + u32(1));
  std::string const rels =
      "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.bin\"/>"
      "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet2.bin\"/></Relationships>";
  std::string const book = testing_fixtures::make_zip({{"[Content_Types].xml", "<Types/>"},
                                                       {"xl/workbook.bin", workbook},
                                                       {"xl/_rels/workbook.bin.rels", rels},
                                                       {"xl/sharedStrings.bin", strings},
                                                       {"xl/worksheets/sheet1.bin", sheet1},
                                                       {"xl/worksheets/sheet2.bin", sheet2}});
  // The missing row shows up as a line of tabs. The blank cell in the sixth column does not widen
  // the range, so rows have five fields. The second sheet starts at its first filled column,
  // without a leading tab.
  std::string const expected =
      "# Sheet: Data\n"
      "name\t2.5\t3\ttrue\t\n"
      "\t\t\t\t\n"
      "#N/A\tinline\t1.25\t-4\tformula\n"
      "\n"
      "# Sheet: Two\n"
      "shared\n"
      "\n";
  auto text = spreadsheet_to_text(write("book.xlsb", book));
  ASSERT_TRUE(text) << to_json(text.error()).dump();
  EXPECT_EQ(*text, expected);
  auto sniffed = spreadsheet_to_text(write("book.data", book));  // tried as every kind in turn
  ASSERT_TRUE(sniffed) << to_json(sniffed.error()).dump();
  EXPECT_EQ(*sniffed, expected);

  // A sheet part cut short is said to be unreadable; the others still read.
  std::string const cut =
      testing_fixtures::make_zip({{"xl/workbook.bin", workbook},
                                  {"xl/_rels/workbook.bin.rels", rels},
                                  {"xl/worksheets/sheet1.bin", sheet1.substr(0, sheet1.size() - 5)},
                                  {"xl/worksheets/sheet2.bin", record(0, u32(0)) + record(6, cell(0) + wide("ok"))}});
  // The cut of five bytes takes the three-byte end record and the last two bytes of the record
  // before it, which then claims more data than is left. The second sheet uses an inline string
  // because this archive has no shared strings part.
  auto damaged = spreadsheet_to_text(write("cut.xlsb", cut));
  ASSERT_TRUE(damaged) << to_json(damaged.error()).dump();
  EXPECT_EQ(*damaged, "# Sheet: Data\n[This sheet could not be read; it is left out.]\n\n# Sheet: Two\nok\n\n");
}

TEST_F(RagFilesTest, SpreadsheetErrors) {
  // The extension names no workbook kind, so every kind is tried, and the message tells that none
  // of them fitted.
  auto unknown = spreadsheet_to_text(write("data.bin", "not a workbook"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(to_json(unknown.error()).dump(), R"({"ParseError":"Cannot detect file format"})");
  // Just the start of a compound file signature. Only the error kind is checked, so the wording
  // may change.
  auto legacy = spreadsheet_to_text(write("old.xls", "\xD0\xCF\x11\xE0"));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().kind, RagError::Kind::ParseError);
}

TEST_F(RagFilesTest, LegacyWorkbook) {
  using C = testing_fixtures::XlsCell;
  // The string "after" follows this one in the shared table, so it comes out right only if the
  // reader is still in step once the continuation has been joined.
  std::string const long_text(9000, 'L');  // runs on into a CONTINUE record
  // Cells are given as row and column counted from 0, then the kind and the values, of which each
  // kind uses its own. The first sheet begins at row 1, column 1, to leave an empty margin.
  std::vector<testing_fixtures::XlsSheet> const sheets = {
      {"Numbers",
       {
           {1, 1, C::Kind::SharedText, 0, 0, "head", 0},
           {1, 2, C::Kind::Label, 0, 0, "label", 0},
           {2, 1, C::Kind::Number, 45000.5, 0, "", 0},
           {2, 2, C::Kind::Rk, 0, (123u << 2) | 0x02, "", 0},    // the integer 123
           {2, 3, C::Kind::Rk, 0, (12345u << 2) | 0x03, "", 0},  // 12345 / 100
           {3, 1, C::Kind::Bool, 0, 0, "", 1},
           {3, 2, C::Kind::Error, 0, 0, "", 0x07},
           {3, 3, C::Kind::FormulaNumber, 3.0, 0, "", 0},
           {4, 3, C::Kind::FormulaText, 0, 0, "from a formula", 0},
       }},
      {"Texts", {{0, 0, C::Kind::SharedText, 0, 0, long_text, 0}, {0, 1, C::Kind::SharedText, 0, 0, "after", 0}}},
  };
  std::string const xls = testing_fixtures::make_xls(sheets);
  auto text = spreadsheet_to_text(write("old.xls", xls));
  ASSERT_TRUE(text) << to_json(text.error()).dump();
  // The margin is cut off and gaps inside the range become empty fields: the first row has no
  // third cell and so ends in a tab. Error code 0x07 reads #DIV/0!, and the formula result 3.0
  // reads 3.
  EXPECT_EQ(*text,
            "# Sheet: Numbers\n"
            "head\tlabel\t\n"
            "45000.5\t123\t123.45\n"
            "true\t#DIV/0!\t3\n"
            "\t\tfrom a formula\n"
            "\n"
            "# Sheet: Texts\n" +
                long_text + "\tafter\n\n");
  // An unknown extension is tried as each kind, the legacy one first.
  auto other = spreadsheet_to_text(write("old.data", xls));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, *text);
  // Reached by content: the compound file holds a Workbook stream.
  auto sniffed = parse_document_file(write("unnamed-xls", xls), "");
  ASSERT_TRUE(sniffed) << to_json(sniffed.error()).dump();
  EXPECT_EQ(*sniffed, *text);
  // A damaged compound file fails as a parse error, never a crash.
  std::string broken = xls;
  // The first 512 bytes hold the compound file header and are left alone, so the damage is met
  // only after the header has been read.
  for (std::size_t i = 512; i < 1024; ++i) broken[i] = '\x7F';
  auto damaged = spreadsheet_to_text(write("broken.xls", broken));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, RagError::Kind::ParseError);
}

TEST_F(RagFilesTest, OpenDocumentSpreadsheet) {
  // Repeat counts are the point of this sheet. The two empty rows at the top and the 1048000 at
  // the end must not be laid out, while the filled row with a count of 2 must appear twice, and so
  // must its date cell.
  std::string const content =
      "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body><office:spreadsheet>"
      "<table:table table:name=\"Sheet One\">"
      "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell "
      "table:number-columns-repeated=\"1000\"/></table:table-row>"
      "<table:table-row><table:table-cell/><table:table-cell office:value-type=\"float\" "
      "office:value=\"7\"><text:p>7</text:p></table:table-cell>"
      "<table:table-cell office:value-type=\"string\"><text:p>two<text:s "
      "text:c=\"2\"/>words</text:p><text:p>second</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell office:value-type=\"boolean\" "
      "office:boolean-value=\"true\"/>"
      "<table:table-cell table:number-columns-repeated=\"2\" office:value-type=\"date\" "
      "office:date-value=\"2024-01-02\"/></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell/></table:table-row>"
      "</table:table></office:spreadsheet></office:body></office:document-content>";
  // The mimetype entry comes first and uncompressed, as is usual in OpenDocument files, so the
  // type can be seen in the leading bytes.
  std::string const ods =
      make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", ZipEntry::Method::Stored},
                {"content.xml", content}});
  auto text = spreadsheet_to_text(write("s.ods", ods));
  ASSERT_TRUE(text) << to_json(text.error()).dump();
  // The space element with a count of 2 gives two spaces, and a second paragraph in a cell starts
  // a new line within it. The empty first cell stays as a tab because the rows below fill that
  // column.
  EXPECT_EQ(*text,
            "# Sheet: Sheet One\n"
            "\t7\ttwo  words\nsecond\n"
            "true\t2024-01-02\t2024-01-02\n"
            "true\t2024-01-02\t2024-01-02\n"
            "\n");
  // Reached by content as well.
  auto sniffed = parse_document_file(write("unnamed-sheet", ods), "");
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(*sniffed, *text);
}

TEST_F(RagFilesTest, ParseDocumentCatchesReaderExceptions) {
  // A directory is no document: every path through the readers answers an error value.
  for (std::string type : {"txt", "csv", "pdf", "docx", "pptx", "xlsx", "html", "unknown"}) {
    SCOPED_TRACE(type);
    auto result = parse_document(dir.string(), type);
    ASSERT_FALSE(result);
    // Readers differ in the kind of error they give for a directory, so the test asks only for a
    // well-formed error with its single key.
    EXPECT_EQ(to_json(result.error()).size(), 1u);
  }
}

}  // namespace
}  // namespace qc::rag

namespace qc::rag {
namespace {

// Damaged containers: random byte changes and cuts of valid documents. Each reader must answer,
// and a failure must be its parse error (the file exists and is readable).
TEST_F(RagFilesTest, DamagedDocumentsFailAsParseErrors) {
  using C = testing_fixtures::XlsCell;
  struct Case {
    std::string_view name;
    std::string bytes;
    // The readers are called directly, not through parse_document, which would turn an exception
    // into a ParseError and hide it; here an exception fails the test.
    TextResult (*reader)(fs::path const&);
  };
  Case const cases[] = {
      {"docx", docx("<w:p><w:r><w:t>hello</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"),
       &docx_to_text},
      {"pptx", make_zip({{"ppt/slides/slide1.xml", slide("one")}, {"ppt/notesSlides/notesSlide1.xml", slide("n")}}),
       &pptx_to_text},
      {"xlsx",
       workbook_zip(
           kStyles,
           "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" s=\"3\"><v>1</v></c></row></sheetData></worksheet>"),
       &spreadsheet_to_text},
      {"xls",
       testing_fixtures::make_xls(
           {{"S", {{0, 0, C::Kind::SharedText, 0, 0, "text", 0}, {1, 1, C::Kind::Number, 2.5, 0, "", 0}}}}),
       &spreadsheet_to_text},
  };
  // The fixed seed gives the same damage on every run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 150; ++round) {
      std::string damaged = c.bytes;
      if (round % 3 == 0) {
        // The remainder is below the old size, so every third round cuts off at least one byte and
        // may leave an empty file.
        damaged.resize(rng() % damaged.size());
      } else {
        // Changes one to eight bytes depending on the round; positions can repeat, and a new byte
        // can equal the old one.
        for (int k = 0; k < 1 + round % 8; ++k) damaged[rng() % damaged.size()] = static_cast<char>(rng());
      }
      // The name ends in the kind's own extension, which the spreadsheet reader uses to choose a
      // format. Each round overwrites the same file.
      std::string const name = std::string(c.name) + "-damaged." + std::string(c.name);
      auto result = c.reader(write(name, damaged));
      // Success is allowed, since a change may hit bytes that do not matter. An IoError is not,
      // because the file can be read and the fault lies in its content.
      if (!result) {
        EXPECT_EQ(result.error().kind, RagError::Kind::ParseError) << to_json(result.error()).dump();
      }
    }
  }
}

}  // namespace
}  // namespace qc::rag
