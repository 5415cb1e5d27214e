// The Excel workbook reader: sheet list, shared strings and cell values of
// an Office Open XML workbook, and the text of a sheet's cell range.
//
// No library of the platform reads xlsx, so the few parts the extractor
// needs are read here: "xl/workbook.xml" (sheet order and names),
// "xl/_rels/workbook.xml.rels" (where each sheet is), "xl/sharedStrings.xml"
// and the worksheets. Styles are not read: a date cell holds its serial
// number, which is exactly the text the extractor writes for it.
//
// Parts come from a PartSource (the zip archive, or memory in tests and the
// fuzz target). Every index and reference is checked; a sheet whose cell
// rectangle would make a text above kMaxTextBytes is refused before it is
// walked. One workbook per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace nimbat::zhextractor {

struct SheetError {
  std::string message;
};

class PartSource {
 public:
  virtual ~PartSource() = default;
  // The part's bytes; nothing when the archive has no such part.
  virtual quillon::Result<std::optional<std::string>, SheetError> read_part(std::string_view name) = 0;
};

struct SheetInfo {
  std::string name;
  // The part holding the cells; empty for a sheet that is no worksheet
  // (a chart sheet), which has no cells.
  std::string part;
};

enum class CellKind : uint8_t { kNumber, kText, kBool, kNothing };

struct Cell {
  uint32_t row = 0;  // 0-based
  uint32_t col = 0;  // 0-based
  CellKind kind = CellKind::kNothing;
  double number = 0;
  bool boolean = false;
  std::string text;
};

class XlsxWorkbook {
 public:
  static quillon::Result<XlsxWorkbook, SheetError> open(PartSource& source);

  // In the workbook's own order, hidden sheets included.
  const std::vector<SheetInfo>& sheets() const { return sheets_; }

  // The non-empty cells of sheet `index`, in reading order.
  quillon::Result<std::vector<Cell>, SheetError> read_cells(size_t index);

  // Appends the sheet's text: one line per row of its range, the row's
  // cells separated by spaces (an empty cell gives its space alone, and the
  // spaces after the row's last text go), then a blank line.
  // Fails when `out` would grow past `limit`.
  quillon::Result<void, SheetError> append_sheet_text(size_t index, std::string& out, uint64_t limit);

 private:
  explicit XlsxWorkbook(PartSource& source) : source_(&source) {}
  PartSource* source_;
  std::vector<SheetInfo> sheets_;
  std::vector<std::string> shared_strings_;
};

// A number as the extractor writes it: the shortest decimal that reads back
// as the same value, in positional notation (never an exponent), without a
// fraction when integral ("1.5", "3", "0.1", "100000000000000000000").
std::string format_number(double value);

// "B12" as 0-based (row 11, column 1); nothing when malformed or beyond
// the largest sheet (column XFD, row 1,048,576).
std::optional<std::pair<uint32_t, uint32_t>> parse_cell_reference(std::string_view ref);

}  // namespace nimbat::zhextractor
