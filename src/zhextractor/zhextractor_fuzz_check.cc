/*
 * Runs the extractors' parsers on arbitrary bytes and aborts when a result breaks a promise that
 * has to hold for any input. Each entry point treats a reported parse error as a normal outcome
 * and checks what was produced: progress and borrowed views for XML, sizes and checksums for ZIP,
 * output limits for inflating, cell order for sheets, valid UTF-8 for decoded text. The entry
 * points share the small helpers at the top and keep no state between calls.
 */
#include "src/zhextractor/zhextractor_fuzz_check.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/common/crc32.h"
#include "engine/common/utf8.h"
#include "src/zhextractor/charset.h"
#include "src/zhextractor/deflate64.h"
#include "src/zhextractor/xlsx_workbook.h"
#include "src/zhextractor/xml_reader.h"
#include "src/zhextractor/zip_archive.h"

namespace nimbat::zhextractor {

namespace {

// Aborts rather than asserts, so the checks also work in builds where assert is compiled out.
void check(bool condition) {
  if (!condition) std::abort();
}

std::string_view as_text(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Empty views pass without a look at their pointer, because an event's unused fields are default
// views that point nowhere.
bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// These caps bound the work spent on one input, not what the parsers accept.
constexpr size_t kMaxZipEntriesRead = 32;
constexpr size_t kMaxSheets = 16;
constexpr uint64_t kSheetTextLimit = 1 << 20;

void pull_all(std::string_view input, bool trim) {
  XmlPullReader reader(input, trim);
  size_t last = 0;
  size_t attribute_lookups = 0;
  while (true) {
    auto event = reader.next();
    if (!event.ok()) {
      // An error has to consume something or leave the reader at the end; otherwise a caller that
      // goes on pulling would loop for good.
      check(reader.position() > last || reader.position() == input.size());
      if (event.error().fatal) {
        // After a fatal error a further call has to give kEof although input may be left.
        auto after = reader.next();
        check(after.ok() && after->kind == XmlEventKind::kEof);
        return;
      }
      last = reader.position();
      continue;
    }
    if (event->kind == XmlEventKind::kEof) {
      // The end is the end, every time it is asked.
      auto again = reader.next();
      check(again.ok() && again->kind == XmlEventKind::kEof);
      return;
    }
    check(reader.position() > last);
    last = reader.position();
    check(inside(event->name, input) && inside(event->attributes, input));
    if (trim && event->kind == XmlEventKind::kText) {
      check(!event->name.empty());
      // Samples the trimming at one byte on either side; the text is known not to be empty, so
      // front() and back() are valid.
      check(event->name.front() != ' ' && event->name.back() != '\n');
    }
    if (event->kind == XmlEventKind::kRef) {
      if (auto text = resolve_reference(event->name)) check(quillon::is_valid_utf8(*text));
    }
    // Four lookups scan the attribute text of a tag, so they are made for the first 64 tags at
    // most.
    if ((event->kind == XmlEventKind::kStart || event->kind == XmlEventKind::kEmpty) && attribute_lookups < 64) {
      ++attribute_lookups;
      for (std::string_view name : {"r", "t", "Id", "r:id"}) {
        // The lookup itself runs on any bytes; its value has to be valid UTF-8 only if the
        // attribute text was.
        if (auto value = xml_attribute(event->attributes, name); value && quillon::is_valid_utf8(event->attributes)) {
          check(quillon::is_valid_utf8(*value));
        }
      }
    }
  }
}

// Serves workbook parts from memory. A part that is absent is a success with an empty optional,
// not an error. The transparent comparator lets find() take a string_view without building a
// string.
class MemoryParts : public PartSource {
 public:
  quillon::Result<std::optional<std::string>, SheetError> read_part(std::string_view name) override {
    const auto found = parts.find(name);
    if (found == parts.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  std::map<std::string, std::string, std::less<>> parts;
};

}  // namespace

void check_xml_input(std::span<const uint8_t> data) {
  const std::string_view input = as_text(data);
  // Both modes are run because trimming changes which text events are delivered.
  pull_all(input, true);
  pull_all(input, false);
  const std::string unescaped = unescape_xml(input);
  if (quillon::is_valid_utf8(input)) check(quillon::is_valid_utf8(unescaped));
}

void check_zip_input(std::span<const uint8_t> data) {
  auto archive = ZipArchive::open(as_text(data));
  if (!archive.ok()) return;
  const size_t count = archive->entries().size();
  for (size_t i = 0; i < count && i < kMaxZipEntriesRead; ++i) {
    const ZipEntry entry = archive->entries()[i];
    auto found = archive->find(entry.name);
    // With duplicate names find() may answer with an earlier entry, so an index up to i is
    // accepted as long as the name is the same.
    check(found.has_value() && *found <= i && archive->entries()[*found].name == entry.name);
    if (!archive->check_local_header(i).ok()) continue;
    auto content = archive->read(i);
    if (!content.ok()) continue;
    // Content that was read successfully has to agree with the size and checksum its entry
    // declares.
    check(content->size() == entry.uncompressed_size);
    check(quillon::crc32(*content) == entry.crc32);
  }
}

void check_deflate64_input(std::span<const uint8_t> data) {
  constexpr uint64_t kLimit = 1 << 20;
  std::string out;
  auto status = inflate64(as_text(data), out, kLimit);
  // Holds for failed runs too: output written before an error may not exceed the limit either.
  check(out.size() <= kLimit);
  if (!status.ok()) check(!status.error().empty());
  // Inflates again with a limit of 100 bytes. The status is of no interest, but what was written
  // has to be the beginning of the first output, so the limit may cut the data and not alter it.
  std::string prefix;
  (void)inflate64(as_text(data), prefix, 100);
  check(prefix.size() <= 100 && out.compare(0, prefix.size(), prefix) == 0);
}

void check_xlsx_input(std::span<const uint8_t> data) {
  const std::string_view input = as_text(data);
  // The first 8 bytes double as a number to format; they stay part of the workbook input below.
  if (input.size() >= 8) {
    double value;
    std::memcpy(&value, input.data(), 8);
    const std::string text = format_number(value);
    check(text.find('e') == std::string::npos || text == "-inf" || text == "inf");
    // True for finite values only: NaN differs from itself, and infinity minus infinity is NaN.
    if (value == value && value - value == 0) {
      double back = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
      check(ec == std::errc() && end == text.data() + text.size());
      // Compares bits and not values, so a negative zero that lost its sign is caught.
      check(std::memcmp(&back, &value, 8) == 0);
    }
  }

  // Splits the input at "\n--\n" into the workbook, its relationships, the shared strings and then
  // the sheets; index 3 becomes sheet1.xml. The loop condition includes the end, so empty input,
  // or a separator at the very end, still gives an empty part.
  MemoryParts source;
  size_t index = 0;
  size_t start = 0;
  while (start <= input.size()) {
    const size_t sep = input.find("\n--\n", start);
    const size_t end = sep == std::string_view::npos ? input.size() : sep;
    const std::string part(input.substr(start, end - start));
    switch (index) {
      case 0: source.parts["xl/workbook.xml"] = part; break;
      case 1: source.parts["xl/_rels/workbook.xml.rels"] = part; break;
      case 2: source.parts["xl/sharedStrings.xml"] = part; break;
      default: source.parts["xl/worksheets/sheet" + std::to_string(index - 2) + ".xml"] = part; break;
    }
    ++index;
    if (sep == std::string_view::npos) break;
    start = sep + 4;
  }

  auto workbook = XlsxWorkbook::open(source);
  if (!workbook.ok()) return;
  for (size_t i = 0; i < workbook->sheets().size() && i < kMaxSheets; ++i) {
    auto cells = workbook->read_cells(i);
    if (cells.ok()) {
      for (size_t k = 1; k < cells->size(); ++k) {
        const Cell& a = (*cells)[k - 1];
        const Cell& b = (*cells)[k];
        // Strictly ascending by row and then column, which also rules out two cells at one
        // position.
        check(std::tie(a.row, a.col) < std::tie(b.row, b.col));
      }
    }
    std::string out;
    // Tried even if read_cells() failed. The allowance of 2 in the size check below is the length
    // of the two line breaks that end the text.
    auto appended = workbook->append_sheet_text(i, out, kSheetTextLimit);
    if (!appended.ok()) continue;
    check(out.ends_with("\n\n"));
    check(out.size() <= kSheetTextLimit + 2);
  }
}

void check_charset_input(std::span<const uint8_t> data) {
  const std::string_view input = as_text(data);
  const std::string decoded = decode_text(input);
  check(quillon::is_valid_utf8(decoded));
  const bool bom = input.starts_with("\xEF\xBB\xBF") || input.starts_with("\xFF\xFE") || input.starts_with("\xFE\xFF");
  // Input that begins with a byte-order mark is left out, as the mark may decide how the rest is
  // decoded. The check on utf8_lossy() below has no such exception: valid input has to come back
  // unchanged.
  if (!bom && quillon::is_valid_utf8(input)) check(decoded == input);
  const std::string lossy = utf8_lossy(input);
  check(quillon::is_valid_utf8(lossy));
  if (quillon::is_valid_utf8(input)) check(lossy == input);
}

}  // namespace nimbat::zhextractor
