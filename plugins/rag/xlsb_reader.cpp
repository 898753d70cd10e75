// The binary workbook (xlsb) parts: BIFF12 record streams. A record is its type and its size,
// each written in 7-bit groups (the high bit says another byte follows: at most 2 bytes for the
// type, 4 for the size), then that many bytes of data. Strings are a 32-bit count of UTF-16
// code units followed by the units (little-endian).

#include "plugins/rag/rag_internal.h"
#include "plugins/rag/xls_reader.h"

#include "utils/text.h"

#include <cstring>

namespace qc::rag::internal {

namespace {

// XlsbRecord types read here.
constexpr std::uint32_t kRowHeader = 0;  // BrtRowHdr: the row of the cells that follow
constexpr std::uint32_t kCellBlank = 1;  // cells: column, style, then the value
constexpr std::uint32_t kCellRk = 2;
constexpr std::uint32_t kCellError = 3;
constexpr std::uint32_t kCellBool = 4;
constexpr std::uint32_t kCellReal = 5;
constexpr std::uint32_t kCellString = 6;
constexpr std::uint32_t kCellSharedString = 7;
constexpr std::uint32_t kFormulaString = 8;
constexpr std::uint32_t kFormulaNumber = 9;
constexpr std::uint32_t kFormulaBool = 10;
constexpr std::uint32_t kFormulaError = 11;
constexpr std::uint32_t kSharedStringItem = 19;  // BrtSSTItem
constexpr std::uint32_t kCellRichString = 62;    // BrtCellRString
constexpr std::uint32_t kBundleSheet = 156;      // BrtBundleSh

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxColumns = 16'384;

struct XlsbRecord {
  std::uint32_t type = 0;
  std::string_view data;
};

// The records of a part, one after the other; a record cut short ends the stream as damaged.
class Records {
 public:
  explicit Records(std::string_view bytes) : m_bytes(bytes) {}
  bool next(XlsbRecord& out) {
    if (m_pos >= m_bytes.size()) return false;
    auto type = varint(2);
    auto size = varint(4);
    if (!type || !size || *size > m_bytes.size() - m_pos) {
      m_damaged = true;
      return false;
    }
    out.type = *type;
    out.data = m_bytes.substr(m_pos, *size);
    m_pos += *size;
    return true;
  }
  [[nodiscard]] bool damaged() const { return m_damaged; }

 private:
  std::optional<std::uint32_t> varint(int max_bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (m_pos >= m_bytes.size()) return std::nullopt;
      auto const byte = static_cast<unsigned char>(m_bytes[m_pos++]);
      value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::string_view m_bytes;
  std::size_t m_pos = 0;
  bool m_damaged = false;
};

std::optional<std::uint32_t> u32_at(std::string_view d, std::size_t at) {
  if (d.size() < at + 4 || at + 4 < at) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  return v;
}

std::optional<double> f64_at(std::string_view d, std::size_t at) {
  if (d.size() < at + 8) return std::nullopt;
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  double v = 0;
  std::memcpy(&v, &bits, 8);
  return v;
}

// A wide string at `at`: its UTF-8 text and where the data after it starts. A count of
// 0xFFFFFFFF is the null string (empty).
std::optional<std::pair<std::string, std::size_t>> wide_string_at(std::string_view d, std::size_t at) {
  auto count = u32_at(d, at);
  if (!count) return std::nullopt;
  std::size_t pos = at + 4;
  if (*count == 0xFFFFFFFF) return std::pair<std::string, std::size_t>(std::string(), pos);
  if (*count > (d.size() - pos) / 2) return std::nullopt;
  std::string out;
  out.reserve(*count);
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(d[pos + 2 * i]) |
                                 (static_cast<unsigned char>(d[pos + 2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < *count; ++i) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < *count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // an unpaired surrogate
    }
    utils::append_utf8(out, c);
  }
  return std::pair<std::string, std::size_t>(std::move(out), pos + 2 * static_cast<std::size_t>(*count));
}

}  // namespace

tl::expected<std::vector<XlsbSheetEntry>, std::string> read_xlsb_sheet_list(std::string_view workbook) {
  std::vector<XlsbSheetEntry> out;
  Records records(workbook);
  XlsbRecord r;
  while (records.next(r)) {
    if (r.type != kBundleSheet) continue;
    // State (4 bytes), tab id (4), the relationship id, the name.
    auto id = wide_string_at(r.data, 8);
    if (!id) return tl::make_unexpected(std::string("Xlsb error: a sheet entry of the workbook is damaged"));
    auto name = wide_string_at(r.data, id->second);
    if (!name) return tl::make_unexpected(std::string("Xlsb error: a sheet entry of the workbook is damaged"));
    out.push_back({std::move(name->first), std::move(id->first)});
  }
  if (records.damaged()) return tl::make_unexpected(std::string("Xlsb error: the workbook part is damaged"));
  return out;
}

std::vector<std::string> read_xlsb_shared_strings(std::string_view part) {
  std::vector<std::string> out;
  Records records(part);
  XlsbRecord r;
  while (records.next(r)) {
    if (r.type != kSharedStringItem) continue;
    // A flags byte (rich runs, phonetic text: both after the plain text), then the text.
    auto text = wide_string_at(r.data, 1);
    out.push_back(text ? std::move(text->first) : std::string());
  }
  return out;
}

std::optional<std::vector<XlsCell>> read_xlsb_sheet(std::string_view part, std::vector<std::string> const& strings,
                                                    std::uint64_t max_cells) {
  std::vector<XlsCell> cells;
  std::optional<std::uint32_t> row;
  Records records(part);
  XlsbRecord r;
  while (records.next(r)) {
    if (r.type == kRowHeader) {
      row = u32_at(r.data, 0);
      if (row && *row >= kMaxRows) return std::nullopt;
      continue;
    }
    bool const is_cell = (r.type >= kCellBlank && r.type <= kFormulaError) || r.type == kCellRichString;
    if (!is_cell || r.type == kCellBlank) continue;
    auto col = u32_at(r.data, 0);
    if (!row || !col || *col >= kMaxColumns) return std::nullopt;
    constexpr std::size_t kValue = 8;  // column (4 bytes), style and flags (4)
    std::optional<std::string> text;
    switch (r.type) {
      case kCellRk:
        if (auto rk = u32_at(r.data, kValue)) text = shortest_double_text(xls_rk_value(*rk));
        break;
      case kCellError:
      case kFormulaError:
        if (r.data.size() > kValue) text = xls_error_text(static_cast<unsigned char>(r.data[kValue]));
        break;
      case kCellBool:
      case kFormulaBool:
        if (r.data.size() > kValue) text = r.data[kValue] ? "true" : "false";
        break;
      case kCellReal:
      case kFormulaNumber:
        if (auto v = f64_at(r.data, kValue)) text = shortest_double_text(*v);
        break;
      case kCellString:
      case kFormulaString:
        if (auto s = wide_string_at(r.data, kValue)) text = std::move(s->first);
        break;
      case kCellRichString:
        if (auto s = wide_string_at(r.data, kValue + 1)) text = std::move(s->first);
        break;
      case kCellSharedString:
        if (auto i = u32_at(r.data, kValue); i && *i < strings.size()) text = strings[*i];
        break;
      default:
        break;
    }
    if (!text) {
      // A value cut short or a shared string that does not exist is left empty, as in the
      // other readers; a cell record without room for its column was refused above.
      continue;
    }
    if (text->empty()) continue;
    if (cells.size() >= max_cells) return std::nullopt;
    cells.push_back({*row, *col, std::move(*text)});
  }
  if (records.damaged()) return std::nullopt;
  return cells;
}

}  // namespace qc::rag::internal
