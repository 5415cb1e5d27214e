/*
 * Turns the XML parts of a workbook into cells, and cells into lines of text. XlsxWorkbook::open
 * reads the relationships, the sheet list and the shared strings once; the sheets themselves are
 * read on demand, one at a time, through the PartSource, which must therefore outlive the
 * workbook. For each sheet append_sheet_text calls read_cells, which returns cells sorted and free
 * of duplicates, and then walks their bounding rectangle, relying on that order. Malformed XML,
 * numbers or references end the reading with a SheetError instead of being skipped.
 */
#include "src/zhextractor/xlsx_workbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "engine/common/utf8.h"
#include "src/zhextractor/xml_reader.h"

namespace nimbat::zhextractor {

namespace {

// These are counts, and so also the largest 1-based numbers; the largest 0-based indexes are one
// less. Column XFD is 24 * 676 + 6 * 26 + 4 = 16,384.
constexpr uint32_t kMaxRows = 1'048'576;
constexpr uint32_t kMaxCols = 16'384;

SheetError error(std::string message) { return SheetError{std::move(message)}; }

// Reads a part the workbook cannot do without: here, unlike in read_part, absence is an error. The
// UTF-8 check comes before any parsing.
quillon::Result<std::string, SheetError> required_part(PartSource& source, std::string_view name) {
  auto part = source.read_part(name);
  if (!part.ok()) return std::move(part).error();
  if (!part->has_value()) return error(fmt::format("file not found: {}", name));
  if (!quillon::is_valid_utf8(**part)) return error(fmt::format("{} is not valid UTF-8", name));
  return std::move(**part);
}

SheetError xml_error(std::string_view part, const XmlError& e) {
  return error(fmt::format("XML error in {}: {}", part, e.message));
}

// Collects the character data of an element whose start tag was just read,
// up to its end tag: text, CDATA and resolved references. Elements named in
// `skip` (phonetic runs) contribute nothing.
quillon::Result<std::string, SheetError> element_text(XmlPullReader& reader, std::string_view part,
                                                      std::string_view skip = {}) {
  std::string out;
  int depth = 1;
  // Counts the open elements from the skipped one inwards, so that text resumes only after its own
  // end tag: with `skip` "rPh", <rPh><t> raises it to 2 and the two end tags bring it back to 0.
  int skipping = 0;
  while (depth > 0) {
    auto event = reader.next();
    if (!event.ok()) return xml_error(part, event.error());
    switch (event->kind) {
      case XmlEventKind::kStart:
        ++depth;
        if (skipping > 0 || (!skip.empty() && local_name(event->name) == skip)) ++skipping;
        break;
      case XmlEventKind::kEnd:
        --depth;
        if (skipping > 0) --skipping;
        break;
      case XmlEventKind::kText:
      case XmlEventKind::kCData:
        if (skipping == 0) out += event->name;
        break;
      case XmlEventKind::kRef: {
        if (skipping > 0) break;
        auto resolved = resolve_reference(event->name);
        // An entity that cannot be resolved fails the part, since dropping it would silently
        // change the text. The name is cut to 32 bytes to keep the message short.
        if (!resolved) return error(fmt::format("unknown entity &{}; in {}", event->name.substr(0, 32), part));
        out += *resolved;
        break;
      }
      case XmlEventKind::kEof:
        return error(fmt::format("unexpected end of {}", part));
      default:
        break;
    }
  }
  return out;
}

// The text of a rich-text element (<si>, <is>): its <t> elements, outside
// phonetic runs.
quillon::Result<std::string, SheetError> rich_text(XmlPullReader& reader, std::string_view part) {
  std::string out;
  // Counts the open elements around the text, such as the runs of a rich string. It starts at 1
  // for the element whose start tag the caller has read. <t> and <rPh> never change it, because
  // element_text consumes their end tags.
  int depth = 1;
  while (depth > 0) {
    auto event = reader.next();
    if (!event.ok()) return xml_error(part, event.error());
    switch (event->kind) {
      case XmlEventKind::kStart: {
        const std::string_view name = local_name(event->name);
        if (name == "t") {
          auto text = element_text(reader, part);
          if (!text.ok()) return std::move(text).error();
          out += *text;
        } else if (name == "rPh") {
          // Read to its end and thrown away: otherwise the <t> elements inside the phonetic run
          // would be added to the text.
          auto ignored = element_text(reader, part);
          if (!ignored.ok()) return std::move(ignored).error();
        } else {
          ++depth;
        }
        break;
      }
      case XmlEventKind::kEnd:
        --depth;
        break;
      case XmlEventKind::kEof:
        return error(fmt::format("unexpected end of {}", part));
      default:
        break;
    }
  }
  return out;
}

// The whole text must be one number: trailing characters, an empty text and a value out of range
// for a double are errors. A leading plus is removed first because std::from_chars does not accept
// one.
quillon::Result<double, SheetError> parse_number(std::string_view text) {
  std::string_view t = text;
  if (t.starts_with('+')) t.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) {
    return error(fmt::format("cannot parse the number \"{}\"", text.substr(0, 32)));
  }
  return value;
}

// "xl/worksheets/../a.xml" and "/xl/a.xml" style targets, resolved against
// the folder of the workbook part.
std::string resolve_target(std::string_view target) {
  std::vector<std::string_view> parts;
  std::string_view rest = target;
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
  } else {
    // A relative target starts in the workbook's folder: "worksheets/sheet1.xml" gives
    // "xl/worksheets/sheet1.xml" and "../a.xml" gives "a.xml". A target with a leading slash
    // starts at the root of the archive.
    parts.push_back("xl");
  }
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." with no folder left to leave is ignored, so the result never climbs above the root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

void append_cell_text(const Cell& cell, std::string& out) {
  switch (cell.kind) {
    case CellKind::kNumber:
      out += format_number(cell.number);
      break;
    case CellKind::kText:
      out += cell.text;
      break;
    case CellKind::kBool:
      out += cell.boolean ? "true" : "false";
      break;
    case CellKind::kNothing:
      break;
  }
}

}  // namespace

// Takes the shortest digits that read back as the same value from std::to_chars in scientific
// form, then places the decimal point itself. 1234.5 arrives as "1.2345e+03": the digits are
// 12345, the exponent is 3 and the point goes after 4 digits.
std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
  // d.ddddde[+-]xx: the significant digits and the decimal exponent.
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // std::from_chars takes a minus sign but not a plus, so the plus of "e+03" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  // The point lies before the first digit: 0.05 is "5e-02", so point is -1, and one zero goes
  // between "0." and the 5. In the next branch 1e20 has one digit and point 21, so 20 zeros follow
  // it. Zero has point 1 and one digit, and comes out as "0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Reads the letters as a number in base 26 whose digits run from 1 to 26, then the decimal row.
// "AB7" gives column 1 * 26 + 2 = 28 and row 7, returned as (6, 27). Lower-case letters count as
// upper-case ones.
std::optional<std::pair<uint32_t, uint32_t>> parse_cell_reference(std::string_view ref) {
  size_t i = 0;
  uint32_t col = 0;
  // At most four letters are taken, which keeps col far from overflow; a fifth letter is then
  // found where a digit must stand, and the reference is refused.
  while (i < ref.size() && i < 4) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<uint32_t>(c - 'A' + 1);
    ++i;
  }
  if (i == 0 || col > kMaxCols) return std::nullopt;
  // A "$" may mark an absolute reference; it is not part of the numbers.
  uint32_t row = 0;
  const size_t digits_start = i;
  // Eight digits at most fit easily in 32 bits. A ninth digit, or anything else after the row,
  // leaves i short of the end and the reference is refused.
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9' && i - digits_start < 8) {
    row = row * 10 + static_cast<uint32_t>(ref[i] - '0');
    ++i;
  }
  if (i == digits_start || i != ref.size() || row == 0 || row > kMaxRows) return std::nullopt;
  return std::make_pair(row - 1, col - 1);
}

// The relationships are read first, because each sheet in the workbook part names its own part
// only by a relationship id.
quillon::Result<XlsxWorkbook, SheetError> XlsxWorkbook::open(PartSource& source) {
  XlsxWorkbook book(source);

  // Relationship id -> (target part, whether it is a worksheet).
  std::map<std::string, std::pair<std::string, bool>, std::less<>> relations;
  {
    constexpr std::string_view kRels = "xl/_rels/workbook.xml.rels";
    auto rels = required_part(source, kRels);
    if (!rels.ok()) return std::move(rels).error();
    XmlPullReader reader(*rels, /*trim_text=*/true);
    while (true) {
      auto event = reader.next();
      if (!event.ok()) return xml_error(kRels, event.error());
      if (event->kind == XmlEventKind::kEof) break;
      if ((event->kind != XmlEventKind::kStart && event->kind != XmlEventKind::kEmpty) ||
          local_name(event->name) != "Relationship") {
        continue;
      }
      auto id = xml_attribute(event->attributes, "Id");
      auto target = xml_attribute(event->attributes, "Target");
      const std::string type = xml_attribute(event->attributes, "Type").value_or("");
      if (!id || !target) continue;
      // Only the end of the type is compared, so the namespace in front of it does not matter.
      const bool worksheet = type.ends_with("/worksheet");
      relations[*id] = {resolve_target(*target), worksheet};
    }
  }

  {
    constexpr std::string_view kWorkbook = "xl/workbook.xml";
    auto workbook = required_part(source, kWorkbook);
    if (!workbook.ok()) return std::move(workbook).error();
    XmlPullReader reader(*workbook, /*trim_text=*/true);
    while (true) {
      auto event = reader.next();
      if (!event.ok()) return xml_error(kWorkbook, event.error());
      if (event->kind == XmlEventKind::kEof) break;
      if ((event->kind != XmlEventKind::kStart && event->kind != XmlEventKind::kEmpty) ||
          local_name(event->name) != "sheet") {
        continue;
      }
      auto name = xml_attribute(event->attributes, "name");
      auto rid = xml_attribute(event->attributes, "r:id");
      if (!rid) rid = xml_attribute(event->attributes, "id");
      if (!name || !rid) return error("a sheet of xl/workbook.xml has no name or relationship id");
      const auto found = relations.find(*rid);
      if (found == relations.end()) return error(fmt::format("no relationship {} for sheet {}", *rid, *name));
      // A sheet that is no worksheet stays in the list with an empty part, which read_cells
      // answers with no cells. Leaving it out would shift the indexes of the sheets after it.
      book.sheets_.push_back(SheetInfo{*name, found->second.second ? found->second.first : std::string()});
    }
  }

  {
    constexpr std::string_view kShared = "xl/sharedStrings.xml";
    auto shared = source.read_part(kShared);
    if (!shared.ok()) return std::move(shared).error();
    // A workbook without this part is accepted with an empty list; a cell that then refers to a
    // shared string fails in read_cells.
    if (shared->has_value()) {
      if (!quillon::is_valid_utf8(**shared)) return error("xl/sharedStrings.xml is not valid UTF-8");
      XmlPullReader reader(**shared, /*trim_text=*/false);
      while (true) {
        auto event = reader.next();
        if (!event.ok()) return xml_error(kShared, event.error());
        if (event->kind == XmlEventKind::kEof) break;
        if (event->kind == XmlEventKind::kEmpty && local_name(event->name) == "si") {
          // An empty <si/> still takes its place, since cells refer to strings by position.
          // Without it, in <si>a</si><si/><si>b</si> the "b" would move from index 2 to 1.
          book.shared_strings_.emplace_back();
        } else if (event->kind == XmlEventKind::kStart && local_name(event->name) == "si") {
          auto text = rich_text(reader, kShared);
          if (!text.ok()) return std::move(text).error();
          book.shared_strings_.push_back(std::move(*text));
        }
      }
    }
  }
  return book;
}

quillon::Result<std::vector<Cell>, SheetError> XlsxWorkbook::read_cells(size_t index) {
  std::vector<Cell> cells;
  const SheetInfo& sheet = sheets_.at(index);
  if (sheet.part.empty()) return cells;
  auto xml = required_part(*source_, sheet.part);
  if (!xml.ok()) return std::move(xml).error();
  const std::string_view part = sheet.part;

  XmlPullReader reader(*xml, /*trim_text=*/false);
  // The position of the last row and cell seen, -1 before the first. Elements without an "r"
  // attribute are placed from it: in row 5, cells marked none, D5, none land in A5, D5 and E5.
  int64_t row = -1;
  int64_t col = -1;
  while (true) {
    auto event = reader.next();
    if (!event.ok()) return xml_error(part, event.error());
    if (event->kind == XmlEventKind::kEof) break;
    if (event->kind != XmlEventKind::kStart && event->kind != XmlEventKind::kEmpty) continue;
    const std::string_view name = local_name(event->name);
    if (name == "row") {
      if (auto r = xml_attribute(event->attributes, "r")) {
        uint32_t n = 0;
        const auto [end, ec] = std::from_chars(r->data(), r->data() + r->size(), n);
        if (ec != std::errc() || end != r->data() + r->size() || n == 0 || n > kMaxRows) {
          return error(fmt::format("bad row number in {}", part));
        }
        row = int64_t{n} - 1;
      } else {
        ++row;
      }
      col = -1;
      continue;
    }
    if (name != "c") continue;
    Cell cell;
    if (auto ref = xml_attribute(event->attributes, "r")) {
      auto position = parse_cell_reference(*ref);
      if (!position) return error(fmt::format("bad cell reference in {}", part));
      cell.row = position->first;
      cell.col = position->second;
    } else {
      if (row < 0) row = 0;
      if (col + 1 >= kMaxCols || row >= kMaxRows) return error(fmt::format("cell beyond the sheet in {}", part));
      cell.row = static_cast<uint32_t>(row);
      cell.col = static_cast<uint32_t>(col + 1);
    }
    // A cell's own reference moves the position, even to another row than its <row> element. This
    // happens before empty cells are dropped, so an empty C1 still puts an unmarked next cell in
    // D1.
    row = cell.row;
    col = cell.col;
    if (event->kind == XmlEventKind::kEmpty) continue;

    const std::string type = xml_attribute(event->attributes, "t").value_or("n");
    std::optional<std::string> value;
    std::optional<std::string> inline_text;
    int depth = 1;
    while (depth > 0) {
      auto inner = reader.next();
      if (!inner.ok()) return xml_error(part, inner.error());
      if (inner->kind == XmlEventKind::kEof) return error(fmt::format("unexpected end of {}", part));
      if (inner->kind == XmlEventKind::kEnd) {
        --depth;
      } else if (inner->kind == XmlEventKind::kStart) {
        const std::string_view inner_name = local_name(inner->name);
        if (inner_name == "v") {
          auto text = element_text(reader, part);
          if (!text.ok()) return std::move(text).error();
          value = std::move(*text);
        } else if (inner_name == "is") {
          auto text = rich_text(reader, part);
          if (!text.ok()) return std::move(text).error();
          inline_text = std::move(*text);
        } else {
          // Other children, such as a formula, only deepen the count; their text is not collected.
          // <v> and <is> are consumed with their end tags and leave it alone.
          ++depth;
        }
      }
    }

    if (type == "inlineStr") {
      if (!inline_text) continue;
      cell.kind = CellKind::kText;
      cell.text = std::move(*inline_text);
    } else if (!value) {
      // A cell without a value is left out, so cells that carry only formatting do not widen the
      // range of the sheet.
      continue;
    } else if (type == "s") {
      uint64_t k = 0;
      const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), k);
      if (ec != std::errc() || end != value->data() + value->size() || k >= shared_strings_.size()) {
        return error(fmt::format("bad shared string index in {}", part));
      }
      cell.kind = CellKind::kText;
      // Copied, not moved, because several cells may refer to the same string.
      cell.text = shared_strings_[static_cast<size_t>(k)];
    } else if (type == "str") {
      cell.kind = CellKind::kText;
      cell.text = std::move(*value);
    } else if (type == "b") {
      cell.kind = CellKind::kBool;
      cell.boolean = *value != "0";
    } else if (type == "e" || type == "d") {
      // Error values and ISO date-time text occupy their cell but give no
      // text.
      cell.kind = CellKind::kNothing;
    } else {
      // Any type not named above is read as a number. An empty value drops the cell, while text
      // that is no number fails the sheet.
      if (value->empty()) continue;
      auto number = parse_number(*value);
      if (!number.ok()) return std::move(number).error();
      cell.kind = CellKind::kNumber;
      cell.number = *number;
    }
    cells.push_back(std::move(cell));
  }
  // Reading order; of two cells at one place the later one stays.
  std::stable_sort(cells.begin(), cells.end(),
                   [](const Cell& a, const Cell& b) { return std::tie(a.row, a.col) < std::tie(b.row, b.col); });
  // The stable sort keeps cells of one place in document order, so overwriting the last kept cell
  // leaves the later one. append_sheet_text needs this: its walk would stop matching at a second
  // cell of the same place.
  std::vector<Cell> unique;
  unique.reserve(cells.size());
  for (auto& c : cells) {
    if (!unique.empty() && unique.back().row == c.row && unique.back().col == c.col) {
      unique.back() = std::move(c);
    } else {
      unique.push_back(std::move(c));
    }
  }
  return unique;
}

// Writes the smallest rectangle that holds all cells, so leading empty rows and columns of the
// sheet give nothing. With "x" in B2 and "y" in D3 the lines are "x" and, after two spaces, "y".
// On failure `out` may keep part of the sheet.
quillon::Result<void, SheetError> XlsxWorkbook::append_sheet_text(size_t index, std::string& out, uint64_t limit) {
  auto cells = read_cells(index);
  if (!cells.ok()) return std::move(cells).error();
  if (!cells->empty()) {
    uint32_t min_row = UINT32_MAX, max_row = 0, min_col = UINT32_MAX, max_col = 0;
    for (const Cell& c : *cells) {
      min_row = std::min(min_row, c.row);
      max_row = std::max(max_row, c.row);
      min_col = std::min(min_col, c.col);
      max_col = std::max(max_col, c.col);
    }
    // Computed in 64 bits: a full sheet has 2^20 * 2^14 = 2^34 cells, more than 32 bits hold.
    const uint64_t width = uint64_t{max_col} - min_col + 1;
    const uint64_t area = (uint64_t{max_row} - min_row + 1) * width;
    // Every cell of the rectangle writes at least its space.
    if (out.size() + area > limit) return error("the sheet's cell range is too large");
    // One index suffices for the walk, as the cells come in the same row and column order as the
    // loops.
    size_t next = 0;
    for (uint32_t r = min_row; r <= max_row; ++r) {
      const size_t row_start = out.size();
      for (uint32_t c = min_col; c <= max_col; ++c) {
        if (next < cells->size() && (*cells)[next].row == r && (*cells)[next].col == c) {
          append_cell_text((*cells)[next], out);
          ++next;
        }
        out += ' ';
      }
      // One line per row, without the spaces of its last cells.
      while (out.size() > row_start && out.back() == ' ') out.pop_back();
      out += '\n';
      if (out.size() > limit) return error("the sheet's text is too large");
    }
  }
  // A blank line after each sheet.
  out += cells->empty() ? "\n\n" : "\n";
  return {};
}

}  // namespace nimbat::zhextractor
