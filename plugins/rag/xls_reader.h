#pragma once

// The legacy workbook reader behind the spreadsheet reader: sheet names in workbook order and
// the non-empty cells of each worksheet, rendered as the other workbook kinds render them.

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

}  // namespace qc::rag::internal
