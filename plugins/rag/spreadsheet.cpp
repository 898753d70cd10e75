// The spreadsheet reader: Office Open XML workbooks (xlsx, xlsm, xlam) and OpenDocument
// spreadsheets (ods), each sheet's used range as tab-separated rows, then the cells that carry a
// fill colour.

#include "plugins/rag/rag.h"

#include "plugins/rag/rag_internal.h"
#include "plugins/rag/xls_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

namespace qc::rag {

namespace fs = std::filesystem;
using namespace internal;

namespace {

// A used range larger than this many cells is not laid out (the sheet is left out).
constexpr std::uint64_t kMaxRangeCells = 20'000'000;

// Row and column count from zero, so "B12" is stored as row 11, column 1. cell_reference adds the
// one back when a position is printed.
struct Cell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  std::string text;  // as rendered
};

// An empty cell list and an absent one mean different things. An empty list is a sheet that was
// read and holds nothing, while an absent one makes spreadsheet_to_text print a notice in place of
// the rows.
struct Sheet {
  std::string name;
  std::optional<std::vector<Cell>> cells;  // nothing when the sheet cannot be read
};

struct Workbook {
  std::vector<Sheet> sheets;
};

// Turns a stored number into its display text. The whole string must parse as a double; anything
// else, such as "12 kg" or an empty string, comes back unchanged, so odd content is kept rather
// than lost.
std::string render_number(std::string_view value) {
  double number = 0;
  auto const* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, number);
  if (ec != std::errc() || ptr != end) return std::string(value);
  return shortest_double_text(number);
}

// "B12" -> (row 11, column 1).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view ref) {
  // The column is built in 64 bits and checked after each letter, so a long run of letters is
  // refused before it can overflow.
  std::uint64_t col = 0;
  std::size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters act as base-26 digits running from 1 to 26, and the 0x20 bit folds upper case to
    // lower. "AA" gives 1, then 1 * 26 + 1 = 27, which is returned as column 26.
    col = col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    // 16384 is column XFD, the last one of an xlsx sheet: 24 * 676 + 6 * 26 + 4.
    if (col > 16384) return std::nullopt;
    ++i;
  }
  // Both halves are required: "12" stops here with no letters, "B" with no digits.
  if (i == 0 || i == ref.size()) return std::nullopt;
  std::uint64_t row = 0;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (row > 1048576) return std::nullopt;
  }
  // Rows are numbered from 1 in a reference. "A0" has to be refused, because the subtraction below
  // would wrap round to a huge row.
  if (row == 0) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>(static_cast<std::uint32_t>(row - 1),
                                                 static_cast<std::uint32_t>(col - 1));
}

// (row 11, column 1) -> "B12".
std::string cell_reference(std::uint32_t row, std::uint32_t col) {
  std::string letters;
  // There is no zero digit in column letters, so one is taken off before each division. For col
  // 27, c is 28: 27 % 26 = 1 gives B, then c = 27 / 26 = 1 gives A, and the result is "AB".
  for (std::uint64_t c = std::uint64_t{col} + 1; c > 0; c = (c - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
  return letters + std::to_string(std::uint64_t{row} + 1);
}

// Strict parse of an unsigned number: an empty string, a sign, trailing characters or a value
// beyond 64 bits all give nothing. Callers choose their own fallback, so a bad repeat count can
// become 1 while a bad string index drops its cell.
std::optional<std::uint64_t> parse_index(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// --- Office Open XML ---------------------------------------------------------------------------

// Sheet names with their part names, in workbook order; nothing when the workbook part or its
// relationships are missing.
using Relationships = std::map<std::string, std::string, std::less<>>;

// The part names of a relationships part, by relationship id ("/xl/x" and "x" both name "xl/x").
Relationships workbook_relationships(std::string_view rels) {
  // Serves both the XML and the binary workbook, whose relationships share this form. When an id
  // occurs twice the first target stays, since emplace does not overwrite.
  Relationships targets;
  (void)walk_xml(rels, [&](XmlEvent const& e) {
    if ((e.kind == XmlEvent::Kind::Start || e.kind == XmlEvent::Kind::Empty) && local_name(e.qname) == "Relationship") {
      auto id = e.attribute("Id");
      auto target = e.attribute("Target");
      if (id && target)
        targets.emplace(std::string(*id),
                        target->substr(0, 1) == "/" ? std::string(target->substr(1)) : "xl/" + std::string(*target));
    }
    return true;
  });
  return targets;
}

// Joins two parts: workbook.xml gives the sheet names and relationship ids, the relationships part
// turns an id into a part name. The order of the sheet elements is kept and becomes the order of
// the output.
std::optional<std::vector<std::pair<std::string, std::string>>> workbook_sheet_parts(ZipArchive const& zip) {
  auto rels = zip.read("xl/_rels/workbook.xml.rels");
  auto workbook = zip.read("xl/workbook.xml");
  if (!rels || !workbook) return std::nullopt;
  Relationships const targets = workbook_relationships(*rels);
  std::vector<std::pair<std::string, std::string>> out;
  (void)walk_xml(*workbook, [&](XmlEvent const& e) {
    if ((e.kind == XmlEvent::Kind::Start || e.kind == XmlEvent::Kind::Empty) && local_name(e.qname) == "sheet") {
      auto name = e.attribute("name");
      auto id = e.attribute("id");
      if (name && id) {
        // A sheet whose id has no relationship is passed over here and does not appear in the
        // text. One whose part is named but cannot be read is still listed, with a notice.
        if (auto it = targets.find(*id); it != targets.end()) out.emplace_back(std::string(*name), it->second);
      }
    }
    return true;
  });
  return out;
}

// Cells point into this list by position, so an si element must add exactly one entry, even when
// it is empty; otherwise the later indexes would shift. Without the part the list is empty, and
// cells of type "s" are then dropped by the range check in read_ooxml_sheet.
std::vector<std::string> shared_strings(ZipArchive const& zip) {
  std::vector<std::string> out;
  auto xml = zip.read("xl/sharedStrings.xml");
  if (!xml) return out;
  bool in_si = false;
  int in_t = 0;
  int in_phonetic = 0;
  (void)walk_xml(
      *xml,
      [&](XmlEvent const& e) {
        std::string_view const name = local_name(e.qname);
        if (e.kind == XmlEvent::Kind::Start) {
          if (name == "si") {
            in_si = true;
            out.emplace_back();
          } else if (name == "t") {
            ++in_t;
          } else if (name == "rPh") {
            ++in_phonetic;
          }
        } else if (e.kind == XmlEvent::Kind::Empty && name == "si") {
          // A self-closed si has no start or end event of its own, yet it still takes up an index.
          out.emplace_back();
        } else if (e.kind == XmlEvent::Kind::End) {
          if (name == "si")
            in_si = false;
          else if (name == "t" && in_t > 0)
            --in_t;
          else if (name == "rPh" && in_phonetic > 0)
            --in_phonetic;
        } else if (e.kind == XmlEvent::Kind::Text && in_si && in_t > 0 && in_phonetic == 0) {
          out.back() += e.text;
        }
        return true;
      },
      false);
  return out;
}

// Walks the sheet once, gathering a cell's type and text between its start and end tags and adding
// it at the end tag. Positions come from the r attributes where given, and from the running
// next_row and next_col otherwise. Only cells with non-empty text are returned.
std::optional<std::vector<Cell>> read_ooxml_sheet(ZipArchive const& zip, std::string const& part,
                                                  std::vector<std::string> const& strings) {
  auto xml = zip.read(part);
  if (!xml) return std::nullopt;
  std::vector<Cell> cells;
  std::uint32_t next_row = 0;
  std::uint32_t next_col = 0;
  bool in_cell = false;
  std::string type;
  std::string value;
  std::string inline_text;
  bool have_value = false;
  int in_v = 0;
  int in_is_t = 0;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  bool failed = false;
  // Runs at the end tag of a cell and decides its text from the t attribute. Types not named here,
  // including an absent one, are treated as numbers.
  auto finish_cell = [&] {
    std::string text;
    bool present = have_value;
    if (type == "inlineStr") {
      text = inline_text;
      present = !inline_text.empty() || have_value;
    } else if (!have_value) {
      present = false;
    } else if (type == "s") {
      // The value of an "s" cell is an index into the shared strings. A malformed or out-of-range
      // index drops this cell alone and leaves the rest of the sheet readable.
      auto index = parse_index(value);
      if (!index || *index >= strings.size()) {
        present = false;
      } else {
        text = strings[*index];
      }
    } else if (type == "b") {
      text = value == "1" || value == "true" ? "true" : "false";
    } else if (type == "str" || type == "e" || type == "d") {
      text = value;
    } else {
      text = render_number(value);
    }
    if (present && !text.empty()) cells.push_back({row, col, std::move(text)});
  };
  auto walked = walk_xml(
      *xml,
      [&](XmlEvent const& e) {
        std::string_view const name = local_name(e.qname);
        bool const opens = e.kind == XmlEvent::Kind::Start || e.kind == XmlEvent::Kind::Empty;
        if (opens && name == "row") {
          // The attribute counts from 1, the counter from 0: r="5" sets next_row to 4. A missing,
          // zero or malformed number leaves the counter where the previous row put it. The clamp
          // is applied before narrowing to 32 bits.
          if (auto r = e.attribute("r"); r && parse_index(*r) && *parse_index(*r) > 0)
            next_row = static_cast<std::uint32_t>(std::min<std::uint64_t>(*parse_index(*r) - 1, 1048575));
          next_col = 0;
          // A self-closed row brings no end event, so the step to the next row is taken here.
          if (e.kind == XmlEvent::Kind::Empty) ++next_row;
        } else if (e.kind == XmlEvent::Kind::End && name == "row") {
          ++next_row;
        } else if (opens && name == "c") {
          // Start from the running position, then let a valid reference override it. A cell with
          // no usable reference therefore lands just right of the one before it.
          row = next_row;
          col = next_col;
          if (auto r = e.attribute("r")) {
            if (auto ref = parse_cell_reference(*r)) std::tie(row, col) = *ref;
          }
          // Counts on from the position actually used: after a cell at D3 (column 3), an
          // unreferenced neighbour goes to column 4.
          next_col = col + 1;
          type = std::string(e.attribute("t").value_or(""));
          value.clear();
          inline_text.clear();
          have_value = false;
          // A self-closed cell has no content and no end event. It moves next_col on but never
          // reaches finish_cell, so it adds nothing.
          in_cell = e.kind == XmlEvent::Kind::Start;
        } else if (e.kind == XmlEvent::Kind::End && name == "c") {
          finish_cell();
          in_cell = false;
        } else if (in_cell && name == "v") {
          if (e.kind == XmlEvent::Kind::Start)
            ++in_v;
          else if (e.kind == XmlEvent::Kind::End && in_v > 0)
            --in_v;
          // Set as soon as the element appears, so an empty v still counts as a value. For a "b"
          // cell that gives "false"; for a number it gives empty text, which is then not stored.
          if (e.kind != XmlEvent::Kind::End) have_value = true;
        } else if (in_cell && name == "t") {
          if (e.kind == XmlEvent::Kind::Start)
            ++in_is_t;
          else if (e.kind == XmlEvent::Kind::End && in_is_t > 0)
            --in_is_t;
        } else if (e.kind == XmlEvent::Kind::Text && in_cell) {
          if (in_v > 0)
            value += e.text;
          else if (in_is_t > 0)
            inline_text += e.text;
        }
        return true;
      },
      false);
  // A broken part gives up the cells gathered so far, so a partly read sheet is reported as
  // unreadable instead of looking complete.
  if (!walked || failed) return std::nullopt;
  return cells;
}

// --- OpenDocument --------------------------------------------------------------------------------

std::optional<Workbook> read_ods(ZipArchive const& zip, std::string& error) {
  auto xml = zip.read("content.xml");
  if (!xml) {
    error = xml.error();
    return std::nullopt;
  }
  Workbook book;
  // Points into the last sheet of book and is null outside a table, which is how row and cell
  // elements elsewhere are ignored. It is taken afresh after each push_back, since growing the
  // vector may move the sheets.
  std::vector<Cell>* cells = nullptr;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  std::uint64_t rows_repeat = 1;
  std::uint64_t cols_repeat = 1;
  bool in_cell = false;
  std::string value_text;  // from the value attributes
  bool text_value = false;
  std::string paragraphs;
  int paragraph_count = 0;
  int in_p = 0;
  // Counts filled cells, repeats included, over the workbook as a whole, not per sheet. It keeps a
  // short file with huge repeat counts from filling memory.
  std::uint64_t total = 0;
  bool too_large = false;
  std::vector<Cell> row_cells;

  // Writes the current cell once for each repeated column, then moves col past the run. With col 2
  // and a repeat of 3 it fills columns 2, 3 and 4 and leaves col at 5. An empty cell writes
  // nothing but still moves col, so that later cells keep their places.
  auto finish_cell = [&] {
    std::string text = text_value ? paragraphs : value_text;
    if (!text.empty()) {
      for (std::uint64_t c = 0; c < cols_repeat && col + c < 16384; ++c) {
        if (++total > kMaxRangeCells) {
          too_large = true;
          break;
        }
        row_cells.push_back({row, static_cast<std::uint32_t>(col + c), text});
      }
    }
    col = static_cast<std::uint32_t>(std::min<std::uint64_t>(col + cols_repeat, 16384));
  };

  auto walked = walk_xml(
      *xml,
      [&](XmlEvent const& e) {
        std::string_view const q = e.qname;
        bool const opens = e.kind == XmlEvent::Kind::Start || e.kind == XmlEvent::Kind::Empty;
        if (opens && q == "table:table") {
          book.sheets.push_back({std::string(e.attribute("name").value_or("")), std::vector<Cell>{}});
          cells = &*book.sheets.back().cells;
          row = 0;
        } else if (e.kind == XmlEvent::Kind::End && q == "table:table") {
          cells = nullptr;
        } else if (cells && opens && q == "table:table-row") {
          // A missing, malformed or zero count is taken as 1, so a row always moves the position
          // on.
          rows_repeat = parse_index(e.attribute("number-rows-repeated").value_or("1")).value_or(1);
          if (rows_repeat == 0) rows_repeat = 1;
          col = 0;
          row_cells.clear();
          if (e.kind == XmlEvent::Kind::Empty)
            row = static_cast<std::uint32_t>(std::min<std::uint64_t>(row + rows_repeat, 1048576));
        } else if (cells && e.kind == XmlEvent::Kind::End && q == "table:table-row") {
          // A repeated row is written once per repetition only when it holds something.
          std::uint64_t const repeat = row_cells.empty() ? 0 : rows_repeat;
          for (std::uint64_t r = 0; r < repeat && row + r < 1048576 && !too_large; ++r) {
            for (Cell const& c : row_cells) {
              // The first copy was already counted in finish_cell, so only the later ones add to
              // total. Three filled cells in a row repeated 4 times count 3 and then 9, making 12.
              if (r > 0 && ++total > kMaxRangeCells) {
                too_large = true;
                break;
              }
              cells->push_back({static_cast<std::uint32_t>(row + r), c.col, c.text});
            }
          }
          // The full repeat is added even when nothing was written, so a block of blank rows still
          // pushes the following rows down. The sum is capped at the sheet's 1048576 rows.
          row = static_cast<std::uint32_t>(std::min<std::uint64_t>(row + rows_repeat, 1048576));
        } else if (cells && opens && (q == "table:table-cell" || q == "table:covered-table-cell")) {
          cols_repeat = parse_index(e.attribute("number-columns-repeated").value_or("1")).value_or(1);
          if (cols_repeat == 0) cols_repeat = 1;
          std::string_view const type = e.attribute("value-type").value_or("");
          value_text.clear();
          paragraphs.clear();
          paragraph_count = 0;
          text_value = false;
          // Typed values are taken from their attributes, not from the displayed paragraphs, so
          // the text does not depend on the cell's number format. A cell without a known type
          // keeps both sources empty and is not written.
          if (type == "float" || type == "percentage" || type == "currency") {
            value_text = render_number(e.attribute("value").value_or(""));
          } else if (type == "boolean") {
            value_text = e.attribute("boolean-value").value_or("") == "true" ? "true" : "false";
          } else if (type == "date") {
            value_text = std::string(e.attribute("date-value").value_or(""));
          } else if (type == "time") {
            value_text = std::string(e.attribute("time-value").value_or(""));
          } else if (type == "string") {
            text_value = true;
            // An explicit string-value takes precedence over the paragraphs. Clearing text_value
            // makes finish_cell use value_text, so paragraphs read later in this cell have no
            // effect.
            if (auto sv = e.attribute("string-value")) {
              paragraphs = std::string(*sv);
              text_value = false;
              value_text = paragraphs;
            }
          }
          in_cell = e.kind == XmlEvent::Kind::Start;
          if (!in_cell) finish_cell();
        } else if (cells && e.kind == XmlEvent::Kind::End &&
                   (q == "table:table-cell" || q == "table:covered-table-cell")) {
          finish_cell();
          in_cell = false;
        } else if (in_cell && q == "text:p") {
          if (e.kind != XmlEvent::Kind::End) {
            // The line break goes before the second and later paragraphs, so there is none at the
            // end. Empty paragraphs count as well: "a", an empty one and "b" give "a", a blank
            // line and "b".
            if (paragraph_count++ > 0) paragraphs += '\n';
          }
          if (e.kind == XmlEvent::Kind::Start)
            ++in_p;
          else if (e.kind == XmlEvent::Kind::End && in_p > 0)
            --in_p;
        } else if (in_cell && in_p > 0 && e.kind == XmlEvent::Kind::Empty && q == "text:s") {
          // OpenDocument writes runs of spaces as an element with a count, 1 when absent. The cap
          // of 1024 limits what one small element can add.
          auto count = parse_index(e.attribute("c").value_or("1")).value_or(1);
          paragraphs.append(std::min<std::uint64_t>(count, 1024), ' ');
        } else if (in_cell && in_p > 0 && e.kind == XmlEvent::Kind::Empty && q == "text:tab") {
          paragraphs += '\t';
        } else if (in_cell && in_p > 0 && e.kind == XmlEvent::Kind::Empty && q == "text:line-break") {
          paragraphs += '\n';
        } else if (in_cell && in_p > 0 && e.kind == XmlEvent::Kind::Text) {
          // Only in_p is tested, so text inside nested elements such as formatted spans is
          // included too.
          paragraphs += e.text;
        }
        return !too_large;
      },
      false);
  if (!walked) {
    error = walked.error();
    return std::nullopt;
  }
  if (too_large) {
    error = fmt::format("the spreadsheet holds more than {} cells", kMaxRangeCells);
    return std::nullopt;
  }
  return book;
}

// --- Fill colours ---------------------------------------------------------------------------------

// The SpreadsheetML legacy indexed colours (ECMA-376 Part 1, 18.8.27).
constexpr std::array<std::string_view, 64> kIndexedColours = {
    "000000", "FFFFFF", "FF0000", "00FF00", "0000FF", "FFFF00", "FF00FF", "00FFFF", "000000", "FFFFFF", "FF0000",
    "00FF00", "0000FF", "FFFF00", "FF00FF", "00FFFF", "800000", "008000", "000080", "808000", "800080", "008080",
    "C0C0C0", "808080", "9999FF", "993366", "FFFFCC", "CCFFFF", "660066", "FF8080", "0066CC", "CCCCFF", "000080",
    "FF00FF", "FFFF00", "00FFFF", "800080", "800000", "008080", "0000FF", "00CCFF", "CCFFFF", "CCFFCC", "FFFF99",
    "99CCFF", "FF99CC", "CC99FF", "FFCC99", "3366FF", "33CCCC", "99CC00", "FFCC00", "FF9900", "FF6600", "666699",
    "969696", "003366", "339966", "003300", "333300", "993300", "993366", "333399", "333333"};

using FillEntries = std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>>;

// Maps a sheet name to pairs of cell reference and colour. A colour is found in three steps: the
// cell's s picks an entry of cellXfs, its fillId picks a fill, and the fill holds the colour. With
// s="3", xf_fills[3] = 2 and fills[2] = "FFFFFF00", cell B2 gives "B2=FFFFFF00". Colours are an
// extra, so a failure to read returns what there is instead of an error.
FillEntries collect_fill_entries(fs::path const& path) {
  FillEntries out;
  auto bytes = read_bounded(path, kMaxDocumentBytes);
  if (!bytes) return out;
  auto zip = ZipArchive::open(std::move(*bytes));
  if (!zip) return out;
  auto styles = zip->read("xl/styles.xml");
  if (!styles) return out;

  // Both lists are addressed by position, so an entry is added for each fill and each xf, even one
  // without a colour or fillId.
  std::vector<std::optional<std::string>> fills;
  std::vector<std::uint64_t> xf_fills;
  // The two section flags are needed because fill and xf elements also occur in other parts of the
  // stylesheet, such as differential formats and named styles. Counting those would shift the
  // indexes.
  bool in_fills = false;
  bool in_cell_xfs = false;
  bool pattern = false;
  (void)walk_xml(*styles, [&](XmlEvent const& e) {
    std::string_view const name = local_name(e.qname);
    bool const opens = e.kind == XmlEvent::Kind::Start || e.kind == XmlEvent::Kind::Empty;
    if (name == "fills") {
      if (e.kind == XmlEvent::Kind::Start)
        in_fills = true;
      else if (e.kind == XmlEvent::Kind::End)
        in_fills = false;
    } else if (name == "cellXfs") {
      if (e.kind == XmlEvent::Kind::Start)
        in_cell_xfs = true;
      else if (e.kind == XmlEvent::Kind::End)
        in_cell_xfs = false;
    } else if (in_fills && name == "fill") {
      if (opens) fills.emplace_back();
      pattern = false;
    } else if (in_fills && name == "patternFill") {
      if (opens) {
        auto type = e.attribute("patternType");
        // A colour under a missing or "none" pattern is not shown in the cell, so it must not be
        // recorded.
        pattern = type && *type != "none";
      } else {
        pattern = false;
      }
    } else if (in_fills && opens && name == "fgColor" && pattern && !fills.empty() && !fills.back()) {
      if (auto rgb = e.attribute("rgb")) {
        std::string colour(*rgb);
        for (char& c : colour)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        fills.back() = colour;
      } else if (auto indexed = e.attribute("indexed"); indexed && parse_index(*indexed)) {
        std::uint64_t const i = *parse_index(*indexed);
        // Palette entries have six digits; the "FF" in front gives them the same alpha-first form
        // as rgb values, so index 2 becomes "FFFF0000". An index of 64 or more leaves the fill
        // without a colour.
        if (i < kIndexedColours.size()) fills.back() = "FF" + std::string(kIndexedColours[i]);
      } else if (auto theme = e.attribute("theme")) {
        // The theme part is not consulted, so the theme's number is given in place of a colour, as
        // in "theme:4".
        fills.back() = "theme:" + std::string(*theme);
      }
    } else if (in_cell_xfs && opens && name == "xf") {
      xf_fills.push_back(parse_index(e.attribute("fillId").value_or("")).value_or(0));
    }
    return true;
  });
  // With no coloured fill no cell can match, which saves walking the sheets a second time.
  if (std::none_of(fills.begin(), fills.end(), [](auto const& f) { return f.has_value(); })) return out;

  auto sheets = workbook_sheet_parts(*zip);
  if (!sheets) return out;
  for (auto const& [sheet_name, part] : *sheets) {
    auto xml = zip->read(part);
    if (!xml) continue;
    std::vector<std::pair<std::string, std::string>> entries;
    (void)walk_xml(*xml, [&](XmlEvent const& e) {
      if ((e.kind == XmlEvent::Kind::Start || e.kind == XmlEvent::Kind::Empty) && local_name(e.qname) == "c") {
        auto s = e.attribute("s");
        auto r = e.attribute("r");
        if (!s || !r) return true;
        auto style = parse_index(*s);
        if (!style || *style >= xf_fills.size()) return true;
        std::uint64_t const fill = xf_fills[*style];
        // Fills 0 and 1 are the reserved defaults of SpreadsheetML, no fill and a light grey
        // pattern, and do not count as chosen colours. The value is not looked at, so a coloured
        // cell without text is listed too.
        if (fill < 2 || fill >= fills.size() || !fills[fill]) return true;
        entries.emplace_back(std::string(*r), *fills[fill]);
      }
      return true;
    });
    if (!entries.empty()) out[sheet_name] = std::move(entries);
  }
  return out;
}

// --- Opening -------------------------------------------------------------------------------------

enum class Kind { Legacy, OpenXml, Binary, OpenDocument };

// Brings the sheets of the two binary readers into the common form, moving the texts out of its
// argument. A sheet without cells stays without them, so the notice is still printed for it.
Workbook from_xls_sheets(std::vector<XlsSheet> sheets) {
  Workbook book;
  for (XlsSheet& sheet : sheets) {
    Sheet out{std::move(sheet.name), std::nullopt};
    if (sheet.cells) {
      out.cells.emplace();
      for (XlsCell& c : *sheet.cells) out.cells->push_back({c.row, c.col, std::move(c.text)});
    }
    book.sheets.push_back(std::move(out));
  }
  return book;
}

// A binary workbook: xl/workbook.bin names the sheets, its relationships their parts.
tl::expected<Workbook, std::string> read_binary_workbook(ZipArchive const& zip) {
  auto workbook = zip.read("xl/workbook.bin");
  auto rels = zip.read("xl/_rels/workbook.bin.rels");
  if (!workbook || !rels)
    return tl::make_unexpected(std::string("not a binary workbook: xl/workbook.bin or its relationships not found"));
  auto entries = read_xlsb_sheet_list(*workbook);
  if (!entries) return tl::make_unexpected(entries.error());
  Relationships const targets = workbook_relationships(*rels);
  std::vector<std::string> strings;
  // The string part is optional: without it the sheets are read with an empty list.
  if (auto part = zip.read("xl/sharedStrings.bin")) strings = read_xlsb_shared_strings(*part);
  std::vector<XlsSheet> sheets;
  for (XlsbSheetEntry& entry : *entries) {
    XlsSheet sheet{std::move(entry.name), std::nullopt};
    // A sheet with no relationship or no part stays in the list without cells, so its name is
    // still reported with the notice.
    if (auto it = targets.find(entry.relationship_id); it != targets.end())
      if (auto part = zip.read(it->second)) sheet.cells = read_xlsb_sheet(*part, strings, kMaxRangeCells);
    sheets.push_back(std::move(sheet));
  }
  return from_xls_sheets(std::move(sheets));
}

// Reads the file as one given format and does not try another. The legacy reader takes the raw
// bytes; the other three formats are ZIP archives, and the bytes are moved into the archive, so
// they cannot be used after that point.
tl::expected<Workbook, std::string> open_as(fs::path const& path, Kind kind) {
  auto bytes = read_bounded(path, kMaxDocumentBytes);
  if (!bytes) return tl::make_unexpected(bytes.error());
  if (kind == Kind::Legacy) {
    auto sheets = read_xls(*bytes);
    if (!sheets) return tl::make_unexpected(sheets.error());
    return from_xls_sheets(std::move(*sheets));
  }
  auto zip = ZipArchive::open(std::move(*bytes));
  if (!zip) return tl::make_unexpected(zip.error());
  if (kind == Kind::Binary) return read_binary_workbook(*zip);
  if (kind == Kind::OpenDocument) {
    std::string error;
    auto book = read_ods(*zip, error);
    if (!book) return tl::make_unexpected(error);
    return std::move(*book);
  }
  auto sheets = workbook_sheet_parts(*zip);
  if (!sheets) return tl::make_unexpected(std::string("not an Office Open XML workbook: xl/workbook.xml not found"));
  std::vector<std::string> const strings = shared_strings(*zip);
  Workbook book;
  // A sheet that fails to read is added without cells, so one damaged part does not lose the rest
  // of the workbook.
  for (auto const& [name, part] : *sheets) book.sheets.push_back({name, read_ooxml_sheet(*zip, part, strings)});
  return book;
}

// A known extension settles the format, and an error from that reader is final. Other names,
// including upper-case extensions since the comparison is exact, go through the trial of each
// format at the end.
tl::expected<Workbook, std::string> open_workbook(fs::path const& path) {
  // The empty check comes first because substr(1) on an empty string throws.
  std::string const ext = path.extension().string().empty() ? "" : path.extension().string().substr(1);
  if (ext == "xls" || ext == "xla") return open_as(path, Kind::Legacy);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return open_as(path, Kind::OpenXml);
  if (ext == "xlsb") return open_as(path, Kind::Binary);
  if (ext == "ods") return open_as(path, Kind::OpenDocument);
  {
    // A file that cannot be read at all fails as the library does for a missing file.
    auto bytes = read_bounded(path, kMaxDocumentBytes);
    if (!bytes) return tl::make_unexpected(bytes.error());
  }
  // The first format that opens wins. The Open XML attempt fails when xl/workbook.xml is absent,
  // which lets a binary or OpenDocument archive go on to its own reader. The separate errors are
  // dropped for one general message.
  for (Kind kind : {Kind::Legacy, Kind::OpenXml, Kind::Binary, Kind::OpenDocument})
    if (auto book = open_as(path, kind)) return book;
  return tl::make_unexpected(std::string("Cannot detect file format"));
}

}  // namespace

// Writes the sheets in workbook order, each under its own heading. An unreadable workbook is an
// error, but an unreadable sheet only gets a notice, and a sheet without cells has just its
// heading.
TextResult spreadsheet_to_text(fs::path const& path) {
  auto book = open_workbook(path);
  if (!book) return tl::make_unexpected(RagError::parse(book.error()));
  FillEntries const fills = collect_fill_entries(path);
  std::string out;
  for (Sheet const& sheet : book->sheets) {
    if (!sheet.cells) {
      out += "# Sheet: " + sheet.name + "\n[This sheet could not be read; it is left out.]\n\n";
      continue;
    }
    std::vector<Cell> const& cells = *sheet.cells;
    std::string body;
    if (!cells.empty()) {
      std::uint32_t min_row = UINT32_MAX, max_row = 0, min_col = UINT32_MAX, max_col = 0;
      for (Cell const& c : cells) {
        min_row = std::min(min_row, c.row);
        max_row = std::max(max_row, c.row);
        min_col = std::min(min_col, c.col);
        max_col = std::max(max_col, c.col);
      }
      // The rows begin at the first used row and column, not at A1. Cells B2 and D3 give width 3
      // and height 2, so blank rows and columns before them are not printed.
      std::uint64_t const width = max_col - min_col + 1;
      std::uint64_t const height = max_row - min_row + 1;
      if (width * height > kMaxRangeCells) {
        // Too large to lay out as rows: every filled cell is still given, with its reference.
        body = fmt::format(
            "[The used range {}:{} spans more than {} cells, too many to lay out as rows; its {} filled cells "
            "follow, one a line, as reference, tab, text.]\n",
            cell_reference(min_row, min_col), cell_reference(max_row, max_col), kMaxRangeCells, cells.size());
        std::vector<Cell const*> ordered;
        ordered.reserve(cells.size());
        for (Cell const& c : cells) ordered.push_back(&c);
        // Cells may arrive out of order, so they are sorted by row, then column. The stable sort
        // keeps two cells with the same position in their order of reading.
        std::stable_sort(ordered.begin(), ordered.end(), [](Cell const* a, Cell const* b) {
          return std::pair(a->row, a->col) < std::pair(b->row, b->col);
        });
        for (Cell const* c : ordered) body += cell_reference(c->row, c->col) + "\t" + c->text + "\n";
        out += "# Sheet: " + sheet.name + "\n" + body + "\n";
        continue;
      }
      // Holds pointers into cells instead of copies, so cells must stay unchanged until the rows
      // are written. The size check above bounds the allocation.
      std::vector<std::string const*> grid(width * height, nullptr);
      // For B2 and D3, the latter goes to (2 - 1) * 3 + (3 - 1) = 5, the last slot. If a position
      // occurs twice, the later cell replaces the earlier one.
      for (Cell const& c : cells) grid[(c.row - min_row) * width + (c.col - min_col)] = &c.text;
      for (std::uint64_t r = 0; r < height; ++r) {
        for (std::uint64_t c = 0; c < width; ++c) {
          // Gaps still get their tabs, so the rows of a sheet have the same number of columns and
          // stay aligned.
          if (c) body += '\t';
          if (std::string const* text = grid[r * width + c]) body += *text;
        }
        body += '\n';
      }
    }
    out += "# Sheet: " + sheet.name + "\n" + body + "\n";
    // Fills are matched by sheet name; a sheet without coloured cells has no entry and gets no
    // heading.
    if (auto it = fills.find(sheet.name); it != fills.end()) {
      out += "# Fill colors (non-default) \u2014 Sheet: " + sheet.name + "\n";
      for (auto const& [ref, colour] : it->second) out += ref + "=" + colour + "\n";
      out += '\n';
    }
  }
  return out;
}

}  // namespace qc::rag
