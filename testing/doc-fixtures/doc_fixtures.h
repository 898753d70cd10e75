#pragma once

// Small document fixtures made in code for the parser tests: ZIP containers (for Office Open XML
// and OpenDocument files) and minimal PDF files with a text layer or without one.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qc::testing_fixtures {

struct ZipEntry {
  std::string name;
  std::string content;
  enum class Method { Stored, Deflate } method = Method::Deflate;
};

// The bytes of a ZIP archive holding the entries in order.
[[nodiscard]] std::string make_zip(std::vector<ZipEntry> const& entries);

// A PDF whose pages hold the given texts (one line of Helvetica each; an empty text gives a page
// without any text operator).
[[nodiscard]] std::string make_pdf(std::vector<std::string> const& page_texts);

// One cell of a legacy workbook, written with the record its kind names.
struct XlsCell {
  enum class Kind { Number, Rk, SharedText, Label, Bool, Error, FormulaNumber, FormulaText };
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  Kind kind = Kind::Number;
  double number = 0;     // Number, FormulaNumber
  std::uint32_t rk = 0;  // Rk: the raw RK value
  std::string text;      // SharedText (through the shared string table), Label, FormulaText
  int code = 0;          // Bool (0 or 1), Error (the error code)
};

struct XlsSheet {
  std::string name;
  std::vector<XlsCell> cells;
};

// A BIFF8 workbook in a compound file (stream "Workbook"), as Excel 97-2003 writes one. Shared
// strings longer than a record continue in CONTINUE records.
[[nodiscard]] std::string make_xls(std::vector<XlsSheet> const& sheets);

}  // namespace qc::testing_fixtures
