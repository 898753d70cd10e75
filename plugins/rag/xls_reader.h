#pragma once

// The legacy (BIFF8) and binary (xlsb) workbook readers behind the spreadsheet reader: sheet
// names in workbook order and the non-empty cells of each worksheet, rendered as the other
// workbook kinds render them.

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::rag::internal {

struct XlsCell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  std::string text;
};

struct XlsSheet {
  std::string name;
  std::optional<std::vector<XlsCell>> cells;  // nothing for a sheet that cannot be read
};

// Reads a BIFF8 workbook; the error is the reader's text.
[[nodiscard]] tl::expected<std::vector<XlsSheet>, std::string> read_xls(std::string_view bytes);

// An RK number (an integer or the top 30 bits of a double, maybe divided by 100).
[[nodiscard]] double xls_rk_value(std::uint32_t rk);
// The text of an error cell's code ("#DIV/0!", "#N/A", ...).
[[nodiscard]] std::string xls_error_text(unsigned code);

// --- Binary workbooks (xlsb): the BIFF12 records of the parts of the zip archive ---------------

struct XlsbSheetEntry {
  std::string name;
  std::string relationship_id;  // the part, through xl/_rels/workbook.bin.rels
};

// The sheets that xl/workbook.bin lists, in workbook order.
[[nodiscard]] tl::expected<std::vector<XlsbSheetEntry>, std::string> read_xlsb_sheet_list(std::string_view workbook);
// The shared strings of xl/sharedStrings.bin (plain text of each item).
[[nodiscard]] std::vector<std::string> read_xlsb_shared_strings(std::string_view part);
// The non-empty cells of a worksheet part; nothing when it cannot be read or holds more than
// `max_cells` cells.
[[nodiscard]] std::optional<std::vector<XlsCell>> read_xlsb_sheet(std::string_view part,
                                                                  std::vector<std::string> const& strings,
                                                                  std::uint64_t max_cells);

}  // namespace qc::rag::internal
